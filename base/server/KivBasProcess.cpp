// Starting children (fork under the manager's lock, a clean signal state and
// only the standard descriptors in the child, optionally tied to this
// process's life), collecting their exits on the reaper thread, and the
// handle's view of its child.
#include "base/server/KivBasProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

namespace {
// The write end of the reaper's self-pipe, for the signal handler.
std::atomic<int> g_childSignalPipe{-1};
// Ids of records; the first one given is 1.
int g_lastProcessId = 0;

// Descriptors are closed up to this when the limit is infinite.
constexpr rlim_t UNLIMITED_DESCRIPTOR_BOUND = 65535;

void OnChildSignal(int)
{
    const int saved = errno;
    const int descriptor = g_childSignalPipe.load(std::memory_order_relaxed);
    if (descriptor != -1) {
        const char byte = 'C';
        // A full pipe already holds a wake-up.
        (void)!write(descriptor, &byte, 1);
    }
    errno = saved;
}

// The parent argument of the child steps when the child is not tied to it.
constexpr pid_t NO_PARENT = 0;

int ErrnoCode() { return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR); }

// The thread on which children that must end with this process are forked:
// the kernel sends the parent-death signal when the forking thread ends, so
// this one never ends before the process does. It runs one caller's work at
// a time. It blocks every signal, so no handler of ours runs on it.
class ProcessLifetimeThread {
public:
    using Work = void (*)(void*);

    // Runs work on the thread and returns once it has run; a failure code
    // when the thread cannot be started.
    static int Run(Work work, void* context);

private:
    void Loop();

    std::mutex m_callers;  // one request at a time
    std::mutex m_mutex;    // guards the request below
    std::condition_variable m_changed;
    Work m_work = nullptr;
    void* m_context = nullptr;
    bool m_done = false;
};

std::mutex g_lifetimeThreadCreation;
// Never freed: its thread waits on it until the process ends.
ProcessLifetimeThread* g_lifetimeThread = nullptr;

int ProcessLifetimeThread::Run(Work work, void* context)
{
    ProcessLifetimeThread* thread;
    {
        std::lock_guard<std::mutex> creation(g_lifetimeThreadCreation);
        if (g_lifetimeThread == nullptr) {
            ProcessLifetimeThread* fresh = new (std::nothrow) ProcessLifetimeThread;
            if (fresh == nullptr)
                return KIV_E_OUT_OF_MEMORY;
            sigset_t all;
            sigset_t previous;
            sigfillset(&all);
            pthread_sigmask(SIG_SETMASK, &all, &previous);
            int result = KIV_OK;
            try {
                std::thread([fresh] { fresh->Loop(); }).detach();
            } catch (const std::system_error& error) {
                result = KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, error.code().value());
            }
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            if (KIV_FAILED(result)) {
                delete fresh;
                return result;
            }
            g_lifetimeThread = fresh;
        }
        thread = g_lifetimeThread;
    }
    std::lock_guard<std::mutex> turn(thread->m_callers);
    std::unique_lock<std::mutex> lock(thread->m_mutex);
    thread->m_work = work;
    thread->m_context = context;
    thread->m_done = false;
    thread->m_changed.notify_all();
    thread->m_changed.wait(lock, [thread] { return thread->m_done; });
    return KIV_OK;
}

void ProcessLifetimeThread::Loop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_work != nullptr; });
        const Work work = m_work;
        void* const context = m_context;
        lock.unlock();
        work(context);
        lock.lock();
        m_work = nullptr;
        m_done = true;
        m_changed.notify_all();
    }
}

// The steps between fork and exec: only async-signal-safe calls. With a
// parent, the child is tied to that process's life. Returns a failure code;
// on success the exec does not return.
int RunChildSteps(const char* path, char* const* argv, int flags, const KivBasProcessStartOptions* options,
                  pid_t parent)
{
    // The daemon blocks signals for its dispatcher and ignores SIGPIPE; the
    // program must start with neither. Dispositions go first, while every
    // signal is still blocked, so no handler of ours runs in the child.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction standard;
    std::memset(&standard, 0, sizeof(standard));
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (int number = 1; number < NSIG; ++number) {
        if (number != SIGKILL && number != SIGSTOP)
            sigaction(number, &standard, nullptr);
    }
    sigset_t empty;
    sigemptyset(&empty);
    const sigset_t* mask = options != nullptr && options->signalMask != nullptr ? options->signalMask : &empty;
    if (sigprocmask(SIG_SETMASK, mask, nullptr) == -1)
        return ErrnoCode();

    if (options != nullptr) {
        const char* directory = options->workingDirectory;
        if (directory != nullptr && directory[0] != '\0') {
            if ((flags & KivBasProcess::ChangeRoot) != 0 && chroot(directory) == -1)
                return ErrnoCode();
            if ((flags & KivBasProcess::ChangeDirectory) != 0 && chdir(directory) == -1)
                return ErrnoCode();
        }
        if (options->gid != -1 && setgid(static_cast<gid_t>(options->gid)) == -1)
            return ErrnoCode();
        if (options->uid != -1 && setuid(static_cast<uid_t>(options->uid)) == -1)
            return ErrnoCode();
    }
    // After the change of user, which clears the parent-death signal. A
    // parent that ended before it was set is seen in getppid: the child was
    // handed to another process.
    if (parent != NO_PARENT) {
        if (prctl(PR_SET_PDEATHSIG, KivBasProcess::PARENT_DEATH_SIGNAL) == -1)
            return ErrnoCode();
        if (getppid() != parent)
            return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, ESRCH);
    }
    if (options != nullptr) {
        const int wanted[3] = {options->stdinDescriptor, options->stdoutDescriptor, options->stderrDescriptor};
        for (int target = 0; target < 3; ++target) {
            if (wanted[target] != target && dup2(wanted[target], target) == -1)
                return ErrnoCode();
        }
    }
    if ((flags & KivBasProcess::KeepDescriptors) == 0 && close_range(3, ~0u, 0) == -1) {
        rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) == -1)
            return ErrnoCode();
        const rlim_t bound = limit.rlim_cur == RLIM_INFINITY ? UNLIMITED_DESCRIPTOR_BOUND : limit.rlim_cur;
        for (rlim_t descriptor = 3; descriptor < bound; ++descriptor)
            close(static_cast<int>(descriptor));
    }
    if ((flags & KivBasProcess::SearchPath) != 0)
        execvp(path, argv);
    else
        execv(path, argv);
    return ErrnoCode();
}
}  // namespace

namespace detail {

KivBasUnixProcessManager::KivBasUnixProcessManager()
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&m_mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);

    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == -1) {
        m_initializationResult = ErrnoCode();
        return;
    }
    m_wakeRead = ends[0];
    m_wakeWrite = ends[1];
    g_childSignalPipe.store(m_wakeWrite);
    try {
        m_reaper = std::thread([this] { ReaperLoop(); });
    } catch (...) {
        m_initializationResult = KIV_E_OUT_OF_MEMORY;
        return;
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = OnChildSignal;
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, nullptr);
    UnblockChildSignal();
}

KivBasUnixProcessManager::~KivBasUnixProcessManager()
{
    struct sigaction standard;
    std::memset(&standard, 0, sizeof(standard));
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(SIGCHLD, &standard, nullptr);
    int expected = m_wakeWrite;
    g_childSignalPipe.compare_exchange_strong(expected, -1);
    if (m_reaper.joinable()) {
        m_stopping.store(true);
        const char byte = 'Q';
        (void)!write(m_wakeWrite, &byte, 1);
        m_reaper.join();
    }
    if (m_wakeRead != -1)
        close(m_wakeRead);
    if (m_wakeWrite != -1)
        close(m_wakeWrite);
    pthread_mutex_destroy(&m_mutex);
}

void KivBasUnixProcessManager::ReaperLoop()
{
    // Collecting must work even where every other thread blocks SIGCHLD.
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    pthread_sigmask(SIG_UNBLOCK, &child, nullptr);
    pollfd entry{m_wakeRead, POLLIN, 0};
    for (;;) {
        if (poll(&entry, 1, -1) == -1 && errno != EINTR)
            return;
        char drained[64];
        while (read(m_wakeRead, drained, sizeof(drained)) > 0) {
        }
        if (m_stopping.load())
            return;
        ReapChildren();
    }
}

void KivBasUnixProcessManager::BlockChildSignal()
{
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &child, nullptr);
}

void KivBasUnixProcessManager::UnblockChildSignal()
{
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    pthread_sigmask(SIG_UNBLOCK, &child, nullptr);
}

void KivBasUnixProcessManager::Lock() { pthread_mutex_lock(&m_mutex); }

void KivBasUnixProcessManager::Unlock() { pthread_mutex_unlock(&m_mutex); }

void KivBasUnixProcessManager::PurgeFinished()
{
    KivBasList<KivBasUnixProcessRecord>::Iterator it = m_records.Begin();
    while (it != m_records.End()) {
        if (!it->running && it->removed) {
            const int id = it->id;
            KivBasList<KivBasUnixProcessRecord>::Iterator next;
            m_records.Remove(it, next);
            m_freeIds.PushBack(id);
            it = next;
        } else {
            ++it;
        }
    }
}

int KivBasUnixProcessManager::AddProcess(int pid, KivBasSrvSyncEvent* event)
{
    PurgeFinished();
    int id;
    if (!m_freeIds.IsEmpty()) {
        id = m_freeIds.Front();
        m_freeIds.PopFront();
    } else {
        id = ++g_lastProcessId;
    }
    KivBasUnixProcessRecord record;
    record.id = id;
    record.pid = pid;
    record.exitEvent = event;
    if (m_records.PushBack(record) < 0) {
        m_freeIds.PushBack(id);
        return -1;
    }
    return id;
}

int KivBasUnixProcessManager::RemoveProcess(int id)
{
    PurgeFinished();
    for (KivBasList<KivBasUnixProcessRecord>::Iterator it = m_records.Begin(); it != m_records.End(); ++it) {
        if (it->id != id)
            continue;
        if (it->running) {
            // The child is still to be collected.
            it->removed = true;
        } else {
            m_records.Remove(it);
            m_freeIds.PushBack(id);
        }
        return id;
    }
    return -1;
}

int KivBasUnixProcessManager::FindProcess(int id, KivBasUnixProcessRecord& record)
{
    for (KivBasList<KivBasUnixProcessRecord>::Iterator it = m_records.Begin(); it != m_records.End(); ++it) {
        if (it->id == id) {
            record = *it;
            return 0;
        }
    }
    return -1;
}

int KivBasUnixProcessManager::FindProcessLocked(int id, KivBasUnixProcessRecord& record)
{
    Lock();
    const int result = FindProcess(id, record);
    Unlock();
    return result;
}

void KivBasUnixProcessManager::ReapChildren()
{
    Lock();
    for (KivBasList<KivBasUnixProcessRecord>::Iterator it = m_records.Begin(); it != m_records.End(); ++it) {
        if (!it->running)
            continue;
        int status = 0;
        pid_t collected;
        do
            collected = waitpid(it->pid, &status, WNOHANG);
        while (collected == -1 && errno == EINTR);
        if (collected <= 0)
            continue;
        it->running = false;
        if (it->removed)
            continue;
        if (WIFEXITED(status)) {
            it->exitedNormally = true;
            it->exitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            it->exitedNormally = false;
            it->terminatingSignal = WTERMSIG(status);
        }
        if (it->exitEvent != nullptr)
            it->exitEvent->Set();
        for (unsigned int i = 0; i < m_exitListeners.GetSize(); ++i)
            m_exitListeners[i]->OnProcessExited(it->pid);
    }
    Unlock();
}

int KivBasUnixProcessManager::RegisterExitListener(KivBasProcessExitListener* listener)
{
    Lock();
    const int result = m_exitListeners.PushBack(listener);
    Unlock();
    return result;
}

void KivBasUnixProcessManager::UnregisterExitListener(KivBasProcessExitListener* listener)
{
    Lock();
    unsigned int i = 0;
    while (i < m_exitListeners.GetSize()) {
        if (m_exitListeners[i] == listener)
            m_exitListeners.Remove(i, 1);
        else
            ++i;
    }
    Unlock();
}

}  // namespace detail

KivBasProcess::KivBasProcess() : m_manager(ManagerSingleton::GetInstanceSmPtr()) {}

KivBasProcess::~KivBasProcess()
{
    if (m_started && !m_finished && !m_manager.IsEmpty()) {
        m_manager->Lock();
        m_manager->RemoveProcess(m_record.id);
        m_manager->Unlock();
    }
}

int KivBasProcess::Create(const char* path, const KivBasVector<char*>& argv, int flags,
                          const KivBasProcessStartOptions* options)
{
    if (path == nullptr || argv.GetSize() == 0 || argv[argv.GetSize() - 1] != nullptr)
        return KIV_E_INVALID_ARG;
    if (m_manager.IsEmpty())
        return KIV_E_OUT_OF_MEMORY;
    if ((flags & NoFork) != 0)
        return (flags & EndWithParent) != 0 ? KIV_E_INVALID_ARG : RunChildSteps(path, &argv[0], flags, options, NO_PARENT);
    // A child whose exit nobody could collect would stay a zombie.
    if (m_manager->GetInitializationResult() < 0)
        return m_manager->GetInitializationResult();

    KivBasSmartPointer<KivBasSrvSyncEvent> event;
    KivBasSrvSyncEvent* fresh = new (std::nothrow) KivBasSrvSyncEvent;
    if (fresh == nullptr || event.Attach(fresh) < 0)
        return KIV_E_OUT_OF_MEMORY;
    int result = event->Create(KivBasSyncEvent::ManualReset, false);
    if (result < 0)
        return result;
    if ((flags & EndWithParent) == 0)
        return Fork(path, &argv[0], flags, options, event);

    struct Request {
        KivBasProcess* process;
        const char* path;
        char* const* argv;
        int flags;
        const KivBasProcessStartOptions* options;
        const KivBasSmartPointer<KivBasSrvSyncEvent>* event;
        int result;
    } request{this, path, &argv[0], flags, options, &event, KIV_OK};
    result = ProcessLifetimeThread::Run(
        [](void* context) {
            Request& r = *static_cast<Request*>(context);
            r.result = r.process->Fork(r.path, r.argv, r.flags, r.options, *r.event);
        },
        &request);
    return KIV_FAILED(result) ? result : request.result;
}

int KivBasProcess::Fork(const char* path, char* const* argv, int flags, const KivBasProcessStartOptions* options,
                        const KivBasSmartPointer<KivBasSrvSyncEvent>& event)
{
    // Taken before the fork: the child compares it with its parent's.
    const pid_t parent = (flags & EndWithParent) != 0 ? getpid() : NO_PARENT;
    int result = KIV_OK;
    // Forking under the lock: the child's exit cannot be collected before
    // its record exists.
    detail::KivBasUnixProcessManager::BlockChildSignal();
    m_manager->Lock();
    // A handle started again lets go of its earlier child, whose record
    // must no longer reach the event this handle is about to replace.
    if (m_started && !m_finished) {
        m_manager->RemoveProcess(m_record.id);
        m_started = false;
    }
    const pid_t pid = fork();
    if (pid == 0)
        _exit(RunChildSteps(path, argv, flags, options, parent) & 0xFF);
    if (pid == -1) {
        result = ErrnoCode();
    } else {
        const int id = m_manager->AddProcess(pid, event.Get());
        // Without a record the child still runs; it must not become a zombie
        // that nobody collects.
        if (id < 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            result = KIV_E_OUT_OF_MEMORY;
        } else {
            m_exitEvent = event;
            m_started = true;
            m_finished = false;
            m_record = detail::KivBasUnixProcessRecord();
            m_record.id = id;
            m_record.pid = pid;
            m_record.exitEvent = event.Get();
        }
    }
    m_manager->Unlock();
    detail::KivBasUnixProcessManager::UnblockChildSignal();
    return result;
}

int KivBasProcess::Start(const char* path, const KivBasVector<KivBasStringBase<char>>& arguments, int flags,
                         const KivBasProcessStartOptions* options)
{
    KivBasVector<char*> argv;
    int result = argv.PushBack(const_cast<char*>(path));
    for (unsigned int i = 0; result >= 0 && i < arguments.GetSize(); ++i)
        result = argv.PushBack(const_cast<char*>(arguments[i].GetValue()));
    if (result >= 0)
        result = argv.PushBack(nullptr);
    if (result < 0)
        return result;
    return Create(path, argv, flags, options);
}

int KivBasProcess::Start(const char* path, const char* commandLine, int flags,
                         const KivBasProcessStartOptions* options)
{
    if (path == nullptr)
        return KIV_E_INVALID_ARG;
    KivBasStringBase<char> line;
    int result = line.Assign(path);
    if (result >= 0 && commandLine != nullptr) {
        result = line.Append(" ");
        if (result >= 0)
            result = line.Append(commandLine);
    }
    if (result < 0)
        return result;
    KivBasVector<char> text;
    result = text.Assign(line.GetValue(), line.GetSizeInElements() + 1);
    if (result < 0)
        return result;
    KivBasVector<char*> argv;
    result = argv.PushBack(&text[0]);
    for (unsigned int i = 0; result >= 0 && i + 1 < text.GetSize(); ++i) {
        if (text[i] == ' ') {
            text[i] = '\0';
            result = argv.PushBack(&text[i + 1]);
        }
    }
    if (result >= 0)
        result = argv.PushBack(nullptr);
    if (result < 0)
        return result;
    return Create(path, argv, flags, options);
}

int KivBasProcess::UpdateState()
{
    if (!m_started || m_finished)
        return KIV_OK;
    m_manager->Lock();
    if (m_manager->FindProcess(m_record.id, m_record) == 0 && !m_record.running) {
        m_manager->RemoveProcess(m_record.id);
        m_finished = true;
    }
    m_manager->Unlock();
    return KIV_OK;
}

int KivBasProcess::Kill(int signal)
{
    UpdateState();
    if (!m_started || m_finished)
        return KIV_OK;
    // Under the lock the child cannot be collected in between, so its pid
    // cannot have passed to another process.
    int result = KIV_OK;
    m_manager->Lock();
    if (m_manager->FindProcess(m_record.id, m_record) == 0 && m_record.running && kill(m_record.pid, signal) == -1)
        result = ErrnoCode();
    m_manager->Unlock();
    return result;
}

int KivBasProcess::WaitForProcessToStop(int timeoutMs)
{
    if (m_exitEvent.IsEmpty())
        return KIV_E_NOT_ACTIVE;
    return m_exitEvent->Wait(timeoutMs);
}

int KivBasProcess::GetExitEventDescriptor() const
{
    return m_exitEvent.IsEmpty() ? -1 : m_exitEvent->GetReadDescriptor();
}
