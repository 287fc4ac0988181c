// The recursive mutex of one process: its owning thread may acquire it again
// and must release it as often; a release by any other thread fails (EPERM).
#pragma once

#include "base/KivBasSyncWaitable.h"

class KivBasSyncMutex : public KivBasSyncWaitable {
public:
    // The flag has no effect; the mutex exists only after Create.
    explicit KivBasSyncMutex(bool unused = false);
    ~KivBasSyncMutex() override;

    // Replaces an existing handle only when the new one was made.
    int Create(bool initiallyOwned);
    // 0, KIV_W_TIMEOUT or an error code; -1 waits without limit.
    int Acquire(int timeout);
    int Release();
    int Destroy();
    unsigned int GetResourceId() const { return 0; }
    // Named mutexes do not exist on this platform: KIV_E_NOT_SUPPORTED.
    int InternalCreate(bool initiallyOwned, const char* name, void* securityAttributes);
};

// A mutex taken without limit; the lock of one process for short sections.
class KivBasSyncCriticalSection {
public:
    KivBasSyncCriticalSection() = default;
    KivBasSyncCriticalSection(const KivBasSyncCriticalSection&) = delete;
    KivBasSyncCriticalSection& operator=(const KivBasSyncCriticalSection&) = delete;
    ~KivBasSyncCriticalSection();

    int Create() { return m_mutex.Create(false); }
    int Acquire() { return m_mutex.Acquire(-1); }
    int Release() { return m_mutex.Release(); }
    int Destroy() { return m_mutex.Destroy(); }
    bool IsInitialized() const { return m_mutex.Initialized(); }

private:
    KivBasSyncMutex m_mutex{false};
};
