// An event of manual or automatic reset. Waiting for an automatic-reset event
// consumes its signal: of several waiters only the earliest wakes.
#pragma once

#include "base/KivBasSyncWaitable.h"

class KivBasSyncEvent : public KivBasSyncWaitable {
public:
    enum ResetType : int { ManualReset = 0, AutoReset = 1 };

    KivBasSyncEvent() = default;

    // Makes a new handle; only when that succeeded is an existing one closed
    // and replaced, so a failure leaves the object as it was.
    int Create(ResetType type, bool initialState);
    int Set();
    int Reset();

    bool IsManualResetEvent() const override;

private:
    bool m_manualReset = false;
};
