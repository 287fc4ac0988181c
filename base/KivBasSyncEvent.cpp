// Events: creation, set and reset over the handle layer.
#include "base/KivBasSyncEvent.h"

// Makes the event's handle on the handle layer, then signals or clears it, turning errno values
// into result codes. Set and Reset act on the handle that Create stored, so Create has to succeed
// first.
int KivBasSyncEvent::Create(ResetType type, bool initialState)
{
    sp_handle* handle = nullptr;
    const int rc = sp_event_create(&handle, type == ManualReset, initialState);
    if (rc != 0)
        return detail::KivBasSyncResultFromErrno(rc);
    Destroy();
    m_handle = handle;
    m_manualReset = (type == ManualReset);
    return 0;
}

int KivBasSyncEvent::Set() { return detail::KivBasSyncResultFromErrno(sp_event_set(m_handle)); }

int KivBasSyncEvent::Reset() { return detail::KivBasSyncResultFromErrno(sp_event_reset(m_handle)); }

bool KivBasSyncEvent::IsManualResetEvent() const { return m_manualReset; }
