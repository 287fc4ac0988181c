// kivtcpd as an MTA's milter: miltertest passes one mail over "local:" and
// checks the final answer and the changes asked for (one Lua script, one
// table of cases); the kivscand stand-in keeps a copy of the file it scanned.
// Every case ends with SIGTERM, and no spool file outlives its mail, nor the
// spool folder the daemon.
#include "KivTcpdSinkRun.h"

#include <sys/stat.h>

#include <filesystem>

namespace kivtest {
namespace {

// The kivscand stand-in's name for the EICAR string, and its control line
// that reports it on the way, as a scan daemon reports each infected object
// before its final answer.
constexpr const char* kMilterDetection = "EICAR_Test_File";
const std::string kDetectionOnTheWay = std::string("partial ") + kMilterDetection + " *\n";
constexpr const char* kSpamHeaderName = "X-KIV-Antispam";
// The version the scoring library stand-in reports.
constexpr const char* kScoringLibraryVersion = "4.2.0 stand-in";
// A check time that runs out long before miltertest's wait does.
constexpr const char* kShortCheckMs = "1500";

// One mail through the milter: the configuration and kivscand's control, the
// mail (subject "hi"), and the answer and changes miltertest must see (with a
// verdict, the antivirus header changed to it).
struct MilterCase {
    const char* name;
    std::vector<Setting> settings;
    std::string scanControl;
    std::string body;
    std::string reply;
    std::string verdict;
    std::vector<std::string> checks;
    // Whether kivscand answers (and so scans) at all.
    bool scanned = true;
    // With rules, spam checks are on and kivspamd scores with them.
    std::string spamRules = "";
};

void PrintTo(const MilterCase& item, std::ostream* out) { *out << item.name; }

class TcpdMilterRun : public TcpdSink, public ::testing::WithParamInterface<MilterCase> {
protected:
    // The watchdog also keeps kivspamd's key for the cases that score spam.
    TcpdMilterRun() { watchedComponents = {"TcpDaemon", "AntiSpam"}; }

    void SetUp() override
    {
        TcpdSink::SetUp();
        ASSERT_EQ(mkdir(CopyFolder().c_str(), 0700), 0);
        UseOwnTemporaryFolder();
    }

    std::string CopyFolder() const { return installation.folder / "scanned"; }
    std::string Socket() const { return installation.folder / "milter.sock"; }
};

std::string Join(const std::vector<std::string>& parts)
{
    std::string joined;
    for (const std::string& part : parts)
        joined += (joined.empty() ? "" : "|") + part;
    return joined;
}

TEST_P(TcpdMilterRun, AnswersAndChangesTheMailAsConfigured)
{
    const MilterCase& item = GetParam();
    InstallScanDaemon(item.scanControl + "copies " + CopyFolder() + "\n");
    if (!item.spamRules.empty())
        StartSpamd(item.spamRules);
    std::vector<Setting> settings{{"milterEnabled", "yes"}, {"smtpEnabled", "no"}, {"scanPortEnabled", "no"},
                                  {"spamEnabled", "no"}, {"virusHeaderEnabled", "yes"}};
    settings.insert(settings.end(), item.settings.begin(), item.settings.end());
    Configure(settings);
    StartTcpd();
    // The milter serves before the spam channel is connected: a mail sent
    // then is passed unscored.
    if (!item.spamRules.empty())
        AwaitInitialized();
    std::vector<std::string> checks = item.checks;
    if (!item.verdict.empty())
        checks.push_back(std::string("MT_HDRCHANGE\t") + kHeaderName + "\t" + VirusHeader(item.verdict));

    Program miltertest({"miltertest", "-s", KIV_MILTER_CASE, "-D", "socket=local:" + Socket(), "-D", "subject=hi", "-D",
                        "body=" + item.body, "-D", "rcpts=<b@example.org> NOTIFY=NEVER|<c@example.org>", "-D",
                        "reply=" + item.reply, "-D", "checks=" + Join(checks)});
    ASSERT_TRUE(miltertest.Started());
    std::string output;
    for (std::string line = miltertest.ReadLine(); !line.empty(); line = miltertest.ReadLine())
        output += line + "\n";
    EXPECT_EQ(miltertest.Wait(), 0) << output;
    EXPECT_EQ(output, "PASS\n");

    // kivscand got the header lines, the blank line and the body: no more.
    const std::vector<std::string> scanned = FolderEntries(CopyFolder());
    ASSERT_EQ(scanned.size(), item.scanned ? 1u : 0u);
    if (item.scanned) {
        EXPECT_EQ(ReadFile(scanned[0]), "Subject: hi\r\n\r\n" + item.body + "\r\n");
    }

    // The spool folder is the daemon's alone, and holds no more than its
    // lock file once the MTA is gone.
    const std::vector<std::string> spool = FolderEntries(TemporaryFolder());
    ASSERT_EQ(spool.size(), 1u);
    struct stat status_of_spool;
    ASSERT_EQ(stat(spool[0].c_str(), &status_of_spool), 0);
    EXPECT_EQ(status_of_spool.st_mode & 07777, 0700u);
    EXPECT_TRUE(AwaitSpoolDrained(spool[0])) << FolderEntries(spool[0]).size();

    ASSERT_TRUE(component->Signal(SIGTERM));
    EXPECT_EQ(component->Wait(), 0);
    EXPECT_EQ(FolderEntries(TemporaryFolder()), std::vector<std::string>{});
}

const std::string kInfected = std::string("mail infected;  ") + kMilterDetection;

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpdMilterRun,
    ::testing::Values(
        MilterCase{"clean", {}, "", "hello", "SMFIR_CONTINUE", "mail clean ", {"!MT_BODYCHANGE"}},
        // With every edit off the mail passes as the MTA holds it.
        MilterCase{"unedited", {{"virusHeaderEnabled", "no"}}, "", "hello", "SMFIR_CONTINUE", "",
                   {"!MT_HDRCHANGE", "!MT_BODYCHANGE"}},
        MilterCase{"infected", {}, kDetectionOnTheWay, kEicar, "SMFIR_CONTINUE", kInfected,
                   {"MT_HDRCHANGE\tSubject\t[VIRUS]hi"}},
        MilterCase{"dropped", {{"virusAction", "1"}}, "", kEicar, "SMFIR_DISCARD", "", {"!MT_HDRCHANGE"}},
        MilterCase{"unchecked", {{"milterCheckTimeout", kShortCheckMs}}, "silence yes\n", "hello", "SMFIR_TEMPFAIL",
                   "", {"!MT_HDRCHANGE"}, false},
        MilterCase{"bounced",
                   {{"virusAction", "2"}},
                   "",
                   kEicar,
                   "SMFIR_CONTINUE",
                   "",
                   {"MT_RCPTDELETE\t<b@example.org>", "MT_RCPTDELETE\t<c@example.org>", "!MT_RCPTDELETE\tNOTIFY=NEVER",
                    std::string("MT_RCPTADD\t") + kBounce}},
        MilterCase{"certified",
                   {{"certificationEnabled", "yes"}},
                   "",
                   "hello",
                   "SMFIR_CONTINUE",
                   "mail clean ",
                   {"MT_BODYCHANGE", "MT_HDRCHANGE\tContent-Type"}},
        // kivspamd's verdict reaches the MTA as a header change too.
        MilterCase{"spam",
                   {{"spamEnabled", "yes"},
                    {"spamThreshold", "10"},
                    // A loaded machine may take more than the default second
                    // to connect to kivspamd; without it no mail is scored.
                    {"spamConnectTimeout", "30000"},
                    {"spamHeaderEnabled", "yes"},
                    {"spamHeaderName", kSpamHeaderName}},
                   "",
                   "ELEVEN",
                   "SMFIR_CONTINUE",
                   "mail clean ",
                   {std::string("MT_HDRCHANGE\t") + kSpamHeaderName + "\tKIV " + kProgramVersion +
                    " with SpamCatcher " + kScoringLibraryVersion + " for Linux/FreeBSD mailserver; SPAM=YES; SCORE=11"},
                   true,
                   "score\t11\televen\tELEVEN\n"}),
    [](const ::testing::TestParamInfo<MilterCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivtest
