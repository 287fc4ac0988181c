// Helpers of the store client's tests (the temporary installation folder is
// the server tests' one): child programs read line by line and stopped so that
// their exit status counts, a scripted python3 store
// server listening on a pipe there (which a test can kill and start again on
// the same pipe), and a registry user that records the states it is told.
#pragma once

#include "base/comm/KivBasCommPhysicalConnections.h"
#include "server/KivBasSrvConnectionTestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kivtest {

// A child program whose standard output the test reads line by line; it
// inherits the descriptors given to Start.
class ChildProgram {
public:
    ChildProgram() = default;
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;
    // A program still running is asked to end, and must end well: a
    // sanitizer report in it makes its exit status non-zero.
    ~ChildProgram()
    {
        if (m_pid > 0) {
            EXPECT_EQ(Stop(), 0) << "the child program ended badly";
        }
    }

    void Start(std::vector<std::string> words, int inherited = -1)
    {
        int output[2];
        ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(output[1], 1);
            if (inherited != -1)
                fcntl(inherited, F_SETFD, 0);
            std::vector<char*> argv;
            for (std::string& word : words)
                argv.push_back(word.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(output[1]);
        m_output = output[0];
        m_pending.clear();
    }

    // Ends it at once, as a crash would; its status does not count.
    void Kill()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            Reap();
        }
    }
    // Asks it to end (SIGTERM) and waits: its exit status, -1 when a signal
    // ended it.
    int Stop()
    {
        if (m_pid > 0)
            kill(m_pid, SIGTERM);
        return Wait();
    }
    // Waits for the end it comes to by itself: its exit status, -1 when a
    // signal ended it.
    int Wait() { return m_pid > 0 ? Reap() : -1; }

    // The next line the program printed; empty when it ended.
    std::string NextLine()
    {
        for (;;) {
            const size_t end = m_pending.find('\n');
            if (end != std::string::npos) {
                std::string line = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                return line;
            }
            char chunk[4096];
            const ssize_t got = read(m_output, chunk, sizeof chunk);
            if (got <= 0)
                return std::string();
            m_pending.append(chunk, static_cast<size_t>(got));
        }
    }

private:
    int Reap()
    {
        int status = 0;
        const pid_t waited = waitpid(m_pid, &status, 0);
        m_pid = -1;
        close(m_output);
        m_output = -1;
        return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t m_pid = -1;
    int m_output = -1;
    std::string m_pending;
};

// The scripted store server on one pipe. The listening socket belongs to the
// test, so a killed server's pipe stays and a new one takes its place.
class ScriptServer {
public:
    ScriptServer(const InstallationFolder& installation, const std::string& pipe)
    {
        m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = installation.RunFolder() + "/" + pipe;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(m_listener, 16), 0);
    }
    ~ScriptServer()
    {
        Kill();
        close(m_listener);
    }

    // Starts the script with the highest version it speaks and its options,
    // and waits until it listens.
    void Start(int maxVersion, const std::vector<std::string>& options = {})
    {
        std::vector<std::string> words = {KIV_PYTHON3, KIV_STORE_SCRIPT_SERVER, std::to_string(m_listener),
                                          std::to_string(maxVersion)};
        words.insert(words.end(), options.begin(), options.end());
        m_program.Start(words, m_listener);
        ASSERT_EQ(NextLine(), "LISTENING");
    }
    void Kill() { m_program.Kill(); }
    std::string NextLine() { return m_program.NextLine(); }

    // The next command line, "CMD <keyword> <parameters hex>", skipping others.
    std::string NextCommand()
    {
        for (std::string line = NextLine(); !line.empty(); line = NextLine()) {
            if (line.rfind("CMD ", 0) == 0)
                return line.substr(4);
        }
        return std::string();
    }

private:
    int m_listener = -1;
    ChildProgram m_program;
};

// A registry user that records the states and replacements it is told.
class RecordingUser : public detail::KivBasCommPhysicalConnectionUser {
public:
    using Connection = KivBasSmartPointer<detail::KivBasCommPhysicalConnectionBase>;

    void ConnectionStateChanged(detail::KivBasCommPhysicalConnectionBase::ConnectionState state) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_states.push_back(state);
        m_changed.notify_all();
    }
    void ReplaceClosedRootConnection(const Connection& connection) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connection = connection;
        m_states.push_back(-1);
        m_changed.notify_all();
    }
    // Waits until the n-th report has come; -1 stands for a replacement.
    std::vector<int> WaitForReports(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_states.size() >= n; });
        return m_states;
    }
    Connection Replacement()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connection;
    }
    std::vector<int> Reports()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_states;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_states;
    Connection m_connection;
};

}  // namespace kivtest
