// The mail pool in-process: how a finished mail answers its front end by
// kind and verdict, the relay's end, the removal of a closed session's mails,
// the milter stop, and that an SMTP mail's files go with its record.
#include "tcpd/KivTcpDaemon.h"

#include "support/KivTestTempFolder.h"
#include "TcpdRecordingSessions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <new>
#include <string>

namespace {

// Tells whether the file can be opened for reading.
bool Exists(const std::string& path) { return std::ifstream(path).good(); }

// The temporary stream is closed at the end of the statement, so the file is complete on disk
// before the next step.
void Write(const std::string& path) { std::ofstream(path) << "Subject: x\r\n\r\nbody\r\n"; }

using SmtpSession = kivtest::RecordingSmtpSession;
using KivSession = kivtest::RecordingKivSession;

// Runs the pool methods without starting the daemon: tests put records in by hand and look at the
// pool, the counters and the IDs afterwards.
class PoolDaemon : public KivTcpDaemon {
public:
    // The mutex and the ID allocator must be ready before the first Add or any of the pool methods
    // under test.
    PoolDaemon()
    {
        EXPECT_EQ(mailPoolMutex.Create(false), KIV_OK);
        EXPECT_EQ(mailIdAllocator.Initialize(), KIV_OK);
    }
    // A record in the pool under a fresh ID, with a scan event.
    unsigned int Add(InputKind kind, int result, const KivBasSmartPointer<KivBasSrvProtocolHandler>& handler,
                     const std::string& in = "", const std::string& out = "")
    {
        MailPointer record;
        EXPECT_EQ(record.Attach(new (std::nothrow) MailInfo()), KIV_OK);
        record->inputKind = kind;
        record->result = result;
        record->replyHandler = handler;
        // Only a milter mail begins with its checks open, which lets the milter stop show that it
        // closes them.
        record->checksOpen = kind == MILTER;
        EXPECT_EQ(record->inFile.Assign(in.c_str()), KIV_OK);
        EXPECT_EQ(record->outFile.Assign(out.c_str()), KIV_OK);
        EXPECT_EQ(record->scanEvent.Attach(new (std::nothrow) KivBasSyncEvent()), KIV_OK);
        // With manual reset the event stays set once signalled, so a test can poll it later
        // without having to be waiting at that moment.
        EXPECT_EQ(record->scanEvent->Create(KivBasSyncEvent::ManualReset, false), KIV_OK);
        unsigned int id = 0;
        EXPECT_EQ(mailIdAllocator.Allocate(id), KIV_OK);
        // The insert takes no lock, so Add belongs only where no other thread uses the pool.
        EXPECT_EQ(mailPool.Insert(id, record), KIV_OK);
        return id;
    }
    bool InPool(unsigned int id) { return mailPool.Exists(id); }
    unsigned int PoolSize() { return mailPool.GetSize(); }
    unsigned int Checked() { return statistic.GetCounters().checked; }
    // True once the ID is no longer marked as used. Leaving the pool and releasing the ID are
    // separate steps, so tests check both.
    bool Released(unsigned int id) { return !Peek::Uses(mailIdAllocator, id); }

private:
    struct Peek : KivBasIdAllocator {
        static bool Uses(const KivBasIdAllocator& allocator, unsigned int id)
        {
            // The member pointer is named through Peek, where a protected member is accessible,
            // but its type belongs to the base class. It can therefore be applied to the daemon's
            // plain allocator, which is no Peek.
            return (allocator.*(&Peek::usedIds)).Exists(id);
        }
    };
};

// Returns the owning handle and gives the typed pointer through the argument. That pointer is
// valid only while some handle, the caller's or a record's, keeps the session alive.
template <class Session>
KivBasSmartPointer<KivBasSrvProtocolHandler> MakeSession(Session*& session)
{
    KivBasSmartPointer<KivBasSrvProtocolHandler> handler;
    session = new (std::nothrow) Session();
    EXPECT_EQ(handler.Attach(session), KIV_OK);
    EXPECT_EQ(session->Initialize(), KIV_OK);
    return handler;
}

struct FinishCase {
    const char* name;
    KivTcpDaemon::InputKind kind;
    int verdict;
    // What the session is answered, and whether the mail counts as checked.
    int answer;
    // True for a clean or infected verdict, false for a scan that failed, timed out or was lost.
    bool checked;
};

class FinishMail : public ::testing::TestWithParam<FinishCase> {};

// Sends one mail of each kind and verdict through FinishMail. The relay is never started, so a
// clean SMTP mail ends at once with an offline answer instead of waiting for a server.
TEST_P(FinishMail, AnswersTheFrontEndAndReleasesTheMail)
{
    const FinishCase& c = GetParam();
    kivtest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    Write(folder / "in");
    PoolDaemon daemon;
    SmtpSession* smtp = nullptr;
    KivSession* kiv = nullptr;
    // Stays empty for a milter mail, which has no session to answer. Otherwise it keeps the
    // session alive after the pool has dropped the record, so the result can still be read.
    KivBasSmartPointer<KivBasSrvProtocolHandler> handler;
    if (c.kind == KivTcpDaemon::SMTP)
        handler = MakeSession(smtp);
    else if (c.kind == KivTcpDaemon::KIV_MAIL)
        handler = MakeSession(kiv);
    // Only "in" exists on disk; "out" is just a path, so the removal also meets a file that is not
    // there.
    const unsigned int id = daemon.Add(c.kind, c.verdict, handler, folder / "in", folder / "out");

    const int finished = daemon.FinishMail(id);

    EXPECT_EQ(daemon.Checked(), c.checked ? 1u : 0u);
    if (c.kind == KivTcpDaemon::MILTER) {
        // Its submitter reads the outcome and removes it.
        EXPECT_TRUE(daemon.InPool(id));
        KivTcpDaemon::MailPointer record;
        ASSERT_EQ(daemon.GetMailInfo(id, record), KIV_OK);
        // For a checked mail the counter is the evidence; only a failure code is compared in the
        // record.
        if (!c.checked) {
            EXPECT_EQ(record->result, c.answer);
        }
        return;
    }
    EXPECT_FALSE(daemon.InPool(id));
    EXPECT_TRUE(daemon.Released(id));
    if (smtp != nullptr) {
        // An assertion, because a result is meaningless before an answer has come.
        ASSERT_TRUE(smtp->Answered());
        EXPECT_EQ(smtp->Result(), c.answer);
    } else {
        ASSERT_TRUE(kiv->Answered());
        EXPECT_EQ(kiv->Result(), c.answer);
    }
    // FinishMail returns a failed scan's code to its caller as well. For checked mails the return
    // value is left open.
    if (!c.checked) {
        EXPECT_EQ(finished, c.verdict);
    }
    // An SMTP mail's files go with its record, whatever became of it.
    if (c.kind == KivTcpDaemon::SMTP) {
        EXPECT_FALSE(Exists(folder / "in"));
    }
}

// Neither code is a verdict on the mail, so it must reach the front end unchanged and leave the
// checked counter at 0.
constexpr int LOST = KIV_E_TCPD_NO_RESULT;
constexpr int FAILED_SCAN = KIV_E_NOT_CONNECTED;

INSTANTIATE_TEST_SUITE_P(
    Cases, FinishMail,
    ::testing::Values(
        // A clean or infected scan-port mail is answered with its verdict.
        FinishCase{"KivMailClean", KivTcpDaemon::KIV_MAIL, 0, 0, true},
        FinishCase{"KivMailInfected", KivTcpDaemon::KIV_MAIL, KIV_E_TCPD_INFECTED, KIV_E_TCPD_INFECTED, true},
        // A failed or lost scan is never clean: its code is handed on.
        FinishCase{"KivMailScanFailed", KivTcpDaemon::KIV_MAIL, FAILED_SCAN, FAILED_SCAN, false},
        FinishCase{"KivMailScanLost", KivTcpDaemon::KIV_MAIL, LOST, LOST, false},
        FinishCase{"KivMailTimedOut", KivTcpDaemon::KIV_MAIL, KIV_W_TIMEOUT, KIV_W_TIMEOUT, false},
        // The relay has no connection yet: the session hears so.
        FinishCase{"SmtpClean", KivTcpDaemon::SMTP, 0, KIV_I_INITIALIZED_OFFLINE, true},
        FinishCase{"SmtpScanFailed", KivTcpDaemon::SMTP, FAILED_SCAN, FAILED_SCAN, false},
        FinishCase{"SmtpScanLost", KivTcpDaemon::SMTP, LOST, LOST, false},
        FinishCase{"MilterClean", KivTcpDaemon::MILTER, 0, 0, true},
        FinishCase{"MilterScanFailed", KivTcpDaemon::MILTER, FAILED_SCAN, FAILED_SCAN, false}),
    [](const ::testing::TestParamInfo<FinishCase>& info) { return info.param.name; });

// The allocator never gave out 4711. The lookup must leave the record empty, and FinishMail must
// fail before it touches the statistics.
TEST(KivTcpDaemonMailPool, AnUnknownIdIsRefusedAndCountsNothing)
{
    PoolDaemon daemon;
    KivTcpDaemon::MailPointer record;
    EXPECT_EQ(daemon.GetMailInfo(4711, record), KIV_E_TCPD_FAILURE);
    EXPECT_TRUE(record.IsEmpty());
    EXPECT_EQ(daemon.FinishMail(4711), KIV_E_TCPD_FAILURE);
    EXPECT_EQ(daemon.Checked(), 0u);
}

// The verdict is stored in the record and the relay's outcome is passed to FinishRelayedMail. With
// a relay outcome of 0 the session hears the verdict; a refusal by the next server is told in
// place of a clean verdict.
struct RelayCase {
    const char* name;
    int verdict;
    int relay;
    int answer;
};

class FinishRelayedMail : public ::testing::TestWithParam<RelayCase> {};

TEST_P(FinishRelayedMail, AnswersTheSessionDeletesTheFilesAndReleasesTheId)
{
    const RelayCase& c = GetParam();
    kivtest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    Write(folder / "in");
    Write(folder / "out");
    PoolDaemon daemon;
    SmtpSession* smtp = nullptr;
    // Kept here: the session outlives the record, as a real one would.
    const KivBasSmartPointer<KivBasSrvProtocolHandler> handler = MakeSession(smtp);
    // Both files exist this time, so the checks below prove that each was deleted.
    const unsigned int id = daemon.Add(KivTcpDaemon::SMTP, c.verdict, handler, folder / "in", folder / "out");
    daemon.FinishRelayedMail(id, c.relay);
    ASSERT_TRUE(smtp->Answered());
    EXPECT_EQ(smtp->Result(), c.answer);
    EXPECT_FALSE(Exists(folder / "in"));
    EXPECT_FALSE(Exists(folder / "out"));
    EXPECT_FALSE(daemon.InPool(id));
    EXPECT_TRUE(daemon.Released(id));
    // Once more: the ID is gone, nothing is answered again.
    daemon.FinishRelayedMail(id, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FinishRelayedMail,
                         ::testing::Values(RelayCase{"RelayedInfected", KIV_E_TCPD_INFECTED, 0, KIV_E_TCPD_INFECTED},
                                           RelayCase{"Refused", 0, static_cast<int>(0xE0019306u),
                                                     static_cast<int>(0xE0019306u)}),
                         [](const ::testing::TestParamInfo<RelayCase>& info) { return info.param.name; });

// Three mails of the closing session stand beside one of another session and one without a
// session. Several matches also show that removing entries during the search skips none.
TEST(KivTcpDaemonMailPool, AClosedSessionTakesExactlyItsMailsAndTheirFiles)
{
    kivtest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    PoolDaemon daemon;
    SmtpSession* closing = nullptr;
    SmtpSession* staying = nullptr;
    KivBasSmartPointer<KivBasSrvProtocolHandler> closingHandler = MakeSession(closing);
    const KivBasSmartPointer<KivBasSrvProtocolHandler> stayingHandler = MakeSession(staying);
    std::vector<unsigned int> gone;
    for (int i = 0; i < 3; ++i) {
        const std::string in = folder / ("in" + std::to_string(i));
        Write(in);
        gone.push_back(daemon.Add(KivTcpDaemon::SMTP, 0, closingHandler, in, in + ".out"));
    }
    // Add stores only the path, so the file can be written afterwards.
    const unsigned int kept = daemon.Add(KivTcpDaemon::SMTP, 0, stayingHandler, folder / "kept", "");
    // Its empty handler must not be taken for the closing session.
    const unsigned int milter = daemon.Add(KivTcpDaemon::MILTER, 0, {});
    Write(folder / "kept");

    daemon.RemoveHandlerMails(closingHandler);

    for (unsigned int id : gone) {
        EXPECT_FALSE(daemon.InPool(id));
        // Their IDs stay in use.
        EXPECT_FALSE(daemon.Released(id));
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(Exists(folder / ("in" + std::to_string(i))));
    EXPECT_TRUE(daemon.InPool(kept));
    EXPECT_TRUE(daemon.InPool(milter));
    EXPECT_TRUE(Exists(folder / "kept"));
}

TEST(KivTcpDaemonMailPool, TheMilterStopMarksAndWakesOnlyMilterMails)
{
    PoolDaemon daemon;
    KivSession* kiv = nullptr;
    // The scan-port mail is the control: its result, 0, and its unset event must survive the
    // milter stop.
    const unsigned int mail = daemon.Add(KivTcpDaemon::KIV_MAIL, 0, MakeSession(kiv));
    const unsigned int milter = daemon.Add(KivTcpDaemon::MILTER, 0, {});

    daemon.FailMilterMails();

    KivTcpDaemon::MailPointer record;
    ASSERT_EQ(daemon.GetMailInfo(milter, record), KIV_OK);
    EXPECT_EQ(record->result, KIV_E_COMPONENT_STOPPING);
    EXPECT_FALSE(record->checksOpen);
    // A wait of 0 only polls: KIV_OK means the event is set, KIV_W_TIMEOUT that it is not.
    EXPECT_EQ(record->scanEvent->InternalWait(0), KIV_OK);
    ASSERT_EQ(daemon.GetMailInfo(mail, record), KIV_OK);
    EXPECT_EQ(record->result, 0);
    EXPECT_EQ(record->scanEvent->InternalWait(0), KIV_W_TIMEOUT);
    // The stop wakes the submitter but removes nothing, so the woken side can still read the
    // result from the pool.
    EXPECT_EQ(daemon.PoolSize(), 2u);
}

}  // namespace
