// The context of an asynchronous channel open: installed in the caller's
// asynchronous context while the channel's path has no connection, completed
// later by the channel, and waited on or cancelled by the caller.
#pragma once

#include "base/KivBasAsyncStreamOperationContext.h"
#include "base/KivBasSyncEvent.h"
#include "base/KivBasSyncMutex.h"

namespace detail {

class KivBasCommChannelOperationContext : public KivBasAsyncStreamOperationContext::InternalContext {
public:
    KivBasCommChannelOperationContext() = default;
    ~KivBasCommChannelOperationContext() override;

    // Remembers the channel's completion event, clears result and cancel flag,
    // creates the mutex anew and the cancel event.
    int Initialize(KivBasSyncEvent& completion);
    // Stored by the channel when the open completes.
    void SetOperationResult(int result);

    // Waits for the completion; a cancel or the extra object ends the wait with
    // KIV_I_CANCELLED and marks the open cancelled. A cancel that came before
    // the wait ends it at once in the same way.
    int WaitForAsyncOperation(int timeout) override;
    int WaitForAsyncOperation(int timeout, KivBasSyncWaitable* extra) override;
    int CancelAsyncOperation() override;
    // A cancelled open reports KIV_W_CANCELLED whatever the channel stored.
    int GetAsyncOperationResult(int& result, unsigned int& transferred) override;

    // Whether the caller gave up; read by the channel before it completes.
    bool IsCancelled();

private:
    int m_result = KIV_OK;
    KivBasSyncMutex m_mutex;
    KivBasSyncEvent* m_completion = nullptr;
    KivBasSyncEvent m_cancel;
    bool m_cancelled = false;
};

}  // namespace detail
