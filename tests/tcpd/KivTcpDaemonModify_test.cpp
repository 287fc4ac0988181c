// The edits of a finished mail through the daemon core, on records in the
// pool and real files: result headers, subject tags, the certification text,
// the milter's header changes, and what a mail whose edited copy could not be
// written becomes for each front end. python3's email package reads the
// edited mails back.
#include "tcpd/KivTcpDaemon.h"

#include "support/KivTestLogger.h"
#include "daemon/KivLogTestSupport.h"
#include "support/KivTestMailOracle.h"
#include "support/KivTestTempFolder.h"
#include "TcpdRecordingSessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr const char* kMail = "From: a@example.org\r\nSubject: old\r\n\r\nbody\r\n";
constexpr const char* kVirusHeader = "X-KIV-Virus";
constexpr const char* kSpamHeader = "X-KIV-Spam";
constexpr const char* kVirusValue = "KIV 8.5.1234 for Linux/FreeBSD mailserver; Virus DB 1.2.3 2026-12-01; ";
constexpr const char* kCheckedBy =
    "Checked by KIV for Linux/FreeBSD mailserver.\r\nVersion: 8.5.1234 / Virus database: 1.2.3 2026-12-01";
// The milter's stop marks the mails still waiting with this code.
constexpr int kMilterStopped = static_cast<int>(0xE0010057u);

// The milter session's side of the header changes.
class RecordingMilter : public IMailContentChangeCB {
public:
    int ChangeHeader(const char* name, const char* value) override
    {
        calls.push_back(std::string(name) + "=" + value);
        return KIV_OK;
    }
    int ChangeRecipients(const char*) override { return KIV_OK; }
    std::vector<std::string> calls;
};

using SmtpSession = kivtest::RecordingSmtpSession;
using KivSession = kivtest::RecordingKivSession;

// A scan-port or SMTP session, initialised.
template <class Session>
KivBasSmartPointer<KivBasSrvProtocolHandler> MakeSession(Session*& session)
{
    KivBasSmartPointer<KivBasSrvProtocolHandler> handler;
    session = new (std::nothrow) Session();
    EXPECT_EQ(handler.Attach(session), KIV_OK);
    EXPECT_EQ(session->Initialize(), KIV_OK);
    return handler;
}

// A daemon configured as the edits need it, with its messages recorded.
class EditingDaemon : public KivTcpDaemon {
public:
    EditingDaemon()
    {
        EXPECT_EQ(mailPoolMutex.Create(false), KIV_OK);
        EXPECT_EQ(uboMutex.Create(false), KIV_OK);
        EXPECT_EQ(mailIdAllocator.Initialize(), KIV_OK);
        logger = &messages;
        EXPECT_EQ(SetProgramVersion(8, 5, 1234), KIV_OK);
        EXPECT_EQ(uboVersion.Assign("1.2.3"), KIV_OK);
        uboDate.Initialize(2026, KIV_DECEMBER, 1, KIV_TUESDAY, 0, 0, 0, 0, 0, 0);
        EXPECT_EQ(spamEngineVersion.Assign("7.0"), KIV_OK);
        spamChannelConnected = true;
        spamThreshold = 50;
        virusHeaderEnabled = true;
        EXPECT_EQ(virusHeaderName.Assign(kVirusHeader), KIV_OK);
        spamHeaderEnabled = true;
        EXPECT_EQ(spamHeaderName.Assign(kSpamHeader), KIV_OK);
        EXPECT_EQ(virusSubjectTag.Assign("[VIRUS] "), KIV_OK);
        EXPECT_EQ(spamSubjectTag.Assign("[SPAM] "), KIV_OK);
        EXPECT_EQ(phishingSubjectTag.Assign("[PHISHING] "), KIV_OK);
        certificationEnabled = true;
        EXPECT_EQ(certificationText.Assign("This mail is clean."), KIV_OK);
    }
    ~EditingDaemon() override { logger = nullptr; }

    MailPointer Add(InputKind kind, int result, const std::string& in, const std::string& out,
                    const KivBasSmartPointer<KivBasSrvProtocolHandler>& handler = {})
    {
        MailPointer record;
        EXPECT_EQ(record.Attach(new (std::nothrow) MailInfo()), KIV_OK);
        record->inputKind = kind;
        record->result = result;
        record->replyHandler = handler;
        record->checksOpen = false;
        EXPECT_EQ(record->inFile.Assign(in.c_str()), KIV_OK);
        EXPECT_EQ(record->outFile.Assign(out.c_str()), KIV_OK);
        EXPECT_EQ(mailIdAllocator.Allocate(lastId), KIV_OK);
        EXPECT_EQ(mailPool.Insert(lastId, record), KIV_OK);
        return record;
    }
    void AddDetection(MailInfo& mail, const char* object, const char* detection)
    {
        ScanResultPointer entry;
        ASSERT_EQ(entry.Attach(new (std::nothrow) ScanResult()), KIV_OK);
        ASSERT_EQ(entry->objectName.Assign(object), KIV_OK);
        ASSERT_EQ(entry->detectionName.Assign(detection), KIV_OK);
        ASSERT_EQ(mail.scanResults.PushBack(entry), KIV_OK);
    }
    bool Logged(int level, const std::string& text) const
    {
        for (const kivtest::LogRecord& record : messages.Records())
            if (record.level == level && record.plainText == text)
                return true;
        return false;
    }
    // Every edit off but those asked for.
    void NoEditsBut(bool virusHeader, bool certification, bool spamChannel)
    {
        spamChannelConnected = spamChannel;
        virusHeaderEnabled = virusHeader;
        certificationEnabled = certification;
    }
    void ForgetSpamVersion()
    {
        spamEngineVersion.Clear();
        spamVersionTimeout = 1;
    }

    unsigned int lastId = 0;
    kivtest::TestLogger messages{LOGGER_NAME};
};

struct ModifyCase {
    const char* name;
    int result;
    std::vector<std::pair<const char*, const char*>> detections;
    uint16_t score;
    bool phishing;
    bool spamFailed;
    // Expected: the subject after the spam step (none: unchanged there), the
    // final subject, the two headers (none: absent) and the text the
    // certification part carries.
    const char* spamTagged;
    const char* subject;
    const char* spamValue;
    std::string virusValue;
    std::string certification;
    uint32_t changes;
};

class ModifyMail : public ::testing::TestWithParam<ModifyCase> {};

TEST_P(ModifyMail, EditsTheMailAndMirrorsTheHeadersToTheMilter)
{
    const ModifyCase& c = GetParam();
    kivtest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    kivtest::WriteFile(folder / "in", kMail);
    EditingDaemon daemon;
    RecordingMilter milter;
    const KivTcpDaemon::MailPointer record = daemon.Add(KivTcpDaemon::MILTER, c.result, folder / "in", folder / "out");
    for (const auto& [object, detection] : c.detections)
        daemon.AddDetection(*record, object, detection);
    record->spamScore = c.score;
    record->phishing = c.phishing;
    record->spamCheckFailed = c.spamFailed;
    record->contentChangeCallback = &milter;

    ASSERT_EQ(daemon.ModifyMail(daemon.lastId), KIV_OK);

    EXPECT_EQ(record->changes, c.changes);
    const kivtest::MailReading mail = kivtest::ReadMailWithPython(folder / "out");
    EXPECT_EQ(mail.Field("Subject"), c.subject);
    EXPECT_EQ(mail.Field(kSpamHeader), c.spamValue ? c.spamValue : "(none)");
    EXPECT_EQ(mail.Field(kVirusHeader), c.virusValue);
    EXPECT_EQ(mail.Field("Content-Type").rfind("multipart/mixed; boundary=\"=======KIVMAIL-", 0), 0u);
    ASSERT_EQ(mail.entities.size(), 4u);
    EXPECT_EQ(mail.entities[3], "text/plain|us-ascii|cert|" + kivtest::Hex(kivtest::QpDecoded("\r\n" + c.certification)));

    // The MTA's copy gets the same changes in the same order.
    std::vector<std::string> calls;
    if (c.spamValue)
        calls.push_back(std::string(kSpamHeader) + "=" + c.spamValue);
    if (c.spamTagged)
        calls.push_back(std::string("Subject=") + c.spamTagged);
    calls.push_back(std::string(kVirusHeader) + "=" + c.virusValue);
    if (c.result == KIV_E_TCPD_INFECTED)
        calls.push_back(std::string("Subject=") + c.subject);
    EXPECT_EQ(milter.calls, calls);
    EXPECT_EQ(daemon.Logged(KIV_LOG_LEVEL_WARN, "SpamCheck failed, no spam header added."), c.spamFailed);
}

const std::string kCleanCertification = "This mail is clean.\r\n" + std::string(kCheckedBy);

INSTANTIATE_TEST_SUITE_P(
    Cases, ModifyMail,
    ::testing::Values(
        ModifyCase{"Clean", 0, {}, 10, false, false, nullptr, "old",
                   "KIV 8.5.1234 with SpamCatcher 7.0 for Linux/FreeBSD mailserver; SPAM=NO; SCORE=10",
                   std::string(kVirusValue) + "mail clean ", kCleanCertification, 0x26},
        ModifyCase{"ScoreAtThreshold", 0, {}, 50, false, false, nullptr, "old",
                   "KIV 8.5.1234 with SpamCatcher 7.0 for Linux/FreeBSD mailserver; SPAM=NO; SCORE=50",
                   std::string(kVirusValue) + "mail clean ", kCleanCertification, 0x26},
        ModifyCase{"Spam", 0, {}, 51, false, false, "[SPAM] old", "[SPAM] old",
                   "KIV 8.5.1234 with SpamCatcher 7.0 for Linux/FreeBSD mailserver; SPAM=YES; SCORE=51",
                   std::string(kVirusValue) + "mail clean ", kCleanCertification, 0x27},
        ModifyCase{"PhishingAboveThreshold", 0, {}, 90, true, false, "[PHISHING] old", "[PHISHING] old",
                   "KIV 8.5.1234 with SpamCatcher 7.0 for Linux/FreeBSD mailserver; PHISHING=YES; SCORE=90",
                   std::string(kVirusValue) + "mail clean ", kCleanCertification, 0x27},
        ModifyCase{"SpamCheckFailed", 0, {}, 90, true, true, nullptr, "old", nullptr,
                   std::string(kVirusValue) + "mail clean ", kCleanCertification, 0x22},
        // The virus tag goes in front of the spam tag; the header names the
        // first detection, the certification every one.
        ModifyCase{"InfectedSpam",
                   KIV_E_TCPD_INFECTED,
                   {{"mail/a.exe", "Det.One"}, {"mail/b.zip", "Det.Two"}, {"mail/c.doc", "Det.Three"}},
                   90,
                   false,
                   false,
                   "[SPAM] old",
                   "[VIRUS] [SPAM] old",
                   "KIV 8.5.1234 with SpamCatcher 7.0 for Linux/FreeBSD mailserver; SPAM=YES; SCORE=90",
                   std::string(kVirusValue) + "mail infected;  Det.One",
                   "Following viruses were found:\r\nmail/a.exe - Det.One\r\nmail/b.zip - Det.Two\r\n"
                   "mail/c.doc - Det.Three\r\n\r\n" + std::string(kCheckedBy),
                   0x27},
        // Not infected by a verdict: no tag and no list.
        ModifyCase{"MilterStopped", kMilterStopped, {}, 0, false, false, nullptr, "old",
                   "KIV 8.5.1234 with SpamCatcher 7.0 for Linux/FreeBSD mailserver; SPAM=NO; SCORE=0",
                   std::string(kVirusValue) + "mail infected;  ", kCleanCertification, 0x26},
        // A detection name cannot start a header field of its own.
        ModifyCase{"DetectionWithLineEnds", KIV_E_TCPD_INFECTED, {{"x", "EICAR\r\nBcc: victim@example.org"}}, 0,
                   false, false, nullptr, "[VIRUS] old",
                   "KIV 8.5.1234 with SpamCatcher 7.0 for Linux/FreeBSD mailserver; SPAM=NO; SCORE=0",
                   std::string(kVirusValue) + "mail infected;  EICARBcc: victim@example.org",
                   "Following viruses were found:\r\nx - EICAR\r\nBcc: victim@example.org\r\n\r\n" +
                       std::string(kCheckedBy),
                   0x27}),
    [](const ::testing::TestParamInfo<ModifyCase>& info) { return info.param.name; });

// The MTA reads a milter mail's body from the output file only when the body
// changed: without that the file is not written, and without any edit the
// mail is not even parsed. The other front ends always get their file.
struct UnrewrittenCase {
    const char* name;
    KivTcpDaemon::InputKind kind;
    int result;
    bool virusHeader;
    uint32_t changes;
    std::vector<std::string> calls;
    bool written;
    bool certification = false;
    bool spamChannel = false;
    uint16_t score = 0;
};

void PrintTo(const UnrewrittenCase& c, std::ostream* out) { *out << c.name; }

class UnrewrittenMail : public ::testing::TestWithParam<UnrewrittenCase> {};

TEST_P(UnrewrittenMail, GetsAnOutputFileOnlyWhereItIsRead)
{
    const UnrewrittenCase& c = GetParam();
    kivtest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    kivtest::WriteFile(folder / "in", kMail);
    EditingDaemon daemon;
    daemon.NoEditsBut(c.virusHeader, c.certification, c.spamChannel);
    RecordingMilter milter;
    const KivTcpDaemon::MailPointer record = daemon.Add(c.kind, c.result, folder / "in", folder / "out");
    record->spamScore = c.score;
    if (c.kind == KivTcpDaemon::MILTER)
        record->contentChangeCallback = &milter;

    ASSERT_EQ(daemon.ModifyMail(daemon.lastId), KIV_OK);

    EXPECT_EQ(record->changes, c.changes);
    EXPECT_EQ(milter.calls, c.calls);
    EXPECT_EQ(access((folder / "out").c_str(), F_OK) == 0, c.written);
    if (c.written) {
        const kivtest::MailReading mail = kivtest::ReadMailWithPython(folder / "out");
        EXPECT_EQ(mail.Field("Subject"), "old");
        ASSERT_EQ(mail.entities.size(), c.certification ? 4u : 1u);
        if (c.certification) {
            EXPECT_EQ(mail.entities[3],
                      "text/plain|us-ascii|cert|" + kivtest::Hex(kivtest::QpDecoded("\r\n" + kCleanCertification)));
        }
    }
    EXPECT_EQ(kivtest::ReadFile(folder / "in"), kMail);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnrewrittenMail,
    ::testing::Values(
        UnrewrittenCase{"MilterWithoutEdits", KivTcpDaemon::MILTER, 0, false, 0, {}, false},
        UnrewrittenCase{"MilterHeaderOnly", KivTcpDaemon::MILTER, 0, true, KivTcpDaemon::CHANGED_VIRUS_HEADER,
                        {std::string(kVirusHeader) + "=" + kVirusValue + "mail clean "}, false},
        UnrewrittenCase{"MilterSubjectTagOnly", KivTcpDaemon::MILTER, KIV_E_TCPD_INFECTED, false,
                        KivTcpDaemon::CHANGED_SUBJECT, {"Subject=[VIRUS] old"}, false},
        // The certification part is the new body the MTA reads from the file.
        UnrewrittenCase{"MilterCertificationOnly", KivTcpDaemon::MILTER, 0, false, KivTcpDaemon::CHANGED_BODY, {}, true,
                        true},
        UnrewrittenCase{"MilterSpamOnly",
                        KivTcpDaemon::MILTER,
                        0,
                        false,
                        KivTcpDaemon::CHANGED_SUBJECT | KivTcpDaemon::CHANGED_SPAM_HEADER,
                        {std::string(kSpamHeader) +
                             "=KIV 8.5.1234 with SpamCatcher 7.0 for Linux/FreeBSD mailserver; SPAM=YES; SCORE=51",
                         "Subject=[SPAM] old"},
                        false,
                        false,
                        true,
                        51},
        UnrewrittenCase{"SmtpWithoutEdits", KivTcpDaemon::SMTP, 0, false, 0, {}, true},
        UnrewrittenCase{"ScanPortWithoutEdits", KivTcpDaemon::KIV_MAIL, 0, false, 0, {}, true}),
    [](const ::testing::TestParamInfo<UnrewrittenCase>& info) { return info.param.name; });

TEST(KivTcpDaemonModify, AnUnparsableMailIsPassedOnUnchanged)
{
    kivtest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    const std::string mail = "Subject: the header never ends";
    kivtest::WriteFile(folder / "in", mail);
    EditingDaemon daemon;
    const KivTcpDaemon::MailPointer record = daemon.Add(KivTcpDaemon::MILTER, 0, folder / "in", folder / "out");
    EXPECT_EQ(daemon.ModifyMail(daemon.lastId), KIV_OK);
    EXPECT_EQ(kivtest::ReadFile(folder / "out"), mail);
    EXPECT_EQ(record->changes, 0u);
    EXPECT_TRUE(daemon.Logged(KIV_LOG_LEVEL_ERROR, "Mail could be not opened for parsing! Error code: 0xe0019303."));

    // Nor is it copied through a link someone placed at the output path.
    ASSERT_EQ(symlink((folder / "in").c_str(), (folder / "link").c_str()), 0);
    daemon.Add(KivTcpDaemon::MILTER, 0, folder / "in", folder / "link");
    EXPECT_LT(daemon.ModifyMail(daemon.lastId), 0);
    EXPECT_EQ(kivtest::ReadFile(folder / "in"), mail);
}

// Without a rule version the anti-spam daemon is asked for one; the header is
// written whatever the answer.
TEST(KivTcpDaemonModify, WithoutARuleVersionTheAntiSpamDaemonIsAskedFirst)
{
    kivtest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    kivtest::WriteFile(folder / "in", kMail);
    EditingDaemon daemon;
    daemon.ForgetSpamVersion();
    daemon.Add(KivTcpDaemon::MILTER, 0, folder / "in", folder / "out");
    ASSERT_EQ(daemon.ModifyMail(daemon.lastId), KIV_OK);
    EXPECT_EQ(kivtest::ReadMailWithPython(folder / "out").Field(kSpamHeader),
              "KIV 8.5.1234 with SpamCatcher  for Linux/FreeBSD mailserver; SPAM=NO; SCORE=0");
    bool asked = false;
    for (const std::string& message : daemon.messages.Messages())
        asked = asked || message.rfind("Sending message failed.", 0) == 0;
    EXPECT_TRUE(asked);
}

TEST(KivTcpDaemonModify, AnUnknownMailIsRefused)
{
    EditingDaemon daemon;
    EXPECT_EQ(daemon.ModifyMail(4711), KIV_E_TCPD_FAILURE);
    EXPECT_TRUE(daemon.Logged(KIV_LOG_LEVEL_ERROR, "Obtaining mailInfo failed. Error code: 0xe0019300"));
}

// An edited copy that cannot be written is never handed on as the mail.
TEST(KivTcpDaemonModify, AFailedSaveIsAFailureForEveryFrontEnd)
{
    kivtest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    EditingDaemon daemon;
    // A link at the output path: the edited mail is not written through it.
    const std::string link = folder / "link";
    ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);
    const int refused = static_cast<int>(0xE0019308u);

    kivtest::WriteFile(folder / "smtp", kMail);
    SmtpSession* smtp = nullptr;
    // Kept here: the session outlives the record, as a real one would.
    const KivBasSmartPointer<KivBasSrvProtocolHandler> smtpHandler = MakeSession(smtp);
    daemon.Add(KivTcpDaemon::SMTP, 0, folder / "smtp", link, smtpHandler);
    EXPECT_EQ(daemon.FinishMail(daemon.lastId), refused);
    EXPECT_EQ(smtp->Result(), refused);
    EXPECT_TRUE(daemon.Logged(KIV_LOG_LEVEL_ERROR, "Mail parsing failed!"));
    // An SMTP mail's output file goes with its record: the link is set again.
    static_cast<void>(unlink(link.c_str()));
    ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);

    kivtest::WriteFile(folder / "kiv", kMail);
    KivSession* kiv = nullptr;
    const KivBasSmartPointer<KivBasSrvProtocolHandler> kivHandler = MakeSession(kiv);
    daemon.Add(KivTcpDaemon::KIV_MAIL, 0, folder / "kiv", link, kivHandler);
    EXPECT_EQ(daemon.FinishMail(daemon.lastId), refused);
    EXPECT_EQ(kiv->Result(), refused);

    // The milter mail keeps its header changes, made through libmilter, but
    // its body is not replaced from the cut-off file.
    kivtest::WriteFile(folder / "milter", kMail);
    RecordingMilter milter;
    KivTcpDaemon::MailPointer record = daemon.Add(KivTcpDaemon::MILTER, 0, folder / "milter", link);
    record->contentChangeCallback = &milter;
    EXPECT_EQ(daemon.FinishMail(daemon.lastId), refused);
    EXPECT_EQ(record->changes, KivTcpDaemon::CHANGED_VIRUS_HEADER | KivTcpDaemon::CHANGED_SPAM_HEADER);
    EXPECT_TRUE(KIV_SUCCEEDED(record->result));
    EXPECT_EQ(milter.calls.size(), 2u);

    // Written whole, the same milter mail keeps its body bit.
    record = daemon.Add(KivTcpDaemon::MILTER, 0, folder / "milter", folder / "milter.out");
    EXPECT_EQ(daemon.FinishMail(daemon.lastId), KIV_OK);
    EXPECT_EQ(record->changes, KivTcpDaemon::CHANGED_VIRUS_HEADER | KivTcpDaemon::CHANGED_SPAM_HEADER |
                                   KivTcpDaemon::CHANGED_BODY);
}

}  // namespace
