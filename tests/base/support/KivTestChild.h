// Runs test code in a forked child, for process-wide state (time zone, file
// creation mask, environment, current directory) that the test program itself
// must keep unchanged.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kivtest {

// How long a process may take to end once it should, and how often to look.
constexpr auto kProcessEndBound = std::chrono::seconds(60);
constexpr auto kProcessEndPoll = std::chrono::milliseconds(20);

// One line of /proc/<pid>/status after its "Name:" label; empty without it.
inline std::string ProcessStatus(pid_t pid, const std::string& name)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0)
            return line.substr(name.size() + 1);
    return std::string();
}

// True once a process that is not this one's child has ended: gone, or a
// zombie its parent has not collected yet (an orphan waits for init).
inline bool ProcessEnded(pid_t pid)
{
    if (kill(pid, 0) == -1 && errno == ESRCH) {
        return true;
    }
    const std::string state = ProcessStatus(pid, "State");
    return state.empty() || state.find('Z') != std::string::npos;
}

// Waits (within a generous bound) for the process's end.
inline bool AwaitProcessEnded(pid_t pid)
{
    const auto end = std::chrono::steady_clock::now() + kProcessEndBound;
    while (!ProcessEnded(pid) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(kProcessEndPoll);
    }
    return ProcessEnded(pid);
}

// Whether the signal waits to be delivered to the process (to one of its
// threads or to the process as a whole).
inline bool SignalPending(pid_t pid, int signal)
{
    for (const char* name : {"SigPnd", "ShdPnd"}) {
        std::istringstream mask(ProcessStatus(pid, name));
        unsigned long long bits = 0;
        if (mask >> std::hex >> bits && (bits >> (signal - 1) & 1) != 0) {
            return true;
        }
    }
    return false;
}

// Runs body in a child and returns the child's exit status (body's result):
// -1 when the child could not be started or waited for, -2 when it did not
// exit normally (a signal).
inline int ChildExitStatus(const std::function<int()>& body)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

// How a child of RunInChild ends. Threads of process-wide objects (the store
// client's shared poll loop) stop only in the teardown that exit() runs; a
// child whose parent has threads of its own must not run it, since those
// threads do not exist in the child.
enum class ChildEnd { Immediate, WithTeardown };

// Runs body, which checks with EXPECT/ASSERT, in a child and expects it to
// finish without a failed check (the child's messages appear in the output).
inline void RunInChild(const std::function<void()>& body, ChildEnd end = ChildEnd::Immediate)
{
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        body();
        std::fflush(nullptr);
        const int status = ::testing::Test::HasFailure() ? 1 : 0;
        if (end == ChildEnd::WithTeardown) {
            std::exit(status);
        }
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a check failed in the child (see its output above)";
}

// A program started with its standard input and output on pipes, for tests
// that need a real peer process (a lock holder, a second writer): the test
// reads a line the program prints once it is ready, then closes its input to
// let it end. A program the test leaves to the destructor must end well: a
// non-zero exit or a signal other than the last one the test sent (a
// sanitizer's report, a crash) fails the running test.
class Program {
public:
    explicit Program(const std::vector<std::string>& argv)
    {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0) {
            return;
        }
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        std::fflush(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<char*> args;
            for (const std::string& a : argv) {
                args.push_back(const_cast<char*>(a.c_str()));
            }
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_input = in[1];
        m_output = fdopen(out[0], "r");
        if (m_output == nullptr) {
            close(out[0]);
        }
    }
    ~Program()
    {
        if (m_pid <= 0) {
            return;
        }
        const pid_t pid = m_pid;
        Wait();
        if (m_status == -1) {
            ADD_FAILURE() << "program " << pid << " could not be waited for";
        } else if (m_signal != 0 && m_signal != m_sent) {
            ADD_FAILURE() << "program " << pid << " ended by signal " << m_signal << " (" << strsignal(m_signal) << ")";
        } else if (m_status > 0) {
            ADD_FAILURE() << "program " << pid << " exited with status " << m_status;
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool Started() const { return m_pid > 0 && m_output != nullptr; }
    // Its process ID until Wait has reaped it.
    pid_t Pid() const { return m_pid; }
    // Sends a signal (a daemon that ends only on SIGTERM); false when not running.
    bool Signal(int signal)
    {
        if (m_pid <= 0 || kill(m_pid, signal) != 0) {
            return false;
        }
        m_sent = signal;
        return true;
    }
    // Writes one line to its input; false when it cannot be written.
    bool WriteLine(const std::string& line)
    {
        const std::string text = line + "\n";
        return m_input >= 0 && write(m_input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // The next line of its output, however long, without the line feed;
    // empty at its end.
    std::string ReadLine()
    {
        char buffer[512];
        std::string line;
        while (m_output != nullptr && std::fgets(buffer, sizeof buffer, m_output) != nullptr) {
            line += buffer;
            if (line.back() == '\n') {
                line.pop_back();
                break;
            }
        }
        return line;
    }
    // The signal that ended it (after Wait), 0 when it exited.
    int TermSignal() const { return m_signal; }
    // Closes its input and waits for its end: its exit status, -1 when it
    // could not be had, -2 after a signal.
    int Wait()
    {
        if (m_input >= 0) {
            close(m_input);
            m_input = -1;
        }
        if (m_output != nullptr) {
            std::fclose(m_output);
            m_output = nullptr;
        }
        if (m_pid <= 0) {
            return m_status;
        }
        int status = 0;
        const pid_t waited = waitpid(m_pid, &status, 0);
        m_pid = -1;
        m_status = waited < 0 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -2);
        m_signal = waited >= 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return m_status;
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    FILE* m_output = nullptr;
    int m_status = -1;
    int m_signal = 0;
    // The last signal sent through Signal, which may end it.
    int m_sent = 0;
};

}  // namespace kivtest
