// Child processes of the daemon: a handle per started program, and one
// process-wide manager that records every child until its exit has been
// collected. The exit is seen through a pollable event, so owners can wait
// for it with a time limit.
#pragma once

#include "base/KivBasList.h"
#include "base/KivBasModuleSingleton.h"
#include "base/KivBasSmartPointer.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasVector.h"
#include "base/server/KivBasSrvSyncEvent.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

struct KivBasProcessStartOptions {
    const char* workingDirectory = nullptr;  // null or empty: no directory step
    const sigset_t* signalMask = nullptr;     // null: the child starts with an empty mask
    int uid = -1;                             // -1: unchanged
    int gid = -1;
    int stdinDescriptor = 0;  // the descriptor that becomes the child's 0, 1, 2
    int stdoutDescriptor = 1;
    int stderrDescriptor = 2;
};

class KivBasProcessExitListener {
public:
    virtual void OnProcessExited(int pid) = 0;

protected:
    ~KivBasProcessExitListener() = default;
};

namespace detail {

struct KivBasUnixProcessRecord {
    bool running = true;
    int id = -1;
    int pid = -1;
    bool exitedNormally = false;
    int exitCode = -1;
    int terminatingSignal = -1;
    KivBasSrvSyncEvent* exitEvent = nullptr;  // not owned
    bool removed = false;                     // its handle has gone
};

// The process-wide record of children. A SIGCHLD only wakes the reaper
// thread through a self-pipe; the exits are collected there, under the lock,
// never inside the signal handler.
class KivBasUnixProcessManager {
public:
    KivBasUnixProcessManager();
    KivBasUnixProcessManager(const KivBasUnixProcessManager&) = delete;
    KivBasUnixProcessManager& operator=(const KivBasUnixProcessManager&) = delete;
    // Stops the reaper and gives SIGCHLD its default disposition back.
    ~KivBasUnixProcessManager();

    static void BlockChildSignal();
    static void UnblockChildSignal();

    // With the manager locked.
    int AddProcess(int pid, KivBasSrvSyncEvent* event);
    int RemoveProcess(int id);
    int FindProcess(int id, KivBasUnixProcessRecord& record);
    int FindProcessLocked(int id, KivBasUnixProcessRecord& record);

    // Collects the exits of recorded children; locks by itself.
    void ReapChildren();

    int RegisterExitListener(KivBasProcessExitListener* listener);
    void UnregisterExitListener(KivBasProcessExitListener* listener);

    void Lock();
    void Unlock();
    // 0 when the reaper runs; else why the manager cannot collect exits.
    int GetInitializationResult() const { return m_initializationResult; }

private:
    void PurgeFinished();
    void ReaperLoop();

    KivBasList<int> m_freeIds;
    KivBasList<KivBasUnixProcessRecord> m_records;
    pthread_mutex_t m_mutex;
    KivBasVector<KivBasProcessExitListener*> m_exitListeners;
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    std::atomic<bool> m_stopping{false};
    std::thread m_reaper;
    int m_initializationResult = KIV_OK;
};

}  // namespace detail

class KivBasProcess {
public:
    enum CreateFlags : int {
        ChangeDirectory = 1,
        ChangeRoot = 2,
        NoFork = 4,
        SearchPath = 16,
        KeepDescriptors = 32,
        // The child is sent PARENT_DEATH_SIGNAL when this process ends, however
        // it ends (killed included). The kernel ties that signal to the thread
        // that forks, so such a child is forked on a thread that lives as long
        // as the process. Not with NoFork.
        EndWithParent = 64,
    };
    // Lets a program end cleanly when its parent has gone.
    static constexpr int PARENT_DEATH_SIGNAL = SIGTERM;

    using ManagerSingleton = KivBasModuleSingleton<detail::KivBasUnixProcessManager>;

    KivBasProcess();
    KivBasProcess(const KivBasProcess&) = delete;
    KivBasProcess& operator=(const KivBasProcess&) = delete;
    // A child still running is left to run; its exit is still collected.
    ~KivBasProcess();

    // argv ends with a null pointer. A forked child that fails before the
    // program runs ends with the low byte of the failure code.
    int Create(const char* path, const KivBasVector<char*>& argv, int flags, const KivBasProcessStartOptions* options);
    // argv: path, then each argument.
    int Start(const char* path, const KivBasVector<KivBasStringBase<char>>& arguments, int flags,
              const KivBasProcessStartOptions* options);
    // argv: "path commandLine" cut at every single blank (no quoting).
    int Start(const char* path, const char* commandLine, int flags, const KivBasProcessStartOptions* options);

    int UpdateState();
    // 0 without sending for a handle never started or already finished.
    int Kill(int signal);
    // 0 once the exit has been collected, KIV_W_TIMEOUT when the time ran out.
    int WaitForProcessToStop(int timeoutMs);
    // The exit event's read end; -1 before a start.
    int GetExitEventDescriptor() const;

    bool IsStarted() const { return m_started; }
    bool IsFinished() const { return m_finished; }
    const detail::KivBasUnixProcessRecord& GetRecord() const { return m_record; }

private:
    // Forks under the manager's lock and records the child (on the calling
    // thread, or on the process-lifetime thread for EndWithParent).
    int Fork(const char* path, char* const* argv, int flags, const KivBasProcessStartOptions* options,
             const KivBasSmartPointer<KivBasSrvSyncEvent>& event);

    bool m_started = false;
    bool m_finished = false;
    KivBasSmartPointer<KivBasSrvSyncEvent> m_exitEvent;
    detail::KivBasUnixProcessRecord m_record;
    ManagerSingleton::Pointer m_manager;
};
