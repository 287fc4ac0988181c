// Wait sets over the handle layer's wait for any or all.
#include "base/KivBasSyncMultipleWaitHandler.h"

#include <new>

// Keeps a set of pointers to waitables and waits on their handles in a single call to the handle
// layer. Both public waits go through WaitForMembers, which lists the members, makes the call and
// turns the layer's index back into a member. They differ in the member limit and in what they
// report to the caller.
KivBasSyncMultipleWaitHandler::KivBasSyncMultipleWaitHandler(WaiterInitializationPolicy) {}

KivBasSyncMultipleWaitHandler::KivBasSyncMultipleWaitHandler(unsigned int, WaiterInitializationPolicy) {}

KivBasSyncMultipleWaitHandler::~KivBasSyncMultipleWaitHandler() { Clear(); }

int KivBasSyncMultipleWaitHandler::Insert(KivBasSyncWaitable& waitable)
{
    // Tested first so that a repeated insert leaves the set as it is and the caller learns of it
    // from the code.
    if (m_waitables.Exists(&waitable))
        return KIV_I_ALREADY_MEMBER;
    const int rc = m_waitables.Insert(&waitable);
    if (rc < 0)
        return rc;
    // The 65th member is stored and the caller is told; from then on Wait refuses the set until
    // one is removed, while WaitForManualResetEvents still accepts it.
    return m_waitables.GetSize() > MaximumWaitables ? KIV_I_WAIT_SET_OVER_LIMIT : rc;
}

int KivBasSyncMultipleWaitHandler::Remove(KivBasSyncWaitable& waitable)
{
    if (!m_waitables.Exists(&waitable))
        return KIV_I_NOT_MEMBER;
    return m_waitables.Remove(&waitable);
}

int KivBasSyncMultipleWaitHandler::Clear()
{
    m_waitables.Clear();
    return 0;
}

int KivBasSyncMultipleWaitHandler::Wait(WaitMode mode, int timeout, KivBasSyncWaitable** signalled)
{
    if (m_waitables.GetSize() > MaximumWaitables)
        return KIV_E_TOO_MANY_OBJECTS;
    KivBasSyncWaitable* reported = nullptr;
    const int rc = WaitForMembers(mode, timeout, &reported);
    // Written only when a wait for any was satisfied; after a time-out or an error the caller's
    // pointer keeps its old content.
    if (rc == 0 && mode != WaitAll && signalled != nullptr)
        *signalled = reported;
    return rc;
}

int KivBasSyncMultipleWaitHandler::WaitForManualResetEvents(WaitMode mode, int timeout,
                                                            KivBasSyncWaitable** signalled,
                                                            unsigned int* signalledCount)
{
    KivBasSyncWaitable* reported = nullptr;
    const int rc = WaitForMembers(mode, timeout, &reported);
    if (rc == 0 && mode == WaitAny && signalled != nullptr) {
        *signalled = reported;
        if (signalledCount != nullptr)
            *signalledCount = 1;
    }
    return rc;
}

// The handles go to the layer in the set's order (ascending addresses), so
// the index it reports names the member with the lowest address.
int KivBasSyncMultipleWaitHandler::WaitForMembers(WaitMode mode, int timeout, KivBasSyncWaitable** reported)
{
    const unsigned int count = m_waitables.GetSize();
    // An empty set returns at once, whatever the time-out, even with no limit.
    if (count == 0)
        return KIV_W_NOTHING_TO_WAIT_FOR;
    // Two parallel arrays: the handle at index i belongs to members[i], which is how the reported
    // index finds its object.
    auto** members = new (std::nothrow) KivBasSyncWaitable*[count];
    auto** handles = new (std::nothrow) sp_handle*[count];
    if (members == nullptr || handles == nullptr) {
        // Either allocation may have succeeded alone; delete[] accepts null for the other.
        delete[] members;
        delete[] handles;
        return KIV_E_OUT_OF_MEMORY;
    }
    unsigned int i = 0;
    for (auto it = m_waitables.Begin(); it != m_waitables.End(); ++it, ++i) {
        members[i] = *it;
        handles[i] = (*it)->m_handle;
    }
    int outcome = SP_WAIT_TIMEOUT;
    const int rc = sp_waitfor_multi(&outcome, static_cast<int>(count), handles, mode == WaitAll,
                                    detail::KivBasSyncLayerTimeout(timeout));
    int result = 0;
    // The outcome counts only when the call itself succeeded, and it is used as an index only
    // after the time-out value is ruled out and the range is checked.
    if (rc != 0)
        result = detail::KivBasSyncResultFromErrno(rc);
    else if (outcome == SP_WAIT_TIMEOUT)
        result = KIV_W_TIMEOUT;
    else if (mode != WaitAll && outcome >= 0 && static_cast<unsigned int>(outcome) < count)
        *reported = members[outcome];
    delete[] members;
    delete[] handles;
    return result;
}
