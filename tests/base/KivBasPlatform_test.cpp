// Platform values against independent sources (python3, /proc), and the
// environment, special folders and process path checked in a probe process
// started with a controlled environment.
#include "base/KivBasPlatform.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/KivTestTempFolder.h"

#ifndef KIV_PLATFORM_PROBE
#error "the build names the probe program"
#endif

namespace {

using String = KivBasStringBase<char>;

// The length is taken from the string object and not from a terminating null, so an embedded null
// would show up as a difference.
std::string Std(const String& s) { return std::string(s.GetValue(), s.GetSizeInElements()); }

// Matches the probe's "%08x" output, so an expected line can be built from a result constant. The
// cast keeps a negative code at eight digits: -1 becomes "ffffffff".
std::string Hex(int code)
{
    char text[16];
    snprintf(text, sizeof text, "%08x", static_cast<unsigned int>(code));
    return text;
}

// Runs a program with exactly the given environment; returns its standard output
// without the final line feed, or "exit N" when it did not end with status 0.
std::string RunProgram(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    int pipeFds[2];
    // Close-on-exec keeps both original pipe ends out of the started program. The copy that dup2
    // makes on standard output does not carry the flag, so that one stays open there.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return "pipe failed";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    // The array borrows the characters of program and args, which outlive the call; posix_spawn
    // takes non-const pointers but does not write through them. The program path doubles as
    // argv[0].
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    // With an empty env this null is the only entry, so the program starts with no variables at
    // all. The cases that expect "not set" depend on that.
    envp.push_back(nullptr);
    pid_t pid = 0;
    // The error number comes back as the return value, and the path is used as given, with no
    // search through PATH.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end before reading; while it stays open, read never
    // reports end of file and the loop below would hang.
    close(pipeFds[1]);
    std::string out;
    if (spawned == 0) {
        char buffer[512];
        ssize_t n;
        // The output is drained before waitpid. In the other order, a program that writes more
        // than the pipe holds would block while the parent waits for it to end.
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
            out.append(buffer, static_cast<size_t>(n));
        }
    }
    close(pipeFds[0]);
    if (spawned != 0) {
        return "spawn failed";
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // The number is the raw wait status, not the exit code: a program that returns 2 is
        // reported as "exit 512" on Linux.
        return "exit " + std::to_string(status);
    }
    // One line feed at most is removed, the one that printf or print adds, so a value that itself
    // ends in a line feed keeps it.
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// The expression is pasted into print() and may hold single quotes, since no shell parses it. A
// script that fails yields "exit N", which then fails the comparison in the calling test.
std::string Python(const std::string& expression)
{
    return RunProgram("/usr/bin/python3", {"-c", "import os, socket; print(" + expression + ")"}, {"PATH=/usr/bin:/bin"});
}

// One probe run: args follow the program name, env is the complete environment, and expected is
// the whole output line, "code|text", without its line feed.
struct ProbeCase {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string expected;
};

class PlatformProbe : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running without its folder.
        ASSERT_TRUE(folder.Ok());
        // Symbolic links are resolved first because the process path test compares paths built
        // from tempDir with the resolved path that the probe reports.
        tempDir = std::filesystem::canonical(folder.Path()).string();
        plainFile = tempDir + "/file";
        // The unnamed stream is closed at the end of the statement, so the file is on disk before
        // a probe starts. It serves as an existing path that is not a directory.
        std::ofstream(plainFile) << "x";
    }

    // Runs each case in a fresh process, so a variable set in one cannot reach the next. EXPECT_EQ
    // lets the remaining cases run after a mismatch.
    void Check(const std::vector<ProbeCase>& cases)
    {
        for (const auto& c : cases) {
            std::string trace;
            for (const auto& a : c.args) {
                trace += a + " ";
            }
            for (const auto& e : c.env) {
                trace += "[" + e + "] ";
            }
            // The trace lives for one pass of the loop and names the arguments and the bracketed
            // variables of the failing case.
            SCOPED_TRACE(trace);
            EXPECT_EQ(RunProgram(KIV_PLATFORM_PROBE, c.args, c.env), c.expected);
        }
    }

    kivtest::TempFolder folder;
    std::string tempDir;
    std::string plainFile;
};

TEST_F(PlatformProbe, EnvironmentVariables)
{
    // An unset variable and an empty one differ in the code alone: "KIVTEST=" gives 00000000, no
    // entry gives this code, and the text is empty both times. A name containing '=' is refused by
    // the setter, and the probe then prints the setter's code.
    const std::string unset = Hex(KIV_I_ENV_NOT_SET) + "|";
    Check({
        {{"env", "KIVTEST"}, {}, unset},
        {{"env", "KIVTEST"}, {"KIVTEST="}, "00000000|"},
        {{"env", "KIVTEST"}, {"KIVTEST=a b=c"}, "00000000|a b=c"},
        {{"user"}, {"USER=alice"}, "00000000|alice"},
        {{"user"}, {}, unset},
        {{"setenv", "KIVTEST", "new"}, {"KIVTEST=old"}, "00000000|new"},
        {{"setenv", "KIVTEST", ""}, {}, "00000000|"},
        {{"setenv", "BAD=NAME", "x"}, {}, Hex(KIV_E_FAILED) + "|"},
    });
}

TEST_F(PlatformProbe, SpecialFolders)
{
    // The probe turns the number into a FolderType. Type 0 follows HOME and type 7 KIV8INSTDIR.
    // Type 17 appends /var/run to KIV8INSTDIR, which wins over TMPDIR, and without it falls back
    // to the temporary folder. Types 1 and 28 are rejected, 1 even with both variables set.
    const std::string unset = Hex(KIV_I_ENV_NOT_SET) + "|";
    Check({
        {{"folder", "0"}, {"HOME=/home/u"}, "00000000|/home/u"},
        {{"folder", "0"}, {}, unset},
        {{"folder", "7"}, {"KIV8INSTDIR=/opt/x"}, "00000000|/opt/x"},
        {{"folder", "7"}, {"HOME=/home/u"}, unset},
        {{"folder", "17"}, {"KIV8INSTDIR=/opt/x", "TMPDIR=" + tempDir}, "00000000|/opt/x/var/run"},
        {{"folder", "17"}, {}, "00000000|/tmp"},
        {{"folder", "17"}, {"TMPDIR=" + tempDir}, "00000000|" + tempDir},
        {{"folder", "1"}, {"HOME=/home/u", "KIV8INSTDIR=/opt/x"}, Hex(KIV_E_INVALID_ARG) + "|"},
        {{"folder", "28"}, {}, Hex(KIV_E_INVALID_ARG) + "|"},
    });
}

// The temporary folder is TMPDIR only when it names an existing directory.
TEST_F(PlatformProbe, TemporaryDirectory)
{
    // Unset, empty, missing and plain-file values all give /tmp with a success code, so the caller
    // is not told that TMPDIR was passed over.
    Check({
        {{"tmp"}, {}, "00000000|/tmp"},
        {{"tmp"}, {"TMPDIR=" + tempDir}, "00000000|" + tempDir},
        {{"tmp"}, {"TMPDIR="}, "00000000|/tmp"},
        {{"tmp"}, {"TMPDIR=" + tempDir + "/missing"}, "00000000|/tmp"},
        {{"tmp"}, {"TMPDIR=" + plainFile}, "00000000|/tmp"},
    });
}

TEST_F(PlatformProbe, ProcessPathLongerThanTheFirstRoom)
{
    // The directory name alone has 150 characters, so the full path passes 128 wherever the
    // temporary folder lies, yet the name stays below the usual limit of 255 for one path
    // component.
    const std::string dir = tempDir + "/" + std::string(150, 'p');
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    const std::string copy = dir + "/probe";
    // The reported path is that of the running executable, so the probe itself has to sit in the
    // long directory. copy_file carries the permissions over, which keeps the copy executable.
    ASSERT_TRUE(std::filesystem::copy_file(KIV_PLATFORM_PROBE, copy));
    ASSERT_GT(copy.size(), 128u);
    EXPECT_EQ(RunProgram(copy, {"path"}, {}), "00000000|" + copy);
    // The build may name the probe through a relative path or a link, while the probe reports the
    // resolved one.
    EXPECT_EQ(RunProgram(KIV_PLATFORM_PROBE, {"path"}, {}),
              "00000000|" + std::filesystem::canonical(KIV_PLATFORM_PROBE).string());
}

TEST(KivBasPlatform, ProcessPathOfOwnAndMissingProcess)
{
    String path;
    ASSERT_EQ(KivBasPlatform::GetProcessPath(KivBasPlatform::GetCurrentProcessId(), path), KIV_OK);
    EXPECT_EQ(Std(path), std::filesystem::read_symlink("/proc/self/exe").string());
    String name;
    EXPECT_EQ(KivBasPlatform::GetProcessName(KivBasPlatform::GetCurrentProcessId(), name), KIV_OK);
    // The process name is the full path here, not just the file name.
    EXPECT_EQ(Std(name), Std(path));

    // Filled beforehand to show that a failed lookup leaves the caller's string as it was.
    String kept;
    ASSERT_EQ(kept.Assign("kept"), KIV_OK);
    // No process can have this id (above the kernel's pid limit).
    EXPECT_EQ(KivBasPlatform::GetProcessPath(0x7FFFFFF0u, kept), KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, ENOENT));
    EXPECT_EQ(Std(kept), "kept");
}

TEST(KivBasPlatform, MachineNumbersAgreeWithPython)
{
    // Numbers are compared as decimal text, because Python's answer arrives as printed output.
    EXPECT_EQ(std::to_string(KivBasPlatform::GetNumberOfProcessors()), Python("os.sysconf('SC_NPROCESSORS_ONLN')"));
    EXPECT_GE(KivBasPlatform::GetNumberOfProcessors(), 1u);
    EXPECT_EQ(std::to_string(KivBasPlatform::GetPageSize()), Python("os.sysconf('SC_PAGE_SIZE')"));
    EXPECT_EQ(KivBasPlatform::GetAllocationGranularity(), KivBasPlatform::GetPageSize());
    // The version and architecture queries answer a constant 0 on this platform, so callers cannot
    // tell systems apart by them.
    EXPECT_EQ(KivBasPlatform::GetMajorOsVersionNumber(), 0u);
    EXPECT_EQ(KivBasPlatform::GetMinorOsVersionNumber(), 0u);
    EXPECT_EQ(KivBasPlatform::GetOsBuildNumber(), 0u);
    EXPECT_EQ(KivBasPlatform::GetMajorServicePackVersionNumber(), 0u);
    EXPECT_EQ(KivBasPlatform::GetMinorServicePackVersionNumber(), 0u);
    EXPECT_EQ(KivBasPlatform::GetSystemPlatformArchitecture(), 0u);
    EXPECT_EQ(KivBasPlatform::GetApplicationPlatformArchitecture(), 0u);
}

TEST(KivBasPlatform, NamesAgreeWithPython)
{
    String text;
    // All three host queries are held to the same name, and text is reused, so each call has to
    // replace the previous value.
    ASSERT_EQ(KivBasPlatform::GetHostDnsDomain(text), KIV_OK);
    EXPECT_EQ(Std(text), Python("socket.gethostname()"));
    ASSERT_EQ(KivBasPlatform::GetHost(text), KIV_OK);
    EXPECT_EQ(Std(text), Python("socket.gethostname()"));
    ASSERT_EQ(KivBasPlatform::GetComputer(text), KIV_OK);
    EXPECT_EQ(Std(text), Python("socket.gethostname()"));
    // This is the version field of uname, the build description, not the release number.
    ASSERT_EQ(KivBasPlatform::GetSystemVersionStr(text), KIV_OK);
    EXPECT_EQ(Std(text), Python("os.uname().version"));
    // strip() removes the line feed that ends the /proc file; RunProgram takes off only the one
    // that print adds.
    const std::string domain = Python("open('/proc/sys/kernel/domainname').read().strip()");
    ASSERT_EQ(KivBasPlatform::GetDnsDomain(text), KIV_OK);
    EXPECT_EQ(Std(text), domain);
    ASSERT_EQ(KivBasPlatform::GetDomain(text), KIV_OK);
    EXPECT_EQ(Std(text), domain);
}

TEST(KivBasPlatform, UpTimeAgreesWithProc)
{
    double procUptime = 0;
    // The first number in the file is the time since boot in seconds, with a fraction; the
    // function under test returns whole seconds.
    std::ifstream("/proc/uptime") >> procUptime;
    unsigned int seconds = 0;
    ASSERT_EQ(KivBasPlatform::GetSystemUpTime(seconds), KIV_OK);
    // Two readings of one clock a moment apart; the margin only absorbs that moment.
    EXPECT_NEAR(static_cast<double>(seconds), procUptime, 5.0);
}

TEST(KivBasPlatform, PriorityMapping)
{
    struct Case {
        int nice;
        KivBasPlatform::Priority expected;
    };
    // The values sit on both sides of each boundary: 0 is normal, 1 to 10 low, 11 to 19 lowest,
    // with -1 to -10 high and -11 to -20 highest. A larger nice value means a lower priority.
    const Case cases[] = {{0, KivBasPlatform::PRIORITY_NORMAL},   {1, KivBasPlatform::PRIORITY_LOW},
                          {5, KivBasPlatform::PRIORITY_LOW},      {10, KivBasPlatform::PRIORITY_LOW},
                          {11, KivBasPlatform::PRIORITY_LOWEST},  {19, KivBasPlatform::PRIORITY_LOWEST},
                          {-1, KivBasPlatform::PRIORITY_HIGH},    {-10, KivBasPlatform::PRIORITY_HIGH},
                          {-11, KivBasPlatform::PRIORITY_HIGHEST}, {-20, KivBasPlatform::PRIORITY_HIGHEST}};
    for (const auto& c : cases) {
        KivBasPlatform::Priority priority = KivBasPlatform::PRIORITY_NORMAL;
        EXPECT_EQ(KivBasPlatform::UnixToPlatPriority(c.nice, priority), KIV_OK);
        EXPECT_EQ(priority, c.expected) << "nice " << c.nice;
    }
}

// Runs in a child process because the nice value applies to the whole process, and without
// privileges it cannot be lowered again afterwards. Each step has its own exit code, so the
// reported status names the one that failed.
TEST(KivBasPlatformDeathTest, ProcessPriorityRoundTrip)
{
    EXPECT_EXIT(
        {
            const unsigned int self = KivBasPlatform::GetCurrentProcessId();
            if (setpriority(PRIO_PROCESS, 0, 3) != 0) {
                // _exit skips the exit handlers and static destructors that the child took over
                // from the test program.
                _exit(2);
            }
            KivBasPlatform::Priority priority = KivBasPlatform::PRIORITY_NORMAL;
            if (KivBasPlatform::GetProcessPriority(self, priority) != KIV_OK || priority != KivBasPlatform::PRIORITY_LOW) {
                // Nice 3 lies in the band from 1 to 10 and therefore has to read back as low.
                _exit(3);
            }
            if (KivBasPlatform::SetProcessPriority(self, KivBasPlatform::PRIORITY_LOWEST) != KIV_OK) {
                _exit(4);
            }
            if (getpriority(PRIO_PROCESS, 0) != 19) {
                // The lowest priority stands for a band when read, 11 to 19, but setting it writes
                // the single value 19.
                _exit(5);
            }
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(KivBasPlatform, ProcessPriorityOfMissingProcess)
{
    KivBasPlatform::Priority priority = KivBasPlatform::PRIORITY_HIGH;
    // The missing process is reported as ESRCH here, whereas the process path lookup gives ENOENT
    // for the same id.
    EXPECT_EQ(KivBasPlatform::GetProcessPriority(0x7FFFFFF0u, priority),
              KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, ESRCH));
    EXPECT_EQ(priority, KivBasPlatform::PRIORITY_HIGH);
}

TEST(KivBasPlatform, IdentitiesAndLimits)
{
    EXPECT_EQ(KivBasPlatform::GetCurrentProcessId(), static_cast<unsigned int>(getpid()));
    EXPECT_TRUE(pthread_equal(KivBasPlatform::GetCurrentThreadId(), pthread_self()));
    unsigned int uid = 12345;
    EXPECT_EQ(KivBasPlatform::GetUserId(uid), KIV_OK);
    EXPECT_EQ(uid, static_cast<unsigned int>(getuid()));
    bool admin = false;
    EXPECT_EQ(KivBasPlatform::CheckUserAdminRights(admin), KIV_OK);
    // Either the real or the effective user id being 0 counts as having admin rights.
    EXPECT_EQ(admin, getuid() == 0 || geteuid() == 0);

    unsigned int sid = 0;
    EXPECT_EQ(KivBasPlatform::GetSessionIdForProcess(sid, KivBasPlatform::GetCurrentProcessId()), KIV_OK);
    EXPECT_EQ(sid, static_cast<unsigned int>(getsid(0)));
    // Has to come before the failing call below, which is handed the same sid variable.
    EXPECT_EQ(KivBasPlatform::GetCurrentSessionId(), sid);
    EXPECT_EQ(KivBasPlatform::GetSessionIdForProcess(sid, 0x7FFFFFF0u),
              KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, ESRCH));

    unsigned int length = 0;
    EXPECT_EQ(KivBasPlatform::GetMaxPathLength(length, "/"), KIV_OK);
    EXPECT_EQ(std::to_string(length), Python("os.pathconf('/', 'PC_PATH_MAX')"));
    EXPECT_EQ(KivBasPlatform::GetMaxPathLength(length, nullptr), KIV_OK);
    // Without a path there is no file system to ask, and the answer is a fixed 1024.
    EXPECT_EQ(length, 1024u);
}

TEST(KivBasPlatform, StringIdsAreRandomVersion4Guids)
{
    String a;
    String b;
    ASSERT_EQ(KivBasPlatform::GenerateStringId(a), KIV_OK);
    ASSERT_EQ(KivBasPlatform::GenerateStringId(b), KIV_OK);
    // Stops the test on a wrong length, since the checks below index up to 19. The 36 characters
    // are 32 hex digits and 4 hyphens.
    ASSERT_EQ(a.GetSizeInElements(), 36u);
    EXPECT_NE(Std(a), Std(b));
    // The groups have 8, 4, 4, 4 and 12 digits, so the third starts at 8+1+4+1 = 14 with the
    // version digit, and the fourth at 14+4+1 = 19 with the variant. The variant's top bits are
    // 10, which leaves 8, 9, a or b, in lower case here.
    EXPECT_EQ(a.GetValue()[14], '4');
    EXPECT_NE(std::string("89ab").find(a.GetValue()[19]), std::string::npos);
}

TEST(KivBasPlatform, WindowsOnlyMembersAnswerFixedValues)
{
    EXPECT_FALSE(KivBasPlatform::IsWindowsNTPlatform());
    EXPECT_FALSE(KivBasPlatform::IsWindows9xPlatform());
    EXPECT_FALSE(KivBasPlatform::IsWorkstationOs());
    EXPECT_FALSE(KivBasPlatform::IsWin32SuiteBitSet(1));
    EXPECT_FALSE(KivBasPlatform::IsWindowsInSafeMode());
    EXPECT_FALSE(KivBasPlatform::IsWindowsUACEnabled());
    EXPECT_FALSE(KivBasPlatform::IsSystemProcess(1));
    EXPECT_EQ(KivBasPlatform::GetWin32ProductType(), 0u);
    EXPECT_EQ(KivBasPlatform::GetCurrentModuleHandle(), nullptr);
    EXPECT_EQ(KivBasPlatform::KivWinTrimWorkingSet(), KIV_OK);

    unsigned int level = 7;
    // This query answers "not available", unlike the "not supported" of the calls further down,
    // and callers that compare codes must tell the two apart.
    EXPECT_EQ(KivBasPlatform::GetProcessIntegrityLevel(1, level), KIV_E_NOT_AVAILABLE);
    EXPECT_EQ(level, 7u);
    String text;
    // The outputs start with recognisable values, so the checks at the end show that no
    // unsupported call wrote to its arguments.
    ASSERT_EQ(text.Assign("untouched"), KIV_OK);
    KivBasPlatform::Priority priority = KivBasPlatform::PRIORITY_HIGH;
    unsigned long long a = 5;
    unsigned long long b = 6;
    bool flag = true;
    EXPECT_EQ(KivBasPlatform::GetCurrentProcessCmdLineParameters(text), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(KivBasPlatform::GetThreadPriority(pthread_self(), priority), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(KivBasPlatform::SetThreadPriority(pthread_self(), priority), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(KivBasPlatform::GetUserByProcessId(1, text), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(KivBasPlatform::GetModulePath(text), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(KivBasPlatform::GetModuleDirectory(text), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(KivBasPlatform::GetMemoryStatus(a, b), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(KivBasPlatform::GetMemoryUsageByProcessId(1, a), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(KivBasPlatform::IsProcess64bit(1, flag), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(KivBasPlatform::KillProcess(1), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(KivBasPlatform::IsProcessVirtualizationEnabled(1, flag), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(Std(text), "untouched");
    EXPECT_EQ(priority, KivBasPlatform::PRIORITY_HIGH);
    EXPECT_EQ(a, 5u);
    EXPECT_EQ(b, 6u);
    EXPECT_TRUE(flag);
}

}  // namespace
