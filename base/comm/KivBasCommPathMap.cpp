// Which store server serves which path: the entries of the paths in use and
// their ancestors, each resolving its server from its parent key's sub-item
// maps and reporting its connection to the elements registered on the path.
#include "base/comm/KivBasCommPathMap.h"

#include "base/comm/KivBasCommPathParser.h"
#include "base/comm/KivBasCommWatchServer.h"

#include <new>

namespace detail {

namespace {

using Connection = KivBasSmartPointer<KivBasCommPhysicalConnectionBase>;
using Callback = KivBasCommAssociativeMemoryConnectionUpdateCallback;

// The callbacks as they are now: one of them may change the list.
int Snapshot(KivBasList<Callback*>& callbacks, KivBasVector<Callback*>& copy)
{
    // Copies the pointers in list order. If one copy fails, the callers tell nobody rather than
    // only some of the callbacks.
    for (KivBasList<Callback*>::Iterator it = callbacks.Begin(); it != callbacks.End(); ++it) {
        const int result = copy.PushBack(*it);
        if (KIV_FAILED(result))
            return result;
    }
    return KIV_OK;
}

}  // namespace

// ---- entry

KivBasCommPathMapElement::KivBasCommPathMapElement(KivBasCommElementType::Type type, KivBasCommPathMap& pathMap)
    : m_pathMap(pathMap), m_type(type)
{
}

KivBasCommPathMapElement::~KivBasCommPathMapElement() = default;

// Closes the matching Enter. Calls nest: a count going from 2 to 1 does nothing, from 1 to 0 it
// runs a release that was put off. That release may delete this entry, so callers must not touch
// members after Leave.
void KivBasCommPathMapElement::Leave()
{
    if (--m_busy == 0 && m_releasePending) {
        m_releasePending = false;
        ReleaseIfApplicable();
    }
}

// The strings are set before the watch is registered, because the parent's record may be reported
// from inside the registration and OnParentChanged then looks up m_name. On failure
// InsertSingleElement removes the entry.
int KivBasCommPathMapElement::Initialize(const KivBasStringBase<char>& path, const KivBasStringBase<char>& name,
                                         const KivBasStringBase<char>& parentPath)
{
    int result = m_path.Assign(path);
    if (KIV_SUCCEEDED(result))
        result = m_name.Assign(name);
    if (KIV_SUCCEEDED(result))
        result = m_parentPath.Assign(parentPath);
    if (KIV_FAILED(result))
        return result;
    return m_pathMap.GetWatchServer().RegisterEntryWatcher(m_parentPath, this);
}

// The root has no parent key to name its server, so its connection comes straight from the
// parameters set on the map.
int KivBasCommPathMapElement::InitializeRoot(const KivBasStringBase<char>& path, const KivBasStringBase<char>& name,
                                             const KivBasCommConnectionParameters& rootParameters, bool& watchFailed)
{
    int result = m_path.Assign(path);
    if (KIV_SUCCEEDED(result))
        result = m_name.Assign(name);
    if (KIV_FAILED(result))
        return result;
    // Set before the connection and the watch: OnParentChanged and OnKeyDisconnected leave a root
    // entry alone, and its own watch would otherwise lead them to resolve it like a child.
    m_root = true;
    result = m_pathMap.GetPhysicalConnections().GetOrCreateConnection(rootParameters, this, m_connection, true);
    if (KIV_FAILED(result))
        return result;
    // A connection that is already up is reported here; otherwise ConnectionStateChanged reports
    // it later.
    if (m_connection->GetState() == KivBasCommPhysicalConnectionBase::Connected)
        ReportEstablishedConnection();
    // Its own watch tells the root entry when the root server goes. A refused
    // watch has released and deleted this entry already.
    result = m_pathMap.GetWatchServer().RegisterEntryWatcher(path, this);
    // The flag lives in the caller, so it can still be written when this entry is gone. No member
    // may be used from here on.
    if (KIV_FAILED(result))
        watchFailed = true;
    return result;
}

int KivBasCommPathMapElement::RegisterCallback(Callback* callback)
{
    const int result = m_callbacks.PushBack(callback);
    if (KIV_FAILED(result))
        return result;
    // A callback that joins after the connection was reported is told at once, as the report is
    // not repeated for it.
    if (m_reported)
        callback->ConnectionEstablished(m_connection);
    return KIV_OK;
}

// A callback that is not in the list is ignored. The entry itself is not released here; the map
// does that as its next step.
void KivBasCommPathMapElement::UnregisterCallback(Callback* callback)
{
    KivBasList<Callback*>::Iterator it = m_callbacks.Find(callback);
    if (it != m_callbacks.End())
        m_callbacks.Remove(it);
}

// Only the step from 0 to 1 starts the watch, and only on a connection already reported. Without
// one, HandleConnectedConnection starts it later.
int KivBasCommPathMapElement::WatcherCountInc()
{
    ++m_watcherCount;
    if (m_watcherCount != 1 || !m_reported)
        return KIV_OK;
    // Keeps the entry alive while the watch server calls back into it. The result is held in a
    // local because Leave may run a release.
    Enter();
    const int result = StartWatching();
    Leave();
    return result;
}

// The step from 1 to 0 ends the watch. The release goes through Leave, so inside an outer call on
// this entry it waits until that call has finished.
int KivBasCommPathMapElement::WatcherCountDec()
{
    Enter();
    --m_watcherCount;
    if (m_watcherCount == 0 && m_reported)
        StopWatching(true);
    m_releasePending = true;
    Leave();
    return KIV_OK;
}

// The entry goes when it has no callbacks and no watchers. Watches by child entries count too, so
// an ancestor outlives its children: /a stays as long as /a/b exists.
int KivBasCommPathMapElement::ReleaseIfApplicable()
{
    if (m_busy != 0) {
        m_releasePending = true;
        return KIV_OK;
    }
    const bool unused = m_callbacks.GetCount() == 0;
    if (m_root && unused && m_watcherCount == 1) {
        // Only its own watch is left; its end comes back here with 0.
        return m_pathMap.GetWatchServer().UnregisterEntryWatcher(m_path, this);
    }
    if (!unused || m_watcherCount != 0)
        return KIV_OK;
    // A local copy, so that the path given to DeleteElement does not belong to the entry being
    // deleted.
    KivBasStringBase<char> path;
    int result = path.Assign(m_path);
    if (KIV_FAILED(result))
        return result;
    // Ends the watch on the parent, which may in turn release the parent's entry when this was its
    // last user.
    if (!m_root)
        m_pathMap.GetWatchServer().UnregisterEntryWatcher(m_parentPath, this);
    if (!m_connection.IsEmpty()) {
        // The local keeps the connection and its parameters valid for the call below, while the
        // member is already empty for anything that calls back.
        const Connection connection = m_connection;
        m_connection = {};
        m_pathMap.GetPhysicalConnections().ReleaseConnection(connection->GetConnectionParameters(), this);
    }
    // Deletes this entry; nothing but the return may follow.
    m_pathMap.DeleteElement(path);
    return KIV_OK;
}

void KivBasCommPathMapElement::ReportEstablishedConnection()
{
    if (m_reported)
        return;
    KivBasVector<Callback*> callbacks;
    if (KIV_FAILED(Snapshot(m_callbacks, callbacks)))
        return;
    const Connection connection = m_connection;
    // Looked up again before each call, because an earlier callback may have unregistered this
    // one, and its object may be gone.
    for (unsigned int i = 0; i < callbacks.GetSize(); ++i)
        if (m_callbacks.Find(callbacks[i]) != m_callbacks.End())
            callbacks[i]->ConnectionEstablished(connection);
    m_reported = true;
}

void KivBasCommPathMapElement::ReportClosedConnection()
{
    if (!m_reported)
        return;
    // Cleared before the callbacks run: a nested close returns at once, and a callback registered
    // from inside is not told of the connection that is going.
    m_reported = false;
    KivBasVector<Callback*> callbacks;
    if (KIV_FAILED(Snapshot(m_callbacks, callbacks)))
        return;
    for (unsigned int i = 0; i < callbacks.GetSize(); ++i)
        if (m_callbacks.Find(callbacks[i]) != m_callbacks.End())
            callbacks[i]->ConnectionClosed();
}

// The elements on the path hear of the connection first; then the path is watched over it, if it
// has watchers.
int KivBasCommPathMapElement::HandleConnectedConnection()
{
    ReportEstablishedConnection();
    return StartWatching();
}

// Ties the path to its connection at the watch server. Does nothing without watchers or when
// already watching. A hard failure still returns KIV_OK, because it is dealt with here by giving
// up the connection.
int KivBasCommPathMapElement::StartWatching()
{
    if (m_watcherCount <= 0 || m_watching)
        return KIV_OK;
    // Set first: the watchers told inside may already lose the watch.
    m_watching = true;
    // A local reference, so that the connection stays valid even if a callback inside empties
    // m_connection.
    Connection connection = m_connection;
    const int result = m_pathMap.GetWatchServer().SetPathConnection(m_path, connection, this);
    if (KIV_SUCCEEDED(result))
        return KIV_OK;
    if (result == KIV_E_ITEM_EXISTS) {
        // Refused: requests still work over the connection, only
        // notifications are missing.
        m_watching = false;
        return KIV_I_PATH_CONNECTION_EXISTS;
    }
    // Still watching, so that the release also clears the path's
    // registration at the watch server, which may point back here.
    ReleaseCurrentConnection(true);
    return KIV_OK;
}

int KivBasCommPathMapElement::StopWatching(bool unregister)
{
    if (!m_watching)
        return KIV_OK;
    // Cleared first, so that a call coming back from ClearPathConnection finds nothing left to
    // stop.
    m_watching = false;
    return m_pathMap.GetWatchServer().ClearPathConnection(m_path, unregister);
}

// Undoes a connection in a fixed order: the elements are told, the watch ends, then the connection
// goes. A root entry only disconnects and keeps the pointer until ReplaceClosedRootConnection puts
// another in its place.
void KivBasCommPathMapElement::ReleaseCurrentConnection(bool unregister)
{
    if (m_connection.IsEmpty())
        return;
    Enter();
    ReportClosedConnection();
    StopWatching(unregister);
    if (m_root) {
        // The physical connections replace it with a new one.
        m_connection->Disconnect();
    } else if (!m_connection.IsEmpty()) {
        // Checked again just above, since a callback may have released the connection meanwhile.
        // The member is emptied before the release, so a nested call does not release it twice.
        const Connection connection = m_connection;
        m_connection = {};
        m_pathMap.GetPhysicalConnections().ReleaseConnection(connection->GetConnectionParameters(), this);
    }
    Leave();
}

// Looks up this entry's name in the parent's map for its type. Say value v of key /a is listed on
// pipe P: if v is still on P, nothing happens; if it is now on Q, P is released and Q connected;
// if v is no longer listed, P is released and the entry stays unresolved.
int KivBasCommPathMapElement::OnParentChanged(const KivBasCommAssociativeMemoryKeyParameters& parentParameters)
{
    // The root watches its own path, so the record that arrives here is its own and says nothing
    // about its server.
    if (m_root)
        return KIV_OK;
    const KivBasCommAssociativeMemorySubItemParametersMap* items = nullptr;
    switch (m_type) {
    case KivBasCommElementType::Key:
        items = &parentParameters.GetSubKeys();
        break;
    case KivBasCommElementType::Value:
        items = &parentParameters.GetValues();
        break;
    case KivBasCommElementType::Channel:
        items = &parentParameters.GetChannels();
        break;
    case KivBasCommElementType::Lock:
        items = &parentParameters.GetLocks();
        break;
    }
    if (items == nullptr)
        return KIV_OK;
    const auto found = items->Find(m_name);
    const KivBasCommConnectionParameters* listed = found != items->End() ? &(*found).Value : nullptr;
    if (!m_connection.IsEmpty()) {
        // Only the pipe name decides whether the server is still the same; other changes in the
        // parent's record leave the connection alone.
        if (listed != nullptr && listed->GetPipeConnectionPipeName() ==
                                     m_connection->GetConnectionParameters().GetPipeConnectionPipeName())
            return KIV_OK;
        ReleaseCurrentConnection(true);
    }
    // A callback during the release may already have brought a new connection, which is then kept.
    // An unlisted item has no server to connect to.
    if (!m_connection.IsEmpty() || listed == nullptr)
        return KIV_OK;
    const int result = m_pathMap.GetPhysicalConnections().GetOrCreateConnection(*listed, this, m_connection, false);
    if (KIV_FAILED(result))
        return result;
    // For a connection that other paths already brought up, the reporting and the watch happen
    // right here.
    if (m_connection->GetState() == KivBasCommPhysicalConnectionBase::Connected)
        return HandleConnectedConnection();
    return KIV_OK;  // the worker thread reports it once it is up
}

// Acts on Connected and Closed only; other states pass without effect. Enter and Leave keep the
// entry alive while its callbacks run.
void KivBasCommPathMapElement::ConnectionStateChanged(KivBasCommPhysicalConnectionBase::ConnectionState state)
{
    Enter();
    if (state == KivBasCommPhysicalConnectionBase::Connected)
        HandleConnectedConnection();
    else if (state == KivBasCommPhysicalConnectionBase::Closed)
        ReleaseCurrentConnection(true);
    Leave();
}

void KivBasCommPathMapElement::ReplaceClosedRootConnection(const Connection& connection)
{
    Enter();
    // Comes first, so that the elements hear of the close before the replacement is taken over.
    ReleaseCurrentConnection(true);
    // The root entry stays among the connection's users. A path served on the
    // root's own pipe left them in the release above; it joins them again, or
    // the replacement would come up without ever being reported to it.
    if (m_root) {
        m_connection = connection;
    } else if (KIV_FAILED(m_pathMap.GetPhysicalConnections().GetOrCreateConnection(
                   connection->GetConnectionParameters(), this, m_connection, false))) {
        // Unresolved, as after any release: the parent's next change
        // resolves it again.
        m_connection = {};
    }
    Leave();
}

// The key's name is not needed: a non-root entry registers for its parent only. Connecting and
// changing are handled alike, by resolving the server anew from the record.
void KivBasCommPathMapElement::OnKeyConnected(const KivBasStringBase<char>&,
                                              const KivBasCommAssociativeMemoryKeyParameters& parameters)
{
    Enter();
    OnParentChanged(parameters);
    Leave();
}

void KivBasCommPathMapElement::OnKeyChanged(const KivBasStringBase<char>&,
                                            const KivBasCommAssociativeMemoryKeyParameters& parameters)
{
    Enter();
    OnParentChanged(parameters);
    Leave();
}

// Without the parent's server this entry's place is unknown, so its connection goes too, until the
// parent's record comes again. The root is left out because the path reported is its own.
void KivBasCommPathMapElement::OnKeyDisconnected(const KivBasStringBase<char>&)
{
    if (m_root)
        return;
    Enter();
    ReleaseCurrentConnection(true);
    Leave();
}

// Nothing to do: this entry started the watch itself, after it had reported the connection to its
// elements.
void KivBasCommPathMapElement::WatcherConnectionUp() {}

// The one release that passes false, which StopWatching hands on to ClearPathConnection.
void KivBasCommPathMapElement::WatcherConnectionDown()
{
    Enter();
    ReleaseCurrentConnection(false);
    Leave();
}

// ---- map

KivBasCommPathMap::KivBasCommPathMap(KivBasCommWatchServer& watchServer,
                                     KivBasCommPhysicalConnections& physicalConnections)
    : m_watchServer(watchServer), m_physicalConnections(physicalConnections)
{
}

// The map owns its entries. They are deleted directly, without the release that would unregister
// watches and change the map during the loop.
KivBasCommPathMap::~KivBasCommPathMap()
{
    for (auto it = m_entries.Begin(); it != m_entries.End(); ++it)
        delete (*it).Value;
}

int KivBasCommPathMap::Initialize(KivBasLoggerBase* logger)
{
    m_logger = logger;
    return KIV_OK;
}

// Read when the root entry is created, so set it before the first path is used; an existing root
// entry keeps the connection it was given.
int KivBasCommPathMap::SetRootConnectionParameters(const KivBasCommConnectionParameters& parameters)
{
    return m_rootParameters.Assign(parameters);
}

// Looks the path up exactly as given, without normalizing it. Null when there is no entry.
KivBasCommPathMapElement* KivBasCommPathMap::GetElement(const KivBasStringBase<char>& path)
{
    KivBasCommPathMapElement** found = m_entries.FindValue(path);
    return found != nullptr ? *found : nullptr;
}

// Normalizes first, so that different spellings of a path share one entry, then creates the entry
// and any ancestors still lacking.
int KivBasCommPathMap::RegisterCallback(const KivBasStringBase<char>& path, Callback* callback,
                                        KivBasCommElementType::Type type)
{
    KivBasStringBase<char> normal;
    int result = KivBasCommPathParser::Normalize(path, normal);
    if (KIV_FAILED(result))
        return result;
    KivBasCommPathMapElement* entry = nullptr;
    result = CreateOrGetElement(normal, entry, type);
    if (KIV_FAILED(result))
        return result;
    result = entry->RegisterCallback(callback);
    // A new entry that got no callback and has no watcher would otherwise stay in the map unused.
    if (KIV_FAILED(result))
        entry->ReleaseIfApplicable();
    return result;
}

// Uses the same normal form as RegisterCallback. A path that does not normalize could not have
// been registered, so it is passed over.
void KivBasCommPathMap::UnregisterCallback(const KivBasStringBase<char>& path, Callback* callback)
{
    KivBasStringBase<char> normal;
    if (KIV_FAILED(KivBasCommPathParser::Normalize(path, normal)))
        return;
    if (KivBasCommPathMapElement* entry = GetElement(normal)) {
        entry->UnregisterCallback(callback);
        entry->ReleaseIfApplicable();
    }
}

int KivBasCommPathMap::WatcherCountInc(const KivBasStringBase<char>& path, KivBasCommElementType::Type type)
{
    // An entry's watch of its parent finds the parent's entry, also where
    // the parent's path (/a/ of /a//b) does not parse on its own.
    KivBasCommPathMapElement* entry = GetElement(path);
    int result = KIV_OK;
    if (entry == nullptr)
        result = CreateOrGetElement(path, entry, type);
    else if (entry->GetType() != type)
        result = KIV_E_INVALID_ITEM_PATH;
    if (KIV_FAILED(result))
        return result;
    result = entry->WatcherCountInc();
    if (KIV_FAILED(result))
        entry->ReleaseIfApplicable();
    return result;
}

// An unknown path counts as done. The entry may be deleted inside the call, so only the returned
// code is used.
int KivBasCommPathMap::WatcherCountDec(const KivBasStringBase<char>& path)
{
    KivBasCommPathMapElement* entry = GetElement(path);
    return entry != nullptr ? entry->WatcherCountDec() : KIV_OK;
}

// Walks from the root down, because each new entry watches its parent's entry. For a lock at /a/b
// the root and /a must be keys, and only /a/b itself is wanted as a lock; an existing entry of
// another type stops the walk.
int KivBasCommPathMap::CreateOrGetElement(const KivBasStringBase<char>& path, KivBasCommPathMapElement*& element,
                                          KivBasCommElementType::Type type)
{
    KivBasCommPathParser parser;
    int result = parser.Parse(path);
    if (KIV_FAILED(result))
        return result;
    KivBasStringBase<char> parent;
    KivBasStringBase<char> current;
    bool created = false;
    KivBasCommPathMapElement* entry = nullptr;
    const unsigned int last = parser.GetItemCount() - 1;
    for (unsigned int i = 0; i <= last; ++i) {
        // The path of the round before becomes the parent. If this round fails, parent therefore
        // names the deepest entry reached so far, which the clean-up below relies on.
        parent.Swap(current);
        result = parser.GetPath(i, current);
        if (KIV_FAILED(result))
            break;
        // Every ancestor is a key.
        const KivBasCommElementType::Type wanted = i == last ? type : KivBasCommElementType::Key;
        entry = GetElement(current);
        if (entry == nullptr) {
            result = InsertSingleElement(current, parent, parser.GetItem(i), entry, wanted);
            if (KIV_FAILED(result))
                break;
            created = true;
        } else if (entry->GetType() != wanted) {
            return KIV_E_INVALID_ITEM_PATH;
        }
    }
    // Releasing the deepest entry is enough: its release ends the watch on its own parent, which
    // then goes in turn if nothing else uses it.
    if (KIV_FAILED(result)) {
        // Entries made by this call that nothing uses go again.
        if (created)
            if (KivBasCommPathMapElement* unused = GetElement(parent))
                unused->ReleaseIfApplicable();
        return result;
    }
    element = entry;
    return KIV_OK;
}

int KivBasCommPathMap::InsertSingleElement(const KivBasStringBase<char>& path, const KivBasStringBase<char>& parentPath,
                                           const KivBasStringBase<char>& name, KivBasCommPathMapElement*& element,
                                           KivBasCommElementType::Type type)
{
    KivBasCommPathMapElement* made = new (std::nothrow) KivBasCommPathMapElement(type, *this);
    if (made == nullptr)
        return KIV_E_OUT_OF_MEMORY;
    // Entered into the map before it is initialized, because the root's watch of its own path
    // looks the entry up here; if it were not found, another root would be created.
    int result = m_entries.Insert(path, made);
    if (KIV_FAILED(result)) {
        delete made;
        return result;
    }
    bool watchFailed = false;
    result = path.IsEmpty() ? made->InitializeRoot(path, name, m_rootParameters, watchFailed)
                            : made->Initialize(path, name, parentPath);
    if (KIV_SUCCEEDED(result)) {
        element = made;
        return KIV_OK;
    }
    // After a refused root watch the entry is already out of the map and deleted, so made must not
    // be touched again. In the other failures it is still whole and is removed here.
    if (!watchFailed) {
        m_entries.Remove(path);
        delete made;
    }
    return result;
}

// Takes the entry out of the map before deleting it, so that no lookup can return a deleted entry.
// Watches and the connection must be given up beforehand, as ReleaseIfApplicable does.
void KivBasCommPathMap::DeleteElement(const KivBasStringBase<char>& path)
{
    KivBasCommPathMapElement* entry = GetElement(path);
    if (entry == nullptr)
        return;
    m_entries.Remove(path);
    delete entry;
}

}  // namespace detail
