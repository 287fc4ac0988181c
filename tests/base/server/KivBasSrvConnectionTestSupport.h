// Helpers of the connection, listener and manager tests: a protocol handler
// that records every call it gets and runs the test's reactions on the loop
// thread, an echo handler and server, a server of pipe-protocol handlers on a
// pipe, and blocking client sockets with bounded waits.
#pragma once

#include "KivBasSrvTestSupport.h"
#include "base/server/KivBasConnectionManager.h"
#include "base/server/KivBasServerManager.h"
#include "support/KivTestTempFolder.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kivtest {

// Bound of a client's wait for the server's answer; never a measurement.
constexpr int kClientWaitMs = 60000;

// What a recording handler saw, in order.
struct HandlerCall {
    enum Kind { Start, Back, ManagerChanged, Destruction } kind;
    KivBasSrvRequest* request;
    int code;  // the request's result, or the close code
};

// A handler whose reactions are set by the test; every call is recorded and
// counted, so the test thread can wait for one.
class RecordingHandler : public KivBasSrvProtocolHandler {
public:
    using Reaction = std::function<void(RecordingHandler&, KivBasSrvRequest*)>;

    int Schedule(KivBasSrvRequest* request) override
    {
        Record({request == nullptr ? HandlerCall::Start : HandlerCall::Back, request,
                request == nullptr ? 0 : request->GetResult()});
        if (request == nullptr ? onStart : onBack)
            (request == nullptr ? onStart : onBack)(*this, request);
        calls.Notify();
        return KIV_OK;
    }
    void ConnectionManagerChanged() override
    {
        Record({HandlerCall::ManagerChanged, nullptr, 0});
        if (onManagerChanged)
            onManagerChanged(*this, nullptr);
        calls.Notify();
    }
    void BeforeDestruction(int code) override
    {
        Record({HandlerCall::Destruction, nullptr, code});
        destroyed.Notify();
        calls.Notify();
    }

    std::vector<HandlerCall> Calls()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_calls;
    }
    // The results with which the request came back, in order.
    std::vector<int> ResultsOf(const KivBasSrvRequest* request)
    {
        std::vector<int> results;
        for (const HandlerCall& call : Calls())
            if (call.kind == HandlerCall::Back && call.request == request)
                results.push_back(call.code);
        return results;
    }
    int DestructionCode()
    {
        for (const HandlerCall& call : Calls())
            if (call.kind == HandlerCall::Destruction)
                return call.code;
        return 1;
    }
    KivBasSrvConnection* Connection() { return GetConnection(); }

    Reaction onStart;
    Reaction onBack;
    Reaction onManagerChanged;
    Signal calls;
    Signal destroyed;

private:
    void Record(const HandlerCall& call)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_calls.push_back(call);
    }

    std::mutex m_mutex;
    std::vector<HandlerCall> m_calls;
};

// Echoes whatever arrives, one read and one write at a time.
class EchoHandler : public KivBasSrvProtocolHandler {
public:
    static constexpr unsigned int BUFFER_SIZE = 4096;

    int Schedule(KivBasSrvRequest* request) override
    {
        if (request != nullptr && request->GetResult() < 0)
            return KIV_OK;
        if (request == &m_read) {
            m_write.CreateWriteRequest(m_buffer, m_read.GetPartialOperationCount(), false);
            GetConnection()->ScheduleRequest(&m_write);
            return KIV_OK;
        }
        m_read.CreateReadRequest(m_buffer, BUFFER_SIZE, true);
        GetConnection()->ScheduleRequest(&m_read);
        return KIV_OK;
    }

private:
    KivBasSrvRequest m_read;
    KivBasSrvRequest m_write;
    unsigned char m_buffer[BUFFER_SIZE];
};

// A server manager that gives every connection a handler from a factory.
class TestServer : public KivBasServerManager {
public:
    using Factory = std::function<int(KivBasSmartPointer<KivBasSrvProtocolHandler>&, unsigned int)>;

    explicit TestServer(Factory factory = Echo()) : m_factory(std::move(factory)) {}
    ~TestServer() override { Stop(); }

    static Factory Echo()
    {
        return [](KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int) {
            return handler.Attach(new (std::nothrow) EchoHandler);
        };
    }
    int GetProtocolHandler(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int tag) override
    {
        return m_factory(handler, tag);
    }

private:
    Factory m_factory;
};

// A factory of pipe-protocol server handlers: each one made (already set up)
// by make, then initialised for the highest version.
template <class Make>
TestServer::Factory ProtocolHandlers(unsigned short version, Make make)
{
    return [version, make](KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int) {
        auto* made = make();
        if (made == nullptr)
            return KIV_E_OUT_OF_MEMORY;
        const int result = made->InitializeProtocol(version, 0);
        if (KIV_FAILED(result)) {
            delete made;
            return result;
        }
        return handler.Attach(made);
    };
}

// Starts the server on the instance, listening on the named pipe; the first
// failure.
inline int ServePipe(KivBasServerManager& server, KivBasSrvCommunicationInstance& instance,
                     KivBasSrvPipeListener& listener, const char* pipeName)
{
    constexpr unsigned int BACKLOG = 10;
    constexpr unsigned int BUFFER_SIZE = 8192;
    constexpr int TIMEOUT_MS = 10000;
    KivBasSrvPipeParameters parameters;
    int result = parameters.Initialize(pipeName, nullptr, BACKLOG, 0, true, {}, {}, {}, BUFFER_SIZE, BUFFER_SIZE,
                                       TIMEOUT_MS);
    if (KIV_SUCCEEDED(result))
        result = listener.SetParameters(parameters);
    if (KIV_SUCCEEDED(result))
        result = server.Initialize(&instance);
    if (KIV_SUCCEEDED(result))
        result = server.RegisterListener(&listener);
    return KIV_SUCCEEDED(result) ? server.Start() : result;
}

// A blocking client socket; every wait for the server is bounded.
class Client {
public:
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { Close(); }

    bool ConnectUnix(const std::string& path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof(address.sun_path))
            return false;
        path.copy(address.sun_path, path.size());
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    bool ConnectAddress(const KivBasSocketAddress& address)
    {
        fd = socket(address.GetDomain(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        return fd >= 0 && connect(fd, address.GetSockaddr(), address.GetSocklen()) == 0;
    }
    bool Send(const std::string& data) const
    {
        return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
    }
    // Reads exactly count bytes, or less when the peer closes or the bound
    // passes.
    std::string Receive(size_t count) const
    {
        std::string data;
        while (data.size() < count) {
            pollfd entry{fd, POLLIN, 0};
            if (poll(&entry, 1, kClientWaitMs) <= 0)
                break;
            char chunk[4096];
            const ssize_t got = recv(fd, chunk, std::min(sizeof(chunk), count - data.size()), 0);
            if (got <= 0)
                break;
            data.append(chunk, static_cast<size_t>(got));
        }
        return data;
    }
    // True when the server closed the connection within the bound.
    bool SeesClose() const
    {
        pollfd entry{fd, POLLIN, 0};
        char byte;
        return poll(&entry, 1, kClientWaitMs) == 1 && recv(fd, &byte, 1, 0) <= 0;
    }
    void Close()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }

    int fd = -1;
};

// The socket path of a pipe name, as the framework builds it.
inline std::string PipePath(const char* name)
{
    KivBasSocketAddress address;
    KivBasStringBase<char> path;
    if (KivBasSrvMakePipeAddress(name, address) < 0 || address.ToString(path, false) < 0)
        return std::string();
    return path.GetValue();
}

// Raises the soft descriptor limit to at least count (up to the hard limit).
// A TCP port on 127.0.0.1 that nothing listens on right now (0 when none
// could be found).
inline unsigned int FreeLocalPort()
{
    const int descriptor = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    unsigned int port = 0;
    if (descriptor >= 0 && bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (descriptor >= 0)
        close(descriptor);
    return port;
}

inline bool RaiseDescriptorLimit(rlim_t count)
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur >= count)
        return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < count)
        limit.rlim_max = count;  // works only with the privilege to raise it
    limit.rlim_cur = count;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Sets KIV8INSTDIR to a fresh short folder with var/run inside, for the
// lifetime of the object; pipe sockets then live there.
class InstallationFolder {
public:
    InstallationFolder()
    {
        if (folder.Ok()) {
            mkdir((folder / "var").c_str(), 0700);
            mkdir((folder / "var/run").c_str(), 0700);
            setenv("KIV8INSTDIR", folder.Path().c_str(), 1);
        }
    }
    ~InstallationFolder() { unsetenv("KIV8INSTDIR"); }
    std::string RunFolder() const { return folder / "var/run"; }

    TempFolder folder;
};

}  // namespace kivtest
