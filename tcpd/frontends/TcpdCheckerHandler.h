// What the clients of the scan daemon and of the anti-spam daemon share on top
// of the request/response layer: the connected event the start-up waits on,
// and the channel-connected flag of the daemon core kept in step with it.
#pragma once

#include "base/KivBasSyncEvent.h"
#include "base/daemon/KivBasLoggerBase.h"
#include "base/server/KivBasSrvLogRecord.h"
#include "component/KivBasProtocolCancellableRequestResponsePersistentHandler.h"
#include "tcpd/frontends/ITcpdCheckerReceiver.h"

// A lost connection resets the flag and the event even when no request was
// pending, so the core never believes in a connection that is gone. The
// channel that asks for transports must be destroyed before the handler.
template <class PP>
class TcpdCheckerHandler : public KivBasProtocolCancellableRequestResponsePersistentHandler<PP> {
    using Layer = KivBasProtocolCancellableRequestResponsePersistentHandler<PP>;

public:
    // 0 once a connection is up (at once, however often it is asked), else
    // KIV_W_TIMEOUT after milliseconds (-1: no limit).
    int WaitForConnection(int milliseconds) { return m_connected.InternalWait(milliseconds); }

    // The event reset and the core's flag cleared (in this order: whoever
    // sees the flag cleared finds the event reset).
    void ResetConnection()
    {
        KIV_SRV_LOG(m_logger, m_source, KIV_LOG_LEVEL_DEBUG, KivLogString("ResetConnection"));
        const int result = m_connected.Reset();
        if (KIV_FAILED(result))
            KIV_SRV_LOG(m_logger, m_source, KIV_LOG_LEVEL_ERROR, KivLogErrorCode(result));
        SetChannelConnected(false);
    }

protected:
    // Neither is owned; the receiver outlives the handler.
    TcpdCheckerHandler(ITcpdCheckerReceiver* receiver, const char* logSource)
        : m_receiver(receiver), m_source(logSource)
    {
    }

    // Once at start-up: the record logger (may be null), the connected event
    // and the layer with the version every connection offers first.
    int InitializeHandler(KivBasLoggerBase* typedLogger, unsigned short version)
    {
        m_logger = typedLogger;
        const int result = m_connected.Create(KivBasSyncEvent::ManualReset, false);
        if (KIV_FAILED(result)) {
            KIV_SRV_LOG(m_logger, m_source, KIV_LOG_LEVEL_ERROR, KivLogErrorCode(result));
            return result;
        }
        return Layer::Initialize(version);
    }

    // The keyword of a received message. KIV_E_MESSAGE_INCOMPLETE passes
    // unlogged: the message comes again with more bytes. Other failures, and
    // the handshake's keywords (lastHandshakeKeyword and below) with
    // KIV_E_UNKNOWN_KEYWORD, are logged at ERROR and returned.
    int LoadKeyword(typename Layer::Loader& loader, unsigned short& keyword, unsigned short lastHandshakeKeyword)
    {
        int result = loader.LoadStoredKeyword(keyword);
        if (result == KIV_E_MESSAGE_INCOMPLETE)
            return result;
        if (KIV_SUCCEEDED(result) && keyword <= lastHandshakeKeyword)
            result = KIV_E_UNKNOWN_KEYWORD;
        if (KIV_FAILED(result))
            KIV_SRV_LOG(m_logger, m_source, KIV_LOG_LEVEL_ERROR, KivLogWord(keyword), KivLogErrorCode(result));
        return result;
    }

    // Loads the message's parameters; failures are passed on as LoadKeyword's.
    int LoadMessage(typename Layer::Loader& loader, unsigned short keyword, typename PP::Message& message)
    {
        const int result = loader.LoadParameters(keyword, message);
        if (KIV_FAILED(result) && result != KIV_E_MESSAGE_INCOMPLETE)
            KIV_SRV_LOG(m_logger, m_source, KIV_LOG_LEVEL_ERROR, KivLogWord(keyword), KivLogErrorCode(result));
        return result;
    }

    // The receiver's calls that belong to this channel.
    virtual void ReportConnected() = 0;
    virtual void SetChannelConnected(bool connected) = 0;

    int OnConnected() override
    {
        ReportConnected();
        const int result = m_connected.Set();
        if (KIV_FAILED(result))
            KIV_SRV_LOG(m_logger, m_source, KIV_LOG_LEVEL_ERROR, KivLogErrorCode(result));
        return result;
    }
    void OnConnectionLost(int) override { ResetConnection(); }
    // The request itself is the core's to resend once the channel is back.
    void OnRequestFailed(unsigned int, unsigned int) override { SetChannelConnected(false); }

    ITcpdCheckerReceiver* const m_receiver;
    KivBasLoggerBase* m_logger = nullptr;
    const char* const m_source;

private:
    KivBasSyncEvent m_connected;
};
