// The SMTP and scan-port sessions' core-facing halves for tests of the core:
// no connection, they keep what the core hands back.
#pragma once

#include "frontends/TcpdLineServerOwner.h"
#include "tcpd/frontends/TcpdKivHandler.h"
#include "tcpd/frontends/TcpdSmtpHandler.h"

namespace kivtest {

class RecordingSmtpSession : public TcpdSmtpHandler {
public:
    RecordingSmtpSession() : TcpdSmtpHandler(nullptr) {}
    int Schedule(KivBasSrvRequest*) override { return KIV_OK; }
    int Result() const { return m_mailResult; }
    // Whether the core answered within limitMs (0: already).
    bool Answered(int limitMs = 0) { return m_wakeUp.Wait(limitMs) == KIV_OK; }
};

class RecordingKivSession : public TcpdKivHandler {
public:
    RecordingKivSession() : TcpdKivHandler(&LineOwner()) {}
    int Schedule(KivBasSrvRequest*) override { return KIV_OK; }
    int Result() const { return m_mailResult; }
    bool Answered(int limitMs = 0) { return m_mailFinished.Wait(limitMs) == KIV_OK; }

private:
    // Gives the session its loggers and greeting.
    static RecordingLineServerOwner& LineOwner()
    {
        static RecordingLineServerOwner owner;
        return owner;
    }
};

}  // namespace kivtest
