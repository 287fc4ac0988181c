// A component's store server for the elements' end-to-end tests, on the pipe
// named by its first argument in the installation of KIV8INSTDIR: the key
// /Components/Test with a value, a lock, an echo channel and a channel whose
// endpoint escapes the run folder, and the key /Components/Closed on which
// clients may create nothing. The echo channel closes a connection on the
// byte 'q'. It prints "READY" once the pipe listens and runs until SIGTERM,
// on which it stops the server and ends with status 0.
#include "base/comm/server/KivBasCommAssociativeMemoryKeyCreator.h"
#include "base/comm/server/KivBasCommAssociativeMemoryPipeConnectionServer.h"
#include "base/comm/server/KivBasCommAssociativeMemoryRamCallbackChannelCreator.h"
#include "base/comm/server/KivBasCommAssociativeMemoryRamLockCreator.h"
#include "base/comm/server/KivBasCommAssociativeMemoryRamValueCreator.h"
#include "base/server/KivBasSrvConnection.h"
#include "base/server/KivBasSrvRequest.h"

#include <csignal>
#include <cstdio>
#include <new>
#include <unistd.h>

namespace {

// Everything for everyone: the tests run as any user.
constexpr unsigned int kRights = 0777;
// Readable, not writable: adding a sub-item is refused.
constexpr unsigned int kReadOnlyRights = 0555;
constexpr int kValueType = 1;
constexpr int kChannelType = 1;
constexpr unsigned int kEchoBuffer = 256;

// Echoes what arrives; a 'q' among it closes the connection instead.
class EchoHandler : public KivBasSrvProtocolHandler {
public:
    int Schedule(KivBasSrvRequest* request) override
    {
        if (request != nullptr && request->GetResult() < 0)
            return KIV_OK;
        if (request == &m_read) {
            const unsigned int count = m_read.GetPartialOperationCount();
            for (unsigned int i = 0; i < count; ++i) {
                if (m_buffer[i] == 'q') {
                    GetConnection()->Close(KIV_E_CONNECTION_CLOSED);
                    return KIV_OK;
                }
            }
            m_write.CreateWriteRequest(m_buffer, count, false);
            return GetConnection()->ScheduleRequest(&m_write);
        }
        m_read.CreateReadRequest(m_buffer, kEchoBuffer, true);
        return GetConnection()->ScheduleRequest(&m_read);
    }

private:
    KivBasSrvRequest m_read;
    KivBasSrvRequest m_write;
    unsigned char m_buffer[kEchoBuffer];
};

class EchoChannel : public KivBasCommAssociativeMemoryRamCallbackChannelCreator {
public:
    int CreateHandler(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int) override
    {
        EchoHandler* echo = new (std::nothrow) EchoHandler;
        return echo == nullptr ? KIV_E_OUT_OF_MEMORY : handler.Attach(echo);
    }
};

// A channel whose publisher names an endpoint outside the run folder.
class EscapingChannel : public EchoChannel {
public:
    int GetChannelParameters(KivBasCommAssociativeMemoryChannelParameters& parameters) override
    {
        parameters.SetType(kChannelType);
        return parameters.SetPipeName("../escape");
    }
};

// A key with its rights whose sub-items are served on the store's own pipe.
struct Key {
    KivBasCommAssociativeMemoryRamKeyCreator creator;

    int Publish(KivBasCommAssociativeMemoryPipeConnectionServer& server, const char* path, unsigned int rights)
    {
        const int r = creator.Initialize(path, rights, 0);
        return r < 0 ? r : server.RegisterKeyCreator(path, &creator);
    }
};

int SubItem(KivBasCommAssociativeMemorySubItemParameters& item, const char* name, const char* pipe)
{
    KivBasCommConnectionParameters connection;
    const int r = connection.SetPipeConnection(pipe);
    return r < 0 ? r : item.Assign(name, connection);
}

// The keys Test and Closed with what lies below them, as a component serves
// its own subtree.
KivBasCommAssociativeMemoryPipeConnectionServer* g_server = nullptr;

int ServeComponent(const char* pipe)
{
    static KivBasCommAssociativeMemoryPipeConnectionServer server;
    g_server = &server;
    static Key test, closed;
    static KivBasCommAssociativeMemoryRamValueCreator value;
    static KivBasCommAssociativeMemoryRamLockCreator lock;
    static EchoChannel echo;
    static EscapingChannel escaping;
    KivBasCommAssociativeMemorySubItemParameters item;
    int r = test.Publish(server, "/Components/Test", kRights);
    r = r < 0 ? r : closed.Publish(server, "/Components/Closed", kReadOnlyRights);
    r = r < 0 ? r : value.Initialize("/Components/Test/Value", kValueType, kRights, 0);
    r = r < 0 ? r : server.RegisterValueCreator("/Components/Test/Value", &value);
    r = r < 0 ? r : SubItem(item, "Value", pipe);
    r = r < 0 ? r : test.creator.AddValue(item);
    r = r < 0 ? r : lock.Initialize("/Components/Test/Lock", kRights, 0);
    r = r < 0 ? r : server.RegisterLockCreator("/Components/Test/Lock", &lock);
    r = r < 0 ? r : SubItem(item, "Lock", pipe);
    r = r < 0 ? r : test.creator.AddLock(item);
    r = r < 0 ? r : echo.Initialize("/Components/Test/Echo", nullptr, nullptr, nullptr, kChannelType);
    r = r < 0 ? r : server.RegisterChannelCreator("/Components/Test/Echo", &echo);
    r = r < 0 ? r : SubItem(item, "Echo", pipe);
    r = r < 0 ? r : test.creator.AddChannel(item);
    r = r < 0 ? r : escaping.Initialize("/Components/Test/Escape", nullptr, nullptr, nullptr, kChannelType);
    r = r < 0 ? r : server.RegisterChannelCreator("/Components/Test/Escape", &escaping);
    r = r < 0 ? r : SubItem(item, "Escape", pipe);
    r = r < 0 ? r : test.creator.AddChannel(item);
    // Last: a client that connects at once finds the whole subtree.
    return r < 0 ? r : server.Start(pipe);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    // Blocked before the server's threads exist, so that only sigwait takes it.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0)
        return 1;
    const int r = ServeComponent(argv[1]);
    if (r < 0) {
        std::printf("FAILED 0x%x\n", static_cast<unsigned int>(r));
        std::fflush(stdout);
        return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);
    int received = 0;
    const int waited = sigwait(&stop, &received);
    return KIV_FAILED(g_server->Stop()) || waited != 0 ? 1 : 0;
}
