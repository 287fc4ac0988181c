// A wait set: waits for all or for any of up to 64 waitables at once and
// reports which one ended a wait for any. It refers to its waitables without
// owning them; they must outlive every Wait and leave the set before they go.
#pragma once

#include "base/KivBasSet.h"
#include "base/KivBasSyncWaitable.h"

class KivBasSyncMultipleWaitHandler {
public:
    // Accepted by the constructors for the interface's sake; it has no effect
    // on this platform, so it is not stored.
    enum WaiterInitializationPolicy : int {};
    enum WaitMode : int { WaitAll = 0, WaitAny = 1 };

    // The most waitables that Wait accepts.
    static constexpr unsigned int MaximumWaitables = 64;

    explicit KivBasSyncMultipleWaitHandler(WaiterInitializationPolicy policy = WaiterInitializationPolicy{});
    // The capacity is ignored.
    KivBasSyncMultipleWaitHandler(unsigned int capacity, WaiterInitializationPolicy policy);
    KivBasSyncMultipleWaitHandler(const KivBasSyncMultipleWaitHandler&) = delete;
    KivBasSyncMultipleWaitHandler& operator=(const KivBasSyncMultipleWaitHandler&) = delete;
    ~KivBasSyncMultipleWaitHandler();

    // KIV_I_ALREADY_MEMBER when present; KIV_I_WAIT_SET_OVER_LIMIT when the set
    // now holds more than 64 (the waitable stays in).
    int Insert(KivBasSyncWaitable& waitable);
    // KIV_I_NOT_MEMBER when absent.
    int Remove(KivBasSyncWaitable& waitable);
    int Clear();

    // Waits for all or any members for at most timeout milliseconds (-1: no
    // limit). Waiting for any consumes only the member reported in signalled:
    // the one with the lowest address among those signalled. Waiting for all
    // consumes every member together and reports none.
    int Wait(WaitMode mode, int timeout, KivBasSyncWaitable** signalled);
    // The same without the limit of 64 members; signalledCount receives 1 when
    // a member is reported.
    int WaitForManualResetEvents(WaitMode mode, int timeout, KivBasSyncWaitable** signalled,
                                 unsigned int* signalledCount);

private:
    int WaitForMembers(WaitMode mode, int timeout, KivBasSyncWaitable** reported);

    KivBasSet<KivBasSyncWaitable*> m_waitables;
};
