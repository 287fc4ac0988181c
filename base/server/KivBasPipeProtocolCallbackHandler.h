// The asynchronous end of a pipe-protocol connection: the protocol handler of
// one poll-loop connection. It runs the handshake step by step, then moves
// whole messages between the socket and its subclass's callbacks; it never
// blocks and takes no lock.
#pragma once

#include "base/server/KivBasCommMessageTransport.h"
#include "base/server/KivBasPipeProtocolHandshake.h"
#include "base/server/KivBasSrvConnection.h"
#include "base/server/KivBasSrvRequest.h"
#include "base/server/KivBasSrvSyncEvent.h"

namespace detail {

// Drives one connection as a state machine in which each finished request leads to the next.
// Schedule is the entry: a null request starts the handshake, and later calls go by request type
// and m_state to a step that schedules a further request or calls the subclass. The version phase
// moves raw bytes of a length the handshake asks for; from the key phase on, the sender and
// receiver do the framing. Reads fill m_readStorage and writes leave from m_writeStorage.
// InitializeProtocol must come before the first Schedule call.
template <class Protocol>
class KivBasPipeCallbackConnectionHandlerBase : public KivBasSrvProtocolHandler {
public:
    using Message = typename Protocol::Message;
    using Loader = typename Protocol::KivBasCommMessageLoader;
    using Serializer = typename Protocol::KivBasCommMessageSerializer;
    using HandshakeHandler = typename Protocol::HandshakeHandler;

    // A server goes from StateConstructed straight to StateVersionPhase, a client by way of
    // StateConnecting. StateKeyPhase is left out when the handshake ends with the version. In the
    // last two states finished reads and writes are ignored and DefaultAction schedules nothing.
    enum State : int {
        StateConstructed = 0,
        StateConnecting = 1,
        StateVersionPhase = 2,
        StateKeyPhase = 3,
        StateWorking = 4,
        StateChangingManager = 5,
        StateStopRequested = 6,
    };

    // The handshake handler is a member of the subclass and not constructed yet when this runs, so
    // the constructor may only bind the reference.
    KivBasPipeCallbackConnectionHandlerBase(bool isServer, HandshakeHandler& handshake)
        : m_loader(m_readStorage),
          m_serializer(m_writeStorage),
          m_sender(m_writeStorage),
          m_receiver(m_readStorage),
          m_handshake(handshake),
          m_isServer(isServer)
    {
    }
    ~KivBasPipeCallbackConnectionHandlerBase() override
    {
        // The storages go after the layer pointer: they must not decode through it.
        m_readStorage.SetTransportEncodingLayer(nullptr);
        m_writeStorage.SetTransportEncodingLayer(nullptr);
    }

    int Schedule(KivBasSrvRequest* request) override
    {
        // FirstCall closes the connection itself on failure, so its result does not go through
        // EndStep.
        if (request == nullptr)
            return FirstCall();
        int result = request->GetResult();
        // The subclass callback of the step is not called for a failed request; the connection
        // closes with the code of the request.
        if (KIV_FAILED(result)) {
            Log("Request failed with error");
            return EndStep(result);
        }
        switch (request->GetType()) {
        case KivBasSrvRequest::RequestRead:
        case KivBasSrvRequest::RequestReadDescriptor:
            result = ReadFinished();
            break;
        case KivBasSrvRequest::RequestWrite:
        case KivBasSrvRequest::RequestWriteDescriptor:
            result = WriteFinished();
            break;
        case KivBasSrvRequest::RequestConnect:
            result = Connected();
            break;
        case KivBasSrvRequest::RequestEvent:
            // An event request for another event changes nothing, and result keeps the success
            // code of the request.
            if (request->GetSyncEvent() == &m_event)
                result = WokenUp();
            break;
        default:
            break;
        }
        return EndStep(result);
    }

    void ConnectionManagerChanged() override
    {
        // Set before the callback and DefaultAction, as DefaultAction does nothing in any other
        // state.
        m_state = StateWorking;
        int result = OnConnectionManagerChanged();
        if (KIV_FAILED(result)) {
            Log("OnConnectionManagerChanged() returned error");
            // This call does not come through Schedule, so no EndStep follows and the failure has
            // to close the connection here.
            Die(result);
            return;
        }
        result = DefaultAction(AfterHandshake);
        if (KIV_FAILED(result)) {
            Log("Scheduling default action after OnConnectionManagerChanged() returned failed");
            Die(result);
        }
    }

    void BeforeDestruction(int code) override { BeforeHandlerDestruction(code); }

    // The message now in the read storage; the loader stands at its keyword.
    // KIV_E_MESSAGE_INCOMPLETE on an unframed connection asks for one more byte.
    virtual int OnProtocolMessage(Loader& loader) = 0;
    virtual int OnProtocolMessageSend() { return KIV_OK; }
    virtual int OnProtocolInitialized() { return KIV_OK; }
    virtual int OnWokenUp() { return KIV_OK; }
    virtual void BeforeHandlerDestruction(int) {}
    // Fails unless overridden, and ConnectionManagerChanged then closes the connection, so a
    // subclass that uses ChangeConnectionManager has to override it.
    virtual int OnConnectionManagerChanged() { return KIV_E_NOT_SUPPORTED; }
    virtual void Log(const char* text) const
    {
        if (m_logger != nullptr)
            KivBasPipeProtocolTypeLog(m_logger, this, text);
    }

    // The highest version this end speaks; creates the wake-up event. Once,
    // before the connection is registered with its loop.
    int InitializeProtocol(unsigned short version)
    {
        // Holds the highest version of this end until SetTransportMode replaces it with the one
        // agreed on.
        m_version = version;
        m_handshake.SetProtocolVersion(version);
        return m_event.Create(KivBasSyncEvent::ManualReset, false);
    }

    // One message at a time: the next only after OnProtocolMessageSend.
    // Descriptors travel only in frames: an unframed message that would
    // carry some is refused with KIV_E_NOT_SUPPORTED.
    int SendProtocolMessage(const Message& message)
    {
        // The previous write was given the buffer of this storage, so clearing it has to wait
        // until that message is out.
        m_writeStorage.Clear();
        int result = m_serializer.StoreMessage(message);
        // The unframed sender writes only the data buffer, so descriptors would be lost without an
        // error.
        if (KIV_SUCCEEDED(result) && m_sender.IsUnframed() && m_writeStorage.GetDescriptorCount() != 0)
            result = KIV_E_NOT_SUPPORTED;
        if (KIV_FAILED(result)) {
            m_writeStorage.DropUnsent();
            return result;
        }
        result = ScheduleNormalWrite();
        // Keeps DefaultAction from starting a read or a suspend after the callback that sent the
        // message. WriteFinished clears it after the last chunk.
        if (KIV_SUCCEEDED(result))
            m_sending = true;
        return result;
    }
    int StartReceiving()
    {
        // This clears the read storage. A subclass that calls StartReceiving from
        // OnProtocolMessage must have taken what it needs from the loader before.
        const int result = ScheduleNormalRead();
        if (KIV_SUCCEEDED(result))
            m_receiving = true;
        return result;
    }
    int Suspend()
    {
        // The event is manual-reset and stays set until WokenUp resets it, so a WakeUp that comes
        // before Suspend is not lost. Several WakeUp calls before that reset lead to one
        // OnWokenUp.
        int result = m_eventRequest.CreateEventRequest(&m_event, -1);
        if (KIV_SUCCEEDED(result))
            result = Connection()->ScheduleRequest(&m_eventRequest);
        if (KIV_SUCCEEDED(result))
            m_suspended = true;
        return result;
    }
    // Any thread: the loop then calls OnWokenUp.
    int WakeUp() { return m_event.Set(); }
    int Die(int code)
    {
        if (m_logger != nullptr)
            KivBasPipeProtocolTypeLogFormat(m_logger, this, "Due to error %08x, the handler is being destroyed..",
                                            static_cast<unsigned>(code));
        // Tells EndStep that the connection is already being closed, so that it does not close it
        // again. The code is returned so that a step can end with it.
        m_died = true;
        Connection()->Close(code);
        return code;
    }
    int ChangeConnectionManager(KivBasSrvConnectionManagerBase* manager)
    {
        const int result = Connection()->ChangeConnectionManager(manager);
        // Only a successful change leaves StateWorking. From then on DefaultAction stays idle
        // until ConnectionManagerChanged sets the state back.
        if (KIV_SUCCEEDED(result))
            m_state = StateChangingManager;
        return result;
    }
    // An orderly end: the connection closes with 0 after the current step.
    void RequestStop() { m_state = StateStopRequested; }

    bool IsServer() const { return m_isServer; }
    int GetState() const { return m_state; }
    unsigned short GetProtocolVersion() const { return m_version; }
    void SetLogger(KivBasLoggerBase* logger) { m_logger = logger; }
    KivBasLoggerBase* GetLogger() const { return m_logger; }
    // FirstCall reads both values when it makes the connect request, so they have to be set before
    // the connection is first scheduled. A server does not use them.
    void SetConnectParameters(int timeoutMs, bool retry)
    {
        m_connectTimeout = timeoutMs;
        m_connectRetry = retry;
    }
    KivBasSrvSyncEvent& GetWakeUpEvent() { return m_event; }

private:
    enum DefaultAfter { AfterHandshake, AfterMessage, AfterSend, AfterWakeUp };

    KivBasSrvConnection* Connection() const { return GetConnection(); }

    int FirstCall()
    {
        int result;
        if (m_isServer) {
            Log("Server initiating handshake procedure");
            m_state = StateVersionPhase;
            m_readStorage.Clear();
            // The peer's version is not known yet, and with it whether frames are used. The
            // handshake therefore names a plain byte count and the receiver is left out.
            const unsigned int size = m_handshake.GetRequestedReadSize();
            result = m_readStorage.PrepareReceivedData(size);
            if (KIV_FAILED(result))
                Log("Error occured when preparing buffer for initial handshake request.");
            else if (KIV_FAILED(result = ScheduleRead(ReadBuffer(), size)))
                Log("Unable to start listening for initial handshake request.");
        } else {
            Log("Client initiating connection attempt");
            // m_readRequest can serve for the connect as well, since no read is pending before the
            // connection stands.
            result = m_readRequest.CreateConnectRequest(m_connectTimeout, m_connectRetry);
            if (KIV_FAILED(result))
                Log("Unable to create connect request");
            else if (KIV_FAILED(result = Connection()->ScheduleRequest(&m_readRequest)))
                Log("Unable to schedule connect request");
            else
                m_state = StateConnecting;
        }
        if (KIV_FAILED(result)) {
            Log("Shutting down due to error in initialization.");
            Connection()->Close(result);
        }
        return result;
    }

    int Connected()
    {
        Log("Client connected sucecessfully; initiating handshake procedure");
        m_state = StateVersionPhase;
        m_writeStorage.Clear();
        int result = m_handshake.InitiateHandshake(m_serializer);
        if (KIV_FAILED(result)) {
            Log("Error occured when preparing to start handshake after connected.");
            return result;
        }
        // The first message goes out as bare bytes past the sender, because the framing depends on
        // the version still to be agreed on.
        result = ScheduleWrite(m_writeStorage.GetDataBuffer(), m_writeStorage.GetDataSize());
        if (KIV_FAILED(result))
            Log("Failed to prepare write while starting to handshake.");
        return result;
    }

    int ReadFinished()
    {
        switch (m_state) {
        case StateVersionPhase:
            return VersionPhaseRead();
        case StateKeyPhase:
            return KeyPhaseRead();
        case StateWorking:
            return WorkingRead();
        // A read that ends after RequestStop or during a manager change is dropped here; after
        // RequestStop, EndStep then closes the connection.
        default:
            return KIV_OK;
        }
    }

    int VersionPhaseRead()
    {
        // Cleared before the handshake handler runs, which stores its answer here through the
        // serializer.
        m_writeStorage.Clear();
        bool reply = false;
        int result = m_handshake.ProcessIncomingMessage(m_loader, reply, m_serializer);
        if (result == KIV_E_MESSAGE_INCOMPLETE) {
            const unsigned int size = m_handshake.GetRequestedReadSize();
            unsigned char* added = nullptr;
            // The new bytes go behind those already there, and added points to where the next read
            // must put them.
            result = m_readStorage.GrowReceivedData(size, added);
            if (KIV_FAILED(result)) {
                Log("Error occured when expanding buffer for initial handshake response.");
                return result;
            }
            result = ScheduleRead(added, size);
            if (KIV_FAILED(result)) {
                Log("Unable to start listening for another chunk of initial handshake response.");
                return result;
            }
            // The next attempt parses the message from its first byte again, not just the bytes
            // that were added.
            m_readStorage.ResetPositions();
            return KIV_OK;
        }
        if (KIV_FAILED(result))
            return result;
        // Only a client can finish on a read here. A server still has to write its answer, so
        // VersionPhaseWritten makes the same checks for it after the write.
        if (!m_isServer && m_handshake.IsHandshakeFinished()) {
            Log("And the handshake is finished (read just finished)");
            return Finish();
        }
        if (!m_isServer && m_handshake.IsProtocolVersionEstablished()) {
            Log("Protocol version established (read finished)");
            m_state = StateKeyPhase;
            // Must come before the write: the sender decides by this mode whether the key message
            // already in m_writeStorage gets a frame.
            SetTransportMode(m_handshake.GetProtocolVersion());
            return ScheduleNormalWrite();
        }
        result = ScheduleWrite(m_writeStorage.GetDataBuffer(), m_writeStorage.GetDataSize());
        if (KIV_FAILED(result))
            Log("Failed to schedule write.");
        return result;
    }

    // Takes the chunk just read; while the message is not complete, reads on.
    int TakeChunk(bool& complete)
    {
        complete = false;
        const int result = m_receiver.ProcessChunk();
        if (KIV_FAILED(result)) {
            Log("Error when processing chunk of incoming data.");
            return result;
        }
        // Success with complete still false means that the next read is already scheduled, so the
        // caller must return without scheduling anything itself.
        if (!m_receiver.IsMessageComplete())
            return ScheduleNextChunk("Handshake: failed to schedule read for the next chunk of data.");
        complete = true;
        return KIV_OK;
    }

    int KeyPhaseRead()
    {
        bool complete = false;
        int result = TakeChunk(complete);
        if (KIV_FAILED(result) || !complete)
            return result;
        m_writeStorage.Clear();
        bool reply = false;
        result = m_handshake.ProcessIncomingMessage(m_loader, reply, m_serializer);
        // Without frames, only the parse can tell that the message goes on, so more bytes are
        // asked for. In a frame the length is known, and EndedEarly turns the same result into
        // KIV_E_END_OF_STREAM.
        if (result == KIV_E_MESSAGE_INCOMPLETE && m_receiver.IsUnframed()) {
            result = ScheduleNextChunk("Compatibility mode: failed to schedule read for the next chunk of data.");
            if (KIV_SUCCEEDED(result))
                m_readStorage.ResetPositions();
            return result;
        }
        if (KIV_FAILED(result))
            return EndedEarly(result);
        // With a reply, the end of the handshake is looked at in WriteFinished once the reply is
        // out. No reply means that this message was the last.
        if (reply) {
            result = ScheduleNormalWrite();
            if (KIV_FAILED(result))
                Log("Failed to prepare normal write.");
            return result;
        }
        return FinishWithTransportMode();
    }

    int WorkingRead()
    {
        bool complete = false;
        int result = TakeChunk(complete);
        if (KIV_FAILED(result) || !complete)
            return result;
        // Cleared before the callback, so that a StartReceiving made in the callback sets it again
        // and DefaultAction sees it.
        m_receiving = false;
        result = OnProtocolMessage(m_loader);
        if (KIV_SUCCEEDED(result))
            return DefaultAction(AfterMessage);
        // OnProtocolMessage is called again with the same message from its start once more bytes
        // are there, so it must not leave effects behind before it returns
        // KIV_E_MESSAGE_INCOMPLETE.
        if (result == KIV_E_MESSAGE_INCOMPLETE && m_receiver.IsUnframed()) {
            result = ScheduleNextChunk("Compatibility mode: failed to schedule read for the next chunk of data.");
            if (KIV_FAILED(result))
                return result;
            m_readStorage.ResetPositions();
            // The message is still being read. The flag is set here because ScheduleNextChunk,
            // unlike StartReceiving, does not set it.
            m_receiving = true;
            return KIV_OK;
        }
        Log("OnProtocolMessage() returned error; closing the connection.");
        return Die(EndedEarly(result));
    }

    int WriteFinished()
    {
        switch (m_state) {
        case StateVersionPhase:
            return VersionPhaseWritten();
        case StateKeyPhase:
            // HaveDataToSend turns false when the last chunk is prepared, so finding it false here
            // means that this chunk has now been written.
            if (m_sender.HaveDataToSend())
                return SendNextChunk();
            if (m_handshake.IsHandshakeFinished())
                return FinishWithTransportMode();
            // The message is out but the handshake is not over, so the next one comes from the
            // peer.
            return ScheduleNormalRead();
        case StateWorking: {
            if (m_sender.HaveDataToSend())
                return SendNextChunk();
            // Cleared before the callback, which may send the next message at once and set the
            // flag again.
            m_sending = false;
            const int result = OnProtocolMessageSend();
            if (KIV_FAILED(result)) {
                Log("OnProtocolMessageSent() returned error; closing the connection.");
                return Die(result);
            }
            return DefaultAction(AfterSend);
        }
        default:
            return KIV_OK;
        }
    }

    int VersionPhaseWritten()
    {
        m_readStorage.Clear();
        int result;
        // Usually a server that has just sent its answer; a client that has sent its first message
        // goes on below and reads the answer.
        if (m_handshake.IsProtocolVersionEstablished()) {
            Log("Protocol version established (write just finished)");
            if (m_handshake.IsHandshakeFinished()) {
                Log("And the handshake is finished (write just finished)");
                return Finish();
            }
            // From here the peer's key messages come in the agreed transport mode, which has to be
            // set before ScheduleNormalRead prepares the first read.
            m_state = StateKeyPhase;
            SetTransportMode(m_handshake.GetProtocolVersion());
            result = ScheduleNormalRead();
            if (KIV_FAILED(result))
                Log("Failed to schedule read after version was established.");
            return result;
        }
        const unsigned int size = m_handshake.GetRequestedReadSize();
        result = m_readStorage.PrepareReceivedData(size);
        if (KIV_FAILED(result)) {
            Log("Error occured when preparing buffer for initial handshake response.");
            return result;
        }
        result = ScheduleRead(ReadBuffer(), size);
        if (KIV_FAILED(result))
            Log("Unable to start listening for initial handshake response.");
        return result;
    }

    int WokenUp()
    {
        // Reset before the callback: a WakeUp that arrives while OnWokenUp runs sets the event
        // again and ends the next Suspend.
        m_event.Reset();
        m_suspended = false;
        const int result = OnWokenUp();
        if (KIV_FAILED(result)) {
            Log("OnWokenUp() returned error; closing the connection.");
            return Die(result);
        }
        return DefaultAction(AfterWakeUp);
    }

    int Finish()
    {
        // For a handshake that ends in the version phase, where the mode is not set yet. The key
        // phase has set it on entry and calls FinishWithTransportMode directly.
        SetTransportMode(m_handshake.GetProtocolVersion());
        return FinishWithTransportMode();
    }

    int FinishWithTransportMode()
    {
        m_handshake.GetTransportEncodingLayer(m_layer);
        // The layer goes in after the last handshake message has been read or written, so it does
        // not touch the handshake itself. It must be in place before OnProtocolInitialized, which
        // may already send.
        m_readStorage.SetTransportEncodingLayer(m_layer.Get());
        m_writeStorage.SetTransportEncodingLayer(m_layer.Get());
        m_state = StateWorking;
        const int result = OnProtocolInitialized();
        if (KIV_FAILED(result)) {
            Log("OnProtocolInitialized() returned error");
            return Die(result);
        }
        Log("Handshake finished; entering normal working mode");
        return DefaultAction(AfterHandshake);
    }

    // Nothing is scheduled when the subclass has scheduled its own next step.
    int DefaultAction(DefaultAfter after)
    {
        // A scheduled read, write or wait brings the handler back by itself, and a second request
        // on top would reuse one that is pending.
        if (m_state != StateWorking || m_receiving || m_sending || m_suspended)
            return KIV_OK;
        // A server reads after the handshake, answers from OnProtocolMessage and reads again after
        // the send. A client suspends, is woken up to send, reads the answer after the send and
        // suspends again. A message left unanswered in its callback suspends either end until
        // WakeUp.
        switch (after) {
        case AfterHandshake:
            return m_isServer ? StartReceiving() : Suspend();
        case AfterSend:
            return StartReceiving();
        default:
            return Suspend();
        }
    }

    // The end of every step: a failure closes the connection with its code,
    // an owner's stop request with 0.
    int EndStep(int result)
    {
        if (m_died)
            return result;
        if (KIV_FAILED(result)) {
            Log("Shutting down due to error.");
            // Steps just return their error and leave the close to this place.
            Connection()->Close(result);
        } else if (m_state == StateStopRequested) {
            // RequestStop only sets the state, so the connection closes when a step ends. Called
            // outside a step, it takes effect when the next request finishes.
            Log("Shutting down as asked.");
            Connection()->Close(KIV_OK);
        }
        return result;
    }

    // A message whose frame is complete but that still wants bytes is broken.
    int EndedEarly(int result) const
    {
        return result == KIV_E_MESSAGE_INCOMPLETE && !m_receiver.IsUnframed() ? KIV_E_END_OF_STREAM : result;
    }

    void SetTransportMode(unsigned short version)
    {
        m_version = version;
        m_loader.SetProtocolVersion(version);
        m_serializer.SetProtocolVersion(version);
        // With the default first framed version of 4, version 3 gives bare message bytes and
        // version 4 gives frames. Loader, serializer, sender and receiver must agree on this
        // before the next message.
        const bool framed = Protocol::IsFramed(version);
        m_sender.SetUnframed(!framed);
        m_receiver.SetUnframed(!framed);
        // Descriptors need both a frame, whose second block carries them, and a connection that
        // allows them.
        if (framed && Connection()->IsDescriptorTransportAllowed()) {
            m_readStorage.SetDescriptorTransportAllowed(true);
            m_writeStorage.SetDescriptorTransportAllowed(true);
        }
    }

    unsigned char* ReadBuffer() { return const_cast<unsigned char*>(m_readStorage.GetDataBuffer()); }

    // Reads an exact number of bytes past the receiver, for the version phase only.
    int ScheduleRead(unsigned char* buffer, unsigned int length)
    {
        const int result = m_readRequest.CreateReadRequest(buffer, length, false);
        return KIV_FAILED(result) ? result : Connection()->ScheduleRequest(&m_readRequest);
    }
    int ScheduleWrite(const unsigned char* buffer, unsigned int length)
    {
        const int result = m_writeRequest.CreateWriteRequest(buffer, length, false);
        return KIV_FAILED(result) ? result : Connection()->ScheduleRequest(&m_writeRequest);
    }
    int ScheduleNormalRead()
    {
        // Begins a new message and clears the read storage. ScheduleNextChunk leaves this call
        // out, because it must keep the bytes that have already arrived.
        m_receiver.StartReceiving();
        const int result = m_receiver.PrepareRead(m_readRequest);
        if (KIV_FAILED(result)) {
            Log("Failed to prepare read");
            return result;
        }
        return Connection()->ScheduleRequest(&m_readRequest);
    }
    int ScheduleNormalWrite()
    {
        // Starts over with whatever m_writeStorage holds, so the message has to be stored there
        // completely before this call.
        m_sender.StartSending();
        const int result = m_sender.SendChunk(m_writeRequest);
        if (KIV_FAILED(result)) {
            Log("Failed to prepare first chunk to write");
            return result;
        }
        return Connection()->ScheduleRequest(&m_writeRequest);
    }
    int ScheduleNextChunk(const char* failureText)
    {
        int result = m_receiver.PrepareRead(m_readRequest);
        if (KIV_SUCCEEDED(result))
            result = Connection()->ScheduleRequest(&m_readRequest);
        if (KIV_FAILED(result))
            Log(failureText);
        return result;
    }
    int SendNextChunk()
    {
        int result = m_sender.SendChunk(m_writeRequest);
        if (KIV_FAILED(result)) {
            Log("Unable to start sending next chunk.");
            return result;
        }
        result = Connection()->ScheduleRequest(&m_writeRequest);
        if (KIV_FAILED(result))
            Log("Unable to schedule next write request.");
        return result;
    }

    unsigned short m_version = 0;
    int m_state = StateConstructed;
    // These three flags tell DefaultAction which next step is already scheduled. They are set only
    // when scheduling has worked.
    bool m_receiving = false;
    bool m_sending = false;
    bool m_suspended = false;
    bool m_died = false;
    KivBasSrvSyncEvent m_event;
    // One request for each direction and one for the wait, so at most one read and one write can
    // be pending at a time.
    KivBasSrvRequest m_readRequest;
    KivBasSrvRequest m_writeRequest;
    KivBasSrvRequest m_eventRequest;
    KivBasLoggerBase* m_logger = nullptr;
    // The storages stand before the loader, serializer, sender and receiver, which are constructed
    // with references to them; members are constructed in this order and destroyed in the reverse
    // one.
    KivBasCommMessageStorage m_readStorage;
    KivBasCommMessageStorage m_writeStorage;
    Loader m_loader;
    Serializer m_serializer;
    KivBasCommAsyncMessageSender m_sender;
    KivBasCommAsyncMessageReceiver m_receiver;
    // Belongs to the subclass, whose members are destroyed before this base, so the base
    // destructor must not use it.
    HandshakeHandler& m_handshake;
    // Keeps the layer alive that both storages point to without owning it through this pointer.
    typename HandshakeHandler::LayerPointer m_layer;
    bool m_isServer;
    bool m_connectRetry = false;
    int m_connectTimeout = -1;
};

// The end that answers a client accepted by a listener.
template <class Protocol>
class KivBasPipeServerCallbackConnectionHandler : public KivBasPipeCallbackConnectionHandlerBase<Protocol> {
public:
    // Passes on a reference to a member that is constructed only after the base, which is allowed
    // as long as the base constructor does not use it.
    KivBasPipeServerCallbackConnectionHandler() : KivBasPipeCallbackConnectionHandlerBase<Protocol>(true, m_handshake)
    {
    }
    // The flags are not used.
    int InitializeProtocol(unsigned short version, KivBasPipeProtocolFlags)
    {
        // Hides the base method of the same name, so the call has to name the base to reach it.
        return KivBasPipeCallbackConnectionHandlerBase<Protocol>::InitializeProtocol(version);
    }

private:
    typename Protocol::ServerHandshakeHandler m_handshake;
};

// The end that connects itself and starts the handshake.
template <class Protocol>
class KivBasPipeClientCallbackConnectionHandler : public KivBasPipeCallbackConnectionHandlerBase<Protocol> {
public:
    // false makes FirstCall schedule a connect request instead of a read, and makes the handler
    // suspend after the handshake.
    KivBasPipeClientCallbackConnectionHandler()
        : KivBasPipeCallbackConnectionHandlerBase<Protocol>(false, m_handshake)
    {
    }
    // The flags have no effect here either; only the version goes on to the base.
    int InitializeProtocol(unsigned short version, KivBasPipeProtocolFlags)
    {
        return KivBasPipeCallbackConnectionHandlerBase<Protocol>::InitializeProtocol(version);
    }

private:
    typename Protocol::ClientHandshakeHandler m_handshake;
};

}  // namespace detail
