// A checker's process dies while it holds a mail: kivtcpd's core, run by
// kiv_tcpd_mail_runner, must neither lose the mail nor pass it unchecked, nor
// wait for it for ever; a checker that comes back serves the next mails.
#include "KivTcpdMailRoadRun.h"

#include "tcpd/frontends/TcpdResult.h"

#include <csignal>

namespace kivtest {
namespace {

// The scan stand-in's first answer waits far longer than any test, so a mail
// is surely held when its holder is killed.
constexpr const char* kHeldScan = "delay 3600000\n";
// The core's wait for a lost scan channel, short for these tests.
constexpr const char* kLostScanWaitMs = "1000";

// The pid in a record line "<word> <pid>".
pid_t PidOf(const std::string& line)
{
    return static_cast<pid_t>(std::stol(line.substr(line.find(' ') + 1)));
}

bool IsWorker(const std::string& line)
{
    return line.rfind("WORKER ", 0) == 0 && line.find_first_not_of("0123456789", 7) == std::string::npos;
}

class TcpdCheckerLoss : public TcpdMailRoad {
protected:
    // Sends the command, and returns once kivscand has received the scan.
    void SubmitHeld(const std::string& command)
    {
        ASSERT_TRUE(component->WriteLine(command));
        ASSERT_FALSE(WaitForMatch(ScanRecordPath(), StartsWith("RECEIVED ")).empty());
    }
    void Kill(pid_t pid) { ASSERT_EQ(kill(pid, SIGKILL), 0) << pid; }
};

// kivscand's worker dies holding the mail; kivscand starts the next one, the
// core connects again and sends the scan once more, which ends with its
// verdict.
struct Verdict {
    const char* name;
    const char* body;
    std::string answer;
    unsigned int infected;
};

void PrintTo(const Verdict& c, std::ostream* out) { *out << c.name; }

class TcpdWorkerLoss : public TcpdCheckerLoss, public ::testing::WithParamInterface<Verdict> {};

TEST_P(TcpdWorkerLoss, TheHeldMailIsResentAndEndsWithItsVerdict)
{
    const Verdict& c = GetParam();
    Start(kHeldScan);
    const std::string in = Mail("mail.eml", c.body);
    const std::string worker = WaitForMatch(ScanRecordPath(), IsWorker);
    ASSERT_FALSE(worker.empty());
    SubmitHeld("mail " + in + " " + in + ".out");
    // The next worker answers at once.
    std::ofstream(installation.folder / "kivscand.control") << "";
    Kill(PidOf(worker));
    EXPECT_EQ(component->ReadLine(), "result 0x0 answer " + c.answer);
    EXPECT_EQ(Ask("statistic"),
              "checked 1 spam 0 phishing 0 infected " + std::to_string(c.infected) + " dropped 0");
    EXPECT_EQ(Ask("pool"), "pool 0 ids 0");
    Stop();
    // The scan went to the second worker, as it first was.
    const std::string second = WaitForMatch(ScanRecordPath(), IsWorker, 2);
    ASSERT_FALSE(second.empty());
    std::vector<std::string> received;
    for (const std::string& line : ScanDaemonRecord())
        if (line.rfind("RECEIVED ", 0) == 0)
            received.push_back(line);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], received[1]);
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpdWorkerLoss,
                         ::testing::Values(Verdict{"Clean", "hello", "0x0", 0},
                                           Verdict{"Eicar", kEicar, Hex(KIV_E_TCPD_INFECTED), 1}),
                         [](const ::testing::TestParamInfo<Verdict>& info) { return std::string(info.param.name); });

// kivscand itself dies holding the mail: its channel is gone for good, so
// after the core's wait the mail fails, through either front end, and is
// never passed as clean; nothing of it stays in the pool.
struct LostScan {
    const char* name;
    const char* command;
    std::string result;
};

void PrintTo(const LostScan& c, std::ostream* out) { *out << c.name; }

class TcpdScanDaemonLoss : public TcpdCheckerLoss, public ::testing::WithParamInterface<LostScan> {};

TEST_P(TcpdScanDaemonLoss, TheHeldMailFailsAfterTheWait)
{
    const LostScan& c = GetParam();
    Start(kHeldScan, {}, {kLostScanWaitMs});
    const std::string in = Mail("mail.eml", "hello");
    const std::string daemon = WaitForMatch(ScanRecordPath(), StartsWith("START "));
    ASSERT_FALSE(daemon.empty());
    SubmitHeld(std::string(c.command) + " " + in + " " + in + ".out");
    Kill(PidOf(daemon));
    EXPECT_EQ(component->ReadLine(), c.result);
    EXPECT_EQ(Ask("statistic"), "checked 0 spam 0 phishing 0 infected 0 dropped 0");
    EXPECT_EQ(Ask("pool"), "pool 0 ids 0");
    Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpdScanDaemonLoss,
    ::testing::Values(LostScan{"Mail", "mail",
                               "result " + Hex(KIV_E_TCPD_NO_RESULT) + " answer " + Hex(KIV_E_TCPD_NO_RESULT)},
                      LostScan{"Milter", "milter", "result " + Hex(KIV_E_TCPD_NO_RESULT) + " changes 0 recipients -"}),
    [](const ::testing::TestParamInfo<LostScan>& info) { return std::string(info.param.name); });

// kivspamd dies (SIGKILL) while the scoring library holds a mail, which it
// reads from the descriptor of the mail's own file: the mail finishes at once
// without a score (the front end's wait is beyond the test's bounds); started
// again, kivspamd is connected to and scores the next mail.
TEST_F(TcpdCheckerLoss, ALostSpamCheckEndsAtOnceAndTheNextDaemonScores)
{
    StartSpamd("hold\t3600000\theld\tHELD\nscore\t80\tspam\tSPAM\n");
    Start("", {{"spamThreshold", "50"}, {"spamConnectTimeout", "30000"}, {"scanPortCheckTimeout", "3600000"}});
    ASSERT_TRUE(AskUntil("channels", "scan 1 spam 1"));
    const std::string first = Mail("first.eml", "HELD SPAM");
    ASSERT_TRUE(component->WriteLine("mail " + first + " " + first + ".out"));
    ASSERT_TRUE(AwaitScored(1));
    EXPECT_TRUE(HoldsFile(spamd->Pid(), first));
    ASSERT_TRUE(spamd->Signal(SIGKILL));
    spamd->Wait();
    EXPECT_EQ(component->ReadLine(), "result 0x0 answer 0x0");
    EXPECT_EQ(Ask("statistic"), "checked 1 spam 0 phishing 0 infected 0 dropped 0");

    StartSpamd();
    ASSERT_TRUE(AskUntil("channels", "scan 1 spam 1"));
    const std::string second = Mail("second.eml", "SPAM");
    EXPECT_EQ(Ask("mail " + second + " " + second + ".out"), "result 0x0 answer 0x0");
    EXPECT_EQ(Ask("statistic"), "checked 2 spam 1 phishing 0 infected 0 dropped 0");
    EXPECT_EQ(Ask("pool"), "pool 0 ids 0");
    Stop();
    EXPECT_EQ(ScoredLengths().size(), 2u);
}

}  // namespace
}  // namespace kivtest
