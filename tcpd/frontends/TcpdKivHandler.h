// One scan-port session: reads the client's command lines, answers version
// and rule queries, hands "mail" and "scan" commands to the daemon core and
// answers from the results the core reports back from its own threads.
#pragma once

#include "base/KivBasList.h"
#include "base/KivBasSmartPointer.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasSyncMutex.h"
#include "base/server/KivBasSrvRequest.h"
#include "base/server/KivBasSrvSyncEvent.h"
#include "tcpd/frontends/TcpdLineSession.h"
#include "tcpd/frontends/TcpdMailFiles.h"

#include <atomic>

class ITcpdLineServerOwner;
class KivBasLoggerBase;
class KivRequestParser;

class TcpdKivHandler : public TcpdLineSession {
public:
    // One infected object of a scan.
    struct ScanResponse {
        KivBasStringBase<char> detection;
        KivBasStringBase<char> objectName;
        bool partial = false;
    };

    // The owner is not owned and outlives the session.
    explicit TcpdKivHandler(ITcpdLineServerOwner* owner);
    ~TcpdKivHandler() override = default;

    // Once, before the connection starts: the events, the lock and the
    // greeting.
    int Initialize();
    // Milliseconds to wait for a mail or scan result, or WAIT_FOREVER.
    void SetWaitTime(int waitTime) { m_waitTime = waitTime; }
    // The smart pointer that owns this session, handed to the core as the
    // reply handler; kept until BeforeDestruction.
    void SetSelfReference(const KivBasSmartPointer<KivBasSrvProtocolHandler>& self) { m_self = self; }

    void BeforeDestruction(int code) override;

    // From the core's threads. Stores the "mail" command's result and wakes
    // the session.
    void SignalMailFinished(int result);
    // Records one infected object of the running scan (a partial one only on
    // a folder scan; line breaks in the names become '?') and wakes the
    // session.
    void AddScanResponse(const char* detection, const char* objectName, bool partial);
    // Stores the running scan's final result and wakes the session.
    void SignalScanFinished(int result);
    // On the session's thread, while the core finishes its "mail" command:
    // deletes the dropped input only if it is still the file that was checked.
    int DeleteDroppedInput() const { return m_mailFiles.DeleteInput(); }

protected:
    std::atomic<int> m_mailResult{0};
    KivBasSrvSyncEvent m_mailFinished;
    TcpdMailFiles m_mailFiles;

private:
    using ResponsePointer = KivBasSmartPointer<ScanResponse>;

    void OnConnected() override;
    void OnRequestFailed(int status) override;
    void OnRequestDone(KivBasSrvRequest* request) override;
    void OnReplySent();
    void OnRequestReceived();
    // Handles the next complete line, or reads on when there is none.
    void NextCommand();
    void HandleCommand(const KivBasStringBase<char>& line);
    void HandleMail(KivRequestParser& parser);
    void HandleScan(KivRequestParser& parser);
    void HandleVersion(int type);
    void HandleSpamVersion();
    void OnMailFinished(KivBasSrvRequest* request);
    void OnScanEvent(KivBasSrvRequest* request);
    // Writes the next queued infection, or the scan's final reply, or waits
    // on for more.
    void NextScanStep();
    // The scan is over: no more reports; a final reply also decides whether
    // the connection closes after it.
    void EndScan(bool finalReply);
    void ReplyFormatted(KivBasSrvRequest& request, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Written by this thread before it asks for a scan, read by the core's.
    std::atomic<bool> m_singleFile{false};
    KivBasSrvRequest m_scanRequest;
    KivBasSrvRequest m_mailRequest;
    KivBasSrvSyncEvent m_scanEvent;
    // A reply being formatted.
    KivBasStringBase<char> m_text;
    std::atomic<int> m_scanResult{0};
    int m_waitTime = WAIT_FOREVER;
    // Guards m_responses.
    KivBasSyncCriticalSection m_responsesLock;
    KivBasList<ResponsePointer> m_responses;
    KivBasSmartPointer<KivBasSrvProtocolHandler> m_self;
    ITcpdLineServerOwner* m_owner;
};
