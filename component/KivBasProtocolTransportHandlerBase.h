// What the owner of an asynchronous pipe-protocol client connection may ask of
// it: send, receive, wait for a wake-up, wake it from another thread, stop.
// The connection's events come back to the owner on the connection's loop.
#pragma once

template <class PP>
class KivBasProtocolTransportHandlerBase {
public:
    KivBasProtocolTransportHandlerBase() = default;
    KivBasProtocolTransportHandlerBase(const KivBasProtocolTransportHandlerBase&) = delete;
    KivBasProtocolTransportHandlerBase& operator=(const KivBasProtocolTransportHandlerBase&) = delete;
    virtual ~KivBasProtocolTransportHandlerBase() = default;

    // The one operation for other threads: the loop then tells the owner
    // OnWokenUp, if the connection is suspended or once it suspends.
    virtual void WakeUp() = 0;
    // Writes one message in the agreed version; the next only after the
    // owner's OnProtocolMessageSend.
    virtual int SendProtocolMessage(const typename PP::Message& message) = 0;
    // Success for 0, else a Result carrying code.
    virtual int SendResult(int code) = 0;
    // Waits for the wake-up event, without limit.
    virtual int Suspend() = 0;
    // Reads the next message.
    virtual int StartReceiving() = 0;
    // Closes the connection with 0 once the operation in hand has finished.
    virtual void RequestShutdown() = 0;
};
