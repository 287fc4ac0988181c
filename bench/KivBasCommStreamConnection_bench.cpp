// Store value round trips: 16 bytes written to and read from a value through
// the stream connection against the store server on a real pipe, against a raw
// socketpair round trip of 16 bytes with an echoing thread.
#include "base/comm/KivBasCommStreamConnection.h"
#include "base/comm/server/KivBasCommAssociativeMemoryKeyCreator.h"
#include "base/comm/server/KivBasCommAssociativeMemoryPipeConnectionServer.h"
#include "base/comm/server/KivBasCommAssociativeMemoryValueCreatorBase.h"

#include "KivBenchRatio.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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

// The server and one connected client, made once for all runs.
struct Store {
    Store() : registry(clientMutex)
    {
        char folder[] = "/tmp/kivXXXXXX";
        if (mkdtemp(folder) == nullptr)
            std::abort();
        const std::string run = std::string(folder) + "/var";
        mkdir(run.c_str(), 0700);
        mkdir((run + "/run").c_str(), 0700);
        setenv("KIV8INSTDIR", folder, 1);
        KivBasStringBase<char> path;
        if (KIV_FAILED(key.Initialize(kKey, kRights, 0)) || KIV_FAILED(server.RegisterKeyCreator(kKey, &key)) ||
            KIV_FAILED(server.RegisterValueCreator(kValue, &value)) || KIV_FAILED(server.Start(kPipe)) ||
            KIV_FAILED(clientMutex.Create(false)) || KIV_FAILED(registry.Initialize(nullptr)) ||
            KIV_FAILED(parameters.SetPipeConnection(kPipe)) || KIV_FAILED(path.Assign(kValue)) ||
            KIV_FAILED(stream.Initialize(path, detail::KivBasCommElementType::Value)) ||
            KIV_FAILED(registry.CreateConnection(parameters, connection)) || KIV_FAILED(connection->Connect()))
            std::abort();
        stream.ConnectionEstablished(connection);
    }

    FixedValue value;
    KivBasCommAssociativeMemoryRamKeyCreator key;
    KivBasCommAssociativeMemoryPipeConnectionServer server;
    KivBasSyncMutex clientMutex;
    detail::KivBasCommPhysicalConnections registry;
    KivBasCommConnectionParameters parameters;
    KivBasSmartPointer<detail::KivBasCommPhysicalConnectionBase> connection;
    detail::KivBasCommStreamConnection stream;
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
        if (KIV_FAILED(store.stream.WriteValueData(0, bytes, kBytes, written)) || written != kBytes)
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
        if (KIV_FAILED(store.stream.ReadValueData(0, bytes, kBytes, read)) || read != kBytes)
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

const bool registered = [] {
    kivbench::Pair("StoreValueWrite16", WriteValue, "socketpair", SocketPairRoundTrip);
    kivbench::Pair("StoreValueRead16", ReadValue, "socketpair", SocketPairRoundTrip);
    return true;
}();

}  // namespace
