// The daemon core's checker side on records in its pool: results reach a
// mail only while its submitter waits (a failed scan never as clean, only a
// final report ending the scan), the spam threshold, the action per verdict,
// configured action and input kind, and the resend of unfinished scans with
// their original requests to a python3 scan daemon when the channel returns.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "frontends/TcpdTestReceiver.h"
#include "support/KivTestClientChannel.h"
#include "support/KivTestTempFolder.h"
#include "tcpd/KivTcpDaemon.h"
#include "tcpd/frontends/IMailContentChangeCB.h"
#include "tcpd/frontends/protocols/KivScandRequest.h"

namespace {

using kivtest::CodeText;

// The python3 peer and the client channel both get this name; if they differed, the two would not
// meet.
const char* const kPipe = "kiv-daemon-checks-test";
// Generous: a connection comes up in well under a second.
constexpr int kConnectWaitMs = 30000;

// Takes the place of the milter connection and records the addresses it is told to set, so a case
// can compare them with the expected bounce address.
class Callback : public IMailContentChangeCB {
public:
    int ChangeHeader(const char*, const char*) override { return KIV_OK; }
    int ChangeRecipients(const char* address) override
    {
        changes.push_back(address);
        return KIV_OK;
    }
    std::vector<std::string> changes;
};

// A wait of 0 ms only polls. The events made by Add are manual-reset, so looking does not use up
// the signal and a test may ask again.
bool IsSet(const KivTcpDaemon::EventPointer& event) { return event->InternalWait(0) == KIV_OK; }

// Opens the daemon's pool, settings and counters to the tests, which call the checker side
// directly instead of running the whole daemon.
class ChecksDaemon : public KivTcpDaemon {
public:
    // These tests do not go through the daemon's own start, so the mutex of the mail pool has to
    // be created here.
    ChecksDaemon() { EXPECT_EQ(mailPoolMutex.Create(false), KIV_OK); }

    // A record of the kind in the pool under id, with both events.
    MailPointer Add(unsigned int id, InputKind kind, const std::string& inFile = "")
    {
        MailPointer record;
        // The record's pointer takes over the new object; the tests go on using the returned
        // pointer next to the one in the pool.
        EXPECT_EQ(record.Attach(new MailInfo()), KIV_OK);
        record->inputKind = kind;
        EXPECT_EQ(record->inFile.Assign(inFile.c_str()), KIV_OK);
        for (EventPointer* event : {&record->scanEvent, &record->spamEvent}) {
            EXPECT_EQ(event->Attach(new KivBasSyncEvent()), KIV_OK);
            // Both events start unset, so one found set later was set by a report.
            EXPECT_EQ((*event)->Create(KivBasSyncEvent::ManualReset, false), KIV_OK);
        }
        // The record goes into the pool last, when its kind, file and events are complete.
        EXPECT_GE(mailPool.Insert(id, record), 0);
        return record;
    }
    // A scan-file (one path) or scan-paths request kept as the original.
    void KeepRequest(const MailPointer& record, unsigned int id, const std::vector<const char*>& paths)
    {
        if (paths.size() == 1) {
            auto* file = new KivScandScanFileRequest();
            // Attached before it is filled, so the record owns the request even if an assertion
            // below leaves the function early.
            ASSERT_EQ(record->scanRequest.Attach(file), KIV_OK);
            // The same ID as the record's key in the pool; the peer checks it in the resend.
            file->SetRequestId(id);
            ASSERT_EQ(file->SetOriginalFileName(paths[0]), KIV_OK);
            // The message is the path with its closing zero, so "/in/two" gives 8 bytes. The cast
            // is there because the setter takes a pointer to non-const bytes.
            ASSERT_EQ(file->SetMessageBuffer(reinterpret_cast<unsigned char*>(const_cast<char*>(paths[0])),
                                             static_cast<unsigned int>(strlen(paths[0]) + 1)),
                      KIV_OK);
            return;
        }
        auto* scan = new KivScandScanPathsRequest();
        ASSERT_EQ(record->scanRequest.Attach(scan), KIV_OK);
        scan->SetRequestId(id);
        ASSERT_EQ(scan->SetPaths(paths.data(), static_cast<unsigned int>(paths.size()), false), KIV_OK);
    }
    // Puts the record in the state it has once its submitter no longer waits; it stays in the
    // pool, so its ID is still known.
    void Close(const MailPointer& record) { record->checksOpen = false; }
    // The counters run on for the daemon's whole life, so the expected numbers in the case tables
    // below are running totals and depend on the order of the rows.
    KivTcpdStatistic::Counters Counters() { return statistic.GetCounters(); }

    using KivTcpDaemon::excludedRecipients;
    using KivTcpDaemon::excludesEnabled;
    using KivTcpDaemon::phishingAction;
    using KivTcpDaemon::phishingBounceAddress;
    using KivTcpDaemon::scanHandler;
    using KivTcpDaemon::spamAction;
    using KivTcpDaemon::spamBounceAddress;
    using KivTcpDaemon::spamThreshold;
    using KivTcpDaemon::virusAction;
    using KivTcpDaemon::virusBounceAddress;
};

// Turns the list into standard strings so that it can be compared with a table entry as a whole.
std::vector<std::string> Texts(const KivBasVector<KivBasStringBase<char>>& list)
{
    std::vector<std::string> texts;
    for (unsigned int i = 0; i < list.GetSize(); ++i)
        texts.emplace_back(list[i].GetValue());
    return texts;
}

TEST(KivTcpDaemonChecks, OnlyAFinalReportEndsTheScanAndAFailedScanIsNeverClean)
{
    ChecksDaemon daemon;
    // Two partial infections, then the final one.
    KivTcpDaemon::MailPointer infected = daemon.Add(1, KivTcpDaemon::SMTP);
    // The last argument marks a partial report: it is stored with the mail but leaves the scan
    // open and the submitter waiting.
    daemon.ProcessScanInfection(1, 0, 0, 0, "/spool/a/eicar.com", "EICAR", true);
    daemon.ProcessScanInfection(1, 0, 0, 0, "inner.zip", "EICAR-2", true);
    EXPECT_FALSE(IsSet(infected->scanEvent));
    EXPECT_FALSE(infected->scanEnded);
    daemon.ProcessScanInfection(1, 0, 0, 0, "/spool/a/eicar.com", "EICAR", false);
    EXPECT_TRUE(IsSet(infected->scanEvent));
    EXPECT_EQ(infected->result, KIV_E_TCPD_INFECTED);
    // Three reports leave two entries, because the final one repeats the object and the detection
    // name of the first.
    ASSERT_EQ(infected->scanResults.GetSize(), 2u);
    // Only the last part of the path is kept, so the spool folder does not show in the result.
    EXPECT_STREQ(infected->scanResults[0]->objectName.GetValue(), "eicar.com");
    EXPECT_STREQ(infected->scanResults[1]->objectName.GetValue(), "inner.zip");
    // Without a language module the detection name stays as received.
    EXPECT_STREQ(infected->scanResults[1]->detectionName.GetValue(), "EICAR-2");
    // Counted once for the mail, not once for each of the three reports.
    EXPECT_EQ(daemon.Counters().infected, 1u);
    // A second final report for the ended scan changes nothing.
    daemon.ProcessScanInfection(1, 0, 0, 0, "x", "Y", false);
    EXPECT_EQ(daemon.Counters().infected, 1u);

    struct Case {
        const char* what;
        bool partialInfection;
        int reported;
        int result;
    };
    // An infection outranks whatever ends the scan. In the third row a partial infection is
    // followed by an out-of-memory result, and the mail still ends as infected; without the
    // infection the error itself becomes the result.
    const Case cases[] = {
        {"clean", false, KIV_OK, KIV_OK},
        {"failed", false, KIV_E_OUT_OF_MEMORY, KIV_E_OUT_OF_MEMORY},
        {"failed after a partial infection", true, KIV_E_OUT_OF_MEMORY, KIV_E_TCPD_INFECTED},
        {"clean after a partial infection", true, KIV_OK, KIV_E_TCPD_INFECTED},
    };
    unsigned int id = 10;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        KivTcpDaemon::MailPointer record = daemon.Add(++id, KivTcpDaemon::KIV_MAIL);
        if (item.partialInfection)
            daemon.ProcessScanInfection(id, 0, 0, 0, "a", "B", true);
        // Unlike a partial infection, this report ends the scan whatever its code, so the event
        // must be set after a failure too.
        daemon.ProcessScanResult(id, item.reported);
        EXPECT_TRUE(IsSet(record->scanEvent));
        EXPECT_TRUE(record->scanEnded);
        EXPECT_EQ(CodeText(record->result), CodeText(item.result));
    }

    // A reply after the submitter stopped waiting changes nothing, wakes nobody.
    KivTcpDaemon::MailPointer late = daemon.Add(30, KivTcpDaemon::SMTP);
    daemon.Close(late);
    daemon.ProcessScanInfection(30, 0, 0, 0, "a", "B", false);
    daemon.ProcessScanResult(30, KIV_E_OUT_OF_MEMORY);
    // The closed record is still in the pool, so the call succeeds without storing the score of
    // 99; the unknown ID 31 below gives an error instead.
    EXPECT_EQ(daemon.ProcessSpamResult(30, 99, 1), KIV_OK);
    EXPECT_EQ(late->result, KIV_OK);
    EXPECT_EQ(late->spamScore, 0);
    EXPECT_FALSE(IsSet(late->scanEvent));
    EXPECT_FALSE(IsSet(late->spamEvent));
    // An unknown ID changes nothing.
    daemon.ProcessScanResult(31, KIV_OK);
    EXPECT_EQ(daemon.ProcessSpamResult(31, 1, 0), KIV_E_TCPD_FAILURE);
}

TEST(KivTcpDaemonChecks, SpamAboveTheThresholdCountsAndAFailedSpamCheckHasNoScore)
{
    ChecksDaemon daemon;
    daemon.spamThreshold = 50;
    struct Case {
        uint8_t score, phishing;
        unsigned int spam, phishingCount;
    };
    // The last two columns are totals so far. A score of 50 is not above the threshold and 51 is,
    // so spam becomes 1. Phishing with a score of 0 raises only the phishing count, and 255 with
    // phishing raises both to 2.
    const Case cases[] = {{50, 0, 0, 0}, {51, 0, 1, 0}, {0, 1, 1, 1}, {255, 1, 2, 2}};
    unsigned int id = 0;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.score);
        KivTcpDaemon::MailPointer record = daemon.Add(++id, KivTcpDaemon::SMTP);
        EXPECT_EQ(daemon.ProcessSpamResult(id, item.score, item.phishing), KIV_OK);
        EXPECT_EQ(record->spamScore, item.score);
        EXPECT_EQ(record->phishing, item.phishing != 0);
        EXPECT_TRUE(IsSet(record->spamEvent));
        EXPECT_FALSE(record->spamCheckFailed);
        EXPECT_EQ(daemon.Counters().spam, item.spam);
        EXPECT_EQ(daemon.Counters().phishing, item.phishingCount);
    }
    KivTcpDaemon::MailPointer failed = daemon.Add(20, KivTcpDaemon::SMTP);
    // The event is set on failure as well, otherwise the submitter would wait for a score that
    // never comes. The flag tells this 0 from a real score of 0.
    daemon.ProcessSpamFailure(20, KIV_E_OUT_OF_MEMORY);
    EXPECT_TRUE(failed->spamCheckFailed);
    EXPECT_TRUE(IsSet(failed->spamEvent));
    EXPECT_EQ(failed->spamScore, 0);
}

TEST(KivTcpDaemonChecks, TheActionPerVerdictConfiguredActionAndKind)
{
    kivtest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    ChecksDaemon daemon;
    daemon.spamThreshold = 50;
    ASSERT_EQ(daemon.virusBounceAddress.Assign("virus@bounce.example"), KIV_OK);
    ASSERT_EQ(daemon.spamBounceAddress.Assign("spam@bounce.example"), KIV_OK);
    ASSERT_EQ(daemon.phishingBounceAddress.Assign("phish@bounce.example"), KIV_OK);
    KivBasStringBase<char> excluded;
    // The upper and lower case differ from the recipient line below, so the exclusion works only
    // if the comparison ignores case.
    ASSERT_EQ(excluded.Assign("boss@Example.org"), KIV_OK);
    ASSERT_EQ(daemon.excludedRecipients.PushBack(excluded), KIV_OK);

    using K = KivTcpDaemon;
    // Recipients are kept as whole SMTP command lines, so the address has to be found inside the
    // angle brackets before it is compared.
    const std::string boss = "RCPT TO: <boss@example.ORG>\r\n";
    const std::string other = "RCPT TO: <other@example.org>\r\n";
    // In virus, phishing and spam, 1 drops and 2 bounces, while 0 and 3 take no action. The field
    // returned is what ChooseAction gives back, and result is what the record holds afterwards;
    // the two can differ.
    struct Case {
        const char* what;
        K::InputKind kind;
        int virus, phishing, spam;
        bool infected;
        uint16_t score;
        bool excludes;
        int returned;
        int result;
        bool fileKept;
        std::vector<std::string> recipients;
        std::vector<std::string> milterChanges;
        unsigned int dropped;
    };
    // In the third row the excluded recipient keeps the mail: the call returns KIV_OK, only boss
    // is left, and the drop still counts, from 1 to 2. Excludes change nothing for KIV_MAIL and
    // MILTER rows. Only KIV_MAIL gets the drop as its result. In the phishing row the virus action
    // is 0, so phishing decides, and its bounce wins over the spam action although 99 is above the
    // threshold.
    const Case cases[] = {
        {"clean SMTP passes", K::SMTP, 1, 1, 1, false, 50, false, KIV_OK, KIV_OK, true, {boss, other}, {}, 0},
        {"infected SMTP dropped", K::SMTP, 1, 0, 0, true, 0, false, KIV_I_TCPD_DROPPED, KIV_E_TCPD_INFECTED, false,
         {boss, other}, {}, 1},
        {"infected SMTP dropped but excluded keep it", K::SMTP, 1, 0, 0, true, 0, true, KIV_OK, KIV_E_TCPD_INFECTED,
         true, {boss}, {}, 2},
        {"infected SMTP bounced", K::SMTP, 2, 0, 0, true, 0, false, KIV_OK, KIV_E_TCPD_INFECTED, true,
         {"RCPT TO: <virus@bounce.example>\r\n"}, {}, 2},
        {"spam SMTP bounced, excluded first", K::SMTP, 1, 0, 2, false, 51, true, KIV_OK, KIV_OK, true,
         {boss, "RCPT TO: <spam@bounce.example>\r\n"}, {}, 2},
        {"infected KIV_MAIL dropped", K::KIV_MAIL, 1, 0, 0, true, 0, true, KIV_I_TCPD_DROPPED, KIV_I_TCPD_DROPPED,
         false, {}, {}, 3},
        {"infected KIV_MAIL bounce changes nothing", K::KIV_MAIL, 2, 0, 0, true, 0, false, KIV_OK,
         KIV_E_TCPD_INFECTED, true, {}, {}, 3},
        {"phishing MILTER bounced through the callback", K::MILTER, 0, 2, 1, true, 99, false, KIV_OK,
         KIV_E_TCPD_INFECTED, true, {}, {"phish@bounce.example"}, 3},
        {"spam MILTER dropped", K::MILTER, 1, 1, 1, false, 51, true, KIV_I_TCPD_DROPPED, KIV_OK, false, {}, {}, 4},
        {"unknown action passes", K::SMTP, 3, 1, 1, true, 0, false, KIV_OK, KIV_E_TCPD_INFECTED, true, {boss, other}, {},
         4},
    };
    unsigned int id = 0;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        const std::string path = folder / std::to_string(++id);
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before ChooseAction may delete it.
        std::ofstream(path) << "mail";
        K::MailPointer record = daemon.Add(id, item.kind, path);
        Callback callback;
        // Only MILTER mails get a callback; for the other kinds the list of changes has to stay
        // empty.
        record->contentChangeCallback = item.kind == K::MILTER ? &callback : nullptr;
        // The verdict is written straight into the record instead of being reported, so these rows
        // test the choice of action alone.
        record->result = item.infected ? KIV_E_TCPD_INFECTED : KIV_OK;
        record->spamScore = item.score;
        // The table has no column for the phishing verdict; the score 99 marks the one row that
        // has it. Another row with 99 and a phishing action would become phishing too.
        record->phishing = item.phishing != 0 && item.score == 99;
        if (item.kind == K::SMTP)
            for (const std::string& line : {boss, other}) {
                KivBasStringBase<char> text;
                ASSERT_EQ(text.Assign(line.c_str()), KIV_OK);
                ASSERT_EQ(record->recipients.PushBack(text), KIV_OK);
            }
        daemon.virusAction = item.virus;
        daemon.phishingAction = item.phishing;
        daemon.spamAction = item.spam;
        daemon.excludesEnabled = item.excludes;
        EXPECT_EQ(CodeText(daemon.ChooseAction(id)), CodeText(item.returned));
        EXPECT_EQ(CodeText(record->result), CodeText(item.result));
        struct stat info {};
        // A dropped mail loses its file, so stat has to fail for it; a passed or bounced mail
        // keeps the file for delivery.
        EXPECT_EQ(stat(path.c_str(), &info) == 0, item.fileKept);
        EXPECT_EQ(Texts(record->recipients), item.recipients);
        EXPECT_EQ(callback.changes, item.milterChanges);
        EXPECT_EQ(daemon.Counters().dropped, item.dropped);
    }
    // An ID that is not in the pool gives an error and no action.
    EXPECT_EQ(daemon.ChooseAction(999), KIV_E_TCPD_FAILURE);
}

TEST(KivTcpDaemonChecks, AReturningScanChannelGetsTheOriginalRequestOfEveryUnfinishedScan)
{
    kivtest::InstallationFolder installation;
    kivtest::CheckerPeer peer(kPipe, "SCAND", KIV_SCAND_PROTOCOL_VERSION);
    ASSERT_TRUE(peer.ready);
    ChecksDaemon daemon;
    ASSERT_EQ(daemon.scanHandler.Initialize(nullptr), KIV_OK);
    // Added out of order: the resend goes in ascending ID order.
    daemon.KeepRequest(daemon.Add(9, KivTcpDaemon::SMTP), 9, {"/spool/nine"});
    daemon.KeepRequest(daemon.Add(2, KivTcpDaemon::KIV_MAIL), 2, {"/in/two"});
    // Two paths make KeepRequest build a scan-paths request, so both kinds of request go through
    // the resend.
    daemon.KeepRequest(daemon.Add(5, KivTcpDaemon::KIV_SCAN), 5, {"/a", "/bc"});
    // Keeps its request although the scan ends below, so only the ended state can hold it back
    // from the resend.
    KivTcpDaemon::MailPointer ended = daemon.Add(4, KivTcpDaemon::SMTP);
    daemon.KeepRequest(ended, 4, {"/spool/four"});
    daemon.ProcessScanResult(4, KIV_OK);
    // A record without a request is no scan.
    daemon.Add(3, KivTcpDaemon::KIV_SPAMVER);

    // Runs the daemon's own scan handler over the pipe. The test submits nothing itself, so
    // whatever the peer receives comes from the resend on connecting.
    kivtest::ClientChannel channel(daemon.scanHandler, kPipe);
    ASSERT_EQ(channel.Start(), 0);
    EXPECT_EQ(peer.Run("accept"), "HELLO 3");
    // The accept command answers with two lines. This one has to be read here, or the next Run
    // would take it for its own answer.
    EXPECT_EQ(peer.program.ReadLine(), "AGREED 3");
    ASSERT_EQ(daemon.scanHandler.WaitForConnection(kConnectWaitMs), 0);
    // Each command checks the next request to arrive, so the three together prove the order 2, 5,
    // 9 as well as the contents.
    EXPECT_EQ(peer.Run("expect-scan-file 2 /in/two"), "GOT");
    EXPECT_EQ(peer.Run("expect-scan-paths 5 /a /bc"), "GOT");
    EXPECT_EQ(peer.Run("expect-scan-file 9 /spool/nine"), "GOT");
    // Closing the channel lets the peer reach the end of its input, where a further request would
    // show up instead of EOF.
    channel.Stop();
    // Nothing else came: the ended scan 4 was not sent again.
    EXPECT_EQ(peer.Run("eof"), "EOF");
    EXPECT_EQ(peer.program.Wait(), 0);
}

}  // namespace
