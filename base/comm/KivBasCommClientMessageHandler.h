// The sending and receiving end of a store client's pipe connection: one
// store command out, the response with the awaited keyword in.
#pragma once

#include "base/comm/KivBasCommPipeProtocol.h"

namespace detail {

class KivBasCommPhysicalConnectionBase;

// Takes no lock: the caller holds the pipe connection's request mutex from a
// send to the end of its receive. A failure of the socket itself (the peer
// gone, or a deadline run out) marks the owning connection closed, so that the
// connection's users learn of it and a new one is built.
class KivBasCommClientMessageHandler {
public:
    using ClientConnectionHandler = KivBasCommPipeProtocol::ClientConnectionHandler;

    KivBasCommClientMessageHandler(ClientConnectionHandler& handler, KivBasCommPhysicalConnectionBase* owner)
        : m_handler(handler), m_owner(owner)
    {
    }
    KivBasCommClientMessageHandler(const KivBasCommClientMessageHandler&) = delete;
    KivBasCommClientMessageHandler& operator=(const KivBasCommClientMessageHandler&) = delete;

    int SendMessage(KivBasCommPipeProtocol::Message& message);
    // Waits without a limit of its own for the next message; another keyword
    // than the one message carries fails with KIV_E_UNEXPECTED_MESSAGE.
    int ReceiveMessage(KivBasCommPipeProtocol::Message& message);

    ClientConnectionHandler& GetConnectionHandler() { return m_handler; }

private:
    int CheckTransport(int result);

    ClientConnectionHandler& m_handler;
    KivBasCommPhysicalConnectionBase* m_owner;
};

}  // namespace detail
