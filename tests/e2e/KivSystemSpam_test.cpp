// The whole system with spam checks on: swaks sends through kivtcpd's SMTP
// proxy, kivspamd scores the mail with the scoring library stand-in's rules,
// and the python3 SMTP sink shows the anti-spam header the relay delivered;
// the log of a run where everything went right holds no ERROR record.
#include "KivTcpdSinkRun.h"

#include <filesystem>

namespace kivtest {
namespace {

constexpr const char* kSpamHeader = "X-KIV-Antispam";
constexpr const char* kThreshold = "10";
// Each marker in a mail's body scores as its name says; HELD keeps the mail
// in the scoring library far longer than any test.
constexpr const char* kRules = "score\t11\televen\tELEVEN\n"
                               "score\t10\tten\tTEN\n"
                               "hold\t3600000\theld\tHELD\n";

class SystemSpam : public TcpdSink {
protected:
    SystemSpam() { watchedComponents = {"TcpDaemon", "AntiSpam"}; }

    void SetUp() override
    {
        TcpdSink::SetUp();
        UseOwnTemporaryFolder();
    }

    // kivspamd, the sink (with its options), and kivtcpd's SMTP proxy
    // relaying to the sink, with spam checks and the spam header on; returns
    // once kivtcpd serves.
    void Start(const std::vector<std::string>& sinkOptions = {})
    {
        ASSERT_NO_FATAL_FAILURE(StartSpamd(kRules));
        StartSink(sinkOptions);
        InstallScanDaemon("");
        Configure({{"milterEnabled", "no"},
                   {"smtpEnabled", "yes"},
                   {"smtpPorts", smtpPort},
                   {"relayPort", sinkPort},
                   {"spamEnabled", "yes"},
                   {"spamThreshold", kThreshold},
                   {"spamConnectTimeout", "30000"},
                   {"spamHeaderEnabled", "yes"},
                   {"spamHeaderName", kSpamHeader}});
        StartTcpd();
        AwaitInitialized();
    }

    // swaks sending a mail with this body through the SMTP proxy.
    std::unique_ptr<Program> Send(const std::string& body)
    {
        return StartSwaks(smtpPort, WriteMail("mail.txt", "spam check", body));
    }

    // kivtcpd, then kivspamd, stopped as an administrator stops them.
    void StopDaemons()
    {
        ASSERT_TRUE(component && spamd);
        ASSERT_TRUE(component->Signal(SIGTERM));
        EXPECT_EQ(component->Wait(), 0);
        ASSERT_TRUE(spamd->Signal(SIGTERM));
        EXPECT_EQ(spamd->Wait(), 0);
    }
    // Every ERROR record of both daemons and their modules.
    std::vector<std::string> ErrorRecords() const
    {
        return LoggedRecords(installation.folder / "log/kivlogd.log", "ERROR");
    }

    const std::string smtpPort = std::to_string(FreeLocalPort());
};

struct Scored {
    const char* name;
    const char* body;
    std::string verdict;
};

void PrintTo(const Scored& c, std::ostream* out) { *out << c.name; }

class SystemSpamScore : public SystemSpam, public ::testing::WithParamInterface<Scored> {};

// A score above the threshold is spam, one equal to it is not; the header
// says which, with the score.
TEST_P(SystemSpamScore, TheRelayedMailCarriesTheVerdictInItsHeader)
{
    Start();
    std::unique_ptr<Program> swaks = Send(GetParam().body);
    EXPECT_EQ(SwaksReply(*swaks), "250 ok");
    const std::string value = HeaderValue(SinkMessage(1), kSpamHeader);
    EXPECT_EQ(value.rfind(std::string("KIV ") + kProgramVersion + " with SpamCatcher ", 0), 0u) << value;
    const std::string ending = "; " + GetParam().verdict;
    EXPECT_TRUE(value.size() > ending.size() && value.compare(value.size() - ending.size(), ending.size(), ending) == 0)
        << value;
}

INSTANTIATE_TEST_SUITE_P(Cases, SystemSpamScore,
                         ::testing::Values(Scored{"AboveTheThreshold", "ELEVEN", "SPAM=YES; SCORE=11"},
                                           Scored{"EqualToTheThreshold", "TEN", "SPAM=NO; SCORE=10"}),
                         [](const ::testing::TestParamInfo<Scored>& info) { return std::string(info.param.name); });

// kivspamd reads the mail from kivtcpd's own spool file, passed as a
// descriptor: while the scoring library holds the mail, kivspamd holds that
// file (same device and inode), never a copy.
TEST_F(SystemSpam, KivspamdHoldsTheSpoolFileItself)
{
    Start();
    std::unique_ptr<Program> swaks = Send("HELD");
    ASSERT_TRUE(AwaitScored(1));
    std::vector<std::string> held;
    // kivtcpd spools into a private folder of its own below the temporary one.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(TemporaryFolder()))
        if (HoldsFile(spamd->Pid(), entry.path()))
            held.push_back(entry.path());
    ASSERT_EQ(held.size(), 1u);
    EXPECT_NE(ReadFile(held[0]).find("HELD"), std::string::npos);
    // Gone with the mail held, kivspamd leaves it unscored, passed on at once.
    ASSERT_TRUE(spamd->Signal(SIGKILL));
    spamd->Wait();
    EXPECT_EQ(SwaksReply(*swaks), "250 ok");
    EXPECT_EQ(HeaderValue(SinkMessage(1), kSpamHeader), "");
}

// Monitoring alerts on every ERROR record: a clean and an infected mail
// relayed with their spam checks, and both daemons' normal stop, leave none.
TEST_F(SystemSpam, ARunWhereEverythingWentRightLogsNoError)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(SwaksReply(*Send("hello")), "250 ok");
    EXPECT_EQ(SwaksReply(*Send(kEicar)), "250 File infected");
    EXPECT_NE(HeaderValue(SinkMessage(1), kSpamHeader), "");
    EXPECT_NE(HeaderValue(SinkMessage(2), kSpamHeader), "");
    ASSERT_NO_FATAL_FAILURE(StopDaemons());
    EXPECT_EQ(ErrorRecords(), std::vector<std::string>());
}

// A real failure keeps its ERROR record: the next server drops the relay's
// connection once the mail's data came in, before its reply. The mail goes
// again on a new connection, and arrives once.
TEST_F(SystemSpam, ARelayConnectionLostInTheMiddleOfAMailIsAnError)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--drop-first-data"}));
    EXPECT_EQ(SwaksReply(*Send("hello")), "250 ok");
    EXPECT_NE(HeaderValue(SinkMessage(1, 2), kSpamHeader), "");
    EXPECT_EQ(SinkMessageCount(), 1u);
    ASSERT_NO_FATAL_FAILURE(StopDaemons());
    // One record for the one loss, and nothing else.
    const std::vector<std::string> errors = ErrorRecords();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(" KIV8.TCPD ERROR KIV8.Tcpd.log:"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(" SMTP client request failed. Error code: 0x"), std::string::npos) << errors[0];
}

}  // namespace
}  // namespace kivtest
