// The mail side of the kivtcpd tests: the python3 SMTP sink that records
// what a relay delivers, swaks as the sending client, and the reading of the
// header fields that the daemon's edits leave in a delivered mail.
#pragma once

#include "KivTcpdRun.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kivtest {

constexpr const char* kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr const char* kDatabaseVersion = "1.0.2026";
constexpr const char* kDatabaseDate = "2026-05-04";
// The program version: 8.5 and the demo configuration's build number.
constexpr const char* kProgramVersion = "8.5.850";
constexpr const char* kSender = "sender@example.com";
constexpr const char* kRecipient = "recipient@example.com";
// The demo configuration's virusBounceAddress.
constexpr const char* kBounce = "postmaster@localhost";
constexpr const char* kHeaderName = "X-KIV-Antivirus";
// How long swaks and socat wait for a reply: far beyond any answer.
constexpr const char* kClientWaitSeconds = "60";

// The value of a message's header field, unfolded; empty when it has none.
inline std::string HeaderValue(const std::string& message, const std::string& name)
{
    const std::string head = "\r\n" + message.substr(0, message.find("\r\n\r\n") + 2);
    std::string::size_type at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return std::string();
    at += name.size() + 4;
    std::string value;
    for (std::string::size_type end = head.find("\r\n", at); end != std::string::npos; end = head.find("\r\n", at)) {
        value += head.substr(at, end - at);
        at = end + 2;
        if (at >= head.size() || (head[at] != ' ' && head[at] != '\t'))
            break;
    }
    return value;
}

// The paths of a folder's entries; none when it cannot be read.
inline std::vector<std::string> FolderEntries(const std::string& path)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path, error))
        names.push_back(entry.path().string());
    return names;
}

// Waits (within a generous bound) until the folder holds just these entries.
inline bool AwaitOnly(const std::string& folder, const std::vector<std::string>& left)
{
    const auto end = std::chrono::steady_clock::now() + kRecordBound;
    while (FolderEntries(folder) != left && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(kRecordPoll);
    return FolderEntries(folder) == left;
}

// Waits until a live daemon's spool folder holds no mail: only the lock that
// marks it as its owner's.
inline bool AwaitSpoolDrained(const std::string& spool) { return AwaitOnly(spool, {spool + "/kivtcpd.lock"}); }

class TcpdSink : public Tcpd {
protected:
    TcpdSink() { watchdogOptions = {"-v", kDatabaseVersion, "-d", kDatabaseDate}; }

    void SetUp() override
    {
        Tcpd::SetUp();
        ASSERT_EQ(mkdir(SinkFolder().c_str(), 0700), 0);
    }
    void TearDown() override
    {
        Tcpd::TearDown();
        if (sink && sink->Signal(SIGTERM)) {
            EXPECT_EQ(sink->Wait(), 0);
        }
    }

    std::string SinkFolder() const { return installation.folder / "sink"; }

    // The sink on its port, listening before this returns.
    void StartSink(const std::vector<std::string>& options)
    {
        std::vector<std::string> argv{KIV_SYSTEM_PYTHON3, KIV_SMTP_SINK, SinkFolder(), "--port", sinkPort};
        argv.insert(argv.end(), options.begin(), options.end());
        sink = std::make_unique<Program>(argv);
        ASSERT_TRUE(sink->Started());
        ASSERT_EQ(sink->ReadLine(), "port " + sinkPort);
    }

    std::string WriteMail(const std::string& name, const std::string& subject, const std::string& body) const
    {
        const std::string path = installation.folder / name;
        std::ofstream(path, std::ios::binary) << "Subject: " << subject << "\r\n\r\n" << body << "\r\n";
        return path;
    }

    // swaks's whole transcript of the mail sent to the SMTP server on the port
    // for the recipients (separated by commas), a line each.
    std::vector<std::string> SwaksTranscript(const std::string& port, const std::string& mail,
                                             const std::string& to = kRecipient)
    {
        return SwaksLines(*StartSwaks(port, mail, to));
    }
    // swaks sending the mail, left running.
    std::unique_ptr<Program> StartSwaks(const std::string& port, const std::string& mail,
                                        const std::string& to = kRecipient)
    {
        auto swaks = std::make_unique<Program>(std::vector<std::string>{
            "swaks", "--server", "127.0.0.1:" + port, "--helo", "client.example", "--from", kSender, "--to", to,
            "--data", "@" + mail, "--timeout", kClientWaitSeconds});
        EXPECT_TRUE(swaks->Started());
        return swaks;
    }

    // Sends the mail to the SMTP server on the port with swaks: the reply to
    // its data, or swaks's whole output when there was none.
    std::string SendWithSwaks(const std::string& port, const std::string& mail)
    {
        return SwaksDataReply(SwaksTranscript(port, mail));
    }

    // What the sink's sessions received: their command lines, and their
    // messages (awaited when one is expected).
    std::string SinkCommands(int session = 1) const
    {
        return ReadFile(SinkFolder() + "/session-" + std::to_string(session) + ".txt");
    }
    std::string SinkMessagePath(int number, int session = 1) const
    {
        return SinkFolder() + "/session-" + std::to_string(session) + "-" + std::to_string(number) + ".eml";
    }
    std::string SinkMessage(int number, int session = 1) const
    {
        const std::string path = SinkMessagePath(number, session);
        const auto end = std::chrono::steady_clock::now() + kRecordBound;
        while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(kRecordPoll);
        return ReadFile(path);
    }
    size_t SinkMessageCount() const
    {
        size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(SinkFolder()))
            count += entry.path().extension() == ".eml" ? 1 : 0;
        return count;
    }

    std::string VirusHeader(const std::string& verdict) const
    {
        return std::string("KIV ") + kProgramVersion + " for Linux/FreeBSD mailserver; Virus DB " + kDatabaseVersion +
               " " + kDatabaseDate + "; " + verdict;
    }

    const std::string sinkPort = std::to_string(FreeLocalPort());
    std::unique_ptr<Program> sink;
};

}  // namespace kivtest
