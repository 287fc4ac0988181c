// Tests of the crash handler with real crashes: a probe program crashes under
// a temporary installation whose program folder holds the dump tool's
// stand-in (or none); the tool's record shows its command line and the
// descriptors it inherited, the probe's end shows what followed the dump.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/KivTestChild.h"
#include "support/KivTestTempFolder.h"

namespace {

// What the dump tool does in a run: exit with 0, exit with 3, or not be there at all.
enum class Tool { Succeeds, Fails, Missing };

// The probe's own output gives installed, pid and address, its end gives status and signal, and
// the tool writes the record. executable and tool are the paths expected in that record.
struct CrashResult {
    std::string installed;
    std::string pid;
    std::string address;
    int status = -1;
    int signal = 0;
    // The tool's record: one argument per line, then "fds ...".
    std::vector<std::string> record;
    std::string executable;
    std::string tool;
};

// Runs one crash from start to end: builds the installation, starts the probe, reads the two lines
// it prints before crashing, waits for its end and only then reads the tool's record.
CrashResult Crash(const std::string& how, Tool tool)
{
    CrashResult run;
    kivtest::TempFolder folder;
    EXPECT_TRUE(folder.Ok());
    mkdir((folder / "bin").c_str(), 0755);
    run.tool = folder / "bin/kivdump";
    // Nothing is created at this path; it is what the tool should be given after -e.
    run.executable = folder / "bin/kivtcpd";
    if (tool != Tool::Missing) {
        EXPECT_EQ(symlink(KIV_DUMP_STAND_IN, run.tool.c_str()), 0);
    }
    const std::string recordPath = folder / "record";
    kivtest::Program probe({"env", "KIV8INSTDIR=" + folder.Path(), "KIVDUMP_RECORD=" + recordPath,
                            std::string("KIVDUMP_EXIT_STATUS=") + (tool == Tool::Fails ? "3" : "0"), KIV_CRASH_PROBE,
                            "kivtcpd", how});
    EXPECT_TRUE(probe.Started());
    std::istringstream installed(probe.ReadLine());
    // The first extraction takes the label, the second overwrites it with the code: "INSTALLED
    // 0x00000000" leaves "0x00000000".
    installed >> run.installed >> run.installed;
    std::istringstream line(probe.ReadLine());
    std::string word, fd;
    // Labels and values alternate; word takes each label, and fd is read only to get to the
    // address.
    line >> word >> run.pid >> word >> fd >> word >> run.address;
    run.status = probe.Wait();
    run.signal = probe.TermSignal();
    // Without a tool there is no such file, so the loop reads nothing and the record stays empty.
    std::ifstream record(recordPath);
    for (std::string text; std::getline(record, text);)
        run.record.push_back(text);
    return run;
}

TEST(KivCrashHandler, AFaultRunsTheToolOnTheCrashedProcessAndEndsWith121)
{
    const CrashResult run = Crash("segv", Tool::Succeeds);
    EXPECT_EQ(run.installed, "0x00000000");
    EXPECT_EQ(run.status, 121);
    // Nine arguments, the tool's own path included, and the descriptor line make ten entries. The
    // last one shows that the tool inherited just the three standard descriptors.
    const std::vector<std::string> expected = {
        run.tool, "-p", run.pid, "-e", run.executable, "-a", "64", "-s",
        "si_signo=" + std::to_string(SIGSEGV) + ",si_errno=0,si_code=" + std::to_string(SEGV_ACCERR) +
            ",si_addr=" + run.address,
        "fds 0 1 2"};
    EXPECT_EQ(run.record, expected);
}

TEST(KivCrashHandler, AnAbortInAnotherThreadIsDumpedToo)
{
    const CrashResult run = Crash("abort-thread", Tool::Succeeds);
    EXPECT_EQ(run.status, 121);
    // Fatal, because entries 2 and 8 are read next.
    ASSERT_EQ(run.record.size(), 10u);
    EXPECT_EQ(run.record[2], run.pid) << "the crashed process, not the tool's parent child";
    // Searching backwards from position 0 can match only at the start, so this compares the prefix
    // and leaves the remaining signal details open.
    EXPECT_EQ(run.record[8].rfind("si_signo=" + std::to_string(SIGABRT) + ",", 0), 0u) << run.record[8];
}

TEST(KivCrashHandler, AFailedDumpEndsThroughTheSignalsDefaultAction)
{
    struct Case {
        const char* name;
        Tool tool;
        // A failing tool still writes its full ten lines before it exits; a missing one writes
        // none.
        size_t recordLines;
    };
    for (const Case& c : {Case{"tool exits with 3", Tool::Fails, 10}, Case{"no tool", Tool::Missing, 0}}) {
        const CrashResult run = Crash("segv", c.tool);
        // Wait gives -2 when a signal ended the probe, in contrast to the 121 after a successful
        // dump.
        EXPECT_EQ(run.status, -2) << c.name;
        EXPECT_EQ(run.signal, SIGSEGV) << c.name;
        EXPECT_EQ(run.record.size(), c.recordLines) << c.name;
    }
}

TEST(KivCrashHandler, AnInstallationThatCannotBeFoundIsReported)
{
    struct Case {
        // Arguments for env: "-u" with a name removes the variable, NAME=value sets it.
        std::vector<std::string> environment;
        std::string installed;
    };
    // An unset and an empty folder give the same code. The third path has 5001 characters, more
    // than Linux's PATH_MAX of 4096, and gives another.
    const std::vector<Case> cases = {
        {{"-u", "KIV8INSTDIR"}, "INSTALLED 0xe0018e16"},
        {{"KIV8INSTDIR="}, "INSTALLED 0xe0018e16"},
        {{"KIV8INSTDIR=/" + std::string(5000, 'x')}, "INSTALLED 0xe0010044"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> command = {"env"};
        command.insert(command.end(), c.environment.begin(), c.environment.end());
        command.insert(command.end(), {KIV_CRASH_PROBE, "kivtcpd", "segv"});
        kivtest::Program probe(command);
        EXPECT_EQ(probe.ReadLine(), c.installed) << c.environment[0];
        // The probe exits with 1 after reporting the code and never gets to the requested crash.
        EXPECT_EQ(probe.Wait(), 1) << c.environment[0];
    }
}

}  // namespace
