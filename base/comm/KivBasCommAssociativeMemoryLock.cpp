// The lock element: acquire and release commands under the lock object's
// mutex, and the held flag that a lost connection clears.
#include "base/comm/KivBasCommAssociativeMemoryLock.h"

#include "base/server/KivBasSrvLockGuard.h"

using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;
using Type = detail::KivBasCommElementType;

KivBasCommAssociativeMemoryLock::KivBasCommAssociativeMemoryLock(KivBasCommAssociativeMemory& root) : m_root(root) {}

KivBasCommAssociativeMemoryLock::~KivBasCommAssociativeMemoryLock()
{
    Destroy();
    m_mutex.Destroy();
}

int KivBasCommAssociativeMemoryLock::Initialize(const char* path)
{
    int result = KIV_OK;
    if (!m_mutex.Initialized()) {
        result = m_mutex.Create(false);
        if (KIV_FAILED(result)) {
            return result;
        }
    }
    result = m_path.Assign(path);
    if (KIV_FAILED(result)) {
        return result;
    }
    result = m_stream.Initialize(m_path, Type::Lock);
    if (KIV_FAILED(result)) {
        return result;
    }
    result = m_root.RegisterElement(m_path, *this, Type::Lock);
    if (KIV_FAILED(result)) {
        return result;
    }
    m_initialized = 1;
    return IsConnected() ? KIV_OK : KIV_I_INITIALIZED_OFFLINE;
}

int KivBasCommAssociativeMemoryLock::Destroy()
{
    if (m_initialized == 0) {
        return KIV_OK;
    }
    const int result = m_root.UnregisterElement(m_stream.GetPath(), *this, Type::Lock);
    if (KIV_FAILED(result)) {
        return result;
    }
    m_stream.Destroy();
    m_initialized = 0;
    return KIV_OK;
}

int KivBasCommAssociativeMemoryLock::Acquire()
{
    Guard guard(m_mutex, Guard::MayFail);
    if (!guard.Held()) {
        return guard.Result();
    }
    const int result = m_stream.AcquireLock(m_path);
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
    if (m_held == 0) {
        return KIV_OK;
    }
    const int result = m_stream.ReleaseLock(m_path);
    if (KIV_SUCCEEDED(result)) {
        m_held = 0;
    }
    return result;
}

void KivBasCommAssociativeMemoryLock::ConnectionEstablished(
    const KivBasSmartPointer<detail::KivBasCommPhysicalConnectionBase>& connection)
{
    m_stream.ConnectionEstablished(connection);
}

void KivBasCommAssociativeMemoryLock::ConnectionClosed()
{
    m_stream.ConnectionClosed();
    // Waits for an Acquire in progress; its command fails once the connection
    // is gone.
    Guard guard(m_mutex, Guard::MustAcquire);
    m_held = 0;
}
