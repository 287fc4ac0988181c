// The process manager with a real child program: its arguments, the signal
// state and descriptors it starts with, stopping it, collecting its exit (no
// zombie left), record ids, exit listeners, starting without a fork, and a
// child that ends with its parent process.
#include "base/server/KivBasProcess.h"
#include "support/KivTestChild.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kWaitBoundMs = 60000;  // bound of every wait for a child; never a measurement

int ErrnoCode(int value) { return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, value); }

// A child's standard output, read until its report ends.
class Report {
public:
    // The child gets the write end as its standard output through options, so a Report must exist
    // before Start and be passed to it. Both ends are close-on-exec and do not reach a program
    // under their own numbers.
    Report()
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) == 0) {
            readEnd = ends[0];
            options.stdoutDescriptor = ends[1];
        }
    }
    // After Lines the write end is -1, and closing that merely fails, so no descriptor is closed
    // twice.
    ~Report()
    {
        close(readEnd);
        close(options.stdoutDescriptor);
    }
    // Call it after Start, since it closes this process's write end. With that end open, a child
    // that ended without a report would never give the end of the pipe, and the loop would wait
    // for its whole bound.
    std::vector<std::string> Lines()
    {
        close(options.stdoutDescriptor);
        options.stdoutDescriptor = -1;
        std::string text;
        // Reading stops at the "end" line because a probe in the "wait" or "ignore" mode goes on
        // running and keeps the pipe open. The bound applies to each poll, not to the whole
        // report.
        while (text.find("end\n") == std::string::npos) {
            pollfd entry{readEnd, POLLIN, 0};
            char chunk[1024];
            if (poll(&entry, 1, kWaitBoundMs) != 1)
                break;
            const ssize_t got = read(readEnd, chunk, sizeof(chunk));
            if (got <= 0)
                break;
            text.append(chunk, static_cast<size_t>(got));
        }
        std::vector<std::string> lines;
        size_t start = 0;
        // Only lines closed by a newline are kept: a text of "a", a newline and "b" gives just
        // "a".
        for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
    // The lines that begin with the prefix.
    std::vector<std::string> Select(const std::vector<std::string>& lines, const std::string& prefix)
    {
        std::vector<std::string> selected;
        for (const std::string& line : lines)
            if (line.compare(0, prefix.size(), prefix) == 0)
                selected.push_back(line);
        return selected;
    }

    int readEnd = -1;
    KivBasProcessStartOptions options;
};

// The probe reads its mode from the environment it inherits, so this has to come before Start.
// Without an exit code the variable is removed, lest one set by an earlier test still apply.
void SetMode(const char* mode, const char* exitCode = nullptr)
{
    setenv("KIV_PROBE_MODE", mode, 1);
    if (exitCode != nullptr)
        setenv("KIV_PROBE_EXIT", exitCode, 1);
    else
        unsetenv("KIV_PROBE_EXIT");
}

// True once nobody can collect the pid any more: its exit was collected.
bool Collected(pid_t pid)
{
    // WNOWAIT leaves an ended child as it is, so this check never collects the exit it is looking
    // for. WNOHANG returns at once while the child runs. ECHILD means that the pid is no child of
    // this process any more; a pid that never was one gives true as well. The count bounds the
    // loop.
    for (int attempt = 0; attempt < 10000000; ++attempt) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD)
            return true;
        sched_yield();
    }
    return false;
}

TEST(ProcessTest, TheCommandLineIsCutAtEveryBlank)
{
    SetMode("exit");
    const std::string probe = KIV_PROCESS_PROBE;
    struct Case {
        const char* commandLine;
        std::vector<std::string> arguments;
    } cases[] = {
        {"-c 3", {"arg 0 [" + probe + "]", "arg 1 [-c]", "arg 2 [3]"}},
        {"a  b", {"arg 0 [" + probe + "]", "arg 1 [a]", "arg 2 []", "arg 3 [b]"}},
        {nullptr, {"arg 0 [" + probe + "]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commandLine != nullptr ? c.commandLine : "(none)");
        Report report;
        KivBasProcess process;
        ASSERT_EQ(process.Start(KIV_PROCESS_PROBE, c.commandLine, 0, &report.options), 0);
        EXPECT_EQ(report.Select(report.Lines(), "arg "), c.arguments);
        EXPECT_EQ(process.WaitForProcessToStop(kWaitBoundMs), 0);
        // The exit is asked for explicitly before the record is read.
        EXPECT_EQ(process.UpdateState(), 0);
        EXPECT_TRUE(process.IsFinished());
        EXPECT_TRUE(process.GetRecord().exitedNormally);
        EXPECT_EQ(process.GetRecord().exitCode, 0);
    }
}

TEST(ProcessTest, ArgumentsFromAListFollowThePath)
{
    SetMode("exit");
    KivBasVector<KivBasStringBase<char>> arguments;
    for (const char* text : {"one", "two words"}) {
        KivBasStringBase<char> argument;
        // A result of 0 or more counts as success for these calls.
        ASSERT_GE(argument.Assign(text), 0);
        ASSERT_GE(arguments.PushBack(argument), 0);
    }
    Report report;
    KivBasProcess process;
    // The list is passed on as it stands: "two words" stays one argument, where a command line
    // would be cut at the blank.
    ASSERT_EQ(process.Start(KIV_PROCESS_PROBE, arguments, 0, &report.options), 0);
    EXPECT_EQ(report.Select(report.Lines(), "arg "),
              (std::vector<std::string>{"arg 0 [" + std::string(KIV_PROCESS_PROBE) + "]", "arg 1 [one]",
                                        "arg 2 [two words]"}));
    EXPECT_EQ(process.WaitForProcessToStop(kWaitBoundMs), 0);
}

TEST(ProcessTest, TheChildStartsWithNoBlockedOrCaughtSignalAndOnlyTheStandardDescriptors)
{
    SetMode("exit");
    // The daemon's state that must not reach the program: blocked signals,
    // ignored and caught ones, and an inheritable descriptor.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    sigaddset(&blocked, SIGUSR1);
    sigset_t previousMask;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
    void (*previousPipe)(int) = signal(SIGPIPE, SIG_IGN);
    void (*previousUser)(int) = signal(SIGUSR2, [](int) {});
    // dup returns a descriptor without close-on-exec, so it would pass through an exec unless the
    // start closes it.
    const int inheritable = dup(0);
    Report report;
    KivBasProcess process;
    const int started = process.Start(KIV_PROCESS_PROBE, nullptr, 0, &report.options);
    // The process's own signal state is put back before the first ASSERT that could leave the
    // test. Otherwise a failed start would leave later tests with blocked signals.
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    signal(SIGPIPE, previousPipe);
    signal(SIGUSR2, previousUser);
    ASSERT_GE(inheritable, 0);
    ASSERT_EQ(started, 0);
    const std::vector<std::string> lines = report.Lines();
    // The probe's lines for blocked signals, dispositions and further descriptors must all be
    // absent.
    EXPECT_EQ(report.Select(lines, "blocked "), std::vector<std::string>{});
    EXPECT_EQ(report.Select(lines, "disposition "), std::vector<std::string>{});
    EXPECT_EQ(report.Select(lines, "fd "), std::vector<std::string>{});
    EXPECT_EQ(process.WaitForProcessToStop(kWaitBoundMs), 0);
    close(inheritable);
}

TEST(ProcessTest, KeptDescriptorsAndAGivenMaskReachTheChild)
{
    SetMode("exit");
    const int inheritable = dup(0);
    ASSERT_GE(inheritable, 0);
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR1);
    Report report;
    // Only the address is stored, so the mask has to stay alive until Start has returned.
    report.options.signalMask = &mask;
    KivBasProcess process;
    ASSERT_EQ(process.Start(KIV_PROCESS_PROBE, nullptr, KivBasProcess::KeepDescriptors, &report.options), 0);
    const std::vector<std::string> lines = report.Lines();
    EXPECT_EQ(report.Select(lines, "blocked "), std::vector<std::string>{"blocked " + std::to_string(SIGUSR1)});
    const std::vector<std::string> descriptors = report.Select(lines, "fd ");
    // Searched for, not compared whole: with KeepDescriptors any other inheritable descriptor of
    // the test process reaches the child too.
    EXPECT_NE(std::find(descriptors.begin(), descriptors.end(), "fd " + std::to_string(inheritable)),
              descriptors.end());
    EXPECT_EQ(process.WaitForProcessToStop(kWaitBoundMs), 0);
    close(inheritable);
}

TEST(ProcessTest, SigtermStopsTheChildAndItsExitIsCollected)
{
    SetMode("wait");
    Report report;
    KivBasProcess process;
    ASSERT_EQ(process.Start(KIV_PROCESS_PROBE, "-c 3", 0, &report.options), 0);
    // The lines are not needed; reading them waits until the probe has reported and is known to be
    // running.
    report.Lines();
    const pid_t pid = process.GetRecord().pid;
    EXPECT_EQ(process.Kill(SIGTERM), 0);
    EXPECT_EQ(process.WaitForProcessToStop(30000), 0);
    EXPECT_EQ(process.UpdateState(), 0);
    EXPECT_TRUE(process.IsFinished());
    // An end by a signal fills terminatingSignal and leaves exitCode at -1. After a normal exit it
    // is the other way round, as the exit status test shows.
    EXPECT_FALSE(process.GetRecord().exitedNormally);
    EXPECT_EQ(process.GetRecord().terminatingSignal, SIGTERM);
    EXPECT_EQ(process.GetRecord().exitCode, -1);
    EXPECT_TRUE(Collected(pid)) << "zombie left";
    // Finished: nothing is sent any more.
    EXPECT_EQ(process.Kill(SIGTERM), 0);
    // The result is 0 although nothing is sent. Once an exit is collected the system may give the
    // pid to another process, so the handle must not signal it.
    EXPECT_EQ(process.Kill(SIGKILL), 0);
}

TEST(ProcessTest, AChildThatIgnoresSigtermTimesOutAndCanThenBeKilled)
{
    SetMode("ignore");
    Report report;
    KivBasProcess process;
    ASSERT_EQ(process.Start(KIV_PROCESS_PROBE, nullptr, 0, &report.options), 0);
    report.Lines();  // SIGTERM is ignored from here on
    EXPECT_EQ(process.Kill(SIGTERM), 0);
    // The timeout is a warning code of its own, not an error of the wait. The child still runs and
    // the same handle can go on to kill it and wait again.
    EXPECT_EQ(process.WaitForProcessToStop(100), KIV_W_TIMEOUT);
    // SIGKILL cannot be ignored or caught, so this wait is sure to end.
    EXPECT_EQ(process.Kill(SIGKILL), 0);
    EXPECT_EQ(process.WaitForProcessToStop(kWaitBoundMs), 0);
    EXPECT_EQ(process.UpdateState(), 0);
    EXPECT_EQ(process.GetRecord().terminatingSignal, SIGKILL);
    EXPECT_TRUE(Collected(process.GetRecord().pid));
}

TEST(ProcessTest, ExitStatusesAndFailuresBeforeTheProgramRuns)
{
    struct Case {
        const char* path;
        const char* exitCode;
        int expected;
    } cases[] = {
        {KIV_PROCESS_PROBE, "3", 3},
        {KIV_PROCESS_PROBE, "0", 0},
        // A program that cannot be run ends the child with the low byte of
        // the failure's code.
        {"/nonexistent/program", nullptr, ErrnoCode(ENOENT) & 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SetMode("exit", c.exitCode);
        Report report;
        KivBasProcess process;
        // Start returns 0 even for the path that does not exist. The program is run only in the
        // forked child, so the failure shows up in the exit status, which has room for just 8 bits
        // of the code.
        ASSERT_EQ(process.Start(c.path, nullptr, 0, &report.options), 0);
        // The child that cannot run its program writes no "end" line; reading stops when its end
        // of the pipe closes.
        report.Lines();
        EXPECT_EQ(process.WaitForProcessToStop(kWaitBoundMs), 0);
        EXPECT_EQ(process.UpdateState(), 0);
        EXPECT_TRUE(process.GetRecord().exitedNormally);
        EXPECT_EQ(process.GetRecord().exitCode, c.expected);
        EXPECT_EQ(process.GetRecord().terminatingSignal, -1);
    }
}

TEST(ProcessTest, AHandleNeverStartedSendsNothing)
{
    KivBasProcess process;
    // Sending nothing counts as success. The call must not reach the system with a made-up pid,
    // since kill takes 0 and -1 as whole groups of processes.
    EXPECT_EQ(process.Kill(SIGKILL), 0);
    EXPECT_EQ(process.UpdateState(), 0);
    EXPECT_FALSE(process.IsStarted());
    EXPECT_EQ(process.GetExitEventDescriptor(), -1);
    // Unlike the calls above, waiting is an error, because without a child there is no exit to
    // wait for.
    EXPECT_EQ(process.WaitForProcessToStop(0), KIV_E_NOT_ACTIVE);
}

// Notes the pids it is told of. The mutex is needed because the manager calls the listener on its
// own account while the test reads the list.
struct ExitRecorder : KivBasProcessExitListener {
    void OnProcessExited(int pid) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        pids.push_back(pid);
    }
    std::mutex mutex;
    std::vector<int> pids;
};

TEST(ProcessTest, AChildLeftByItsHandleIsStillCollectedAndItsIdComesBack)
{
    SetMode("wait");
    ExitRecorder recorder;
    auto manager = KivBasProcess::ManagerSingleton::GetInstanceSmPtr();
    ASSERT_EQ(manager->RegisterExitListener(&recorder), 0);
    pid_t pid;
    int id;
    {
        // The handle lives only in this block. The pid and id are copied out, as the record cannot
        // be reached through it afterwards.
        Report report;
        KivBasProcess process;
        ASSERT_EQ(process.Start(KIV_PROCESS_PROBE, nullptr, 0, &report.options), 0);
        report.Lines();
        pid = process.GetRecord().pid;
        id = process.GetRecord().id;
    }
    // Sent with the system call, since no handle is left to send it. Collected then shows that the
    // manager takes the exit by itself.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(Collected(pid)) << "zombie left";
    {
        std::lock_guard<std::mutex> guard(recorder.mutex);
        EXPECT_TRUE(recorder.pids.empty()) << "a listener heard of a child whose handle had gone";
    }
    // The next start purges the collected record and reuses its id.
    SetMode("exit");
    KivBasProcess next;
    ASSERT_EQ(next.Start(KIV_PROCESS_PROBE, nullptr, 0, nullptr), 0);
    // The same id proves that the record of the first child was given up and not kept for a handle
    // that no longer exists.
    EXPECT_EQ(next.GetRecord().id, id);
    EXPECT_EQ(next.WaitForProcessToStop(kWaitBoundMs), 0);
    // The listeners run after the event is set, still under the manager's
    // lock: once the lock is free they have run.
    manager->Lock();
    manager->Unlock();
    {
        std::lock_guard<std::mutex> guard(recorder.mutex);
        // Exactly one pid: the child that still had a handle when it ended.
        EXPECT_EQ(recorder.pids, std::vector<int>{next.GetRecord().pid});
    }
    // The manager was given the recorder's address, so it has to forget it before the recorder
    // goes out of scope.
    manager->UnregisterExitListener(&recorder);
}

// Create without a fork: the calling process becomes the program, or gets
// the failure code back.
int CreateInPlace(const char* path, int flags)
{
    KivBasProcess process;
    KivBasVector<char*> argv;
    argv.PushBack(const_cast<char*>(path));
    // exec needs a null pointer after the last argument.
    argv.PushBack(nullptr);
    // Returns only when the program could not be run; on success nothing after this call is
    // executed in the process.
    return process.Create(path, argv, KivBasProcess::NoFork | flags, nullptr);
}

TEST(ProcessTest, WithoutAForkTheCallerBecomesTheProgram)
{
    SetMode("exit", "7");
    // Run in a child, since the caller is replaced. The program exits with 7, so a status of 100
    // would mean that Create had come back.
    const int status = kivtest::ChildExitStatus([] {
        CreateInPlace(KIV_PROCESS_PROBE, 0);
        return 100;
    });
    EXPECT_EQ(status, 7);
    // A failing exec returns its code; the caller is changed all the same,
    // so this runs in a process of its own too.
    const int failed = kivtest::ChildExitStatus([] {
        // The code is compared inside the child and turned into 0 or 1, because an exit status
        // could not carry all of it.
        return CreateInPlace("/nonexistent/program", 0) == ErrnoCode(ENOENT) ? 0 : 1;
    });
    EXPECT_EQ(failed, 0);
}

// A parent process that starts the probe and is then killed, as the OOM
// killer would: a tied child follows it, whichever of the parent's threads
// started it; another one lives on.
TEST(ProcessTest, ATiedChildEndsWhenItsParentIsKilled)
{
    SetMode("wait");
    struct Case {
        const char* name;
        const char* thread;
        const char* tie;
        bool ends;
    } cases[] = {
        {"tied, started on the main thread", "main", "tied", true},
        {"tied, started on a thread that ended before", "thread", "tied", true},
        {"not tied", "main", "free", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kivtest::Program parent({KIV_PROCESS_PARENT, KIV_PROCESS_PROBE, c.thread, c.tie});
        ASSERT_TRUE(parent.Started());
        const std::string line = parent.ReadLine();
        // A prefix test: rfind from position 0 finds the word only at the start. The pid begins
        // after its 6 characters.
        ASSERT_EQ(line.rfind("child ", 0), 0u) << line;
        const pid_t child = static_cast<pid_t>(std::stol(line.substr(6)));
        if (std::string(c.thread) == "thread") {
            // The thread that asked for the start has gone: the child lives.
            ASSERT_EQ(parent.ReadLine(), "thread ended");
            // Linux sends a parent-death signal when the thread that created the child ends, not
            // only when the whole process does. A child tied to a short-lived thread would
            // therefore be dead, or have the signal pending, at this point.
            EXPECT_FALSE(kivtest::ProcessEnded(child));
            EXPECT_FALSE(kivtest::SignalPending(child, KivBasProcess::PARENT_DEATH_SIGNAL));
        }
        // SIGKILL gives the parent no chance to stop its child, so only the tie can end it.
        ASSERT_TRUE(parent.Signal(SIGKILL));
        parent.Wait();
        // A tied child may need a moment to end and is awaited. One that should live on is looked
        // at once, after the parent has gone.
        const bool ended = c.ends ? kivtest::AwaitProcessEnded(child) : kivtest::ProcessEnded(child);
        EXPECT_EQ(ended, c.ends);
        if (!c.ends) {
            EXPECT_FALSE(kivtest::SignalPending(child, KivBasProcess::PARENT_DEATH_SIGNAL));
        }
        // An untied child would wait on after the test, so it is killed by pid.
        if (!ended) {
            ASSERT_EQ(kill(child, SIGKILL), 0);
            EXPECT_TRUE(kivtest::AwaitProcessEnded(child));
        }
    }
}

TEST(ProcessTest, OnlyAForkedChildCanBeTiedToItsParent)
{
    SetMode("exit", "7");
    const int status = kivtest::ChildExitStatus([] {
        // The refusal has to come before the exec. Had the program been run after all, it would
        // have exited with the 7 set above and not with 0.
        return CreateInPlace(KIV_PROCESS_PROBE, KivBasProcess::EndWithParent) == KIV_E_INVALID_ARG ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
