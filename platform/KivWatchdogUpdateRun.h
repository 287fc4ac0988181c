// One run of the program that the watchdog stand-in starts for a RunUpdate:
// the program runs as a child process while the caller's poll loop goes on,
// and the caller's event is set once it has ended.
#pragma once

#include "base/KivBasResult.h"
#include "base/server/KivBasProcess.h"
#include "base/server/KivBasSrvSyncEvent.h"

class KivWatchdogUpdateRun : private KivBasProcessExitListener {
public:
    // The result of a run whose program did not end with status 0.
    static constexpr int FAILED = KIV_E_FAILED;

    // ended: set on the process manager's thread when the program has ended;
    // it must outlive this run.
    explicit KivWatchdogUpdateRun(KivBasSrvSyncEvent& ended) : m_ended(ended) {}
    // A program still running is left to run; its exit is still collected.
    ~KivWatchdogUpdateRun();
    KivWatchdogUpdateRun(const KivWatchdogUpdateRun&) = delete;
    KivWatchdogUpdateRun& operator=(const KivWatchdogUpdateRun&) = delete;

    // Starts the program without arguments, its output going to this
    // process's standard error; a negative code when it could not be started.
    int Start(const char* program);
    // False while the program runs; once it has ended, true with 0 for status
    // 0 and FAILED for any other end (a program that cannot be run ends so too).
    bool Ended(int& result);

private:
    void OnProcessExited(int pid) override;

    KivBasSrvSyncEvent& m_ended;
    KivBasProcess m_process;
    bool m_listening = false;
};
