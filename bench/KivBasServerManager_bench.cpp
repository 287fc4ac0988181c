// The server framework's poll loop: 64-byte echo round trips through a server
// manager over a pipe connection against the same round trip over a raw
// socketpair served by a plain thread, and the resident memory that one idle
// pipe connection costs the server at a thousand connections.
#include "base/server/KivBasServerManager.h"

#include "KivBenchRatio.h"

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned int kMessage = 64;
constexpr unsigned int kIdleConnections = 1000;

// Reads one message and sends it back, for ever.
class Echo64 : public KivBasSrvProtocolHandler {
public:
    // Called with the request that has completed, and alternates between the two. After m_read it
    // writes the buffer back; after m_write, or for null, it schedules the next read. A request
    // with a negative result schedules nothing more, which ends the echo on this connection.
    int Schedule(KivBasSrvRequest* request) override
    {
        if (request != nullptr && request->GetResult() < 0)
            return KIV_OK;
        if (request == &m_read) {
            m_write.CreateWriteRequest(m_buffer, kMessage, false);
            return GetConnection()->ScheduleRequest(&m_write);
        }
        m_read.CreateReadRequest(m_buffer, kMessage, false);
        return GetConnection()->ScheduleRequest(&m_read);
    }

private:
    KivBasSrvRequest m_read;
    KivBasSrvRequest m_write;
    // One buffer serves both directions because a read is scheduled only after the write has
    // completed, and the other way round. Having both under way at once would mix messages.
    unsigned char m_buffer[kMessage];
};

class EchoServer : public KivBasServerManager {
public:
    int GetProtocolHandler(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int) override
    {
        // Each call makes a new handler, as an Echo64 holds the buffer and the requests of a
        // single connection.
        return handler.Attach(new (std::nothrow) Echo64);
    }
};

// A running echo server on a pipe in a temporary installation folder.
struct RunningServer {
    // The order matters: the folders and KIV8INSTDIR are in place before the listener gets its
    // parameters and the server starts, because the pipe named "bench" is reached as a socket
    // under var/run of that folder.
    RunningServer()
    {
        char pattern[] = "/tmp/kivbenchXXXXXX";
        folder = mkdtemp(pattern);
        mkdir((folder + "/var").c_str(), 0700);
        mkdir((folder + "/var/run").c_str(), 0700);
        setenv("KIV8INSTDIR", folder.c_str(), 1);
        KivBasSrvPipeParameters parameters;
        parameters.Initialize("bench", nullptr, kIdleConnections, 0, false, {}, {}, {}, 8192, 8192, 0);
        listener.SetParameters(parameters);
        server.Initialize(&instance);
        server.RegisterListener(&listener);
        ok = server.Start() == 0;
        path = folder + "/var/run/bench";
    }
    ~RunningServer()
    {
        // The server stops first, then the folders go from the innermost outwards, since rmdir
        // removes only empty directories.
        server.Stop();
        rmdir((folder + "/var/run").c_str());
        rmdir((folder + "/var").c_str());
        rmdir(folder.c_str());
    }
    int Connect() const
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // copy() adds no terminator. Leaving out the last byte keeps the zero from the
        // initialization there, so the path always ends.
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // When socket() fails, fd is already -1 and is returned below, so callers test for a
        // negative value in both cases.
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    std::string folder;
    std::string path;
    KivBasSrvCommunicationInstance instance;
    EchoServer server;
    KivBasSrvPipeListener listener;
    bool ok = false;
};

// Sends the message and overwrites it with the echo, so the same buffer can go straight into the
// next round. False means a failed or short send, an error, or a peer that closed before 64 bytes
// came back.
bool Exchange(int fd, unsigned char* message)
{
    if (send(fd, message, kMessage, MSG_NOSIGNAL) != kMessage)
        return false;
    unsigned int got = 0;
    while (got < kMessage) {
        const ssize_t count = recv(fd, message + got, kMessage - got, 0);
        if (count <= 0)
            return false;
        got += static_cast<unsigned int>(count);
    }
    return true;
}

void RoundTripServerManager(benchmark::State& state)
{
    RunningServer running;
    // Connects only to a server that started. Otherwise -1 stands for both failures and a single
    // test covers them.
    const int fd = running.ok ? running.Connect() : -1;
    if (fd < 0) {
        state.SkipWithError("no echo server");
        return;
    }
    unsigned char message[kMessage] = {};
    for (auto _ : state) {
        if (!Exchange(fd, message)) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    close(fd);
    state.SetItemsProcessed(state.iterations());
}

void RoundTripSocketpair(benchmark::State& state)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        state.SkipWithError("no socketpair");
        return;
    }
    std::thread echo([fd = ends[1]] {
        unsigned char buffer[kMessage];
        for (;;) {
            unsigned int got = 0;
            // Collects a whole message before answering, as Echo64 does on the other side of the
            // comparison, so both sides make one reply per 64 bytes.
            while (got < kMessage) {
                const ssize_t count = recv(fd, buffer + got, kMessage - got, 0);
                if (count <= 0)
                    return;
                got += static_cast<unsigned int>(count);
            }
            if (send(fd, buffer, kMessage, MSG_NOSIGNAL) != kMessage)
                return;
        }
    });
    unsigned char message[kMessage] = {};
    for (auto _ : state) {
        if (!Exchange(ends[0], message)) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    // The shutdown makes the thread's recv return 0, so the thread ends and join can return. The
    // descriptors are closed only after that, as the thread still uses ends[1] until then.
    shutdown(ends[0], SHUT_RDWR);
    echo.join();
    close(ends[0]);
    close(ends[1]);
    state.SetItemsProcessed(state.iterations());
}

// The second number in statm is the resident set in pages. With pages of 4096 bytes, 2,500 pages
// give 10,240,000 bytes. If the file can't be opened or parsed the result is 0.
long ResidentBytes()
{
    long pages = 0;
    long resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr)
        return 0;
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
        resident = 0;
    std::fclose(statm);
    return resident * sysconf(_SC_PAGESIZE);
}

// The server's resident growth for a thousand idle connections, per
// connection (the client ends are kernel objects and add nothing here).
void IdleConnectionMemory(benchmark::State& state)
{
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    // Server and clients share this process, so each connection takes two descriptors: 2 * 1000,
    // plus 64 for everything else, makes 2064. Only the soft limit is changed, and a higher one is
    // left alone.
    if (limit.rlim_cur < 2 * kIdleConnections + 64) {
        limit.rlim_cur = 2 * kIdleConnections + 64;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    RunningServer running;
    for (auto _ : state) {
        // Taken when the server is already running, so its fixed cost is not charged to the
        // connections.
        const long before = ResidentBytes();
        std::vector<int> clients;
        unsigned char message[kMessage] = {};
        for (unsigned int i = 0; i < kIdleConnections; ++i) {
            const int fd = running.Connect();
            // One exchange makes sure the server has taken the connection.
            if (fd < 0 || !Exchange(fd, message)) {
                state.SkipWithError("connection failed");
                break;
            }
            clients.push_back(fd);
        }
        // Measured while all the clients are still open. Closing them first would let the server
        // release the memory that is being counted.
        const long after = ResidentBytes();
        // A growth of 8,192,000 bytes would be reported as 8192 for each connection.
        state.counters["bytes_per_idle_connection"] =
            static_cast<double>(after - before) / static_cast<double>(kIdleConnections);
        for (int fd : clients)
            close(fd);
    }
}

const bool registered = [] {
    kivbench::Pair("echo_round_trip_64B", RoundTripServerManager, "socketpair_thread", RoundTripSocketpair);
    // The result is a counter and not a time, and each iteration would overwrite it, so a single
    // pass is enough.
    benchmark::RegisterBenchmark("idle_connection_memory_1000", IdleConnectionMemory)->Iterations(1);
    return true;
}();

}  // namespace
