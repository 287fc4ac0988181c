// The watchdog stand-in's update run: a child process watched through the
// process manager's exit listeners, so nothing waits for it.
#include "platform/KivWatchdogUpdateRun.h"

#include <unistd.h>

KivWatchdogUpdateRun::~KivWatchdogUpdateRun()
{
    // Under the manager's lock: once this returns, no exit reaches the event.
    if (m_listening)
        KivBasProcess::ManagerSingleton::GetInstanceSmPtr()->UnregisterExitListener(this);
}

int KivWatchdogUpdateRun::Start(const char* program)
{
    if (!m_listening) {
        KivBasProcess::ManagerSingleton::Pointer manager = KivBasProcess::ManagerSingleton::GetInstanceSmPtr();
        if (manager.IsEmpty())
            return KIV_E_OUT_OF_MEMORY;
        const int result = manager->RegisterExitListener(this);
        if (KIV_FAILED(result))
            return result;
        m_listening = true;
    }
    KivBasProcessStartOptions options;
    // The watchdog's own output is read by whoever started it.
    options.stdoutDescriptor = STDERR_FILENO;
    const KivBasVector<KivBasStringBase<char>> noArguments;
    return m_process.Start(program, noArguments, 0, &options);
}

bool KivWatchdogUpdateRun::Ended(int& result)
{
    m_process.UpdateState();
    if (!m_process.IsStarted() || !m_process.IsFinished())
        return false;
    const detail::KivBasUnixProcessRecord& record = m_process.GetRecord();
    result = record.exitedNormally && record.exitCode == 0 ? KIV_OK : FAILED;
    return true;
}

void KivWatchdogUpdateRun::OnProcessExited(int pid)
{
    // Called under the manager's lock, which also guards the record's pid.
    if (pid == m_process.GetRecord().pid)
        m_ended.Set();
}
