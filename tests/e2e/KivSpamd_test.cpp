// kivspamd as a whole: the real program with the real engine module and the
// scoring library stand-in in a temporary installation, its work channel found
// through the store and spoken to by the python3 KIVASPAM client with real
// mail descriptors; its start, stop, signals and command channel.
#include "KivSpamdRun.h"

#include <sys/stat.h>

namespace kivtest {
namespace {

// Seven points in all, one rule phishing; a failing rule; a mail held long
// enough that requests sent after it are served first.
constexpr const char* kRules = "score\t4\tpills\tcheap pills\n"
                               "score\t3\tnow\tbuy now\n"
                               "phishing\tyes\tbank\tverify your account\n"
                               "fail\t5\tbroken\tBROKEN\n"
                               "hold\t3000\tslow\tSLOW\n";
constexpr const char* kVersion = "4.2.0 stand-in";
// 1 January 1970 as the product counts time: the rules have no time.
constexpr const char* kNoRulesTime = "116444736000000000";

TEST_F(Spamd, StartsServesSignalsAndStops)
{
    InstallScoringLibrary(kRules);
    StartSpamd();
    for (const std::string& text : std::vector<std::string>{"Initialization of kivspamd started.",
                                   std::string("Antispam library version ") + kVersion + " loaded.",
                                   kSpamdStarted})
        EXPECT_TRUE(AwaitLogged(text)) << text;

    // Every local user may connect to the work channel: the TCP daemon may
    // run as another user.
    ChannelEndpoint work(store);
    struct stat socket;
    ASSERT_EQ(stat(work.SocketPath(kWorkChannel).c_str(), &socket), 0);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));
    EXPECT_EQ(socket.st_mode & 0777, 0777u);

    // A reload is not supported and leaves the daemon serving.
    ASSERT_TRUE(component->Signal(SIGHUP));
    EXPECT_EQ(Client({"hello:4", "rules:1", "read"}),
              (std::vector<std::string>{"AGREED 4", std::string("109 1 00000000 ") + kVersion + " " + kNoRulesTime}));
    // It has no statistic.
    ChannelEndpoint command(store);
    const std::vector<std::string> answer = Command(command.SocketPath("/Components/AntiSpam/Command"), {"statistic"});
    EXPECT_NE(std::find(answer.begin(), answer.end(), "RESULT 105 0xe001003c"), answer.end());

    ASSERT_TRUE(component->Signal(SIGTERM));
    EXPECT_EQ(component->Wait(), 0);
    EXPECT_TRUE(Logged("kivspamd shutting down."));
    EXPECT_EQ(Messages("ERROR"), std::vector<std::string>());
    // Nor did the engine's scanner log one.
    EXPECT_EQ(LoggedRecords(Path("log/kivlogd.log"), "ERROR"), std::vector<std::string>());
    component.reset();
}

TEST_F(Spamd, AnswersScansAndRuleVersionsOnItsWorkChannel)
{
    InstallScoringLibrary(kRules);
    WriteFile("spam", "Subject: offer\r\n\r\ncheap pills, buy now, verify your account\r\n");
    WriteFile("broken", "Subject: x\r\n\r\nBROKEN\r\n");
    WriteFile("slow", "Subject: x\r\n\r\nSLOW\r\n");
    WriteFile("long", std::string(150000, 'a'));
    WriteFile("whole", std::string(100000, 'b'));
    StartSpamd();

    // Version 5 is refused with KIV_E_PROTOCOL_VERSION; the frames are checked byte for byte.
    EXPECT_EQ(Client({"hello:5", "scan:5:" + Path("spam"), "frame", "scan:6:" + Path("broken"), "frame"}),
              (std::vector<std::string>{"REFUSED 5", "AGREED 4",
                                        "FRAME 00000c00000000000000670005000000000000000701",
                                        "FRAME 00000a00000000000000670006000000010001e0"}));
    // The rule version is answered while the mail before it is still held.
    EXPECT_EQ(Client({"hello:4", "scan:7:" + Path("slow"), "rules:9", "read", "read"}),
              (std::vector<std::string>{"AGREED 4", std::string("109 9 00000000 ") + kVersion + " " + kNoRulesTime,
                                        "103 7 00000000 0 0"}));
    EXPECT_EQ(Client({"hello:1", "scan:10:" + Path("long"), "read", "scan:11:" + Path("whole"), "read"}),
              (std::vector<std::string>{"AGREED 1", "103 10 00000000 0 0", "103 11 00000000 0 0"}));
    // Scan buffers: "cheap pills", then nothing at all.
    EXPECT_EQ(Client({"hello:2", "raw:65000c0000000b0000000000000063686561702070696c6c73", "read",
                      "raw:65000d0000000000000000000000", "read"}),
              (std::vector<std::string>{"AGREED 2", "103 12 00000000 4 0", "103 13 00000000 0 0"}));
    // Only the leading bytes of a long mail are scored; an empty buffer as no bytes.
    const std::vector<std::string> lengths = ScoredLengths();
    ASSERT_GE(lengths.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lengths.end() - 4, lengths.end()),
              (std::vector<std::string>{"100000", "100000", "11", "0"}));
    // At DEBUG, the explanation of each scored mail.
    EXPECT_TRUE(Logged("Scan results: pills 4", "KIV8.ASPAM.SCANNER", true));
}

// With every worker busy and the queue full, one more scan is refused at once
// and the connection goes on.
TEST_F(Spamd, RefusesAScanBeyondAFullQueueAndServesOn)
{
    constexpr unsigned int kBusy = 5;
    constexpr unsigned int kQueued = 512;
    InstallScoringLibrary("score\t4\tpills\tcheap pills\nhold\t5000\tslow\tSLOW\n");
    WriteFile("slow", "SLOW\r\n");
    WriteFile("spam", "cheap pills\r\n");
    StartSpamd();
    std::vector<std::string> steps{"hello:4"};
    std::vector<std::string> answers;
    unsigned int id = 1;
    for (; id <= kBusy; ++id) {
        steps.push_back("scan:" + std::to_string(id) + ":" + Path("slow"));
        answers.push_back("103 " + std::to_string(id) + " 00000000 0 0");
    }
    for (; id <= kBusy + kQueued; ++id) {
        steps.push_back("scan:" + std::to_string(id) + ":" + Path("spam"));
        answers.push_back("103 " + std::to_string(id) + " 00000000 4 0");
    }
    steps.push_back("scan:" + std::to_string(id) + ":" + Path("spam"));
    steps.push_back("read");
    steps.push_back("rules:9999");
    answers.push_back(std::string("109 9999 00000000 ") + kVersion + " " + kNoRulesTime);
    steps.insert(steps.end(), answers.size(), "read");

    std::vector<std::string> lines = Client(steps);
    ASSERT_EQ(lines.size(), answers.size() + 2);
    EXPECT_EQ(lines[0], "AGREED 4");
    EXPECT_EQ(lines[1], "103 " + std::to_string(id) + " e0010001 - -");
    // The others in the order their scans finish.
    lines.erase(lines.begin(), lines.begin() + 2);
    std::sort(lines.begin(), lines.end());
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(lines, answers);
}

struct Hostile {
    const char* name;
    std::vector<std::string> steps;
};

void PrintTo(const Hostile& hostile, std::ostream* out) { *out << hostile.name; }

class SpamdHostile : public Spamd, public ::testing::WithParamInterface<Hostile> {};

// What it cannot serve ends the connection and leaves no descriptor open.
TEST_P(SpamdHostile, EndsTheConnectionAndLeaksNothing)
{
    InstallScoringLibrary(kRules);
    WriteFile("spam", "cheap pills\r\n");
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    StartSpamd();
    const std::string before = OpenDescriptors();

    std::vector<std::string> steps{"hello:4"};
    // "@" stands for the installation folder.
    for (std::string step : GetParam().steps) {
        const std::string::size_type at = step.find('@');
        steps.push_back(at == std::string::npos ? step : step.replace(at, 1, Path("")));
    }
    steps.push_back("closed");
    EXPECT_EQ(Client(steps), (std::vector<std::string>{"AGREED 4", "CLOSED"}));
    EXPECT_TRUE(DescriptorsBackTo(before)) << OpenDescriptors() << "instead of\n" << before;
    // Still serving.
    EXPECT_EQ(Client({"hello:4", "scan:2:" + Path("spam"), "read"}),
              (std::vector<std::string>{"AGREED 4", "103 2 00000000 4 0"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpamdHostile,
    ::testing::Values(
        // A scan buffer whose size claims 16 bytes where the frame holds 2.
        Hostile{"BufferLongerThanItsFrame", {"raw:65000100000010000000000000004142"}},
        Hostile{"StreamWithoutDescriptor", {"raw:660002000000040001010000000000000000000000000000000000"}},
        Hostile{"FifoDescriptor", {"scan:3:@fifo"}},
        // A response sent to the daemon.
        Hostile{"ScanResponse", {"raw:670001000000000000000300"}},
        Hostile{"HandshakeKeyword", {"raw:0100"}}),
    [](const ::testing::TestParamInfo<Hostile>& info) { return std::string(info.param.name); });

TEST_F(Spamd, ReleasesAConnectionThatClosesWithScansInFlight)
{
    InstallScoringLibrary(kRules);
    WriteFile("slow", "SLOW\r\n");
    WriteFile("spam", "cheap pills\r\n");
    StartSpamd();
    const std::string before = OpenDescriptors();
    // Gone before any of its held mails is scored.
    EXPECT_EQ(Client({"hello:4", "scan:2:" + Path("slow"), "scan:3:" + Path("slow"), "scan:4:" + Path("slow")}),
              (std::vector<std::string>{"AGREED 4"}));
    // Each mail's descriptor goes with its item, the connection's with its handler.
    EXPECT_TRUE(DescriptorsBackTo(before)) << OpenDescriptors() << "instead of\n" << before;
    EXPECT_EQ(Client({"hello:4", "scan:5:" + Path("spam"), "read"}),
              (std::vector<std::string>{"AGREED 4", "103 5 00000000 4 0"}));
    // Under the address sanitizer a handler kept alive would fail the exit.
    ASSERT_TRUE(component->Signal(SIGTERM));
    EXPECT_EQ(component->Wait(), 0);
    component.reset();
}

TEST_F(Spamd, EndsStartUpWithoutTheScoringLibrary)
{
    component = std::make_unique<Program>(std::vector<std::string>{KIV_SPAMD});
    ASSERT_TRUE(component->Started());
    EXPECT_EQ(component->Wait(), 2);
    EXPECT_TRUE(Logged("Failed to load and initialize libspamcatcher.so."));
    EXPECT_FALSE(Logged(kSpamdStarted));
    component.reset();
}

}  // namespace
}  // namespace kivtest
