// A store server process for the client's end-to-end tests: it serves the key
// /Components/Test and the value /Components/Test/Value on the pipe named by
// its first argument in the installation of KIV8INSTDIR, writing at most the
// number of bytes of its optional second argument per command. It prints
// "READY" once the pipe listens and runs until SIGTERM, on which it stops the
// server and ends with status 0 (a sanitizer report makes the status non-zero).
#include "base/comm/server/KivBasCommAssociativeMemoryKeyCreator.h"
#include "base/comm/server/KivBasCommAssociativeMemoryPipeConnectionServer.h"
#include "base/comm/server/KivBasCommAssociativeMemoryValueCreatorBase.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kKey = "/Components/Test";
constexpr const char* kValue = "/Components/Test/Value";
// Everything for everyone: the tests run as any user.
constexpr unsigned int kRights = 0777;

class MemoryValue : public KivBasCommAssociativeMemoryValueCreatorBase {
public:
    explicit MemoryValue(unsigned int writeLimit) : m_writeLimit(writeLimit)
    {
        m_name.Assign(kValue);
        InitializeWatchedItem(kRights, 0);
    }
    const KivBasStringBase<char>& GetName() const override { return m_name; }
    int GetValueParameters(KivBasCommAssociativeMemoryValueParameters& parameters) override
    {
        parameters.SetType(1);
        return KIV_OK;
    }
    int ReadValueData(long long offset, unsigned char* buffer, unsigned int count, unsigned int* read) override
    {
        if (offset < 0 || static_cast<size_t>(offset) >= m_content.size())
            return KIV_E_END_OF_STREAM;
        const size_t n = std::min<size_t>(count, m_content.size() - static_cast<size_t>(offset));
        std::memcpy(buffer, m_content.data() + offset, n);
        *read = static_cast<unsigned int>(n);
        return KIV_OK;
    }
    int WriteValueData(long long offset, const unsigned char* data, unsigned int count, unsigned int* written) override
    {
        if (offset < 0)
            return KIV_E_INVALID_ARG;
        if (m_writeLimit != 0)
            count = std::min(count, m_writeLimit);
        if (m_content.size() < static_cast<size_t>(offset) + count)
            m_content.resize(static_cast<size_t>(offset) + count);
        if (count != 0)
            std::memcpy(m_content.data() + offset, data, count);
        *written = count;
        AdvanceStateId();
        return KIV_OK;
    }
    int GetValueDataSize(long long& size) override
    {
        size = static_cast<long long>(m_content.size());
        return KIV_OK;
    }
    int SetValueDataSize(long long size) override
    {
        if (size < 0)
            return KIV_E_INVALID_ARG;
        m_content.resize(static_cast<size_t>(size));
        AdvanceStateId();
        return KIV_OK;
    }
    KivBasSeekableStream* GetStream() override { return nullptr; }

private:
    KivBasStringBase<char> m_name;
    std::vector<unsigned char> m_content;
    unsigned int m_writeLimit;
};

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
    MemoryValue value(argc > 2 ? static_cast<unsigned int>(std::atoi(argv[2])) : 0);
    KivBasCommAssociativeMemoryRamKeyCreator key;
    KivBasCommAssociativeMemoryPipeConnectionServer server;
    if (KIV_FAILED(key.Initialize(kKey, kRights, 0)) || KIV_FAILED(server.RegisterKeyCreator(kKey, &key)) ||
        KIV_FAILED(server.RegisterValueCreator(kValue, &value)) || KIV_FAILED(server.Start(argv[1])))
        return 1;
    std::printf("READY\n");
    std::fflush(stdout);
    int received = 0;
    const int waited = sigwait(&stop, &received);
    return KIV_FAILED(server.Stop()) || waited != 0 ? 1 : 0;
}
