// Channel operation context: a wait on the completion or a cancel, and the
// result that a cancel overrides.
#include "base/comm/KivBasCommChannelOperationContext.h"

#include "base/KivBasSyncMultipleWaitHandler.h"
#include "base/server/KivBasSrvLockGuard.h"

namespace detail {

namespace {
// The cancel event, the completion event and the caller's extra object.
constexpr unsigned int WAITED_OBJECTS = 3;
constexpr KivBasSyncMultipleWaitHandler::WaiterInitializationPolicy WAITER_POLICY =
    static_cast<KivBasSyncMultipleWaitHandler::WaiterInitializationPolicy>(1);
}  // namespace

KivBasCommChannelOperationContext::~KivBasCommChannelOperationContext()
{
    m_cancel.Destroy();
    if (m_mutex.Initialized()) {
        m_mutex.Destroy();
    }
}

int KivBasCommChannelOperationContext::Initialize(KivBasSyncEvent& completion)
{
    m_completion = &completion;
    m_cancelled = false;
    m_result = KIV_OK;
    if (m_mutex.Initialized()) {
        m_mutex.Destroy();
    }
    const int result = m_mutex.Create(false);
    if (KIV_FAILED(result)) {
        return result;
    }
    return m_cancel.Create(KivBasSyncEvent::ManualReset, false);
}

void KivBasCommChannelOperationContext::SetOperationResult(int result)
{
    KivBasSrvLockGuard<KivBasSyncMutex> guard(m_mutex, KivBasSrvLockGuard<KivBasSyncMutex>::MustAcquire);
    m_result = result;
}

bool KivBasCommChannelOperationContext::IsCancelled()
{
    KivBasSrvLockGuard<KivBasSyncMutex> guard(m_mutex, KivBasSrvLockGuard<KivBasSyncMutex>::MustAcquire);
    return m_cancelled;
}

int KivBasCommChannelOperationContext::WaitForAsyncOperation(int timeout)
{
    return WaitForAsyncOperation(timeout, nullptr);
}

int KivBasCommChannelOperationContext::WaitForAsyncOperation(int timeout, KivBasSyncWaitable* extra)
{
    if (m_completion == nullptr) {
        return KIV_E_NOT_ACTIVE;
    }
    int result = KIV_OK;
    {
        // The cancel event is reset for this wait under the mutex that a
        // cancel holds while it sets the flag and the event: a cancel that
        // came before is known by the flag, one that comes later sets the
        // event again. Reset outside it, a cancel in between would be lost and
        // the wait would wait for an open the channel will never complete.
        KivBasSrvLockGuard<KivBasSyncMutex> guard(m_mutex, KivBasSrvLockGuard<KivBasSyncMutex>::MustAcquire);
        if (m_cancelled) {
            return KIV_I_CANCELLED;
        }
        result = m_cancel.Reset();
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    KivBasSyncMultipleWaitHandler waiter(WAITED_OBJECTS, WAITER_POLICY);
    result = waiter.Insert(m_cancel);
    if (KIV_SUCCEEDED(result)) {
        result = waiter.Insert(*m_completion);
    }
    if (KIV_SUCCEEDED(result) && extra != nullptr) {
        result = waiter.Insert(*extra);
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    KivBasSyncWaitable* signalled = nullptr;
    result = waiter.Wait(KivBasSyncMultipleWaitHandler::WaitAny, timeout, &signalled);
    if (KIV_FAILED(result)) {
        return result;
    }
    if (signalled != nullptr && signalled != m_completion) {
        KivBasSrvLockGuard<KivBasSyncMutex> guard(m_mutex, KivBasSrvLockGuard<KivBasSyncMutex>::MustAcquire);
        m_cancelled = true;
        if (result == KIV_OK) {
            result = KIV_I_CANCELLED;
        }
    }
    return result;
}

int KivBasCommChannelOperationContext::CancelAsyncOperation()
{
    KivBasSrvLockGuard<KivBasSyncMutex> guard(m_mutex, KivBasSrvLockGuard<KivBasSyncMutex>::MustAcquire);
    m_cancelled = true;
    return m_cancel.Set();
}

int KivBasCommChannelOperationContext::GetAsyncOperationResult(int& result, unsigned int& transferred)
{
    KivBasSrvLockGuard<KivBasSyncMutex> guard(m_mutex, KivBasSrvLockGuard<KivBasSyncMutex>::MustAcquire);
    result = m_cancelled ? KIV_W_CANCELLED : m_result;
    transferred = 0;
    return KIV_OK;
}

}  // namespace detail
