// A component against the watchdog stand-in, commanded by the python3 command
// client: its state in the store, Stop on both channels, refused and unknown
// commands, the handshake's version choice and the statistic blob.
#include "KivComponentRun.h"

#include "base/KivBasMemoryStream.h"
#include "base/comm/KivBasCommAssociativeMemoryChannel.h"
#include "component/KivTcpdStatistic.h"

namespace kivtest {
namespace {

// The test component's counters: type 160, version 1, then checked 5, spam 2,
// phishing 1, infected 3, the reset count 0 and dropped 4, each 8 bytes.
constexpr const char* kStatisticBlob =
    "a000000001000000"
    "0500000000000000"
    "0200000000000000"
    "0100000000000000"
    "0300000000000000"
    "0000000000000000"
    "0400000000000000";
constexpr const char* kStatisticText =
    "$(@Kivtcpd_Statistic_checked)5\n"
    "$(@Kivtcpd_Statistic_spam)2\n"
    "$(@Kivtcpd_Statistic_phishing)1\n"
    "$(@Kivtcpd_Statistic_infected)3\n"
    "$(@Kivtcpd_Statistic_dropped)4\n";

std::string TextHex(const char* text)
{
    char size[17];
    std::snprintf(size, sizeof(size), "%02x00000000000000", static_cast<unsigned int>(std::strlen(text)));
    std::string hex = size;
    for (const char* c = text; *c != 0; ++c) {
        char unit[5];
        std::snprintf(unit, sizeof(unit), "%02x00", static_cast<unsigned char>(*c));
        hex += unit;
    }
    return hex;
}

bool Has(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

using CommandChannels = ComponentRun;

TEST_F(CommandChannels, RunningComponentPublishesItselfThroughTheWatchdog)
{
    ConnectStore();
    ValueRecorder values(&store);
    for (const char* item : {"State", "StateText", "ShortStateText", "PID"})
        ASSERT_GE(values.WatchValue((std::string("/Components/Test/") + item).c_str()), 0);
    StartComponent();
    EXPECT_TRUE(values.WaitFor("State=100"));
    EXPECT_TRUE(values.WaitFor("StateText=@State_text_running"));
    EXPECT_TRUE(values.WaitFor("ShortStateText=@Short_state_text_running"));
    EXPECT_TRUE(values.WaitFor("PID=" + componentPid));

    // Their socket files: the privileged one for the process's owner and
    // group, the unsecured one for everybody.
    struct stat status {};
    ASSERT_EQ(stat(commandPipe.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0770u);
    ASSERT_EQ(stat(unsecuredPipe.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0777u);

    // Both channels are found under the component's path.
    for (const char* channelPath : {"/Components/Test/Command", "/Components/Test/UnsecuredCommand"}) {
        KivBasCommAssociativeMemoryChannel channel(store);
        EXPECT_EQ(channel.Open(channelPath, false, nullptr), KIV_OK) << channelPath;
    }

    ASSERT_TRUE(component->Signal(SIGTERM));
    EXPECT_EQ(EndOfComponent(), 0);
    EXPECT_TRUE(values.WaitFor("State=0"));
    EXPECT_TRUE(values.WaitFor("StateText=@State_text_stopped"));
}

TEST_F(CommandChannels, StopOnTheCommandChannelEndsTheComponent)
{
    ConnectStore();
    ValueRecorder values(&store);
    ASSERT_GE(values.WatchValue("/Components/Test/State"), 0);
    StartComponent();
    ASSERT_TRUE(values.WaitFor("State=100"));

    const std::vector<std::string> lines = Command(commandPipe, {"stop:Test"});
    EXPECT_TRUE(Has(lines, "RESULT 101 0x00000000")) << ::testing::PrintToString(lines);
    EXPECT_EQ(EndOfComponent(), 0);
    EXPECT_TRUE(Printed("STATE 0"));
    EXPECT_TRUE(values.WaitFor("State=0"));
    // 60 may be published on the way, or overtaken by 0 before the loop runs.
    std::vector<std::string> states = values.Records();
    states.erase(std::remove(states.begin(), states.end(), "State=60"), states.end());
    EXPECT_EQ(states, std::vector<std::string>({"State=100", "State=0"}));
}

TEST_F(CommandChannels, PrivilegedChannelStopsOnlyForRootOrItsOwnUser)
{
    // The system's python3: one under root's home is not for another user.
    const char* systemPython = "/usr/bin/python3";
    if (geteuid() != 0 || access(systemPython, X_OK) != 0)
        GTEST_SKIP() << "a client of another user needs root and " << systemPython;
    // The privileged socket file open to everybody: the kernel's word on the
    // caller still keeps another user from stopping the component.
    StartComponent(true, {"-o"});
    for (const std::string& folder : {installation.folder.Path(), installation.folder / "var", installation.RunFolder()})
        ASSERT_EQ(chmod(folder.c_str(), 0711), 0);
    // The client's copy where that user can read it: the checkout may be closed to it.
    kivtest::TempFolder shared;
    ASSERT_TRUE(kivtest::CopyForEveryone(
        shared, {{KIV_COMMAND_CLIENT_PY, "component/kiv_command_client.py"},
                 {KIV_PIPE_PROTOCOL_PEER_PY, "base/server/KivBasPipeProtocol_peer.py"}}));
    const std::vector<std::string> lines =
        Lines(CommandOutput(std::string("setpriv --reuid=nobody --regid=nogroup --clear-groups ") + systemPython +
                            " '" + (shared / "component/kiv_command_client.py") + "' '" + commandPipe +
                            "' stop:Test statistic"));
    EXPECT_TRUE(Has(lines, "RESULT 101 0xe0010058")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(Has(lines, "RESULT 105 0x00000000"));

    EXPECT_TRUE(Has(Command(commandPipe, {"stop:Test"}), "RESULT 101 0x00000000"));
    EXPECT_EQ(EndOfComponent(), 0);
}

TEST_F(CommandChannels, RefusedStopsLeaveTheComponentRunning)
{
    StartComponent();
    const struct {
        bool unsecured;
        const char* name;
        const char* result;
    } cases[] = {
        {true, "Test", "RESULT 101 0xe0010058"},
        {false, "test", "RESULT 101 0xe0010002"},
        {false, "TEST", "RESULT 101 0xe0010002"},
        {false, "Other", "RESULT 101 0xe0010002"},
        {false, "", "RESULT 101 0xe0010002"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> lines =
            Command(c.unsecured ? unsecuredPipe : commandPipe, {std::string("stop:") + c.name});
        EXPECT_TRUE(Has(lines, c.result)) << ::testing::PrintToString(lines);
    }
    // Still running and answering.
    EXPECT_TRUE(Has(Command(commandPipe, {"statistic"}), "RESULT 105 0x00000000"));
    ASSERT_TRUE(component->Signal(SIGTERM));
    EXPECT_EQ(EndOfComponent(), 0);
    EXPECT_FALSE(Printed("STATE 60"));
}

TEST_F(CommandChannels, CommandsItDoesNotTakeCloseTheConnection)
{
    StartComponent();
    const std::string actions[] = {
        "raw:102:" + TextHex("Test"),                   // Start
        "raw:120:" + TextHex("Test") + "01000000",      // Kill
        "raw:122:" + std::string("0100000000000000") + TextHex("-antispam") + "00",  // RunUpdate
        "raw:99",                                       // below the commands
        "raw:100:0500",                                 // a Stop that cannot be loaded
    };
    for (const std::string& action : actions) {
        for (const std::string& pipe : {commandPipe, unsecuredPipe}) {
            SCOPED_TRACE(action + (pipe == commandPipe ? " on Command" : " on UnsecuredCommand"));
            const std::vector<std::string> lines = Command(pipe, {action, "statistic"});
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), "CLOSED");
            EXPECT_FALSE(Has(lines, "RESULT 105 0x00000000"));
        }
    }
    EXPECT_TRUE(Has(Command(commandPipe, {"statistic"}), "RESULT 105 0x00000000"));
}

TEST_F(CommandChannels, CommandHandedToTheComponentIsAnsweredThroughItsHandler)
{
    StartComponent();
    // The test component posts its answer to Restart; the connection then
    // goes on with the next command.
    const std::vector<std::string> lines = Command(commandPipe, {"raw:124:" + TextHex("Test"), "statistic"});
    EXPECT_TRUE(Has(lines, "RESULT 125 0x60010054")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(Has(lines, "RESULT 105 0x00000000"));
}

TEST_F(CommandChannels, HandshakeSettlesOnAVersionItSpeaks)
{
    StartComponent();
    const struct {
        std::vector<std::string> options;
        std::vector<std::string> first;
    } cases[] = {
        {{"--version", "3"}, {"REFUSED 3 0xe001018d", "AGREED 2"}},
        {{"--version", "2"}, {"AGREED 2"}},
        {{"--version", "1"}, {"AGREED 1"}},
        {{"--id", "KIV_OTHER"}, {"REFUSED 2 0xe001018c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        const std::vector<std::string> lines = Command(commandPipe, {"statistic"}, c.options);
        ASSERT_GE(lines.size(), c.first.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + c.first.size()), c.first);
        const bool agreed = c.first.back().rfind("AGREED", 0) == 0;
        EXPECT_EQ(Has(lines, "RESULT 105 0x00000000"), agreed);
    }
}

TEST_F(CommandChannels, StatisticAnswersOnBothChannelsWithTheCounters)
{
    StartComponent();
    for (const std::string& pipe : {commandPipe, unsecuredPipe}) {
        SCOPED_TRACE(pipe);
        const std::vector<std::string> lines = Command(pipe, {"statistic"});
        EXPECT_TRUE(Has(lines, "RESULT 105 0x00000000"));
        ASSERT_TRUE(Has(lines, std::string("BLOB ") + kStatisticBlob)) << ::testing::PrintToString(lines);
    }
    // The blob, loaded as the statistic it came from, gives the counters' text.
    const std::string hex = kStatisticBlob;
    KivBasMemoryStream blob;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const unsigned char byte = static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        ASSERT_EQ(blob.Write(&byte, 1), KIV_OK);
    }
    ASSERT_EQ(blob.Seek(0, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
    KivTcpdStatistic loaded;
    ASSERT_EQ(loaded.Load(blob), KIV_OK);
    KivBasStringBase<char> text;
    ASSERT_EQ(loaded.FormatText(text), KIV_OK);
    EXPECT_STREQ(text.GetValue(), kStatisticText);
}

}  // namespace
}  // namespace kivtest
