// A submitter's wait for the checkers: bounded by its front end's time, by
// the time without a scan channel, and ended by the milter stop; what the
// record says afterwards decides whether the mail counts as checked.
#include "tcpd/KivTcpDaemon.h"

#include "base/server/KivBasSrvLockGuard.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Short limits: each case runs into one of them on purpose.
constexpr int SHORT_LIMIT_MS = 50;
constexpr int NO_LIMIT = -1;

class WaitDaemon : public KivTcpDaemon {
public:
    WaitDaemon(bool spam, bool scanChannel)
    {
        EXPECT_EQ(mailPoolMutex.Create(false), KIV_OK);
        spamEnabled = spam;
        scanChannelConnected = scanChannel;
        scanChannelLostTimeoutMs = SHORT_LIMIT_MS;
    }
    MailPointer NewRecord()
    {
        MailPointer record;
        EXPECT_EQ(CreateMailRecord(MILTER, record), KIV_OK);
        return record;
    }
    int Wait(const MailPointer& record, int limitMs) { return WaitForChecks(record, limitMs); }
    // What a result handler does: the fields under the pool's mutex, then
    // the event without it.
    void EndScan(const MailPointer& record, int verdict)
    {
        {
            using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;
            const Guard guard(mailPoolMutex, Guard::MustAcquire);
            record->result = verdict;
            record->scanEnded = true;
        }
        EXPECT_EQ(record->scanEvent->Set(), KIV_OK);
    }
    void EndSpam(const MailPointer& record) { EXPECT_EQ(record->spamEvent->Set(), KIV_OK); }
    void Mark(const MailPointer& record)
    {
        EXPECT_EQ(mailPool.Insert(1, record), KIV_OK);
        FailMilterMails();
    }
};

struct WaitCase {
    const char* name;
    bool spam;
    bool scanChannel;
    bool scanEnds;
    bool spamEnds;
    int limitMs;
    int waitResult;
    int recordResult;
    bool spamCheckFailed;
};

class WaitForChecks : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitForChecks, EndsByItsLimitsAndMarksWhatDidNotArrive)
{
    const WaitCase& c = GetParam();
    WaitDaemon daemon(c.spam, c.scanChannel);
    const KivTcpDaemon::MailPointer record = daemon.NewRecord();
    if (c.scanEnds)
        daemon.EndScan(record, KIV_E_TCPD_INFECTED);
    if (c.spamEnds)
        daemon.EndSpam(record);
    EXPECT_EQ(daemon.Wait(record, c.limitMs), c.waitResult);
    EXPECT_EQ(record->result, c.recordResult);
    EXPECT_EQ(record->spamCheckFailed, c.spamCheckFailed);
    EXPECT_FALSE(record->checksOpen);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitForChecks,
    ::testing::Values(
        WaitCase{"BothArrived", true, true, true, true, NO_LIMIT, KIV_OK, KIV_E_TCPD_INFECTED, false},
        WaitCase{"SpamOff", false, true, true, false, NO_LIMIT, KIV_OK, KIV_E_TCPD_INFECTED, false},
        // Only the spam check missed: the verdict stands, without a score.
        WaitCase{"SpamMissed", true, true, true, false, SHORT_LIMIT_MS, KIV_W_TIMEOUT, KIV_E_TCPD_INFECTED, true},
        // The virus check missed: never clean.
        WaitCase{"ScanMissed", false, true, false, false, SHORT_LIMIT_MS, KIV_W_TIMEOUT, KIV_W_TIMEOUT, false},
        WaitCase{"BothMissed", true, true, false, false, SHORT_LIMIT_MS, KIV_W_TIMEOUT, KIV_W_TIMEOUT, false},
        // No scan channel: no limit of its own still ends.
        WaitCase{"ScanChannelGone", false, false, false, false, NO_LIMIT, KIV_E_TCPD_NO_RESULT,
                 KIV_E_TCPD_NO_RESULT, false},
        // A scan that ended needs no channel.
        WaitCase{"EndedWithoutChannel", false, false, true, false, NO_LIMIT, KIV_OK, KIV_E_TCPD_INFECTED, false}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return info.param.name; });

TEST(KivTcpDaemonWait, AVerdictFromAnotherThreadEndsAWaitWithoutLimit)
{
    WaitDaemon daemon(true, true);
    const KivTcpDaemon::MailPointer record = daemon.NewRecord();
    std::thread checker([&] {
        daemon.EndSpam(record);
        daemon.EndScan(record, 0);
    });
    EXPECT_EQ(daemon.Wait(record, NO_LIMIT), KIV_OK);
    checker.join();
    EXPECT_EQ(record->result, 0);
    EXPECT_FALSE(record->spamCheckFailed);
}

TEST(KivTcpDaemonWait, TheMilterStopWakesTheSubmitterWithItsMark)
{
    WaitDaemon daemon(true, true);
    const KivTcpDaemon::MailPointer record = daemon.NewRecord();
    std::thread stop([&] { daemon.Mark(record); });
    EXPECT_EQ(daemon.Wait(record, NO_LIMIT), KIV_E_COMPONENT_STOPPING);
    stop.join();
    EXPECT_EQ(record->result, KIV_E_COMPONENT_STOPPING);
    // A late verdict no longer changes the mail.
    EXPECT_FALSE(record->checksOpen);
}

}  // namespace
