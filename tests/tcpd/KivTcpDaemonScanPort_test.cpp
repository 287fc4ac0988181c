// The scan port's services of the core against python3 checker daemons on
// real pipes: a client's scans on the core's own scan port reach the scan
// daemon under new IDs and its reports come back as replies; refused scans
// leave no record and no ID behind; the anti-spam rules' version arrives, or
// its wait runs out and a late answer still updates what the next caller
// gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <vector>

#include "frontends/TcpdTestReceiver.h"
#include "server/KivBasSrvConnectionTestSupport.h"
#include "support/KivTestClientChannel.h"
#include "support/KivTestLogger.h"
#include "support/KivTestTempFolder.h"
#include "tcpd/KivTcpDaemon.h"
#include "tcpd/frontends/TcpdKivHandler.h"

namespace {

using kivtest::CodeText;

const char* const kScanPipe = "kiv-daemon-scan-port-scan";
const char* const kSpamPipe = "kiv-daemon-scan-port-spam";
const char* const kPortPipe = "kiv-daemon-scan-port-clients";
// Generous: a connection or an answer comes in well under a second.
constexpr int kWaitMs = 30000;
// The rule-version wait where it must run out.
constexpr int kShortWaitMs = 100;

// A logger whose every message can be awaited.
class AwaitedLogger : public kivtest::TestLogger {
public:
    AwaitedLogger() : TestLogger(KivTcpDaemon::LOGGER_NAME) {}
    int Log(int level, const char* format, const char* sourceFileId, int line, unsigned buildNumber,
            unsigned revision, int textMode, va_list* arguments) override
    {
        const int result =
            TestLogger::Log(level, format, sourceFileId, line, buildNumber, revision, textMode, arguments);
        logged.Add(Messages().back());
        return result;
    }
    // Until text was logged; false when it was not within the events' wait.
    bool WaitFor(const std::string& text)
    {
        for (;;) {
            const std::vector<std::string> texts = logged.Texts();
            if (std::find(texts.begin(), texts.end(), text) != texts.end())
                return true;
            if (!logged.WaitFor(static_cast<unsigned int>(texts.size()) + 1))
                return false;
        }
    }
    bool Logged(const std::string& text)
    {
        const std::vector<std::string> texts = logged.Texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    kivtest::Events logged;
};

// Reads from the client up to and with the text.
std::string ReceiveUntil(const kivtest::Client& client, const std::string& text)
{
    std::string data;
    while (data.size() < text.size() || data.compare(data.size() - text.size(), text.size(), text) != 0) {
        const std::string byte = client.Receive(1);
        if (byte.empty())
            break;
        data += byte;
    }
    return data;
}

// Reads the allocator's IDs in use.
struct AllocatorPeek : KivBasIdAllocator {
    static bool InUse(KivBasIdAllocator& allocator, unsigned int id)
    {
        return (allocator.*(&AllocatorPeek::usedIds)).Exists(id);
    }
};

class ScanPortDaemon : public KivTcpDaemon {
public:
    explicit ScanPortDaemon(KivBasLoggerBase* messages)
    {
        logger = messages;
        EXPECT_EQ(mailPoolMutex.Create(false), KIV_OK);
        EXPECT_EQ(uboMutex.Create(false), KIV_OK);
        EXPECT_EQ(mailIdAllocator.Initialize(), KIV_OK);
        spamVersionTimeout = kWaitMs;
    }
    // The scan port on a local socket, without a limit on its waits.
    int StartScanPort(const char* pipe)
    {
        scanPortOnPipe = true;
        connectionBufferSize = RECEIVE_SIZE;
        scanPortLimiterResume = LIMITER_RESUME;
        scanPortLimiterMaximum = LIMITER_MAXIMUM;
        scanPortCheckTimeout = TcpdServerManager::WAIT_FOREVER;
        const int result = scanPortPipeName.Assign(pipe);
        return KIV_FAILED(result) ? result : StartScanPortServer();
    }
    unsigned int PoolSize()
    {
        mailPoolMutex.Acquire(-1);
        const unsigned int size = mailPool.GetSize();
        mailPoolMutex.Release();
        return size;
    }
    bool IdInUse(unsigned int id) { return AllocatorPeek::InUse(mailIdAllocator, id); }

    static constexpr int RECEIVE_SIZE = 4096;
    static constexpr int LIMITER_RESUME = 9;
    static constexpr int LIMITER_MAXIMUM = 10;

    using KivTcpDaemon::scanHandler;
    using KivTcpDaemon::spamHandler;
    using KivTcpDaemon::spamVersionTimeout;
};

TEST(KivTcpDaemonScanPort, ScansOnTheScanPortReachTheScanDaemonAndComeBackAsReplies)
{
    kivtest::InstallationFolder installation;
    kivtest::TempFolder files;
    ASSERT_EQ(mkdir((files / "mails").c_str(), 0700), 0);
    const std::string folder = files / "mails";
    const std::string file = files / "in.eml";
    std::ofstream(file) << "Subject: x\r\n\r\nbody\r\n";

    kivtest::CheckerPeer peer(kScanPipe, "SCAND", KIV_SCAND_PROTOCOL_VERSION);
    ASSERT_TRUE(peer.ready);
    AwaitedLogger messages;
    ScanPortDaemon daemon(&messages);
    ASSERT_EQ(daemon.scanHandler.Initialize(nullptr), KIV_OK);
    kivtest::ClientChannel channel(daemon.scanHandler, kScanPipe);
    ASSERT_EQ(channel.Start(), 0);
    EXPECT_EQ(peer.Run("accept"), "HELLO 3");
    EXPECT_EQ(peer.program.ReadLine(), "AGREED 3");
    ASSERT_EQ(daemon.scanHandler.WaitForConnection(kWaitMs), 0);
    ASSERT_EQ(daemon.StartScanPort(kPortPipe), KIV_OK);

    // One file: the core's final infection is the reply, the connection stays.
    kivtest::Client client;
    ASSERT_TRUE(client.ConnectUnix(kivtest::PipePath(kPortPipe)));
    ASSERT_NE(ReceiveUntil(client, "220 Ready\r\n"), "");
    ASSERT_TRUE(client.Send("scan " + file + "\r\n"));
    EXPECT_EQ(peer.Run("expect-scan-paths 1 " + file), "GOT");
    EXPECT_EQ(peer.Run("send-107 1 0 1 2 3 4 " + file + " EICAR-Test-File"), "SENT");
    const std::string infected = "403 File 'in.eml' infected: 'EICAR-Test-File'\r\n";
    EXPECT_EQ(client.Receive(infected.size()), infected);
    // The same file reported under its own name; a failed scan is no clean one.
    ASSERT_TRUE(client.Send("scan " + file + " report.eml\r\n"));
    EXPECT_EQ(peer.Run("expect-scan-file 2 " + file + " report.eml"), "GOT");
    EXPECT_EQ(peer.Run("send-107 2 e0010002"), "SENT");
    const std::string failed = "451 requested action aborted: local error in processing\r\n";
    EXPECT_EQ(client.Receive(failed.size()), failed);
    // A folder: each infection as it is reported, then the end of the scan.
    ASSERT_TRUE(client.Send("scan " + folder + "\r\n"));
    EXPECT_EQ(peer.Run("expect-scan-paths 3 " + folder), "GOT");
    EXPECT_EQ(peer.Run("send-105 3 0 1 2 3 4 " + folder + "/a.com EICAR-Test-File"), "SENT");
    const std::string partial = "403-File 'a.com' infected: 'EICAR-Test-File'\r\n";
    EXPECT_EQ(client.Receive(partial.size()), partial);
    EXPECT_EQ(peer.Run("send-107 3 0"), "SENT");
    EXPECT_EQ(client.Receive(8), "200 ok\r\n");
    EXPECT_TRUE(client.SeesClose());

    // Each scan's record went with its end, and so did its ID.
    EXPECT_EQ(daemon.StopScanPortServer(), KIV_OK);
    EXPECT_EQ(daemon.PoolSize(), 0u);
    for (unsigned int id : {1u, 2u, 3u})
        EXPECT_FALSE(daemon.IdInUse(id)) << id;
    channel.Stop();
    EXPECT_EQ(peer.Run("eof"), "EOF");
    EXPECT_EQ(peer.program.Wait(), 0);
}

// "mail" reads and writes files as the daemon: its local socket lets in the
// daemon's user and group, nobody else.
TEST(KivTcpDaemonScanPort, TheLocalSocketIsForTheOwnerAndGroupOnly)
{
    kivtest::InstallationFolder installation;
    AwaitedLogger messages;
    ScanPortDaemon daemon(&messages);
    ASSERT_EQ(daemon.StartScanPort(kPortPipe), KIV_OK);
    struct stat info {};
    ASSERT_EQ(lstat(kivtest::PipePath(kPortPipe).c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0660u);
    EXPECT_EQ(daemon.StopScanPortServer(), KIV_OK);
}

TEST(KivTcpDaemonScanPort, ARefusedScanLeavesNoRecordAndNoIdBehind)
{
    kivtest::InstallationFolder installation;
    struct Case {
        const char* what;
        bool markedConnected;
        bool file;
        const char* reportName;
        int count;
        int result;
        std::string message;
    };
    const std::string notSent = "Sending message failed. Error code: 0x" + CodeText(KIV_E_NOT_CONNECTED) + ".";
    const Case cases[] = {
        {"paths while the scan channel is down", false, false, nullptr, 1, KIV_E_TCPD_NO_RESULT,
         "Scan component not running (KIV - SCAN)"},
        {"file while the scan channel is down", false, true, "name", 1, KIV_E_TCPD_NO_RESULT,
         "Scan component not running (KIV - SCAN)"},
        {"file without a report name, checked first", false, true, nullptr, 1, KIV_E_TCPD_INCOMPLETE,
         "Scan request has wrong parameters."},
        {"paths without a path", true, false, nullptr, 0, KIV_E_TCPD_INCOMPLETE, "Scan request has wrong parameters."},
        {"paths not sent", true, false, nullptr, 1, KIV_E_NOT_CONNECTED, notSent},
        {"file not sent", true, true, "name", 1, KIV_E_NOT_CONNECTED, notSent},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        kivtest::TestLogger messages(KivTcpDaemon::LOGGER_NAME);
        ScanPortDaemon daemon(&messages);
        // The flag set without a connection behind it: the request layer refuses.
        ASSERT_EQ(daemon.scanHandler.Initialize(nullptr), KIV_OK);
        daemon.SetScanChannelConnected(item.markedConnected);
        KivBasSmartPointer<KivBasSrvProtocolHandler> handler;
        ASSERT_EQ(handler.Attach(new TcpdKivHandler(&daemon)), KIV_OK);
        const char* paths[] = {"/data"};
        const int result = item.file ? daemon.ScanFile("/data/a", item.reportName, handler)
                                     : daemon.ScanPaths(paths, item.count, handler);
        EXPECT_EQ(CodeText(result), CodeText(item.result));
        const std::vector<std::string> logged = messages.Messages();
        EXPECT_NE(std::find(logged.begin(), logged.end(), item.message), logged.end());
        EXPECT_EQ(daemon.PoolSize(), 0u);
        EXPECT_FALSE(daemon.IdInUse(1));
    }
}

TEST(KivTcpDaemonScanPort, TheRuleVersionArrivesOrALateAnswerServesTheNextCaller)
{
    kivtest::InstallationFolder installation;
    AwaitedLogger messages;
    ScanPortDaemon daemon(&messages);
    KivBasStringBase<char> version;
    uint64_t reloadTime = 1;
    // Without the anti-spam channel nothing is asked and nothing is logged.
    EXPECT_EQ(daemon.GetSpamVersion(version, reloadTime), KIV_E_TCPD_NO_RESULT);
    EXPECT_STREQ(version.GetValue(), "");
    EXPECT_EQ(reloadTime, 0u);
    EXPECT_EQ(daemon.UpdateSpamDatabase(), KIV_E_TCPD_NO_RESULT);
    EXPECT_TRUE(messages.Messages().empty());

    kivtest::CheckerPeer peer(kSpamPipe, "KIVASPAM", 4);
    ASSERT_TRUE(peer.ready);
    ASSERT_EQ(daemon.spamHandler.Initialize(nullptr), KIV_OK);
    kivtest::ClientChannel channel(daemon.spamHandler, kSpamPipe);
    ASSERT_EQ(channel.Start(), 0);
    // The spam handler asks for version 1.
    EXPECT_EQ(peer.Run("accept"), "HELLO 1");
    EXPECT_EQ(peer.program.ReadLine(), "AGREED 1");
    ASSERT_EQ(daemon.spamHandler.WaitForConnection(kWaitMs), 0);

    int result = KIV_E_FAILED;
    std::thread asking([&] { result = daemon.GetSpamVersion(version, reloadTime); });
    EXPECT_EQ(peer.Run("expect-rule-version 1"), "GOT");
    EXPECT_EQ(peer.Run("send-109 1 0 133480000000000000 rules 2.1"), "SENT");
    asking.join();
    EXPECT_EQ(CodeText(result), CodeText(KIV_OK));
    EXPECT_STREQ(version.GetValue(), "rules 2.1");
    EXPECT_EQ(reloadTime, 133480000000000000u);
    EXPECT_EQ(daemon.PoolSize(), 0u);

    // No answer in time: the last answer's values, and nothing left behind.
    daemon.spamVersionTimeout = kShortWaitMs;
    EXPECT_EQ(CodeText(daemon.GetSpamVersion(version, reloadTime)), CodeText(KIV_W_TIMEOUT));
    EXPECT_TRUE(messages.Logged("SPAMVER response timeout."));
    EXPECT_STREQ(version.GetValue(), "rules 2.1");
    EXPECT_EQ(reloadTime, 133480000000000000u);
    EXPECT_EQ(daemon.PoolSize(), 0u);
    EXPECT_FALSE(daemon.IdInUse(2));
    // Its late answer wakes nobody but is what the next caller gets.
    EXPECT_EQ(peer.Run("expect-rule-version 2"), "GOT");
    EXPECT_EQ(peer.Run("send-109 2 0 133490000000000000 rules 2.2"), "SENT");
    ASSERT_TRUE(messages.WaitFor("Spam version: rules 2.2, reload time: 133490000000000000"));
    EXPECT_EQ(CodeText(daemon.GetSpamVersion(version, reloadTime)), CodeText(KIV_W_TIMEOUT));
    EXPECT_STREQ(version.GetValue(), "rules 2.2");
    EXPECT_EQ(reloadTime, 133490000000000000u);
    EXPECT_EQ(peer.Run("expect-rule-version 3"), "GOT");
    channel.Stop();
    EXPECT_EQ(peer.Run("eof"), "EOF");
    EXPECT_EQ(peer.program.Wait(), 0);
}

}  // namespace
