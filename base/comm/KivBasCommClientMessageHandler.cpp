// The client message handler: the synchronous handler's send and receive, and
// the closing mark for a connection whose socket failed.
#include "base/comm/KivBasCommClientMessageHandler.h"

#include "base/comm/KivBasCommPhysicalConnections.h"

namespace detail {

int KivBasCommClientMessageHandler::SendMessage(KivBasCommPipeProtocol::Message& message)
{
    return CheckTransport(m_handler.SendMessage(message));
}

int KivBasCommClientMessageHandler::ReceiveMessage(KivBasCommPipeProtocol::Message& message)
{
    return CheckTransport(m_handler.ReceiveMessage(message.GetKeyword(), message));
}

int KivBasCommClientMessageHandler::CheckTransport(int result)
{
    // The socket's own failures: the peer closed, a broken pipe, a deadline
    // (EAGAIN). The connection cannot carry another exchange.
    int errnoValue = 0;
    const bool transport = KIV_FAILED(result) && (result == KIV_E_END_OF_STREAM ||
                                                  KIV_GET_ERRNO_FROM_KIV_ERROR_CODE(errnoValue, result));
    if (transport && m_owner != nullptr) {
        m_owner->Disconnect();
    }
    return result;
}

}  // namespace detail
