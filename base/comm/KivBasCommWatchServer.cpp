// The store client's receiver of change notifications: the notification pipe,
// the watchers of each watched path, their registration with the serving
// store server, the emulated first read and the checks on every notification.
#include "base/comm/KivBasCommWatchServer.h"

#include "base/KivBasPath.h"
#include "base/KivBasSecurityDescriptor.h"
#include "base/comm/KivBasCommNotificationConnectionHandler.h"
#include "base/comm/KivBasCommPathMap.h"
#include "base/comm/KivBasCommPathParser.h"
#include "base/comm/KivBasCommStreamConnection.h"
#include "base/server/KivBasSrvLockGuard.h"
#include "base/server/KivBasSrvLogRecord.h"

#include <new>

namespace detail {

namespace {

using MutexGuard = KivBasSrvLockGuard<KivBasSyncMutex>;
using Connection = KivBasSmartPointer<KivBasCommPhysicalConnectionBase>;

// Pipe settings that have no effect on this platform but travel with the
// listener's parameters.
constexpr unsigned int NOTIFICATION_PIPE_BUFFER_SIZE = 8192;
constexpr int NOTIFICATION_PIPE_LAST_VALUE = 10000;
// A whole value is asked for with offset 0 and count 0.
constexpr long long WHOLE_VALUE_OFFSET = 0;
constexpr unsigned int WHOLE_VALUE_COUNT = 0;

// The macro uses m_logger and this, so it works only inside member functions of the watch server.
// The path argument is any expression that yields a string object with GetValue.
#define KIV_WATCH_TRACE(text, path)                                                                         \
    KIV_SRV_LOG(m_logger, KIV_LOG_SOURCE_COMM_INTERNALS, KIV_LOG_LEVEL_DEBUG, KivLogObject(this), \
                KivLogString(text), KivLogString((path).GetValue()))

// The server parameters come from the notification side while the element holds its command
// connection, so the two are matched by pipe name and not by object identity. An empty connection
// matches no server, and testing that first keeps the dereference valid.
bool SamePipe(const Connection& connection, const KivBasCommConnectionParameters& server)
{
    return !connection.IsEmpty() &&
           connection->GetConnectionParameters().GetPipeConnectionPipeName() == server.GetPipeConnectionPipeName();
}

}  // namespace

// Stops here, while the object is still whole. Once a base destructor runs, virtual dispatch no
// longer reaches this class's GetProtocolHandler.
KivBasCommWatchServer::NotificationConnectionEstablishManager::~NotificationConnectionEstablishManager() { Stop(); }

// Builds a new handler on each call and ties it to the owning watch server, which therefore has to
// outlive the handlers. The output is assigned only after the protocol is initialized, so a
// failing call leaves the caller's pointer as it was.
int KivBasCommWatchServer::NotificationConnectionEstablishManager::GetProtocolHandler(
    KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int)
{
    NotificationConnectionHandler* made = new (std::nothrow) NotificationConnectionHandler(m_owner);
    if (made == nullptr)
        return KIV_E_OUT_OF_MEMORY;
    // From the attach on, the smart pointer owns the new handler, so the failure return below
    // needs no delete.
    KivBasSmartPointer<KivBasSrvProtocolHandler> held;
    int result = held.Attach(made);
    if (KIV_SUCCEEDED(result))
        result = made->InitializeProtocol(KIV_COMM_NOTIFICATION_PROTOCOL_VERSION, 0);
    if (KIV_FAILED(result))
        return result;
    handler = held;
    return KIV_OK;
}

KivBasCommWatchServer::KivBasCommWatchServer(KivBasSyncMutex& clientMutex)
    : m_establishManager(*this), m_clientMutex(clientMutex)
{
}

// Stops both managers while the mutexes, id tables and watchers that the notification handlers use
// still exist; members are destroyed only after this body.
KivBasCommWatchServer::~KivBasCommWatchServer() { Stop(); }

// Prepares everything but opens no pipe; that is left to Start. Each step runs only if the one
// before succeeded, and the first failure code is returned.
int KivBasCommWatchServer::Initialize(KivBasCommPathMap* pathMap, KivBasLoggerBase* logger)
{
    m_logger = logger;
    m_pathMap = pathMap;
    m_sharedInstance = KivBasModuleSingleton<KivBasSrvCommunicationInstance>::GetInstanceSmPtr();
    if (m_sharedInstance.IsEmpty())
        return KIV_E_OUT_OF_MEMORY;
    // The establish manager runs on the shared communication instance, while the own connection
    // manager below is bound to m_ownInstance. The manager is initialized before the listener is
    // registered with it.
    int result = m_establishManager.Initialize(m_sharedInstance.Get());
    if (KIV_SUCCEEDED(result))
        result = m_establishManager.RegisterListener(&m_notificationPipeListener);
    if (KIV_SUCCEEDED(result))
        result = m_ownConnectionManager.Initialize(&m_ownInstance);
    // 0 is never handed out as a connection id.
    if (KIV_SUCCEEDED(result))
        result = m_usedIds.Insert(0);
    // m_ownMutex guards the id tables m_usedIds and m_connectionIds. The handlers lock it, so it
    // has to exist before Start lets a notification connection in.
    if (KIV_SUCCEEDED(result))
        result = m_ownMutex.Create(false);
    return KIV_FAILED(result) ? result : KIV_OK;
}

// Picks a new random pipe name on every call. WatcherCommand sends this name with each watch, so a
// server learns the pipe from the registration, and Start has to come before the first path is
// connected.
int KivBasCommWatchServer::Start()
{
    int result = KivBasFsPath::GetRandomFileName(m_notificationPipeName);
    if (KIV_FAILED(result))
        return result;
    // Only this user (and root) may connect: anyone else could forge changes.
    KivBasSecurityDescriptor::AccessControlEntry entry;
    entry.entity = KivBasSecurityDescriptor::EntityOwner;
    entry.rights = static_cast<KivBasSecurityDescriptor::Right>(KivBasSecurityDescriptor::RightRead |
                                                                KivBasSecurityDescriptor::RightWrite);
    KivBasSecurityDescriptor descriptor;
    // A descriptor that could not be built stops the chain: parameters are then never initialized
    // and the listener is never started without its access rule.
    result = descriptor.Initialize(&entry, 1);
    KivBasSrvPipeParameters parameters;
    if (KIV_SUCCEEDED(result))
        result = parameters.Initialize(m_notificationPipeName.GetValue(), &descriptor,
                                       KIV_COMM_NOTIFICATION_PIPE_BACKLOG, 0, false, KivBasPipeDirectionMode(),
                                       KivBasPipeReadMode(), KivBasPipeWriteMode(), NOTIFICATION_PIPE_BUFFER_SIZE,
                                       NOTIFICATION_PIPE_BUFFER_SIZE, NOTIFICATION_PIPE_LAST_VALUE);
    if (KIV_SUCCEEDED(result))
        result = m_notificationPipeListener.SetParameters(parameters);
    if (KIV_SUCCEEDED(result))
        result = m_ownConnectionManager.Start();
    if (KIV_FAILED(result))
        return result;
    // The listener goes last, when the own connection manager is already running. If it fails,
    // that manager is stopped again, so a failed Start leaves neither running.
    result = m_establishManager.Start();
    if (KIV_FAILED(result)) {
        m_ownConnectionManager.Stop();
        return result;
    }
    return KIV_OK;
}

// Takes the managers down in the reverse order of Start. Both are stopped even if the first
// reports a failure; that first failure is the one returned.
int KivBasCommWatchServer::Stop()
{
    const int established = m_establishManager.Stop();
    const int own = m_ownConnectionManager.Stop();
    return KIV_FAILED(established) ? established : own;
}

// The first watcher of a path creates its element, and later ones join it. m_watchers is changed
// here without taking a mutex, while the notification handlers read it under m_clientMutex, so the
// caller has to hold that one. With normalised set the path is used as the map key unchanged;
// otherwise it is normalized first, so that different spellings of a path share one element.
template <class Watcher>
int KivBasCommWatchServer::RegisterChangeWatcher(const KivBasStringBase<char>& path, Watcher* watcher,
                                                 KivBasCommElementType::Type type, bool normalised)
{
    KivBasStringBase<char> normal;
    int result = normalised ? normal.Assign(path) : KivBasCommPathParser::Normalize(path, normal);
    if (KIV_FAILED(result))
        return result;
    if (ElementPointer* found = m_watchers.FindValue(normal)) {
        // A copy of the smart pointer, not a reference into the map: counting and callbacks can
        // change m_watchers, and the copy keeps the element alive through that.
        const ElementPointer element = *found;
        result = element->AddWatcher(watcher);
        if (KIV_FAILED(result))
            return result;
        const int counted = m_pathMap->WatcherCountInc(normal, element->GetType());
        if (KIV_FAILED(counted)) {
            // Not counted, so not registered either.
            element->RemoveWatcher(watcher);
            return counted;
        }
        // The path's state was delivered before this watcher joined, and the next notification may
        // be far off, so the newcomer alone is called now. Without an earlier event there is
        // nothing to hand over, and it waits for the first one like the others.
        if (element->AlreadyReceivedWatcherEvent())
            element->InvokeCallback(normal, watcher);
        return counted;
    }
    WatchersElement* made = new (std::nothrow) WatchersElement(type);
    if (made == nullptr)
        return KIV_E_OUT_OF_MEMORY;
    ElementPointer element;
    result = element.Attach(made);
    if (KIV_SUCCEEDED(result))
        result = element->AddWatcher(watcher);
    if (KIV_SUCCEEDED(result))
        result = m_watchers.Insert(normal, element);
    if (KIV_FAILED(result))
        return result;
    // The element is in m_watchers before the count is raised, because SetPathConnection looks it
    // up there and answers KIV_E_NOT_REGISTERED for an unknown path. Raising the count first would
    // leave a connection made during the call with no element to attach to.
    result = m_pathMap->WatcherCountInc(normal, type);
    if (KIV_FAILED(result)) {
        // The count was not taken, so only the map entry is undone. The
        // KIV_I_PATH_CONNECTION_EXISTS case below did take it and has to give it back as well.
        m_watchers.Remove(normal);
        return result;
    }
    if (result == KIV_I_PATH_CONNECTION_EXISTS) {
        // The server refused the watch: undo the registration.
        m_pathMap->WatcherCountDec(normal);
        m_watchers.Remove(normal);
        return KIV_E_ITEM_EXISTS;
    }
    return result;
}

// Undoes one registration: the watcher leaves its element, the path map's count drops by one, and
// the entry goes when the element asks for it. An unknown path gives KIV_E_NOT_REGISTERED, and a
// watcher the element cannot remove leaves the count untouched.
template <class Watcher>
int KivBasCommWatchServer::UnregisterChangeWatcher(const KivBasStringBase<char>& path, Watcher* watcher,
                                                   bool normalised)
{
    KivBasStringBase<char> normal;
    int result = normalised ? normal.Assign(path) : KivBasCommPathParser::Normalize(path, normal);
    if (KIV_FAILED(result))
        return result;
    ElementPointer* found = m_watchers.FindValue(normal);
    if (found == nullptr)
        return KIV_E_NOT_REGISTERED;
    const ElementPointer element = *found;
    result = element->RemoveWatcher(watcher);
    if (KIV_FAILED(result))
        return result;
    // The count drops while the entry is still in m_watchers. If the path's connection is given up
    // during this call, ClearPathConnection needs the entry to send the unregister command;
    // without it, it would return KIV_OK and send nothing.
    m_pathMap->WatcherCountDec(normal);
    // Looked up again, since the call above may have changed the map and left the earlier pointer
    // dangling. A missing entry is fine and means there is nothing more to remove.
    found = m_watchers.FindValue(normal);
    if (found != nullptr && (*found)->WantsToBeDestroyed())
        m_watchers.Remove(normal);
    return KIV_OK;
}

int KivBasCommWatchServer::RegisterKeyChangeWatcher(const KivBasStringBase<char>& path,
                                                    KivBasCommAssociativeMemoryKeyWatcherBase* watcher)
{
    return RegisterChangeWatcher(path, watcher, KivBasCommElementType::Key, false);
}

int KivBasCommWatchServer::UnregisterKeyChangeWatcher(const KivBasStringBase<char>& path,
                                                      KivBasCommAssociativeMemoryKeyWatcherBase* watcher)
{
    return UnregisterChangeWatcher(path, watcher, false);
}

int KivBasCommWatchServer::RegisterValueChangeWatcher(const KivBasStringBase<char>& path,
                                                      KivBasCommAssociativeMemoryValueWatcherBase* watcher)
{
    return RegisterChangeWatcher(path, watcher, KivBasCommElementType::Value, false);
}

int KivBasCommWatchServer::UnregisterValueChangeWatcher(const KivBasStringBase<char>& path,
                                                        KivBasCommAssociativeMemoryValueWatcherBase* watcher)
{
    return UnregisterChangeWatcher(path, watcher, false);
}

// Entry watchers bring a path that is already normalized, and it goes into the map as it is. A
// path in another spelling would get an element of its own that no notification for the normalized
// path finds.
int KivBasCommWatchServer::RegisterEntryWatcher(const KivBasStringBase<char>& path,
                                                KivBasCommAssociativeMemoryKeyWatcherBase* watcher)
{
    return RegisterChangeWatcher(path, watcher, KivBasCommElementType::Key, true);
}

int KivBasCommWatchServer::UnregisterEntryWatcher(const KivBasStringBase<char>& path,
                                                  KivBasCommAssociativeMemoryKeyWatcherBase* watcher)
{
    return UnregisterChangeWatcher(path, watcher, true);
}

// Attaches a connection to a watched path, registers the watch with the server and then delivers
// the present state as if a notification had come. The path has to be in normalized form, as the
// map is keyed by it.
int KivBasCommWatchServer::SetPathConnection(const KivBasStringBase<char>& path, Connection& connection,
                                             KivBasCommPathConnectionCallback* callback)
{
    ElementPointer* found = m_watchers.FindValue(path);
    if (found == nullptr)
        return KIV_E_NOT_REGISTERED;
    ElementPointer element = *found;
    element->ResetState();
    element->m_connection = connection;
    element->m_pathCallback = callback;
    // The watch is registered before the state is read. In the opposite order, a change between
    // the read and the registration would be neither in the state read nor notified.
    const int result = RegisterWatcherInternal(path, element);
    if (KIV_FAILED(result)) {
        element->m_connection = {};
        element->m_pathCallback = nullptr;
        return result;
    }
    return EmulateIncomingNotification(path, element);
}

// Detaches a path from its connection and tells its watchers. With unregister false nothing is
// sent, which suits a connection that is already gone. The result of the unregister command does
// not matter here, as the local state is cleared either way. A path without an entry has nothing
// to clear and counts as success.
int KivBasCommWatchServer::ClearPathConnection(const KivBasStringBase<char>& path, bool unregister)
{
    ElementPointer* found = m_watchers.FindValue(path);
    if (found == nullptr)
        return KIV_OK;
    // Holds the element through the callbacks below, which may remove the last watcher and with it
    // the map entry.
    ElementPointer element = *found;
    if (unregister)
        UnregisterWatcherInternal(path, element);
    // Cleared before the watchers are told, so a callback already finds the path unconnected, and
    // the SamePipe test in HandleConnectionTermination no longer matches this element.
    element->m_connection = {};
    element->m_pathCallback = nullptr;
    element->ProcessWatcherDisconnection(path);
    return KIV_OK;
}

// Sends one register or unregister command carrying the watched path and the name of the own
// notification pipe, to which the server's notifications come back. The result is the server's
// error code, or the failure that kept the exchange from completing.
template <class Command, class Response>
int KivBasCommWatchServer::WatcherCommand(const KivBasStringBase<char>& path, Connection& connection)
{
    if (connection.IsEmpty())
        return KIV_E_NOT_CONNECTED;
    Command command;
    Response response;
    const int result = command.SetParameters(path.GetValue(), m_notificationPipeName.GetValue());
    if (KIV_FAILED(result))
        return result;
    return KivBasCommStreamConnection::ProcessCommand(connection, command, response);
}

int KivBasCommWatchServer::RegisterWatcherInternal(const KivBasStringBase<char>& path, ElementPointer& element)
{
    switch (element->GetType()) {
    case KivBasCommElementType::Key:
        return WatcherCommand<KivBasCommPipeProtRegisterKeyWatcherCommand, KivBasCommPipeProtRegisterKeyWatcherResponse>(
            path, element->m_connection);
    case KivBasCommElementType::Value:
        return WatcherCommand<KivBasCommPipeProtRegisterValueWatcherCommand,
                              KivBasCommPipeProtRegisterValueWatcherResponse>(path, element->m_connection);
    // Element types other than key and value have no watch command, so nothing is sent and the
    // step counts as done.
    default:
        return KIV_OK;
    }
}

int KivBasCommWatchServer::UnregisterWatcherInternal(const KivBasStringBase<char>& path, ElementPointer& element)
{
    switch (element->GetType()) {
    case KivBasCommElementType::Key:
        return WatcherCommand<KivBasCommPipeProtUnregisterKeyWatcherCommand,
                              KivBasCommPipeProtUnregisterKeyWatcherResponse>(path, element->m_connection);
    case KivBasCommElementType::Value:
        return WatcherCommand<KivBasCommPipeProtUnregisterValueWatcherCommand,
                              KivBasCommPipeProtUnregisterValueWatcherResponse>(path, element->m_connection);
    default:
        return KIV_OK;
    }
}

int KivBasCommWatchServer::GetKeyParametersInternal(const KivBasStringBase<char>& path, Connection& connection,
                                                    KivBasCommAssociativeMemoryKeyParameters& parameters,
                                                    KivBasCommContentStateId& stateId)
{
    KivBasCommPipeProtGetKeyParamsCommand command;
    KivBasCommPipeProtGetKeyParamsResponse response;
    int result = command.SetParameters(path.GetValue());
    if (KIV_FAILED(result))
        return result;
    // Set before the exchange, because the response has to know whether a locks map is part of the
    // message it reads. On a version-1 connection 1 >= 2 is false and no locks are expected; from
    // version 2 on they are.
    response.GetKeyParameters().SetLocksIncluded(KivBasCommStreamConnection::GetVersion(*connection) >=
                                                 KivBasCommStreamConnection::FIRST_VERSION_WITH_LOCKS);
    result = KivBasCommStreamConnection::ProcessCommand(connection, command, response);
    if (KIV_FAILED(result))
        return result;
    // Swapped only after success, so a failed query leaves the caller's parameters and state id
    // unchanged.
    parameters.Swap(response.GetKeyParameters());
    stateId = response.GetContentStateId();
    return KIV_OK;
}

int KivBasCommWatchServer::GetValueParametersInternal(const KivBasStringBase<char>& path, Connection& connection,
                                                      KivBasCommAssociativeMemoryValueParameters& parameters)
{
    KivBasCommPipeProtGetValueParamsCommand command;
    KivBasCommPipeProtGetValueParamsResponse response;
    int result = command.SetParameters(path.GetValue());
    if (KIV_SUCCEEDED(result))
        result = KivBasCommStreamConnection::ProcessCommand(connection, command, response);
    if (KIV_FAILED(result))
        return result;
    parameters.Swap(response.GetValueParameters());
    return KIV_OK;
}

int KivBasCommWatchServer::GetValueDataInternal(const KivBasStringBase<char>& path, Connection& connection,
                                                KivBasCommPipeProtReadValueDataResponse& response)
{
    KivBasCommPipeProtReadValueDataCommand command;
    int result = command.SetParameters(path.GetValue(), WHOLE_VALUE_OFFSET, WHOLE_VALUE_COUNT);
    if (KIV_SUCCEEDED(result))
        result = KivBasCommStreamConnection::ProcessCommand(connection, command, response);
    // The server may answer with a success code other than KIV_OK; callers get plain KIV_OK for
    // each of them.
    return KIV_FAILED(result) ? result : KIV_OK;
}

// Reads the path's present state over its command connection and passes it to the same Process
// calls that a real notification uses. It serves both as the first read after a connect and as the
// answer to a notification whose own content cannot be applied. If a read fails, no watcher is
// called.
int KivBasCommWatchServer::EmulateIncomingNotification(const KivBasStringBase<char>& path, ElementPointer& element)
{
    // The element's connection may change while the watchers are called.
    Connection connection = element->m_connection;
    if (connection.IsEmpty())
        return KIV_E_NOT_CONNECTED;
    switch (element->GetType()) {
    case KivBasCommElementType::Key: {
        KivBasCommAssociativeMemoryKeyParameters parameters;
        KivBasCommContentStateId stateId;
        const int result = GetKeyParametersInternal(path, connection, parameters, stateId);
        if (KIV_FAILED(result))
            return result;
        KIV_WATCH_TRACE("Key state read", path);
        element->Process(path, parameters, stateId);
        return KIV_OK;
    }
    case KivBasCommElementType::Value: {
        KivBasCommAssociativeMemoryValueParameters parameters;
        KivBasCommPipeProtReadValueDataResponse data;
        // Value parameters and data take two commands, and the watchers are called only when both
        // succeed. The state id handed on is the one that came with the data.
        int result = GetValueParametersInternal(path, connection, parameters);
        if (KIV_SUCCEEDED(result))
            result = GetValueDataInternal(path, connection, data);
        if (KIV_FAILED(result))
            return result;
        KIV_WATCH_TRACE("Value state read", path);
        element->Process(path, parameters, data.GetDataVector(), data.GetContentStateId());
        return KIV_OK;
    }
    default:
        return KIV_OK;
    }
}

// Decides what to do with a notification and returns the element by smart pointer, so it outlives
// changes to the map. The caller already holds m_clientMutex, and m_ownMutex is taken inside it;
// keep that order everywhere, or two threads can block each other.
KivBasCommWatchServer::NotificationAction KivBasCommWatchServer::ClassifyNotification(
    const KivBasStringBase<char>& path, const KivBasCommConnectionParameters& server, unsigned int connectionId,
    KivBasCommElementType::Type type, ElementPointer& element)
{
    ElementPointer* found = m_watchers.FindValue(path);
    // A notification of the other type is dropped as well: key parameters must not reach an
    // element that was registered for a value, nor the reverse.
    if (found == nullptr || (*found)->GetType() != type)
        return DropNotification;
    element = *found;
    // Id 0 is never handed out, so such a connection cannot be checked against the table. Its
    // content is not applied; the state is read again over the element's own connection, if it has
    // one.
    if (connectionId == 0)
        return element->m_connection.IsEmpty() ? DropNotification : ReadAgain;
    // Only the server's current connection, for a path it serves now.
    MutexGuard own(m_ownMutex, MutexGuard::MustAcquire);
    // If a server connected with id 5 and then again with id 6, the table holds 6, and a late
    // notification from 5 is dropped instead of overwriting newer state. The pipe test drops
    // notifications for a path that another server serves by now.
    const unsigned int* current = m_connectionIds.FindValue(server);
    const bool apply = current != nullptr && *current == connectionId && SamePipe(element->m_connection, server);
    return apply ? ApplyNotification : DropNotification;
}

void KivBasCommWatchServer::HandleWatcherEvent(const KivBasStringBase<char>& path,
                                               const KivBasCommConnectionParameters& server,
                                               unsigned int connectionId,
                                               KivBasCommAssociativeMemoryKeyParameters& parameters,
                                               const KivBasCommContentStateId& stateId)
{
    // Held until the watchers' callbacks return, so notifications are applied one at a time and
    // the element's connection stays put between the check and its use. If the mutex cannot be
    // taken, the notification is dropped.
    MutexGuard client(m_clientMutex, MutexGuard::MustAcquire);
    if (!client.Held())
        return;
    ElementPointer element;
    switch (ClassifyNotification(path, server, connectionId, KivBasCommElementType::Key, element)) {
    case ApplyNotification:
        KIV_WATCH_TRACE("Key changed", path);
        element->Process(path, parameters, stateId);
        break;
    case ReadAgain:
        // The parameters that came with the notification are ignored; Process gets the ones read
        // now.
        EmulateIncomingNotification(path, element);
        break;
    case DropNotification:
        break;
    }
}

void KivBasCommWatchServer::HandleWatcherEvent(const KivBasStringBase<char>& path,
                                               const KivBasCommConnectionParameters& server,
                                               unsigned int connectionId,
                                               KivBasCommAssociativeMemoryValueParameters& parameters,
                                               KivBasVector<unsigned char>& data,
                                               const KivBasCommContentStateId& stateId)
{
    MutexGuard client(m_clientMutex, MutexGuard::MustAcquire);
    if (!client.Held())
        return;
    ElementPointer element;
    switch (ClassifyNotification(path, server, connectionId, KivBasCommElementType::Value, element)) {
    case ApplyNotification:
        KIV_WATCH_TRACE("Value changed", path);
        element->Process(path, parameters, data, stateId);
        break;
    case ReadAgain:
        EmulateIncomingNotification(path, element);
        break;
    case DropNotification:
        break;
    }
}

// Gives a new notification connection its id. Only m_ownMutex is needed, so this goes on while
// another thread holds m_clientMutex. On every failure connectionId keeps the value the caller
// gave it.
void KivBasCommWatchServer::HandleConnectionInitialization(const KivBasCommConnectionParameters& server,
                                                           unsigned int& connectionId)
{
    MutexGuard own(m_ownMutex, MutexGuard::MustAcquire);
    if (!own.Held())
        return;
    // The search starts after the last id handed out, so a freed id is not reused at once and a
    // late message cannot pass for a newer connection's. With last id 7 and 8 still in use, the
    // result is 9. When the unsigned counter wraps around it reaches 0, which Initialize reserved,
    // and moves on to 1.
    unsigned int candidate = m_lastId + 1;
    while (m_usedIds.Exists(candidate)) {
        ++candidate;
        if (candidate == m_lastId)
            return;  // every id in use
    }
    if (candidate == m_lastId)
        return;
    if (KIV_FAILED(m_usedIds.Insert(candidate)))
        return;
    // The newest connection of a server is its current one.
    if (KIV_FAILED(m_connectionIds.Insert(server, candidate))) {
        // Gives the id back, so that an id without a server entry does not stay taken.
        m_usedIds.Remove(candidate);
        return;
    }
    m_lastId = candidate;
    connectionId = candidate;
}

// Frees the ended connection's id and, if it was the server's current one, tells the watchers of
// every path served through that pipe about the loss.
void KivBasCommWatchServer::HandleConnectionTermination(const KivBasCommConnectionParameters& server,
                                                        unsigned int connectionId)
{
    MutexGuard client(m_clientMutex, MutexGuard::MustAcquire);
    // Id 0 has to stop here: removing it from m_usedIds would lift the reservation and let it be
    // handed out.
    if (!client.Held() || connectionId == 0)
        return;
    bool current = false;
    {
        // The block limits m_ownMutex to the table update. The watchers are called after it is
        // released, so their callbacks do not hold up new connections waiting for an id.
        MutexGuard own(m_ownMutex, MutexGuard::MustAcquire);
        m_usedIds.Remove(connectionId);
        const unsigned int* found = m_connectionIds.FindValue(server);
        // An older connection may end after its successor took over. If 5 ends while the table
        // holds 6, only id 5 is freed and the watchers hear nothing, as the server is still
        // connected.
        if (found != nullptr && *found == connectionId) {
            m_connectionIds.Remove(server);
            current = true;
        }
    }
    if (!current)
        return;
    // The watchers' callbacks let path map entries release connections and
    // unregister watches, which changes the map: collect first, then tell.
    KivBasVector<KivBasStringBase<char>> paths;
    // Smart pointers keep each element valid even if an earlier callback removes it from
    // m_watchers.
    KivBasVector<ElementPointer> elements;
    for (auto it = m_watchers.Begin(); it != m_watchers.End(); ++it) {
        if (!SamePipe((*it).Value->m_connection, server))
            continue;
        if (KIV_FAILED(paths.PushBack((*it).Key)) || KIV_FAILED(elements.PushBack((*it).Value)))
            break;
    }
    // Bounded by both sizes because a failed PushBack can leave a path without its element: with 3
    // paths and 2 elements, the first 2 are told.
    for (unsigned int i = 0; i < paths.GetSize() && i < elements.GetSize(); ++i) {
        // An earlier loss may already have moved this path elsewhere.
        if (SamePipe(elements[i]->m_connection, server))
            elements[i]->ProcessWatcherDisconnection(paths[i]);
    }
}

}  // namespace detail
