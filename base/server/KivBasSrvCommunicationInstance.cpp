// The communication instance: start and stop of its loop thread by count.
#include "base/server/KivBasSrvCommunicationInstance.h"

#include "base/server/KivBasSrvLockGuard.h"

// Shares one event loop thread among several users by counting them. Start and Stop change the
// count and the thread under one lock, so a Start that comes during the last Stop waits until the
// old loop has been cleaned up.
typedef detail::KivBasSrvLockGuard<KivBasSyncMutex> LockGuard;

KivBasSrvCommunicationInstance::KivBasSrvCommunicationInstance() : KivBasThread(nullptr)
{
    m_initializationResult = m_lock.Create(false);
    if (m_initializationResult >= 0)
        m_initializationResult = m_eventManager.Initialize();
}

KivBasSrvCommunicationInstance::~KivBasSrvCommunicationInstance()
{
    if (m_startCount > 0) {
        m_eventManager.Cancel();
        StopThread(-1);
    }
}

int KivBasSrvCommunicationInstance::Start()
{
    // Checked before locking, since the lock itself may be what failed to be created.
    if (m_initializationResult < 0)
        return m_initializationResult;
    LockGuard guard(m_lock, LockGuard::MayFail);
    if (!guard.Held())
        return guard.Result();
    if (m_startCount++ != 0)
        return KIV_OK;
    const int result = StartThread(KivBasPlatform::Priority(0), nullptr, KivBasFlags<ThreadFlag>(ThreadFlagDefault));
    // The count is taken back so that the next Start tries to create the thread again.
    if (result < 0)
        --m_startCount;
    return result;
}

int KivBasSrvCommunicationInstance::Stop()
{
    LockGuard guard(m_lock, LockGuard::MustAcquire);
    if (m_startCount <= 0)
        return KIV_OK;
    if (--m_startCount != 0)
        return KIV_OK;
    // Cancel comes first so that Run can return while StopThread waits; Cleanup follows once the
    // wait is over.
    m_eventManager.Cancel();
    const int result = StopThread(-1);
    m_eventManager.Cleanup();
    return result;
}

int KivBasSrvCommunicationInstance::ThreadProcedure() { return m_eventManager.Run(); }

int KivBasSrvCommunicationInstance::GetStartCount()
{
    LockGuard guard(m_lock, LockGuard::MustAcquire);
    return m_startCount;
}
