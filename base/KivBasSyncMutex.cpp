// Recursive mutexes and critical sections over the handle layer.
#include "base/KivBasSyncMutex.h"

// Wraps the handle layer's mutex, and builds the critical section's cleanup on it. Construction
// makes no handle, so Create comes before Acquire and Release.
KivBasSyncMutex::KivBasSyncMutex(bool) {}

KivBasSyncMutex::~KivBasSyncMutex() { Destroy(); }

int KivBasSyncMutex::Create(bool initiallyOwned)
{
    sp_handle* handle = nullptr;
    const int rc = sp_mutex_create(&handle, initiallyOwned);
    if (rc != 0)
        return detail::KivBasSyncResultFromErrno(rc);
    KivBasSyncWaitable::Destroy();
    m_handle = handle;
    return 0;
}

// The wait on a mutex handle is what takes ownership, so each result of 0 needs a matching
// Release.
int KivBasSyncMutex::Acquire(int timeout) { return InternalWait(timeout); }

int KivBasSyncMutex::Release() { return detail::KivBasSyncResultFromErrno(sp_mutex_release(m_handle)); }

int KivBasSyncMutex::Destroy() { return KivBasSyncWaitable::Destroy(); }

int KivBasSyncMutex::InternalCreate(bool, const char*, void*) { return KIV_E_NOT_SUPPORTED; }

KivBasSyncCriticalSection::~KivBasSyncCriticalSection()
{
    if (IsInitialized())
        Destroy();
}
