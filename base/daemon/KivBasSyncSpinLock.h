// A busy-wait lock with a pause between attempts, for short sections of
// process-wide objects; taken and given back through a scoped guard.
#pragma once

class KivBasSyncSpinLock {
public:
    // sleepMs: the pause between attempts; 0 yields the processor.
    explicit KivBasSyncSpinLock(int sleepMs) : m_sleepMs(sleepMs) {}
    KivBasSyncSpinLock(const KivBasSyncSpinLock&) = delete;
    KivBasSyncSpinLock& operator=(const KivBasSyncSpinLock&) = delete;
    virtual ~KivBasSyncSpinLock() = default;

private:
    friend class KivBasSyncSpinLockGuard;

    int volatile m_state = 0;  // 0 free, 1 held
    int m_sleepMs;
};

class KivBasSyncSpinLockGuard {
public:
    KivBasSyncSpinLockGuard() = default;
    // Takes the lock at once.
    explicit KivBasSyncSpinLockGuard(KivBasSyncSpinLock& lock) { Acquire(&lock); }
    KivBasSyncSpinLockGuard(const KivBasSyncSpinLockGuard&) = delete;
    KivBasSyncSpinLockGuard& operator=(const KivBasSyncSpinLockGuard&) = delete;
    ~KivBasSyncSpinLockGuard() { Release(); }

    // Gives back a lock held before, then holds this one; a failing pause
    // ends the attempt with its code and leaves the guard as it was.
    int Acquire(KivBasSyncSpinLock* lock);
    void Release();
    bool IsHeld() const { return m_held; }

private:
    KivBasSyncSpinLock* m_lock = nullptr;
    bool m_held = false;
};
