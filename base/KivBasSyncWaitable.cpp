// The waitable base: closing its handle and waiting for it alone.
#include "base/KivBasSyncWaitable.h"

// Closes the object's one handle and waits on it, keeping a time-out apart from success and from
// errors.
KivBasSyncWaitable::~KivBasSyncWaitable() { Destroy(); }

bool KivBasSyncWaitable::IsManualResetEvent() const { return true; }

int KivBasSyncWaitable::Destroy()
{
    // A second call finds null and returns 0, so a derived destructor may destroy first and the
    // base destructor again.
    if (m_handle == nullptr)
        return 0;
    const int rc = sp_handle_close(m_handle);
    if (rc != 0)
        return detail::KivBasSyncResultFromErrno(rc);
    m_handle = nullptr;
    return 0;
}

int KivBasSyncWaitable::InternalWait(int timeout)
{
    int outcome = SP_WAIT_TIMEOUT;
    const int rc = sp_waitfor_single(&outcome, m_handle, detail::KivBasSyncLayerTimeout(timeout));
    if (rc != 0)
        return detail::KivBasSyncResultFromErrno(rc);
    return outcome == SP_WAIT_TIMEOUT ? KIV_W_TIMEOUT : 0;
}
