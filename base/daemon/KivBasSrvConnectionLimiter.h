// The connection limiter of a TCP server: counts the connections its listeners
// accept, pauses a listener that reaches the maximum and resumes the paused
// ones once the count falls below both limits. Loop thread only: no lock.
#pragma once

#include "base/KivBasList.h"
#include "base/daemon/KivBasSrvConnectionLimiterBase.h"

class KivBasSrvConnectionLimiter : public KivBasSrvConnectionLimiterBase {
public:
    KivBasSrvConnectionLimiter() = default;
    KivBasSrvConnectionLimiter(const KivBasSrvConnectionLimiter&) = delete;
    KivBasSrvConnectionLimiter& operator=(const KivBasSrvConnectionLimiter&) = delete;
    // The queued listeners are forgotten, not resumed.
    ~KivBasSrvConnectionLimiter() override = default;

    int Initialize(unsigned int resumeThreshold, unsigned int maximum);

    // Counts the connection; keepAccepting is false (and the listener queued)
    // once the count reaches the maximum. KIV_E_OUT_OF_MEMORY when it cannot be queued.
    int RegisterConnection(KivBasSrvResumableListener* listener, bool& keepAccepting) override;
    void UnregisterWaiting(KivBasSrvResumableListener* listener) override;
    void ReleaseConnection() override;

    unsigned int GetCount() const { return m_count; }
    unsigned int GetWaitingCount() const { return m_waiting.GetCount(); }

private:
    unsigned int m_count = 0;
    unsigned int m_maximum = 0;
    unsigned int m_resumeThreshold = 0;
    KivBasList<KivBasSrvResumableListener*> m_waiting;
};
