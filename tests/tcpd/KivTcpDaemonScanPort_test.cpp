// The scan port's services of the core against python3 checker daemons on
// real pipes: scans reach the scan daemon under a new ID and its reports
// reach the asking session; refused scans leave no record and no ID behind;
// the anti-spam rules' version arrives, or its wait runs out and a late
// answer still updates what the next caller gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "frontends/TcpdTestReceiver.h"
#include "support/KivTestClientChannel.h"
#include "support/KivTestLogger.h"
#include "tcpd/KivTcpDaemon.h"
#include "tcpd/frontends/TcpdKivHandler.h"

namespace {

using kivtest::CodeText;

const char* const kScanPipe = "kiv-daemon-scan-port-scan";
const char* const kSpamPipe = "kiv-daemon-scan-port-spam";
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

// A scan-port session without a connection: what the core reports to it.
class ScanSession : public TcpdKivHandler {
public:
    int Schedule(KivBasSrvRequest*) override { return KIV_OK; }
    // "<detection> <object> partial|final" per recorded object.
    std::vector<std::string> Responses()
    {
        std::vector<std::string> texts;
        m_responsesLock.Acquire();
        for (unsigned int i = 0; i < m_scanResponses.GetSize(); ++i) {
            const ScanResponse& response = *m_scanResponses[i];
            texts.push_back(std::string(response.detection.GetValue()) + " " + response.objectName.GetValue() +
                            (response.partial ? " partial" : " final"));
        }
        m_responsesLock.Release();
        return texts;
    }
    bool WaitForResponse() { return m_scanResponseAdded.InternalWait(kWaitMs) == KIV_OK; }
    bool WaitForFinish() { return m_scanFinished.InternalWait(kWaitMs) == KIV_OK; }
    int Result() const { return m_scanResult; }
};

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
        EXPECT_EQ(mailIdAllocator.Initialize(), KIV_OK);
        spamVersionTimeout = kWaitMs;
    }
    unsigned int PoolSize() { return mailPool.GetSize(); }
    bool IdInUse(unsigned int id) { return AllocatorPeek::InUse(mailIdAllocator, id); }

    using KivTcpDaemon::scanHandler;
    using KivTcpDaemon::spamHandler;
    using KivTcpDaemon::spamVersionTimeout;
};

KivBasSmartPointer<KivBasSrvProtocolHandler> NewSession(ScanSession*& session)
{
    KivBasSmartPointer<KivBasSrvProtocolHandler> handler;
    session = new ScanSession();
    EXPECT_EQ(handler.Attach(session), KIV_OK);
    EXPECT_EQ(session->Initialize(), KIV_OK);
    return handler;
}

TEST(KivTcpDaemonScanPort, ScansReachTheScanDaemonAndItsReportsTheAskingSession)
{
    kivtest::InstallationFolder installation;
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

    // A folder: its infections come back as they are reported.
    ScanSession* folderSession = nullptr;
    KivBasSmartPointer<KivBasSrvProtocolHandler> folder = NewSession(folderSession);
    const char* paths[] = {"/data/mails"};
    EXPECT_EQ(daemon.ScanPaths(paths, 1, folder), KIV_OK);
    EXPECT_EQ(peer.Run("expect-scan-paths 1 /data/mails"), "GOT");
    EXPECT_EQ(peer.Run("send-107 1 0 1 2 3 4 /data/mails/eicar.com EICAR-Test-File"), "SENT");
    ASSERT_TRUE(folderSession->WaitForResponse());
    EXPECT_EQ(folderSession->Responses(), std::vector<std::string>{"EICAR-Test-File eicar.com final"});
    EXPECT_EQ(CodeText(folderSession->Result()), CodeText(KIV_E_TCPD_INFECTED));

    // A file reported under its own name; the failed scan is reported as such.
    ScanSession* fileSession = nullptr;
    KivBasSmartPointer<KivBasSrvProtocolHandler> file = NewSession(fileSession);
    EXPECT_EQ(daemon.ScanFile("/spool/in.eml", "mail.eml", file), KIV_OK);
    EXPECT_EQ(peer.Run("expect-scan-file 2 /spool/in.eml mail.eml"), "GOT");
    EXPECT_EQ(peer.Run("send-107 2 e0010002"), "SENT");
    ASSERT_TRUE(fileSession->WaitForFinish());
    EXPECT_EQ(CodeText(fileSession->Result()), CodeText(KIV_E_INVALID_ARG));
    EXPECT_TRUE(fileSession->Responses().empty());

    // Each session's records go with it, and so do their IDs.
    EXPECT_EQ(daemon.PoolSize(), 2u);
    daemon.RemoveHandlerMails(folder);
    daemon.RemoveHandlerMails(file);
    EXPECT_EQ(daemon.PoolSize(), 0u);
    EXPECT_FALSE(daemon.IdInUse(1));
    EXPECT_FALSE(daemon.IdInUse(2));
    channel.Stop();
    EXPECT_EQ(peer.Run("eof"), "EOF");
    EXPECT_EQ(peer.program.Wait(), 0);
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
        ScanSession* session = nullptr;
        KivBasSmartPointer<KivBasSrvProtocolHandler> handler = NewSession(session);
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
    EXPECT_EQ(peer.Run("accept"), "HELLO 4");
    EXPECT_EQ(peer.program.ReadLine(), "AGREED 4");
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
