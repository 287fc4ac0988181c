// Store value round trips: 16 bytes written to and read from a value through
// the stream connection against the store server on a real pipe, against a raw
// socketpair round trip of 16 bytes with an echoing thread; and the aggregate
// rate of 100 concurrent clients against the rate of one.
#include "base/comm/KivBasCommStreamConnection.h"
#include "base/comm/server/KivBasCommAssociativeMemoryKeyCreator.h"
#include "base/comm/server/KivBasCommAssociativeMemoryPipeConnectionServer.h"
#include "base/comm/server/KivBasCommAssociativeMemoryValueCreatorBase.h"

#include "KivBenchRatio.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned int kBytes = 16;
constexpr const char* kPipe = "kiv-bench-store";
constexpr const char* kKey = "/Components/Bench";
constexpr const char* kValue = "/Components/Bench/Value";
constexpr unsigned int kRights = 0777;

// A value of 16 bytes that every write overwrites.
class FixedValue : public KivBasCommAssociativeMemoryValueCreatorBase {
public:
    FixedValue()
    {
        m_name.Assign(kValue);
        InitializeWatchedItem(kRights, 0);
    }
    const KivBasStringBase<char>& GetName() const override { return m_name; }
    int GetValueParameters(KivBasCommAssociativeMemoryValueParameters&) override { return KIV_OK; }
    int ReadValueData(long long offset, unsigned char* buffer, unsigned int count, unsigned int* read) override
    {
        const unsigned int n = offset == 0 && count <= kBytes ? count : 0;
        std::memcpy(buffer, m_bytes, n);
        *read = n;
        return KIV_OK;
    }
    int WriteValueData(long long offset, const unsigned char* data, unsigned int count, unsigned int* written) override
    {
        const unsigned int n = offset == 0 && count <= kBytes ? count : 0;
        std::memcpy(m_bytes, data, n);
        *written = n;
        return KIV_OK;
    }
    int GetValueDataSize(long long& size) override
    {
        size = kBytes;
        return KIV_OK;
    }
    int SetValueDataSize(long long) override { return KIV_E_NOT_SUPPORTED; }
    KivBasSeekableStream* GetStream() override { return nullptr; }

private:
    KivBasStringBase<char> m_name;
    unsigned char m_bytes[kBytes] = {};
};

// One store client: its own physical connection to the bench pipe and a
// stream connection for the value over it.
struct ValueClient {
    ValueClient() : registry(mutex)
    {
        KivBasCommConnectionParameters parameters;
        KivBasStringBase<char> path;
        if (KIV_FAILED(mutex.Create(false)) || KIV_FAILED(registry.Initialize(nullptr)) ||
            KIV_FAILED(parameters.SetPipeConnection(kPipe)) || KIV_FAILED(path.Assign(kValue)) ||
            KIV_FAILED(stream.Initialize(path, detail::KivBasCommElementType::Value)) ||
            KIV_FAILED(registry.CreateConnection(parameters, connection)) || KIV_FAILED(connection->Connect()))
            std::abort();
        stream.ConnectionEstablished(connection);
    }

    KivBasSyncMutex mutex;
    detail::KivBasCommPhysicalConnections registry;
    KivBasSmartPointer<detail::KivBasCommPhysicalConnectionBase> connection;
    detail::KivBasCommStreamConnection stream;
};

// The server and one connected client, made once for all runs.
struct Store {
    Store()
    {
        char folder[] = "/tmp/kivXXXXXX";
        if (mkdtemp(folder) == nullptr)
            std::abort();
        const std::string run = std::string(folder) + "/var";
        mkdir(run.c_str(), 0700);
        mkdir((run + "/run").c_str(), 0700);
        setenv("KIV8INSTDIR", folder, 1);
        if (KIV_FAILED(key.Initialize(kKey, kRights, 0)) || KIV_FAILED(server.RegisterKeyCreator(kKey, &key)) ||
            KIV_FAILED(server.RegisterValueCreator(kValue, &value)) || KIV_FAILED(server.Start(kPipe)))
            std::abort();
        client = std::make_unique<ValueClient>();
    }

    FixedValue value;
    KivBasCommAssociativeMemoryRamKeyCreator key;
    KivBasCommAssociativeMemoryPipeConnectionServer server;
    std::unique_ptr<ValueClient> client;
};

Store& TheStore()
{
    static Store* store = new Store;  // left to the process's end with its threads
    return *store;
}

void WriteValue(benchmark::State& state)
{
    Store& store = TheStore();
    unsigned char bytes[kBytes] = "sixteen bytes..";
    unsigned int written = 0;
    for (auto _ : state) {
        if (KIV_FAILED(store.client->stream.WriteValueData(0, bytes, kBytes, written)) || written != kBytes)
            state.SkipWithError("write failed");
        ++bytes[0];
    }
}

void ReadValue(benchmark::State& state)
{
    Store& store = TheStore();
    unsigned char bytes[kBytes];
    unsigned int read = 0;
    for (auto _ : state) {
        if (KIV_FAILED(store.client->stream.ReadValueData(0, bytes, kBytes, read)) || read != kBytes)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(bytes);
    }
}

// 16 bytes to an echoing thread and back over a socketpair.
void SocketPairRoundTrip(benchmark::State& state)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::thread echo([fd = ends[1]] {
        unsigned char bytes[kBytes];
        while (recv(fd, bytes, kBytes, MSG_WAITALL) == static_cast<ssize_t>(kBytes))
            send(fd, bytes, kBytes, MSG_NOSIGNAL);
    });
    unsigned char bytes[kBytes] = "sixteen bytes..";
    for (auto _ : state) {
        send(ends[0], bytes, kBytes, MSG_NOSIGNAL);
        recv(ends[0], bytes, kBytes, MSG_WAITALL);
    }
    shutdown(ends[0], SHUT_RDWR);
    echo.join();
    close(ends[0]);
    close(ends[1]);
}

constexpr unsigned int kClients = 100;
// Write-and-read pairs each client does in one run of the pool: enough that
// waking the threads is small beside the round trips.
constexpr unsigned int kPairsPerClient = 10;
constexpr unsigned int kTripsPerRun = kClients * kPairsPerClient * 2;

// One 16-byte write and one 16-byte read of the value: two round trips.
bool WriteAndRead(ValueClient& client)
{
    unsigned char bytes[kBytes] = "sixteen bytes..";
    unsigned int written = 0;
    unsigned int read = 0;
    return KIV_SUCCEEDED(client.stream.WriteValueData(0, bytes, kBytes, written)) && written == kBytes &&
           KIV_SUCCEEDED(client.stream.ReadValueData(0, bytes, kBytes, read)) && read == kBytes;
}

// The clients, each on its own thread and connection, waiting for a run in
// which every one of them does its pairs at the same time as the others.
class ClientPool {
public:
    ClientPool()
    {
        for (unsigned int i = 0; i < kClients; ++i) {
            m_clients.push_back(std::make_unique<ValueClient>());
            std::thread(&ClientPool::Serve, this, m_clients.back().get()).detach();
        }
    }

    // False when a round trip failed.
    bool Run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_run;
        m_pending = kClients;
        m_failed = false;
        m_start.notify_all();
        m_done.wait(lock, [this] { return m_pending == 0; });
        return !m_failed;
    }

private:
    void Serve(ValueClient* client)
    {
        unsigned long long seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_start.wait(lock, [&] { return m_run != seen; });
                seen = m_run;
            }
            bool ok = true;
            for (unsigned int i = 0; i < kPairsPerClient && ok; ++i)
                ok = WriteAndRead(*client);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_failed = m_failed || !ok;
            if (--m_pending == 0)
                m_done.notify_one();
        }
    }

    std::vector<std::unique_ptr<ValueClient>> m_clients;
    std::mutex m_mutex;
    std::condition_variable m_start;
    std::condition_variable m_done;
    unsigned long long m_run = 0;
    unsigned int m_pending = 0;
    bool m_failed = false;
};

ClientPool& ThePool()
{
    TheStore();
    static ClientPool* pool = new ClientPool;  // its threads wait to the process's end
    return *pool;
}

// The round trips per second of wall time: the benchmark's own rates follow the
// main thread's processor time, which waits here.
void ReportRate(benchmark::State& state, std::chrono::steady_clock::duration elapsed)
{
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (seconds > 0)
        state.counters["round_trips/s"] = static_cast<double>(state.iterations()) * kTripsPerRun / seconds;
}

// The same number of round trips as one pool run, shared by 100 clients.
void HundredClients(benchmark::State& state)
{
    ClientPool& pool = ThePool();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!pool.Run())
            state.SkipWithError("round trip failed");
    }
    ReportRate(state, std::chrono::steady_clock::now() - start);
}

// The same number of round trips by one client alone.
void OneClient(benchmark::State& state)
{
    ValueClient& client = *TheStore().client;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (unsigned int i = 0; i < kClients * kPairsPerClient; ++i) {
            if (!WriteAndRead(client)) {
                state.SkipWithError("round trip failed");
                break;
            }
        }
    }
    ReportRate(state, std::chrono::steady_clock::now() - start);
}

const bool registered = [] {
    kivbench::Pair("StoreValueWrite16", WriteValue, "socketpair", SocketPairRoundTrip);
    kivbench::Pair("StoreValueRead16", ReadValue, "socketpair", SocketPairRoundTrip);
    kivbench::Pair("StoreValueTrips100Clients", HundredClients, "one-client", OneClient);
    return true;
}();

}  // namespace
