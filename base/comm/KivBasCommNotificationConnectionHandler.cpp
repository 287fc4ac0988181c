// One store server's connection to the client's notification pipe: the peer
// check, the server's name, the move to the watch server's own poll loop and
// the hand-over of every change notification.
#include "base/comm/KivBasCommNotificationConnectionHandler.h"

#include "base/comm/KivBasCommWatchServer.h"
#include "base/server/KivBasSrvLogRecord.h"

#include <sys/socket.h>
#include <unistd.h>

namespace detail {

namespace {

// Keywords below this one belong to the framework's own messages.
constexpr unsigned short FIRST_NOTIFICATION_KEYWORD = 100;
// Servers up to this version never name themselves: their connections move
// to the own poll loop right after the handshake.
constexpr unsigned short LAST_UNNAMED_VERSION = 2;
constexpr uid_t ROOT_UID = 0;

}  // namespace

// Uses this and m_watchServer, so it works only inside the handler's member functions.
#define KIV_NOTIFICATION_TRACE(text, name)                                                                 \
    KIV_SRV_LOG(m_watchServer.GetLogger(), KIV_LOG_SOURCE_COMM_INTERNALS, KIV_LOG_LEVEL_DEBUG,             \
                KivLogObject(this), KivLogString(text), KivLogString(name))

KivBasCommNotificationConnectionHandler::KivBasCommNotificationConnectionHandler(KivBasCommWatchServer& watchServer)
    : m_watchServer(watchServer)
{
}

KivBasCommNotificationConnectionHandler::~KivBasCommNotificationConnectionHandler() = default;

// Asks the kernel for the credentials of the process at the other end of the socket. With an
// effective user id of 1000, peers with uid 1000 or 0 pass and uid 1001 is denied. Without a
// connection or a descriptor the answer is also denial; a failed query returns the errno as an
// error code.
int KivBasCommNotificationConnectionHandler::CheckPeer()
{
    KivBasSrvConnection* connection = GetConnection();
    const int descriptor = connection != nullptr ? connection->GetFd() : -1;
    if (descriptor < 0)
        return KIV_E_ACCESS_DENIED;
    // Zeroed, the uid reads as root's, so the comparison below may run only after getsockopt has
    // succeeded.
    struct ucred credentials {};
    socklen_t length = sizeof(credentials);
    if (getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == -1)
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
    if (credentials.uid != ROOT_UID && credentials.uid != geteuid())
        return KIV_E_ACCESS_DENIED;
    return KIV_OK;
}

// Checks the peer once per connection, at the first request, and passes later requests straight to
// the base.
int KivBasCommNotificationConnectionHandler::Schedule(KivBasSrvRequest* request)
{
    // Before the first byte of the peer is read.
    if (!m_peerChecked) {
        m_peerChecked = true;
        const int result = CheckPeer();
        if (KIV_FAILED(result)) {
            KIV_NOTIFICATION_TRACE("Notification peer refused", "");
            return Die(result);
        }
    }
    return Base::Schedule(request);
}

// Only starts the move. The connection counts as moved when OnConnectionManagerChanged sets
// m_moved.
int KivBasCommNotificationConnectionHandler::MoveToOwnManager()
{
    return ChangeConnectionManager(&m_watchServer.GetOwnConnectionManager());
}

// A version 2 connection moves at once. One of version 3 stays on the shared loop until the server
// has given its name and got the answer.
int KivBasCommNotificationConnectionHandler::OnProtocolInitialized()
{
    return GetProtocolVersion() <= LAST_UNNAMED_VERSION ? MoveToOwnManager() : KIV_OK;
}

// The name response is the one message this class sends, so the move waits until that answer is
// out.
int KivBasCommNotificationConnectionHandler::OnProtocolMessageSend() { return MoveToOwnManager(); }

// From here on change notifications are accepted and a server name is refused.
int KivBasCommNotificationConnectionHandler::OnConnectionManagerChanged()
{
    m_moved = 1;
    return KIV_OK;
}

// Balances HandleConnectionInitialization, so a connection that never gave its name ends without a
// call to the watch server.
void KivBasCommNotificationConnectionHandler::BeforeHandlerDestruction(int)
{
    if (m_serverNamed != 0)
        m_watchServer.HandleConnectionTermination(m_server, m_connectionId);
}

// Reads the keyword, loads the matching message, checks it against m_moved, hands it over and asks
// for the next one. A returned error means that no further receive is started here.
int KivBasCommNotificationConnectionHandler::OnProtocolMessage(Loader& loader)
{
    unsigned short keyword = 0;
    int result = loader.LoadStoredKeyword(keyword);
    if (KIV_FAILED(result))
        return result;
    if (keyword < FIRST_NOTIFICATION_KEYWORD)
        return KIV_E_UNKNOWN_KEYWORD;
    switch (keyword) {
    case KIV_COMM_NOT_ON_KEY_CHANGED: {
        KivBasCommNotPipeProtOnKeyChangedMessage message;
        result = loader.LoadParameters(keyword, message);
        if (KIV_FAILED(result))
            return result;
        KIV_NOTIFICATION_TRACE("OnKeyChanged", message.GetKeyName().GetValue());
        // A change may come only after the move, so that the watch server gets changes from its
        // own poll loop's thread. The parameters are already loaded at this point.
        if (m_moved == 0)
            return KIV_E_UNEXPECTED_MESSAGE;
        // From a version 2 server m_server is still unset, the connection id is 0 and the state id
        // is 0, since neither the server's name nor a record was sent.
        m_watchServer.HandleWatcherEvent(message.GetKeyName(), m_server, m_connectionId,
                                         message.GetKeyParameters(), message.GetContentStateId());
        return StartReceiving();
    }
    case KIV_COMM_NOT_ON_VALUE_CHANGED: {
        KivBasCommNotPipeProtOnValueChangedMessage message;
        result = loader.LoadParameters(keyword, message);
        if (KIV_FAILED(result))
            return result;
        KIV_NOTIFICATION_TRACE("OnValueChanged", message.GetValueName().GetValue());
        if (m_moved == 0)
            return KIV_E_UNEXPECTED_MESSAGE;
        m_watchServer.HandleWatcherEvent(message.GetValueName(), m_server, m_connectionId,
                                         message.GetValueParameters(), message.GetValueStreamDataVector(),
                                         message.GetContentStateId());
        return StartReceiving();
    }
    case KIV_COMM_NOT_ON_KEY_DESTROYED_DUMMY:
    case KIV_COMM_NOT_ON_VALUE_DESTROYED_DUMMY: {
        // One class serves both keywords, since only the name has to be read past.
        KivBasCommNotPipeProtDestroyedDummyMessage message(static_cast<KivBasCommNotificationPipeProtocolKeyword>(keyword));
        result = loader.LoadParameters(keyword, message);
        if (KIV_FAILED(result))
            return result;
        KIV_NOTIFICATION_TRACE("Destroyed notification ignored", "");
        return m_moved != 0 ? StartReceiving() : KIV_E_UNEXPECTED_MESSAGE;
    }
    case KIV_COMM_NOT_SERVER_NAME_COMMAND: {
        KivBasCommNotPipeProtServerNameMessageCommand message;
        result = loader.LoadParameters(keyword, message);
        if (KIV_FAILED(result))
            return result;
        KIV_NOTIFICATION_TRACE("ServerName", message.GetServerPipeName().GetValue());
        // The name belongs before the move. A server up to version 2 moves right after the
        // handshake, so a name from it ends here too.
        if (m_moved != 0)
            return KIV_E_UNEXPECTED_MESSAGE;
        // The connection already has an id from an earlier name; a second name would replace
        // m_server under it.
        if (m_connectionId != 0)
            return KIV_E_UNKNOWN_KEYWORD;
        result = m_server.SetPipeConnection(message.GetServerPipeName().GetValue());
        if (KIV_FAILED(result))
            return result;
        m_watchServer.HandleConnectionInitialization(m_server, m_connectionId);
        // Set only after the watch server was told, so that BeforeHandlerDestruction reports the
        // end of just those connections it knows.
        m_serverNamed = 1;
        // 0 also without an id: such a connection's changes are read again.
        KivBasCommNotPipeProtServerNameMessageResponse response;
        response.SetErrorCode(KIV_OK);
        return SendProtocolMessage(response);
    }
    default:
        KIV_NOTIFICATION_TRACE("Unexpected notification keyword", "");
        return KIV_E_UNEXPECTED_MESSAGE;
    }
}

}  // namespace detail
