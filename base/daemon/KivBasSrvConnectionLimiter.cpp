// Counting, pausing and resuming for the connection limiter.
#include "base/daemon/KivBasSrvConnectionLimiter.h"

int KivBasSrvConnectionLimiter::Initialize(unsigned int resumeThreshold, unsigned int maximum)
{
    m_resumeThreshold = resumeThreshold;
    m_maximum = maximum;
    return KIV_OK;
}

int KivBasSrvConnectionLimiter::RegisterConnection(KivBasSrvResumableListener* listener, bool& keepAccepting)
{
    ++m_count;
    keepAccepting = m_count < m_maximum;
    if (keepAccepting)
        return KIV_OK;
    return m_waiting.PushBack(listener);
}

void KivBasSrvConnectionLimiter::UnregisterWaiting(KivBasSrvResumableListener* listener)
{
    KivBasList<KivBasSrvResumableListener*>::Iterator it = m_waiting.Find(listener);
    if (it != m_waiting.End())
        m_waiting.Remove(it);
}

void KivBasSrvConnectionLimiter::ReleaseConnection()
{
    // A release without a registration would wrap the count round and
    // block every listener for good.
    if (m_count == 0)
        return;
    --m_count;
    if (m_count >= m_resumeThreshold || m_count >= m_maximum)
        return;
    while (!m_waiting.IsEmpty() && m_count < m_maximum) {
        KivBasSrvResumableListener* listener = m_waiting.Front();
        m_waiting.PopFront();
        listener->ContinueListening();
    }
}
