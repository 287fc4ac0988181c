// The server manager of the two line servers of kivtcpd (SMTP proxy and scan
// port): for every accepted connection it makes a new, initialised session of
// the kind it was set to. Listening and connection limits are not its work.
#pragma once

#include "base/server/KivBasServerManager.h"

class ITcpdLineServerOwner;
class KivBasLoggerBase;

class TcpdServerManager : public KivBasServerManager {
public:
    enum Kind : int { KIND_NONE = 0, KIND_SMTP = 1, KIND_SCAN_PORT = 2 };
    // The wait time that means no limit.
    static constexpr int WAIT_FOREVER = -1;

    // The owner is not owned and outlives the manager.
    explicit TcpdServerManager(ITcpdLineServerOwner* owner);
    ~TcpdServerManager() override = default;

    // Both before Start; only read afterwards.
    void SetKind(int kind) { m_kind = kind; }
    // Milliseconds each session waits for a mail or scan result, or
    // WAIT_FOREVER.
    void SetWaitTime(int waitTime) { m_waitTime = waitTime; }

    // A new session of the set kind; a kind other than SMTP or scan port is
    // refused. The tag is not used.
    int GetProtocolHandler(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int tag) override;

private:
    int m_kind = KIND_NONE;
    int m_waitTime = WAIT_FOREVER;
    KivBasLoggerBase* m_traceLogger = nullptr;
    ITcpdLineServerOwner* m_owner;
};
