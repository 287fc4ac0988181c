// The one-shot timers of a poll loop: a timer manager keeps the started timers
// in expiry order, tells the loop how long it may sleep and fires the timers
// that are due. Used only on the loop's thread, so nothing here locks.
#pragma once

#include "base/KivBasAllocator.h"
#include "base/KivBasAvlTree.h"

class KivBasTimerManager;

// The current time of every loop, timer and connect deadline: 100-nanosecond
// ticks of CLOCK_MONOTONIC, which never runs backwards and ignores steps of
// the wall clock.
unsigned long long KivBasSrvGetMonotonicTime();

class KivBasTimerExpirationHandler {
public:
    // The result is ignored by the loop.
    virtual int OnTimerExpired(void* cookie) = 0;
    virtual ~KivBasTimerExpirationHandler() = default;
};

// One timer of one manager. Its owner allocates and frees it and stops it
// before freeing it; the manager only holds a pointer while it is started.
class KivBasTimer {
public:
    explicit KivBasTimer(KivBasTimerManager* manager) : m_manager(manager) {}
    KivBasTimer(const KivBasTimer&) = delete;
    KivBasTimer& operator=(const KivBasTimer&) = delete;

    // KIV_W_STILL_RUNNING when already started (also after it fired, until
    // Stop or Restart), KIV_E_INVALID_ARG for a negative timeout, else the
    // manager's AddTimer result.
    int Start(int timeoutMs, KivBasTimerExpirationHandler* handler, void* cookie);
    void Stop();
    // Counts the new timeout from now. KIV_E_NOT_ACTIVE when not started.
    int Restart(int timeoutMs);

    void SetStartTime(unsigned long long startTime);
    unsigned long long GetExpirationTime() const { return m_expirationTime; }
    KivBasTimerExpirationHandler* GetCallback() const { return m_handler; }
    int GetTimeout() const { return m_timeout; }
    bool IsStarted() const { return m_started; }
    int TimedOut();

private:
    KivBasTimerExpirationHandler* m_handler = nullptr;
    void* m_cookie = nullptr;
    int m_timeout = 0;
    unsigned long long m_expirationTime = 0;
    bool m_started = false;
    KivBasTimerManager* m_manager;
};

class KivBasTimerManager {
public:
    // Earliest expiry first; equal expiries by address, so two distinct timers
    // never compare equal.
    struct KivBasTimerCompare {
        static int Compare(KivBasTimer* const& a, KivBasTimer* const& b);
    };

    typedef KivBasAvlTreeHeapNodeManipulator<KivBasTimer*, true> Manipulator;
    typedef KivBasTree<Manipulator, KivBasTimerCompare, KivBasAllocator<KivBasTimer*>,
                       KivAvlTreeDefaultErrorHandler<Manipulator>>
        TimerTree;

    KivBasTimerManager() = default;
    KivBasTimerManager(const KivBasTimerManager&) = delete;
    KivBasTimerManager& operator=(const KivBasTimerManager&) = delete;
    // Frees the tree nodes; the timers are not touched and nothing is called.
    ~KivBasTimerManager() = default;

    // The manager time. The clock is monotonic, so the correction for a clock
    // that went back never finds anything to correct; the skew offset stays 0.
    unsigned long long GetTimeAndFixSkewIfAppropriate();
    void SaveCurrentTime() { m_savedCurrentTime = GetTimeAndFixSkewIfAppropriate(); }
    // The poll timeout: -1 without timers, 0 when the earliest is due, else
    // the whole milliseconds until it.
    int GetTimeout();
    int AddTimer(KivBasTimer* timer);
    int RemoveTimer(KivBasTimer* timer);
    // Fires the due timers in expiry order against the saved time, or against
    // the manager time taken afresh after each firing.
    void ProcessExpiredTimers(bool useSavedTime);

    bool HasTimers() const { return m_timers.count != 0; }

private:
    unsigned long long m_skewOffset = 0;
    unsigned long long m_lastSystemTime = 0;
    unsigned long long m_savedCurrentTime = 0;
    TimerTree m_timers;
};
