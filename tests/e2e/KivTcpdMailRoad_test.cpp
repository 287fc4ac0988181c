// The mail road of kivtcpd with real checkers: its core, run by
// kiv_tcpd_mail_runner in the installation, submits mails that the kivscand
// stand-in and kivspamd check; the outcome, the counters, the checkers'
// records and the daemon's log show what became of each mail.
#include "KivTcpdMailRoadRun.h"

#include "tcpd/frontends/TcpdResult.h"

namespace kivtest {
namespace {

TEST_F(TcpdMailRoad, ACleanMailPassesAndCountsAsChecked)
{
    Start("");
    const std::string in = Mail("clean.eml", "hello");
    EXPECT_EQ(Ask("mail " + in + " " + in + ".out"), "result 0x0 answer 0x0");
    EXPECT_EQ(Ask("statistic"), "checked 1 spam 0 phishing 0 infected 0 dropped 0");
    Stop();
}

// The virus database's version and date, as its updater publishes them in
// the store, are the ones the core follows.
class TcpdDatabase : public TcpdMailRoad {
protected:
    TcpdDatabase() { watchdogOptions = {"-v", "8.5.1234", "-d", "2026-02-28"}; }
};

TEST_F(TcpdDatabase, TheCoreFollowsTheUpdatersValues)
{
    Start("");
    EXPECT_TRUE(AskUntil("database", "database 8.5.1234 2026-02-28"));
    Stop();
}

// kivspamd scores by the scoring library's rules: a score above the
// threshold is spam, one equal to it is not, and a failed scoring is no
// verdict at all, whatever score came with it.
TEST_F(TcpdMailRoad, AScoreAboveTheThresholdIsSpamOneEqualToItIsNotAndAFailedOneNeither)
{
    StartSpamd("score\t51\tabove\tABOVE\nscore\t50\tequal\tEQUAL\nscore\t80\tbig\tBROKEN\nfail\t5\tbroken\tBROKEN\n");
    Start("", {{"spamThreshold", "50"}, {"spamConnectTimeout", "30000"}});
    const std::string equal = Mail("equal.eml", "EQUAL");
    EXPECT_EQ(Ask("mail " + equal + " " + equal + ".out"), "result 0x0 answer 0x0");
    EXPECT_EQ(Ask("statistic"), "checked 1 spam 0 phishing 0 infected 0 dropped 0");
    const std::string above = Mail("above.eml", "ABOVE");
    EXPECT_EQ(Ask("mail " + above + " " + above + ".out"), "result 0x0 answer 0x0");
    EXPECT_EQ(Ask("statistic"), "checked 2 spam 1 phishing 0 infected 0 dropped 0");
    const std::string broken = Mail("broken.eml", "BROKEN");
    EXPECT_EQ(Ask("mail " + broken + " " + broken + ".out"), "result 0x0 answer 0x0");
    EXPECT_EQ(Ask("statistic"), "checked 3 spam 1 phishing 0 infected 0 dropped 0");
    Stop();
    // kivspamd read each mail whole from the descriptor of its own file.
    std::vector<std::string> sizes;
    for (const std::string& mail : {equal, above, broken}) {
        struct stat status {};
        ASSERT_EQ(stat(mail.c_str(), &status), 0);
        sizes.push_back(std::to_string(status.st_size));
    }
    EXPECT_EQ(ScoredLengths(), sizes);
}

TEST_F(TcpdMailRoad, OnlyTheFinalReportEndsTheVirusCheck)
{
    const std::string in = installation.folder / "eicar.eml";
    Start(std::string("partial ") + kDetection + " " + in + "\npartial - " + in + "\npartial " + kDetection + " " +
          in + "\n");
    Mail("eicar.eml", kEicar);
    EXPECT_EQ(Ask("mail " + in + " " + in + ".out"), "result 0x0 answer " + Hex(KIV_E_TCPD_INFECTED));
    EXPECT_EQ(Ask("statistic"), "checked 1 spam 0 phishing 0 infected 1 dropped 0");
    Stop();
    EXPECT_EQ(CountLogged("Scanning reqest ", ": VIRUS FOUND: "), 1);
}

// An infected mail by virusAction, through the scan port's command and the
// milter: passed with its verdict, dropped with its file, or bounced to the
// bare address.
struct VirusAction {
    const char* name;
    const char* action;
    const char* command;
    std::string result;
    bool inputKept;
    unsigned int dropped;
};

void PrintTo(const VirusAction& c, std::ostream* out) { *out << c.name; }

class TcpdVirusAction : public TcpdMailRoad, public ::testing::WithParamInterface<VirusAction> {};

TEST_P(TcpdVirusAction, ActsOnTheInfectedMail)
{
    const VirusAction& c = GetParam();
    Start("", {{"virusAction", c.action}});
    const std::string in = Mail("eicar.eml", kEicar);
    EXPECT_EQ(Ask(std::string(c.command) + " " + in + " " + in + ".out"), c.result);
    EXPECT_EQ(access(in.c_str(), F_OK) == 0, c.inputKept);
    EXPECT_EQ(Ask("statistic"), "checked 1 spam 0 phishing 0 infected 1 dropped " + std::to_string(c.dropped));
    Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpdVirusAction,
    ::testing::Values(VirusAction{"Pass", "0", "mail", "result 0x0 answer " + Hex(KIV_E_TCPD_INFECTED), true, 0},
                      VirusAction{"Drop", "1", "mail", "result 0x0 answer " + Hex(KIV_I_TCPD_DROPPED), false, 1},
                      // The installation's virus header and subject tag are written.
                      VirusAction{"Bounce", "2", "milter", "result 0x0 changes 3 recipients postmaster@localhost",
                                  true, 0}),
    [](const ::testing::TestParamInfo<VirusAction>& info) { return std::string(info.param.name); });

// A virus check that does not end well is never clean: a silent kivscand
// runs into the milter's limit (the mail left unchanged, its record gone and
// its ID given back), a failed scan hands on its code.
struct Unchecked {
    const char* name;
    std::string control;
    const char* command;
    std::string result;
};

void PrintTo(const Unchecked& c, std::ostream* out) { *out << c.name; }

class TcpdUnchecked : public TcpdMailRoad, public ::testing::WithParamInterface<Unchecked> {};

constexpr int kScanFailure = static_cast<int>(0xE0010002u);

TEST_P(TcpdUnchecked, IsNeverPassedAsClean)
{
    const Unchecked& c = GetParam();
    const std::string in = installation.folder / "mail.eml";
    std::string control = c.control;
    const std::string::size_type at = control.find("PATH");
    if (at != std::string::npos)
        control.replace(at, 4, in);
    Start(control, {{"milterCheckTimeout", "200"}});
    Mail("mail.eml", "hello");
    EXPECT_EQ(Ask(std::string(c.command) + " " + in + " " + in + ".out"), c.result);
    EXPECT_EQ(Ask("statistic"), "checked 0 spam 0 phishing 0 infected 0 dropped 0");
    // The record left the pool and its ID is free again.
    EXPECT_EQ(Ask("pool"), "pool 0 ids 0");
    Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpdUnchecked,
    ::testing::Values(
        Unchecked{"SilentScanForMilter", "silence yes\n", "milter",
                  "result " + Hex(KIV_W_TIMEOUT) + " changes 0 recipients -"},
        Unchecked{"FailedScanForMail", "result " + Hex(kScanFailure) + " PATH\n", "mail",
                  "result " + Hex(kScanFailure) + " answer " + Hex(kScanFailure)},
        Unchecked{"FailedScanForMilter", "result " + Hex(kScanFailure) + " PATH\n", "milter",
                  "result " + Hex(kScanFailure) + " changes 0 recipients -"}),
    [](const ::testing::TestParamInfo<Unchecked>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivtest
