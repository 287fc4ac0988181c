// The scan-port session's results from the daemon core.
#include "tcpd/frontends/TcpdKivHandler.h"

#include "base/server/KivBasSrvLockGuard.h"
#include "tcpd/frontends/TcpdResult.h"

#include <new>

int TcpdKivHandler::Initialize()
{
    int result = m_mailFinished.Create(KivBasSyncEvent::ManualReset, false);
    if (KIV_SUCCEEDED(result))
        result = m_scanFinished.Create(KivBasSyncEvent::ManualReset, false);
    if (KIV_SUCCEEDED(result))
        result = m_scanResponseAdded.Create(KivBasSyncEvent::AutoReset, false);
    if (KIV_SUCCEEDED(result))
        result = m_responsesLock.Create();
    return result;
}

void TcpdKivHandler::SignalMailFinished(int result)
{
    m_mailResult = result;
    static_cast<void>(m_mailFinished.Set());
}

void TcpdKivHandler::AddScanResponse(const char* detection, const char* objectName, bool partial)
{
    if (partial && !m_partialResponses)
        return;
    m_scanResult = KIV_E_TCPD_INFECTED;
    KivBasSmartPointer<ScanResponse, ScanResponse> response;
    auto* created = new (std::nothrow) ScanResponse();
    if (created == nullptr || KIV_FAILED(response.Attach(created)))
        return;
    created->partial = partial;
    if (KIV_FAILED(created->detection.Assign(detection)) || KIV_FAILED(created->objectName.Assign(objectName)))
        return;
    {
        using Guard = detail::KivBasSrvLockGuard<KivBasSyncCriticalSection>;
        const Guard guard(m_responsesLock, Guard::MustAcquire);
        if (KIV_FAILED(m_scanResponses.PushBack(response)))
            return;
    }
    static_cast<void>(m_scanResponseAdded.Set());
}

void TcpdKivHandler::SignalScanFinished(int result)
{
    m_scanResult = result;
    static_cast<void>(m_scanFinished.Set());
}
