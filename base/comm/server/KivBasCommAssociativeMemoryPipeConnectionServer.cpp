// The store server: start and stop of its two pipes, its creator registries
// and its map of notification forwarders.
#include "base/comm/server/KivBasCommAssociativeMemoryPipeConnectionServer.h"

#include "base/comm/server/KivBasCommAssociativeMemoryClientHandler.h"
#include "base/comm/server/KivBasCommAssociativeMemoryKeyCreator.h"
#include "base/comm/server/KivBasCommAssociativeMemoryValueCreatorBase.h"
#include "base/comm/server/KivBasCommNotificationPipeForwarder.h"

#include <new>

namespace {

// Holds the server mutex for one registry call, once the mutex exists.
class RegistryLock {
public:
    // Before Initialize has created the mutex there is nothing to take: the guard then holds
    // nothing and reports KIV_OK, so creators can be registered before the first Start.
    explicit RegistryLock(KivBasSyncMutex& mutex) : m_mutex(mutex)
    {
        if (m_mutex.Initialized()) {
            m_result = m_mutex.Acquire(-1);
            m_held = m_result >= 0;
        }
    }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
    ~RegistryLock()
    {
        // Gives back only what the constructor took; with no mutex yet, or after a failed
        // acquisition, there is no hold to release.
        if (m_held)
            m_mutex.Release();
    }
    // The failure of taking an existing mutex, else 0.
    int Result() const { return m_result < 0 ? m_result : KIV_OK; }

private:
    KivBasSyncMutex& m_mutex;
    int m_result = KIV_OK;
    bool m_held = false;
};

}  // namespace

namespace {

// Values the pipe parameters carry for every store-server pipe: backlog,
// second count, flag, the three modes, both buffer sizes and the last value.
constexpr unsigned int PIPE_BACKLOG = 10;
constexpr unsigned int PIPE_BUFFER_SIZE = 8192;
constexpr int PIPE_LAST_VALUE = 10000;

// Access classes, handed to the client handlers through the listeners' tags.
constexpr unsigned int MAIN_PIPE_TAG = KivBasCommAccessClassMainPipe;
constexpr unsigned int SECOND_PIPE_TAG = KivBasCommAccessClassSecondPipe;

}  // namespace

// The communication instance may come back empty. A constructor cannot return a code, so
// Initialize tests for that and fails with KIV_E_OUT_OF_MEMORY.
KivBasCommAssociativeMemoryPipeConnectionServer::KivBasCommAssociativeMemoryPipeConnectionServer()
    : m_communicationInstance(KivBasModuleSingleton<KivBasSrvCommunicationInstance>::GetInstanceSmPtr()),
      m_serverManager(this)
{
}

KivBasCommAssociativeMemoryPipeConnectionServer::~KivBasCommAssociativeMemoryPipeConnectionServer()
{
    // A forwarder keeps itself alive for reconnections until it is closed.
    for (auto it = m_forwarders.Begin(); it != m_forwarders.End(); ++it)
        it->Value->Close();
}

// Builds a new client handler on each call. The tag is the one its listener was given in
// Initialize and becomes the handler's access class, which selects the rights masks for that
// client.
int KivBasCommAssociativeMemoryPipeConnectionServer::ServerManager::GetProtocolHandler(
    KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int tag)
{
    KivBasSmartPointer<ClientHandler, KivBasSrvProtocolHandler> client;
    int r = client.Attach(new (std::nothrow) ClientHandler(m_server, static_cast<int>(tag)));
    if (r < 0)
        return r;
    r = client->InitializeProtocol(ClientHandler::PROTOCOL_VERSION, KivBasPipeProtocolFlags());
    if (r < 0)
        return r;
    // Handed out only once the protocol is initialised; on an earlier failure the local smart
    // pointer drops the new object and the caller's pointer stays as it was.
    handler = client;
    return KIV_OK;
}

int KivBasCommAssociativeMemoryPipeConnectionServer::Initialize()
{
    if (m_communicationInstance.IsEmpty())
        return KIV_E_OUT_OF_MEMORY;
    int r = m_mutex.Create(false);
    // Each pipe has a limiter of its own, both with the same two limits, so connections on the
    // second pipe do not use up the main pipe's allowance.
    if (r >= 0)
        r = m_connectionLimiter.Initialize(m_resumeConnections, m_maxConnections);
    if (r >= 0)
        r = m_secondConnectionLimiter.Initialize(m_resumeConnections, m_maxConnections);
    if (r >= 0)
        r = m_serverManager.Initialize(m_communicationInstance.Get());
    if (r >= 0) {
        // Tag, limiter and reserve are set before the listener is registered, so the manager does
        // not see it half configured.
        m_mainListener.SetTag(MAIN_PIPE_TAG);
        m_mainListener.SetConnectionLimiter(&m_connectionLimiter);
        m_mainListener.SetDescriptorReserve(MAIN_PIPE_DESCRIPTOR_RESERVE);
        r = m_serverManager.RegisterListener(&m_mainListener);
    }
    if (r < 0)
        return r;
    // From here on Start sets up two pipes and narrows the main one from everyone to the group.
    m_secondPipe = true;
    m_secondListener.SetTag(SECOND_PIPE_TAG);
    m_secondListener.SetConnectionLimiter(&m_secondConnectionLimiter);
    r = m_serverManager.RegisterListener(&m_secondListener);
    if (r >= 0)
        r = m_connectionManager.Initialize(m_communicationInstance.Get());
    // Set after the last step, so Start skips this method only when all of it has succeeded.
    if (r >= 0)
        m_initialized = true;
    return r;
}

// Gives a listener its name and a descriptor with a single entry. The entry grants RightAll
// whatever the entity is, so the narrower rights of second-pipe clients come from the listener's
// tag and not from here.
int KivBasCommAssociativeMemoryPipeConnectionServer::SetListenerParameters(KivBasSrvPipeListener& listener,
                                                                           const char* pipeName,
                                                                           KivBasSecurityDescriptor::Entity entity)
{
    KivBasSecurityDescriptor::AccessControlEntry entry;
    entry.entity = entity;
    entry.rights = KivBasSecurityDescriptor::RightAll;
    KivBasSecurityDescriptor descriptor;
    KivBasSrvPipeParameters parameters;
    int r = descriptor.AddAccessControlEntry(entry);
    if (r >= 0)
        r = parameters.Initialize(pipeName, &descriptor, PIPE_BACKLOG, 0, true, KivBasPipeDirectionMode(),
                                  KivBasPipeReadMode(), KivBasPipeWriteMode(), PIPE_BUFFER_SIZE, PIPE_BUFFER_SIZE,
                                  PIPE_LAST_VALUE);
    if (r >= 0)
        r = listener.SetParameters(parameters);
    return r;
}

int KivBasCommAssociativeMemoryPipeConnectionServer::Start(const char* pipeName)
{
    // The managers and listeners are set up once, while names and pipe parameters are set on each
    // Start, so a restart after Stop may use another name.
    int r = m_initialized ? KIV_OK : Initialize();
    if (r < 0)
        return r;
    // Kept beyond this call because CreateNotificationPipeForwarder passes it to each forwarder it
    // builds.
    r = m_pipeName.Assign(pipeName);
    if (r < 0)
        return r;
    // Owner and group on the main pipe; everybody, with narrower rights, on the
    // second one.
    r = SetListenerParameters(m_mainListener, pipeName,
                              m_secondPipe ? KivBasSecurityDescriptor::EntityGroup
                                           : KivBasSecurityDescriptor::EntityEveryone);
    if (r >= 0 && m_secondPipe) {
        KivBasStringBase<char> secondName;
        r = secondName.Assign(pipeName);
        // The second pipe's name is the main one with a 1 at the end: "store" gives "store1".
        // Clients of that pipe have to build the name the same way.
        if (r >= 0)
            r = secondName.Append('1');
        if (r >= 0)
            r = SetListenerParameters(m_secondListener, secondName.GetValue(),
                                      KivBasSecurityDescriptor::EntityEveryone);
    }
    // Started before the server manager, so that it is already running when the first client
    // command can arrive.
    if (r >= 0)
        r = m_connectionManager.Start();
    if (r < 0)
        return r;
    r = m_serverManager.Start();
    if (r < 0) {
        // Undoes the step before it, so a failed Start does not leave the connection manager
        // running.
        m_connectionManager.Stop();
        return r;
    }
    m_running = true;
    return KIV_OK;
}

// Stops in the reverse order of Start: first the side that serves clients, then the connection
// manager. A call while not running does nothing and returns KIV_OK. The code returned is the
// server manager's, and the server counts as stopped even when that code is a failure.
int KivBasCommAssociativeMemoryPipeConnectionServer::Stop()
{
    if (!m_running)
        return KIV_OK;
    const int r = m_serverManager.Stop();
    m_connectionManager.Stop();
    m_running = false;
    return r;
}

int KivBasCommAssociativeMemoryPipeConnectionServer::FindNotificationPipeForwarder(
    const char* pipeName, KivBasCommNotificationPipeForwarderPointer& forwarder)
{
    KivBasStringBase<char> key;
    const int r = key.Assign(pipeName);
    if (r < 0)
        return r;
    KivBasCommNotificationPipeForwarderPointer* found = m_forwarders.FindValue(key);
    if (found == nullptr)
        return KIV_E_NOT_REGISTERED;
    // The caller gets a counted reference of its own, so the forwarder outlives a removal from the
    // map. On a miss the caller's pointer is left alone.
    forwarder = *found;
    return KIV_OK;
}

int KivBasCommAssociativeMemoryPipeConnectionServer::AddNotificationPipeForwarder(
    const KivBasCommNotificationPipeForwarderPointer& forwarder)
{
    // The key is the forwarder's own pipe name, the same string by which
    // RemoveNotificationPipeForwarder looks it up again.
    return m_forwarders.Insert(forwarder->GetPipeName(), forwarder);
}

int KivBasCommAssociativeMemoryPipeConnectionServer::RemoveNotificationPipeForwarder(
    NotificationPipeForwarder* forwarder)
{
    // Closed in any case, even when the map has no entry for it. If forwarder B has meanwhile
    // taken the name of forwarder A, removing A closes A, leaves B's entry in place and returns
    // KIV_OK.
    forwarder->Close();
    KivBasCommNotificationPipeForwarderPointer* found = m_forwarders.FindValue(forwarder->GetPipeName());
    // Only this forwarder's own entry goes: another one may serve the name now.
    if (found == nullptr || found->Get() != forwarder)
        return KIV_OK;
    return m_forwarders.Remove(forwarder->GetPipeName());
}

// Shared by the key and value versions, which differ only in the registry the creator comes from.
// A null creator means that no creator is registered under the name.
template <class Creator>
int KivBasCommAssociativeMemoryPipeConnectionServer::RemoveWatcher(Creator* creator, const char* pipeName)
{
    if (creator == nullptr)
        return KIV_E_NOT_REGISTERED;
    KivBasCommNotificationPipeForwarderPointer forwarder;
    int r = FindNotificationPipeForwarder(pipeName, forwarder);
    if (r < 0)
        return r;
    // The creator keeps a plain pointer to the forwarder, so it has to let go before the forwarder
    // may be closed and dropped. The local smart pointer keeps the object alive until this method
    // returns.
    r = creator->UnregisterWatcher(forwarder.Get());
    if (r < 0)
        return r;
    // Asked only after a successful unregistration, so a pipe that was not watching this item does
    // not cost the forwarder a reference. True means it can go; the watcher is already removed by
    // then, so the outcome of the clean-up does not change the result.
    if (forwarder->ReleaseWatcherReference())
        RemoveNotificationPipeForwarder(forwarder.Get());
    return KIV_OK;
}

int KivBasCommAssociativeMemoryPipeConnectionServer::RemoveKeyWatcher(const char* keyName, const char* pipeName)
{
    return RemoveWatcher(GetKeyCreator(keyName), pipeName);
}

int KivBasCommAssociativeMemoryPipeConnectionServer::RemoveValueWatcher(const char* valueName, const char* pipeName)
{
    return RemoveWatcher(GetValueCreator(valueName), pipeName);
}

// The registry stores the plain pointer and does not own the creator, which therefore must stay
// alive until it is unregistered.
template <class Creator>
int KivBasCommAssociativeMemoryPipeConnectionServer::Register(Registry<Creator>& registry, const char* name,
                                                              Creator* creator)
{
    RegistryLock lock(m_mutex);
    if (lock.Result() < 0)
        return lock.Result();
    KivBasStringBase<char> key;
    const int r = key.Assign(name);
    return r < 0 ? r : registry.Insert(key, creator);
}

template <class Creator>
int KivBasCommAssociativeMemoryPipeConnectionServer::Unregister(Registry<Creator>& registry, const char* name)
{
    RegistryLock lock(m_mutex);
    if (lock.Result() < 0)
        return lock.Result();
    KivBasStringBase<char> key;
    const int r = key.Assign(name);
    return r < 0 ? r : registry.Remove(key);
}

// The lock ends with the call and the pointer returned is not counted. Code that waits between two
// steps should look the name up again instead of keeping the pointer, since the creator may be
// unregistered meanwhile. Null stands for an unknown name and also for a name that could not be
// copied.
template <class Creator>
Creator* KivBasCommAssociativeMemoryPipeConnectionServer::Get(Registry<Creator>& registry, const char* name)
{
    RegistryLock lock(m_mutex);
    KivBasStringBase<char> key;
    if (key.Assign(name) < 0)
        return nullptr;
    Creator** found = registry.FindValue(key);
    return found != nullptr ? *found : nullptr;
}

// The four kinds have separate registries, so a key creator and a value creator may share one
// name.
int KivBasCommAssociativeMemoryPipeConnectionServer::RegisterKeyCreator(
    const char* name, KivBasCommAssociativeMemoryKeyCreatorBase* creator)
{
    return Register(m_keyCreators, name, creator);
}

int KivBasCommAssociativeMemoryPipeConnectionServer::RegisterValueCreator(
    const char* name, KivBasCommAssociativeMemoryValueCreatorBase* creator)
{
    return Register(m_valueCreators, name, creator);
}

int KivBasCommAssociativeMemoryPipeConnectionServer::RegisterChannelCreator(
    const char* name, KivBasCommAssociativeMemoryChannelCreatorBase* creator)
{
    return Register(m_channelCreators, name, creator);
}

int KivBasCommAssociativeMemoryPipeConnectionServer::RegisterLockCreator(
    const char* name, KivBasCommAssociativeMemoryLockCreatorBase* creator)
{
    return Register(m_lockCreators, name, creator);
}

int KivBasCommAssociativeMemoryPipeConnectionServer::UnregisterKeyCreator(const char* name)
{
    return Unregister(m_keyCreators, name);
}

int KivBasCommAssociativeMemoryPipeConnectionServer::UnregisterValueCreator(const char* name)
{
    return Unregister(m_valueCreators, name);
}

int KivBasCommAssociativeMemoryPipeConnectionServer::UnregisterChannelCreator(const char* name)
{
    return Unregister(m_channelCreators, name);
}

int KivBasCommAssociativeMemoryPipeConnectionServer::UnregisterLockCreator(const char* name)
{
    return Unregister(m_lockCreators, name);
}

KivBasCommAssociativeMemoryKeyCreatorBase* KivBasCommAssociativeMemoryPipeConnectionServer::GetKeyCreator(
    const char* name)
{
    return Get(m_keyCreators, name);
}

KivBasCommAssociativeMemoryValueCreatorBase* KivBasCommAssociativeMemoryPipeConnectionServer::GetValueCreator(
    const char* name)
{
    return Get(m_valueCreators, name);
}

KivBasCommAssociativeMemoryChannelCreatorBase* KivBasCommAssociativeMemoryPipeConnectionServer::GetChannelCreator(
    const char* name)
{
    return Get(m_channelCreators, name);
}

KivBasCommAssociativeMemoryLockCreatorBase* KivBasCommAssociativeMemoryPipeConnectionServer::GetLockCreator(
    const char* name)
{
    return Get(m_lockCreators, name);
}

int KivBasCommAssociativeMemoryPipeConnectionServer::CreateNotificationPipeForwarder(
    const char* pipeName, KivBasCommNotificationPipeForwarderPointer& forwarder,
    NotificationPipeConnectorCallback* callback)
{
    // The name comes from a client: it must not lead the server to connect
    // to any socket but a pipe of the run folder.
    if (!KivBasSrvIsValidPipeName(pipeName))
        return KIV_E_INVALID_ARG;
    KivBasCommNotificationPipeForwarderPointer created;
    int r = created.Attach(new (std::nothrow) NotificationPipeForwarder(callback));
    // The forwarder receives a counted pointer to itself, with which it stays alive until closed.
    // That is why the failure paths below call Close and do not just let the local pointer go.
    if (r >= 0)
        r = created->Initialize(pipeName, m_pipeName.GetValue(), this, created);
    // In the map from the start, so that later registrations for the pipe
    // share this forwarder and its one connection.
    if (r >= 0)
        r = AddNotificationPipeForwarder(created);
    if (r >= 0) {
        r = created->Connect();
        // It is in the map by now, so closing alone would leave a dead entry for later
        // registrations to find; this call does both.
        if (r < 0)
            RemoveNotificationPipeForwarder(created.Get());
    } else if (!created.IsEmpty()) {
        // Reached when Initialize or the insertion failed, so there is no map entry of its own to
        // take out. When the allocation itself failed there is no object to close.
        created->Close();
    }
    // The caller's pointer is set only on success, and a non-negative result of Connect is passed
    // on unchanged.
    if (r >= 0)
        forwarder = created;
    return r;
}
