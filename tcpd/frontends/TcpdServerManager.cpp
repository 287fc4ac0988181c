// The line servers' manager: a new session of the set kind for every accepted
// connection.
#include "tcpd/frontends/TcpdServerManager.h"

#include "base/server/KivBasSrvLogRecord.h"
#include "tcpd/frontends/ITcpdLineServerOwner.h"
#include "tcpd/frontends/TcpdKivHandler.h"
#include "tcpd/frontends/TcpdResult.h"
#include "tcpd/frontends/TcpdSmtpHandler.h"

#include <new>

namespace detail {

constexpr const char* KIV_LOG_SOURCE_SERVER_MANAGER = "KIV8.TCPD.SERVERMANAGER";

// Makes, initialises and shares one session; a session that fails is
// destroyed and handler keeps what it held.
template <class Session>
int KivMakeLineSession(ITcpdLineServerOwner* owner, int waitTime, KivBasLoggerBase* logger,
                       KivBasSmartPointer<KivBasSrvProtocolHandler>& handler)
{
    auto* session = new (std::nothrow) Session(owner);
    if (session == nullptr) {
        KIV_SRV_LOG(logger, KIV_LOG_SOURCE_SERVER_MANAGER, KIV_LOG_LEVEL_ERROR, KivLogErrorCode(KIV_E_TCPD_ALLOCATION));
        return KIV_E_TCPD_ALLOCATION;
    }
    const int result = session->Initialize();
    if (KIV_FAILED(result)) {
        delete session;
        return result;
    }
    KivBasSmartPointer<KivBasSrvProtocolHandler> made;
    // Attach destroys the session when it fails.
    const int attached = made.Attach(session);
    if (KIV_FAILED(attached))
        return attached;
    handler = made;
    session->SetWaitTime(waitTime);
    session->SetSelfReference(handler);
    return result;
}

}  // namespace detail

TcpdServerManager::TcpdServerManager(ITcpdLineServerOwner* owner) : m_owner(owner) {}

int TcpdServerManager::GetProtocolHandler(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int)
{
    m_traceLogger = m_owner->GetTypedLogger();
    switch (m_kind) {
    case KIND_SMTP:
        return detail::KivMakeLineSession<TcpdSmtpHandler>(m_owner, m_waitTime, m_traceLogger, handler);
    case KIND_SCAN_PORT:
        return detail::KivMakeLineSession<TcpdKivHandler>(m_owner, m_waitTime, m_traceLogger, handler);
    default:
        KIV_SRV_LOG(m_traceLogger, detail::KIV_LOG_SOURCE_SERVER_MANAGER, KIV_LOG_LEVEL_ERROR, KivLogInt32(m_kind),
                    KivLogErrorCode(KIV_E_TCPD_FAILURE));
        return KIV_E_TCPD_FAILURE;
    }
}
