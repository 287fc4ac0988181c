// Change notifications to one client notification pipe: the forwarder that
// queues them and the notification-protocol connection that sends them.
#pragma once

#include "base/KivBasList.h"
#include "base/KivBasSmartPointer.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasSyncMutex.h"
#include "base/comm/server/KivBasCommNotificationForwarderBase.h"
#include "base/server/KivBasPipeProtocol.h"

class KivBasCommAssociativeMemoryPipeConnectionServer;
class KivBasCommNotificationPipeHandler;

// Told once whether a new notification pipe was connected (0) or why not.
class KivBasCommNotificationPipeConnectorCallback {
public:
    virtual void OnNotificationPipeConnected(int result) = 0;

protected:
    ~KivBasCommNotificationPipeConnectorCallback() = default;
};

// Queues the messages of every creator that the client watches through the
// pipe. Its connection is made on the event thread; when an established
// connection is lost, the next change connects afresh, so a client whose
// notification server restarted hears of later changes again.
class KivBasCommNotificationPipeForwarder : public detail::KivBasCommInternalNotificationMessageForwarderBase {
public:
    enum State : int {
        StateConnecting = 0,
        StateConnected = 1,
        StateClosed = 2,
        // The connection ended after it was confirmed; the next change makes a
        // new one.
        StateDisconnected = 3,
    };

    // Messages waiting for a slow or stuck client: beyond this the connection
    // is ended and the queue dropped, so that one client cannot make the
    // daemon hold every change in memory; the client's notification server
    // sees the connection end.
    static constexpr unsigned int MAX_QUEUED_MESSAGES = 1024;

    using NotificationPipeForwarder = KivBasCommNotificationPipeForwarder;
    using ForwarderBase = detail::KivBasCommInternalNotificationMessageForwarderBase;

    explicit KivBasCommNotificationPipeForwarder(KivBasCommNotificationPipeConnectorCallback* callback);
    ~KivBasCommNotificationPipeForwarder() override;

    // The client's pipe, the server's own pipe name (sent to the client), the
    // server whose connection manager makes the connections, and the smart
    // pointer that owns this forwarder: it keeps the forwarder alive for a
    // later reconnection until Close.
    int Initialize(const char* pipeName, const char* serverName,
                   KivBasCommAssociativeMemoryPipeConnectionServer* server,
                   const KivBasSmartPointer<NotificationPipeForwarder, ForwarderBase>& self);
    // Makes a connection and its handler and hands them to the server's
    // connection manager, which connects on the event thread.
    int Connect();

    void ForwardMessage(const KivBasCommNotificationMessagePointer& message) override;
    // Final: drops every later message and ends the connection in order.
    void Close();
    // The waiting client is not told any more (its connection went).
    void DetachConnectorCallback();
    void AddWatcherReference();
    // True when that was the last registration.
    bool ReleaseWatcherReference();
    bool HasWatcherReferences();

    const KivBasStringBase<char>& GetPipeName() const { return m_pipeName; }
    const KivBasStringBase<char>& GetServerName() const { return m_serverName; }
    int GetState();

private:
    friend class KivBasCommNotificationPipeHandler;

    int m_state = StateConnecting;
    KivBasList<KivBasCommNotificationMessagePointer> m_queue;
    KivBasStringBase<char> m_pipeName;
    unsigned int m_registrations = 0;
    KivBasSyncMutex m_mutex;
    KivBasCommNotificationPipeHandler* m_handler = nullptr;
    KivBasCommNotificationPipeConnectorCallback* m_callback;
    KivBasStringBase<char> m_serverName;
    KivBasCommAssociativeMemoryPipeConnectionServer* m_server = nullptr;
    KivBasSmartPointer<ForwarderBase> m_self;
    // The queue overflowed: the connection is to end.
    bool m_overflowed = false;
};

// The client end of one notification-protocol connection: after the
// handshake it names the server (protocol version 3 on), then sends the
// forwarder's messages one at a time. It never reads after that exchange.
class KivBasCommNotificationPipeHandler : public KivBasCommNotificationPipeProtocol::ClientCallbackConnectionHandler {
public:
    using NotificationPipeForwarder = KivBasCommNotificationPipeForwarder;

    static constexpr unsigned short PROTOCOL_VERSION = 4;
    // From this version on the server names itself first.
    static constexpr unsigned short SERVER_NAME_VERSION = 3;
    // Keywords below are not messages of the protocol at all.
    static constexpr unsigned short FIRST_NOTIFICATION_KEYWORD = 100;

    // `keepAlive` holds the forwarder for as long as the handler lives.
    KivBasCommNotificationPipeHandler(NotificationPipeForwarder* forwarder,
                                      const KivBasSmartPointer<detail::KivBasCommInternalNotificationMessageForwarderBase>&
                                          keepAlive);
    ~KivBasCommNotificationPipeHandler() override;

    int Initialize(const char* pipeName);

    int OnProtocolMessage(Loader& loader) override;
    int OnProtocolMessageSend() override;
    int OnProtocolInitialized() override;
    int OnWokenUp() override;
    void BeforeHandlerDestruction(int code) override;

private:
    // Under the forwarder's lock.
    int SendNextNotification();
    // Under the forwarder's lock: a connecting forwarder is confirmed and its
    // waiting client told; any other state ends this connection in order.
    void Confirm();
    // Under the forwarder's lock: the connection did not come about.
    void Fail(int code);

    NotificationPipeForwarder* m_forwarder;
    KivBasSmartPointer<detail::KivBasCommInternalNotificationMessageForwarderBase> m_keepAlive;
    KivBasStringBase<char> m_pipeName;
    bool m_awaitingServerName = false;
};

// How the server, its clients and the connections share a forwarder.
using KivBasCommNotificationPipeForwarderPointer =
    KivBasSmartPointer<KivBasCommNotificationPipeForwarder, detail::KivBasCommInternalNotificationMessageForwarderBase>;
