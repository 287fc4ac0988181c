// A component's signals end to end: termination signals stop it with status
// 0, SIGHUP and SIGALRM leave it running, a SIGSEGV runs the dump-tool
// stand-in and ends with 121; and a component whose Initialize failed (no
// store yet) initializes again once the store is there.
#include "KivComponentRun.h"

#include <cstdlib>

namespace kivtest {
namespace {

// The status a process ends with once its dump was written.
constexpr int kCrashExitStatus = 121;

using ComponentSignals = ComponentRun;

TEST_F(ComponentSignals, TerminationSignalsStopWithStatusZero)
{
    for (const int signal : {SIGTERM, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal));
        output.clear();
        StartComponent();
        ASSERT_TRUE(component->Signal(signal));
        EXPECT_EQ(EndOfComponent(), 0);
        EXPECT_TRUE(Printed("LOG Termination signal received."));
        EXPECT_TRUE(Printed("STATE 0"));
    }
}

TEST_F(ComponentSignals, HangupAndAlarmLeaveItRunning)
{
    StartComponent();
    ASSERT_TRUE(component->Signal(SIGALRM));
    ASSERT_TRUE(component->Signal(SIGHUP));
    ASSERT_EQ(ReadUntil("LOG SIGHUP received."), "LOG SIGHUP received.");
    const std::vector<std::string> lines = Command(commandPipe, {"statistic"});
    EXPECT_NE(std::find(lines.begin(), lines.end(), "RESULT 105 0x00000000"), lines.end());

    ASSERT_TRUE(component->Signal(SIGTERM));
    EXPECT_EQ(EndOfComponent(), 0);
    EXPECT_EQ(std::count(output.begin(), output.end(), "LOG Termination signal received."), 1);
}

TEST_F(ComponentSignals, SegmentationFaultRunsTheDumpTool)
{
    const std::string record = installation.folder / "dump.txt";
    ASSERT_EQ(setenv("KIVDUMP_RECORD", record.c_str(), 1), 0);
    ASSERT_EQ(setenv("KIVDUMP_EXIT_STATUS", "0", 1), 0);
    StartComponent();
    ASSERT_TRUE(component->Signal(SIGSEGV));
    EXPECT_EQ(EndOfComponent(), kCrashExitStatus);
    unsetenv("KIVDUMP_RECORD");
    unsetenv("KIVDUMP_EXIT_STATUS");

    const std::vector<std::string> lines = Lines(ReadFile(record));
    const auto after = [&](const char* option) {
        const auto found = std::find(lines.begin(), lines.end(), option);
        return found == lines.end() || found + 1 == lines.end() ? std::string() : *(found + 1);
    };
    EXPECT_EQ(after("-p"), componentPid);
    EXPECT_EQ(after("-e"), installation.folder / "bin/kiv_test_component");
    EXPECT_EQ(after("-a"), "64");
    EXPECT_EQ(after("-s").rfind("si_signo=11,", 0), 0u) << after("-s");
}

TEST_F(ComponentSignals, FailedInitializeCanBeRepeated)
{
    // Without the store's root the process ID cannot be written.
    ASSERT_TRUE(watchdog->Signal(SIGTERM));
    ASSERT_EQ(watchdog->Wait(), 0);
    StartComponent(false, {"-r"});
    ASSERT_EQ(ReadUntil("FAILED Initialize").rfind("FAILED Initialize", 0), 0u);
    EXPECT_TRUE(std::any_of(output.begin(), output.end(), [](const std::string& line) {
        return line.rfind("LOG Failed to set valid PID information.", 0) == 0;
    }));

    StartWatchdog();
    ASSERT_TRUE(component->WriteLine("again"));
    ASSERT_EQ(ReadUntil("READY"), "READY");
    // Registered with the signal dispatcher once, not twice.
    ASSERT_TRUE(component->Signal(SIGHUP));
    ASSERT_EQ(ReadUntil("LOG SIGHUP received."), "LOG SIGHUP received.");
    ASSERT_TRUE(component->Signal(SIGTERM));
    EXPECT_EQ(EndOfComponent(), 0);
    EXPECT_EQ(std::count(output.begin(), output.end(), "LOG SIGHUP received."), 1);
}

}  // namespace
}  // namespace kivtest
