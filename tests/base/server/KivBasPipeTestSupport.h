// Helpers of the pipe-protocol tests: two protocol instances (an encrypted one
// framed from version 4, a plain one framed from version 1), a test message
// with one buffer field, hex conversion, socket pairs, open-descriptor counts
// and the python3 peer run as a separate process on one end of a socket.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/server/KivBasPipeProtocol.h"

namespace kivtest {

enum class TestKeyword : unsigned short { Echo = 100, EchoReply = 101 };

inline const char* const kKivcomId = "KIVCOM";
inline const char* const kScandId = "SCAND";

using KivcomProtocol =
    KivBasPipeProtocol<kKivcomId, KIV_PIPE_PROTOCOL_TYPE_DEFAULT, KIV_PIPE_PROT_ENCRYPTION_XOR, TestKeyword, 4>;
using ScandProtocol =
    KivBasPipeProtocol<kScandId, KIV_PIPE_PROTOCOL_TYPE_DEFAULT, KIV_PIPE_PROT_ENCRYPTION_NONE, TestKeyword, 1, 1>;

// Keyword, then one buffer; may carry descriptors (framed versions only).
template <class Protocol>
class BufferMessage : public Protocol::Message {
public:
    explicit BufferMessage(TestKeyword keyword = TestKeyword::Echo)
        : Protocol::Message(static_cast<unsigned short>(keyword))
    {
    }
    int StoreParameters(KivBasCommStream& stream, unsigned short) const override
    {
        int result = KivBasPersistent::StoreBufferValue(
            stream, reinterpret_cast<const unsigned char*>(payload.data()), static_cast<unsigned int>(payload.size()));
        for (unsigned int i = 0; i < descriptors.size() && KIV_SUCCEEDED(result); ++i)
            result = stream.WriteDescriptor(static_cast<unsigned long long>(descriptors[i]), nullptr);
        return result;
    }
    int LoadParameters(KivBasCommStream& stream, unsigned short) override
    {
        KivBasPersistent::LoadedBufferValue value;
        int result = KivBasPersistent::LoadBufferValue(stream, value);
        if (KIV_FAILED(result))
            return result;
        payload.assign(reinterpret_cast<const char*>(value.GetData()), value.GetSize());
        for (unsigned int i = 0; i < expectedDescriptors && KIV_SUCCEEDED(result); ++i) {
            unsigned long long descriptor = 0;
            result = stream.ReadDescriptor(descriptor, nullptr);
            if (KIV_SUCCEEDED(result))
                descriptors.push_back(static_cast<int>(descriptor));
        }
        return result;
    }

    std::string payload;
    std::vector<int> descriptors;
    unsigned int expectedDescriptors = 0;
};

inline std::string Hex(const unsigned char* bytes, unsigned int size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

inline std::string Hex(const std::string& bytes)
{
    return Hex(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
}

// "01 02 ff" or "0102ff" to bytes.
inline std::string Bytes(const std::string& hex)
{
    std::string bytes, digits;
    for (char c : hex)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return bytes;
}

inline std::string StorageBytes(const detail::KivBasCommMessageStorage& storage)
{
    return std::string(reinterpret_cast<const char*>(storage.GetDataBuffer()), storage.GetDataSize());
}

// Open descriptors of this process.
inline int OpenDescriptorCount()
{
    int count = 0;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        return -1;
    while (readdir(folder) != nullptr)
        ++count;
    closedir(folder);
    return count;
}

// The loop thread closes a connection's descriptors after it told the handler
// that the connection closed: the count once it is back at expected, or what
// it still is after a bound that fails a leaking run.
inline int OpenDescriptorCountOnceSettled(int expected)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int count = OpenDescriptorCount();
    while (count != expected && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        count = OpenDescriptorCount();
    }
    return count;
}

class SocketPair {
public:
    SocketPair()
    {
        int ends[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
            local = ends[0];
            remote = ends[1];
        }
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    ~SocketPair()
    {
        CloseLocal();
        CloseRemote();
    }
    void CloseLocal()
    {
        if (local >= 0)
            close(local);
        local = -1;
    }
    void CloseRemote()
    {
        if (remote >= 0)
            close(remote);
        remote = -1;
    }
    bool Ok() const { return local >= 0 && remote >= 0; }
    // Everything the other end can still read, until it is closed.
    static std::string ReadAll(int descriptor)
    {
        std::string bytes;
        char chunk[4096];
        ssize_t got = 0;
        while ((got = read(descriptor, chunk, sizeof(chunk))) > 0)
            bytes.append(chunk, static_cast<size_t>(got));
        return bytes;
    }

    int local = -1;
    int remote = -1;
};

// A program run on one socket end: the end's number is its first argument.
// Its standard output is collected by Finish.
class PeerProcess {
public:
    PeerProcess() = default;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess()
    {
        if (m_pid > 0)
            Finish();
    }

    // program: an executable path, or a python script (run by python3).
    bool Start(const std::string& program, int socketEnd, const std::vector<std::string>& arguments)
    {
        int output[2];
        if (pipe2(output, O_CLOEXEC) != 0)
            return false;
        std::vector<std::string> words;
        if (program.size() > 3 && program.compare(program.size() - 3, 3, ".py") == 0)
            words.push_back(KIV_PYTHON3);
        words.push_back(program);
        words.push_back(std::to_string(socketEnd));
        words.insert(words.end(), arguments.begin(), arguments.end());
        m_pid = fork();
        if (m_pid == 0) {
            dup2(output[1], 1);
            fcntl(socketEnd, F_SETFD, 0);
            std::vector<char*> argv;
            for (std::string& word : words)
                argv.push_back(word.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(output[1]);
        m_output = output[0];
        return m_pid > 0;
    }

    // Waits for the end; the output lines and the exit status.
    std::vector<std::string> Finish()
    {
        std::string text = SocketPair::ReadAll(m_output);
        close(m_output);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::vector<std::string> lines;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    int exitStatus = -1;

private:
    pid_t m_pid = -1;
    int m_output = -1;
};

}  // namespace kivtest
