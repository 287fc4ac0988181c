// Starting the stand-in's worker again from its own program file, with the
// pipe to listen on and the parent's pid in its environment, and the worker's
// own life: listen, tell the parent it is ready, serve until told to end.
#include "platform/KivScandStandInWorker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/KivScandStandInConnection.h"
#include "platform/KivScandStandInScanner.h"
#include "platform/KivStandInDelay.h"
#include "platform/KivStandInDaemon.h"

extern char** environ;

namespace {

// Its presence alone makes a process a worker, see IsWorker; its value is the pipe to listen on.
constexpr const char* WORKER_PIPE_VARIABLE = "KIVSCAND_STANDIN_WORKER_PIPE";
constexpr const char* PARENT_VARIABLE = "KIVSCAND_STANDIN_PARENT";
// The descriptor on which a worker reports that it listens.
constexpr int READY_DESCRIPTOR = 3;
// How long a worker may take to read its settings and listen.
constexpr int WORKER_START_TIMEOUT_MS = 10000;
// This and the channel name repeat the constants in KivScandStandIn.cpp, which the parent uses for
// the registered channel.
constexpr int SCAN_CHANNEL_TYPE = 1;
constexpr const char* CHANNEL_NAME = "ScanPipe";

// Beside the exit statuses that every stand-in daemon has.
constexpr int EXIT_LISTEN_FAILED = 3;

// Reads errno, so call it directly after the call that failed.
int ErrnoCode() { return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR); }

// 0 once the byte arrives; a worker that ends or stays silent fails.
int WaitUntilReady(int descriptor)
{
    pollfd ready{descriptor, POLLIN, 0};
    int polled;
    do {
        polled = poll(&ready, 1, WORKER_START_TIMEOUT_MS);
    } while (polled < 0 && errno == EINTR);
    if (polled <= 0)
        return polled == 0 ? KIV_W_TIMEOUT : ErrnoCode();
    char byte = 0;
    // When the worker dies before reporting, the last write end closes, poll wakes up and read
    // returns 0, which gives KIV_E_FAILED without waiting for the timeout.
    return read(descriptor, &byte, 1) == 1 ? KIV_OK : KIV_E_FAILED;
}

}  // namespace

// Used for both the channel the parent registers and the pipe the worker listens on, so the two
// grant the same rights.
int KivScandStandInChannelSecurity(KivBasSecurityDescriptor& security)
{
    KivBasSecurityDescriptor::AccessControlEntry ownerAndGroup;
    ownerAndGroup.entity = KivBasSecurityDescriptor::EntityGroup;
    ownerAndGroup.rights = KivBasSecurityDescriptor::RightAll;
    return security.AddAccessControlEntry(ownerAndGroup);
}

// Describes a channel whose pipe another process serves. The first failure skips the later steps
// that can fail and is the result returned; only the type is set regardless.
int KivScandStandInForwardedChannel::Initialize(const char* name, const KivBasSecurityDescriptor& security,
                                                const char* pipeName, KivBasCommAssociativeMemoryChannelType type)
{
    KivBasCommAssociativeMemoryAccessControlListParameters acl;
    int result = m_name.Assign(name);
    if (KIV_SUCCEEDED(result))
        result = acl.Initialize(security.GetEntries());
    if (KIV_SUCCEEDED(result))
        result = m_parameters.SetAccessControlListParameters(acl);
    if (KIV_SUCCEEDED(result))
        result = m_parameters.SetPipeName(pipeName);
    m_parameters.SetType(type);
    return result;
}

int KivScandStandInWorker::Start(const std::string& pipeName)
{
    // Kept for Restart, so that a new worker listens under the same pipe name and the registration
    // stays valid.
    m_pipeName = pipeName;
    int ready[2];
    // Close-on-exec keeps both original ends out of the worker, which gets just the copy of the
    // write end made by dup2 below.
    if (pipe2(ready, O_CLOEXEC) != 0)
        return ErrnoCode();
    std::vector<std::string> added{std::string(WORKER_PIPE_VARIABLE) + "=" + pipeName,
                                   std::string(PARENT_VARIABLE) + "=" + std::to_string(getpid())};
    std::vector<char*> environment;
    for (char** variable = environ; *variable != nullptr; ++variable)
        environment.push_back(*variable);
    // By reference, because environment stores pointers into these strings; added must therefore
    // stay unchanged until posix_spawn has returned.
    for (std::string& variable : added)
        environment.push_back(variable.data());
    environment.push_back(nullptr);
    char name[] = "kivscand";
    char* arguments[] = {name, nullptr};
    posix_spawn_file_actions_t actions;
    int error = posix_spawn_file_actions_init(&actions);
    if (error == 0) {
        error = posix_spawn_file_actions_adddup2(&actions, ready[1], READY_DESCRIPTOR);
        // This link names the running program itself, whatever path or name it was started by.
        if (error == 0)
            error = posix_spawn(&m_pid, "/proc/self/exe", &actions, nullptr, arguments, environment.data());
        posix_spawn_file_actions_destroy(&actions);
    }
    // Must come before the wait: while the parent held a write end of its own, a worker's death
    // would not end the pipe and the wait would last the full timeout.
    close(ready[1]);
    // The posix_spawn functions return their error instead of setting errno, so it is passed on
    // explicitly.
    int result = error == 0 ? WaitUntilReady(ready[0]) : KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, error);
    close(ready[0]);
    // Reset only when no process was started. A worker that started but never reported keeps its
    // pid here, so that Restart or Stop can still reap it.
    if (error != 0)
        m_pid = -1;
    return result;
}

int KivScandStandInWorker::Restart()
{
    if (m_pid < 0)
        return KIV_OK;
    int status = 0;
    // Does not block, since a SIGCHLD may arrive while the worker is still running; waitpid then
    // returns 0 and nothing is restarted.
    const pid_t ended = waitpid(m_pid, &status, WNOHANG);
    if (ended != m_pid)
        return KIV_OK;
    m_record.Add("WORKER ENDED " + std::to_string(m_pid));
    // The pid is reaped and may be reused by the system. Start can fail before it sets a new one,
    // and Stop must not signal a stranger then.
    m_pid = -1;
    const int result = Start(m_pipeName);
    if (KIV_FAILED(result))
        m_record.Add("WORKER FAILED");
    return result;
}

void KivScandStandInWorker::Stop()
{
    // Also keeps -1 from reaching kill, where it would address every process this one may signal.
    if (m_pid < 0)
        return;
    kill(m_pid, SIGTERM);
    while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
}

bool KivScandStandInWorker::IsWorker() { return std::getenv(WORKER_PIPE_VARIABLE) != nullptr; }

int KivScandStandInWorker::Serve(const std::string& controlPath, const std::string& recordPath)
{
    // A worker never outlives the process whose pid names the channel.
    const char* parent = std::getenv(PARENT_VARIABLE);
    // The signal is requested before the parent is compared: a parent that died earlier sends
    // none, but getppid then names another process and the comparison fails.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || parent == nullptr || std::to_string(getppid()) != parent)
        return KivStandInDaemon::EXIT_UNUSABLE_SETTINGS;
    KivStandInDaemon daemon("kivscand worker");
    if (!daemon.BlockSignals())
        return KivStandInDaemon::EXIT_UNUSABLE_SETTINGS;
    KivScandStandInRecord record(recordPath);
    KivScandStandInSettings settings;
    std::string error;
    if (!settings.Load(controlPath, error))
        return daemon.Fail(KivStandInDaemon::EXIT_UNUSABLE_SETTINGS, error);
    // The scanner and the context hold references only, so the declaration order matters: the
    // channel comes last and is destroyed before what its connections use.
    const KivScandStandInScanner scanner(settings);
    const KivScandStandInContext context{settings, scanner, record};
    KivScandStandInChannel channel(context);
    KivBasSecurityDescriptor security;
    int result = KivScandStandInChannelSecurity(security);
    if (KIV_SUCCEEDED(result))
        result = channel.Initialize(CHANNEL_NAME, &security, nullptr, std::getenv(WORKER_PIPE_VARIABLE),
                                    SCAN_CHANNEL_TYPE);
    // No byte is sent on this path; the exit closes the descriptor, and the waiting parent sees
    // the end of the pipe.
    if (KIV_FAILED(result))
        return daemon.Fail(EXIT_LISTEN_FAILED, "listening failed", result);
    // Recorded before the parent is told, so at startup this line precedes REGISTERED.
    record.Add("WORKER " + std::to_string(getpid()));
    const char byte = 1;
    if (write(READY_DESCRIPTOR, &byte, 1) != 1)
        return EXIT_LISTEN_FAILED;
    close(READY_DESCRIPTOR);
    // Any signal waited for ends the worker, even with "sigterm ignore": that setting is applied
    // in the parent alone, and Stop relies on SIGTERM working here.
    daemon.WaitForSignal();
    // A scan held by a delay must not hold up the end.
    KivStandInEndDelays();
    channel.Stop();
    return 0;
}
