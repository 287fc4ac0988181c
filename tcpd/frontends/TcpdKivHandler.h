// The scan-port session's core-facing half: where the core hands back the
// result of a "mail" command and the infected objects and end of a scan. The
// session itself (its commands and poll loop) builds on it.
#pragma once

#include "base/KivBasStringBase.h"
#include "base/KivBasSyncEvent.h"
#include "base/KivBasSyncMutex.h"
#include "base/KivBasVector.h"
#include "base/server/KivBasSrvConnectionInterfaces.h"

#include <atomic>

class TcpdKivHandler : public KivBasSrvProtocolHandler {
public:
    // One infected object of a scan.
    struct ScanResponse {
        KivBasStringBase<char> detection;
        KivBasStringBase<char> objectName;
        bool partial = false;
    };

    // Once, before the first command: the events and the responses' mutex.
    int Initialize();
    // Stores the "mail" command's result and wakes the session.
    void SignalMailFinished(int result);
    // Records one infected object of the running scan (partial ones only when
    // the session asked for them), marks the scan infected and wakes the
    // session.
    void AddScanResponse(const char* detection, const char* objectName, bool partial);
    // Stores the running scan's result and wakes the session.
    void SignalScanFinished(int result);

protected:
    bool m_partialResponses = false;
    std::atomic<int> m_mailResult{0};
    std::atomic<int> m_scanResult{0};
    KivBasSyncEvent m_mailFinished;
    KivBasSyncEvent m_scanFinished;
    // Wakes the session for each recorded object.
    KivBasSyncEvent m_scanResponseAdded;
    // Guards m_scanResponses.
    KivBasSyncCriticalSection m_responsesLock;
    KivBasVector<KivBasSmartPointer<ScanResponse, ScanResponse>> m_scanResponses;
};
