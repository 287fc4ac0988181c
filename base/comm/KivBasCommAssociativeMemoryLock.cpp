// The lock element: acquire and release commands under the lock object's
// mutex, and the held flag that a lost connection clears.
#include "base/comm/KivBasCommAssociativeMemoryLock.h"

#include "base/server/KivBasSrvLockGuard.h"

using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;
KivBasCommAssociativeMemoryLock::KivBasCommAssociativeMemoryLock(KivBasCommAssociativeMemory& root)
    : m_element(root, detail::KivBasCommElementType::Lock)
{
}

KivBasCommAssociativeMemoryLock::~KivBasCommAssociativeMemoryLock()
{
    // The element goes down before the mutex because ConnectionClosed locks m_mutex; a callback
    // that came after the mutex was destroyed would have nothing to lock.
    Destroy();
    m_mutex.Destroy();
}

int KivBasCommAssociativeMemoryLock::Initialize(const char* path)
{
    // Destroy leaves the mutex in place, so a second Initialize finds it created and skips this
    // step. It has to exist before the element receives this object as its callback.
    if (!m_mutex.Initialized()) {
        const int result = m_mutex.Create(false);
        if (KIV_FAILED(result)) {
            return result;
        }
    }
    return m_element.Initialize(path, *this);
}

int KivBasCommAssociativeMemoryLock::Destroy()
{
    return m_element.Destroy(*this);
}

int KivBasCommAssociativeMemoryLock::Acquire()
{
    Guard guard(m_mutex, Guard::MayFail);
    if (!guard.Held()) {
        return guard.Result();
    }
    const int result = m_element.Stream().AcquireLock(m_element.Path());
    if (KIV_SUCCEEDED(result)) {
        m_held = 1;
    }
    return result;
}

int KivBasCommAssociativeMemoryLock::Release()
{
    Guard guard(m_mutex, Guard::MayFail);
    if (!guard.Held()) {
        return guard.Result();
    }
    // Also covers a lock lost with its connection: ConnectionClosed cleared the flag, so a late
    // Release succeeds without a command.
    if (m_held == 0) {
        return KIV_OK;
    }
    const int result = m_element.Stream().ReleaseLock(m_element.Path());
    // A failed release keeps the flag at 1, so calling Release again sends the command again.
    if (KIV_SUCCEEDED(result)) {
        m_held = 0;
    }
    return result;
}

void KivBasCommAssociativeMemoryLock::ConnectionEstablished(
    const KivBasSmartPointer<detail::KivBasCommPhysicalConnectionBase>& connection)
{
    m_element.Stream().ConnectionEstablished(connection);
}

void KivBasCommAssociativeMemoryLock::ConnectionClosed()
{
    // Has to come before the guard: Acquire keeps the mutex while it waits for the server's
    // answer.
    m_element.Stream().ConnectionClosed();
    // Waits for an Acquire in progress; its command fails once the connection
    // is gone.
    Guard guard(m_mutex, Guard::MustAcquire);
    m_held = 0;
}
