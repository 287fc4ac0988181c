// The whole system with spam checks on: swaks sends through kivtcpd's SMTP
// proxy, kivspamd scores the mail with the scoring library stand-in's rules,
// and the python3 SMTP sink shows the anti-spam header the relay delivered.
#include "KivTcpdRun.h"

#include <filesystem>

namespace kivtest {
namespace {

constexpr const char* kProgramVersion = "8.5.850";
constexpr const char* kSpamHeader = "X-KIV-Antispam";
constexpr const char* kThreshold = "10";
// Each marker in a mail's body scores as its name says; HELD keeps the mail
// in the scoring library far longer than any test.
constexpr const char* kRules = "score\t11\televen\tELEVEN\n"
                               "score\t10\tten\tTEN\n"
                               "hold\t3600000\theld\tHELD\n";
// How long swaks waits for a reply: far beyond any answer.
constexpr const char* kClientWaitSeconds = "60";

class SystemSpam : public Tcpd {
protected:
    SystemSpam() { watchedComponents = {"TcpDaemon", "AntiSpam"}; }

    void SetUp() override
    {
        Tcpd::SetUp();
        for (const std::string& folder : {SinkFolder(), SpoolFolder()})
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
        // kivtcpd keeps its spool files in the temporary folder.
        ASSERT_EQ(setenv("TMPDIR", SpoolFolder().c_str(), 1), 0);
    }
    void TearDown() override
    {
        Tcpd::TearDown();
        if (sink && sink->Signal(SIGTERM)) {
            EXPECT_EQ(sink->Wait(), 0);
        }
        unsetenv("TMPDIR");
    }

    std::string SinkFolder() const { return installation.folder / "sink"; }
    std::string SpoolFolder() const { return installation.folder / "spool"; }

    // kivspamd, the sink, and kivtcpd's SMTP proxy relaying to the sink,
    // with spam checks and the spam header on; returns once kivtcpd serves.
    void Start()
    {
        StartSpamd(kRules);
        sink = std::make_unique<Program>(
            std::vector<std::string>{KIV_SYSTEM_PYTHON3, KIV_SMTP_SINK, SinkFolder(), "--port", sinkPort});
        ASSERT_TRUE(sink->Started());
        ASSERT_EQ(sink->ReadLine(), "port " + sinkPort);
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
        ASSERT_FALSE(WaitForMatch(installation.folder / "log/kivlogd.log", [](const std::string& line) {
                         return line.find("TcpDaemon initialized") != std::string::npos;
                     }).empty());
    }

    // swaks sending a mail with this body through the SMTP proxy.
    std::unique_ptr<Program> Send(const std::string& body)
    {
        const std::string mail = installation.folder / "mail.txt";
        std::ofstream(mail, std::ios::binary) << "Subject: spam check\r\n\r\n" << body << "\r\n";
        auto swaks = std::make_unique<Program>(std::vector<std::string>{
            "swaks", "--server", "127.0.0.1:" + smtpPort, "--helo", "client.example", "--from", "sender@example.com",
            "--to", "recipient@example.com", "--data", "@" + mail, "--timeout", kClientWaitSeconds});
        EXPECT_TRUE(swaks->Started());
        return swaks;
    }
    // The sink's only message, awaited.
    std::string SinkMessage() const
    {
        const std::string path = SinkFolder() + "/session-1-1.eml";
        const auto end = std::chrono::steady_clock::now() + kRecordBound;
        while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(kRecordPoll);
        return ReadFile(path);
    }

    const std::string smtpPort = std::to_string(FreeLocalPort());
    const std::string sinkPort = std::to_string(FreeLocalPort());
    std::unique_ptr<Program> sink;
};

// The value of the message's header field, its folded lines joined; empty
// when it has none.
std::string FieldValue(const std::string& message, const std::string& name)
{
    std::string head = "\r\n" + message.substr(0, message.find("\r\n\r\n") + 2);
    for (std::string::size_type fold = head.find("\r\n "); fold != std::string::npos; fold = head.find("\r\n "))
        head.erase(fold, 2);
    for (std::string::size_type fold = head.find("\r\n\t"); fold != std::string::npos; fold = head.find("\r\n\t"))
        head.erase(fold, 2);
    const std::string::size_type at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return std::string();
    const std::string::size_type start = at + name.size() + 4;
    return head.substr(start, head.find("\r\n", start) - start);
}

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
    const std::string value = FieldValue(SinkMessage(), kSpamHeader);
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
    for (const auto& entry : std::filesystem::directory_iterator(SpoolFolder()))
        if (HoldsFile(spamd->Pid(), entry.path()))
            held.push_back(entry.path());
    ASSERT_EQ(held.size(), 1u);
    EXPECT_NE(ReadFile(held[0]).find("HELD"), std::string::npos);
    // Gone with the mail held, kivspamd leaves it unscored, passed on at once.
    ASSERT_TRUE(spamd->Signal(SIGKILL));
    spamd->Wait();
    EXPECT_EQ(SwaksReply(*swaks), "250 ok");
    EXPECT_EQ(FieldValue(SinkMessage(), kSpamHeader), "");
}

}  // namespace
}  // namespace kivtest
