// What the end-to-end tests of the stand-ins share: files in the
// installation folder, waiting for a line of a record file, and finding the
// pipe of a channel through the store as a client that opens it does.
#pragma once

#include "KivComponentRun.h"

#include "base/comm/KivBasCommStreamConnection.h"

#include <fstream>
#include <functional>
#include <thread>

namespace kivtest {

constexpr auto kRecordBound = std::chrono::seconds(60);
constexpr auto kRecordPoll = std::chrono::milliseconds(20);

using LineMatch = std::function<bool(const std::string&)>;

inline LineMatch Is(const std::string& line)
{
    return [line](const std::string& candidate) { return candidate == line; };
}
inline LineMatch StartsWith(const std::string& prefix)
{
    return [prefix](const std::string& candidate) { return candidate.rfind(prefix, 0) == 0; };
}

// Waits (within a generous bound) for the file to hold the count-th line that
// matches: that line, or an empty text when it did not come.
inline std::string WaitForMatch(const std::string& path, const LineMatch& matches, size_t count = 1)
{
    const auto end = std::chrono::steady_clock::now() + kRecordBound;
    for (;;) {
        size_t seen = 0;
        for (const std::string& line : Lines(ReadFile(path)))
            if (matches(line) && ++seen == count)
                return line;
        if (std::chrono::steady_clock::now() > end)
            return std::string();
        std::this_thread::sleep_for(kRecordPoll);
    }
}

// Waits (within a generous bound) for the file to hold the line.
inline bool WaitForLine(const std::string& path, const std::string& line)
{
    return !WaitForMatch(path, Is(line)).empty();
}

// Asks the store for the pipe on which a channel listens, the way a client
// that opens the channel finds it.
class ChannelEndpoint : public detail::KivBasCommAssociativeMemoryConnectionUpdateCallback {
public:
    explicit ChannelEndpoint(KivBasCommAssociativeMemory& store) : m_store(store) {}
    ~ChannelEndpoint()
    {
        if (m_registered)
            m_store.UnregisterElement(m_path, *this, detail::KivBasCommElementType::Channel);
        m_stream.Destroy();
    }

    // The socket path of the channel's pipe; empty when the store does not name one.
    std::string SocketPath(const std::string& channel)
    {
        EXPECT_EQ(m_path.Assign(channel.c_str()), KIV_OK);
        EXPECT_EQ(m_stream.Initialize(m_path, detail::KivBasCommElementType::Channel), KIV_OK);
        m_registered = KIV_SUCCEEDED(m_store.RegisterElement(m_path, *this, detail::KivBasCommElementType::Channel));
        if (!m_registered || !m_connected.WaitFor())
            return std::string();
        KivBasCommAssociativeMemoryChannelParameters parameters;
        EXPECT_EQ(m_stream.GetChannelParameters(parameters), KIV_OK);
        return PipePath(parameters.GetPipeName().GetValue());
    }

    void ConnectionEstablished(const KivBasSmartPointer<detail::KivBasCommPhysicalConnectionBase>& connection) override
    {
        m_stream.ConnectionEstablished(connection);
        m_connected.Notify();
    }
    void ConnectionClosed() override { m_stream.ConnectionClosed(); }

private:
    KivBasCommAssociativeMemory& m_store;
    KivBasStringBase<char> m_path;
    detail::KivBasCommStreamConnection m_stream;
    bool m_registered = false;
    Signal m_connected;
};

class StandInRun : public ComponentRun {
protected:
    std::string Path(const std::string& name) const { return installation.folder / name; }
    void WriteFile(const std::string& name, const std::string& content) const
    {
        std::ofstream file(Path(name), std::ios::binary | std::ios::trunc);
        file << content;
        ASSERT_TRUE(file.good()) << name;
    }
    // The lines of a python3 client on a channel found through the store: the
    // script gets the leading arguments, the channel's socket path, then the
    // steps. Its exit status must be 0.
    std::vector<std::string> ChannelClient(const char* script, const std::string& channel,
                                           const std::vector<std::string>& steps,
                                           const std::vector<std::string>& leading = {})
    {
        ChannelEndpoint endpoint(store);
        std::vector<std::string> arguments = leading;
        arguments.push_back(endpoint.SocketPath(channel));
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        std::string text;
        EXPECT_EQ(RunPythonScript(KIV_PYTHON3, script, arguments, text), 0) << text;
        return Lines(text);
    }
};

}  // namespace kivtest
