// The store command dispatcher of one client connection and the completion of
// the two commands that wait: a watcher registration while its notification
// pipe connects, and a lock acquisition while another holder has the lock.
#include "base/comm/server/KivBasCommAssociativeMemoryClientHandler.h"

#include "base/comm/server/KivBasCommAssociativeMemoryKeyCreator.h"
#include "base/comm/server/KivBasCommAssociativeMemoryValueCreatorBase.h"
#include "base/comm/server/KivBasCommNotificationPipeForwarder.h"
#include "base/server/KivBasSrvConnection.h"
#include "base/server/KivBasSrvLockGuard.h"

#include <new>
#include <utility>

using Server = KivBasCommAssociativeMemoryPipeConnectionServer;
using Handler = Server::ClientHandler;

namespace {

using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;

// Keywords of the store commands: odd, from the first to the last.
constexpr unsigned short FIRST_COMMAND = KIV_COMM_GET_KEY_PARAMS_COMMAND;
constexpr unsigned short LAST_COMMAND = KIV_COMM_RELEASE_LOCK_COMMAND;
// Keywords below this belong to no protocol message at all.
constexpr unsigned short FIRST_PROTOCOL_KEYWORD = 100;
// The pending result before a callback stored one.
constexpr int NO_RESULT = KIV_I_PENDING;
// From this version on key parameters carry their locks.
constexpr unsigned short LOCKS_VERSION = 2;

// A request field is read only after the whole message is in.
template <class Command>
int LoadCommand(KivBasCommPipeProtocol::KivBasCommMessageLoader& loader, unsigned short keyword, Command& command)
{
    return loader.LoadParameters(keyword, command);
}

// Command keywords are odd and a response keyword follows its command, so 101 would be answered
// with 102. Incoming even keywords are refused in OnProtocolMessage, which keeps a response from
// being taken for a command.
KivBasCommPipeProtocolKeyword ResponseTo(unsigned short keyword)
{
    return static_cast<KivBasCommPipeProtocolKeyword>(keyword + 1);
}

// The creator of the item a command names, by the creator's kind.
template <class Command>
void Find(Server* server, const Command& command, KivBasCommAssociativeMemoryKeyCreatorBase*& creator)
{
    creator = server->GetKeyCreator(command.GetKeyName().GetValue());
}

// The type of the creator argument picks the overload, so the pointer a caller declares before
// LoadChecked decides which lookup runs. The pointer comes back null for a name that is not
// registered.
template <class Command>
void Find(Server* server, const Command& command, KivBasCommAssociativeMemoryValueCreatorBase*& creator)
{
    creator = server->GetValueCreator(command.GetValueName().GetValue());
}

template <class Command>
void Find(Server* server, const Command& command, KivBasCommAssociativeMemoryLockCreatorBase*& creator)
{
    creator = server->GetLockCreator(command.GetLockName().GetValue());
}

// The change is made when the command ignores the state or knows the current one.
int CheckStateId(const KivBasCommContentStateId& sent, const KivBasCommContentStateId& current)
{
    // A client that read the item at one state id and sends that id after the item moved on is
    // refused, so its change cannot overwrite content it has not seen. Callers hold the item's
    // mutex, or the current id could go stale between this test and the change.
    return sent.IgnoreStateId() || sent == current ? KIV_OK : KIV_E_STATE_ID_OUTDATED;
}

}  // namespace

// The masks are fixed here for the life of the connection. The cleanup manager gets this object as
// lock requester while it is still under construction, which works because the manager's
// constructor only stores the pointer.
Handler::ClientHandler(Server* server, int accessClass)
    : m_cleanup(server, this),
      m_server(server),
      m_pendingResult(NO_RESULT),
      m_masks(KivBasCommGetAccessMasks(accessClass))
{
}

// This body runs before the members are destroyed: the timer is stopped and the pending forwarder
// released first, then the destructor of m_cleanup undoes the client's records under the server
// mutex.
Handler::~ClientHandler()
{
    if (!m_handshakeTimer.IsEmpty())
        m_handshakeTimer->Stop();
    m_pendingForwarder = KivBasCommNotificationPipeForwarderPointer();
}

// The first call without a request starts the handshake timer, provided the connection and its
// event manager are there; otherwise a later call can still do so. The timer object stays in
// m_handshakeTimer after it is stopped, so no second one is made here.
int Handler::Schedule(KivBasSrvRequest* request)
{
    if (request == nullptr && m_handshakeTimer.IsEmpty()) {
        KivBasSrvConnection* connection = GetConnection();
        KivBasTimerManager* timers = connection != nullptr ? connection->GetEventManager() : nullptr;
        if (timers != nullptr) {
            KivBasAutoPointer<KivBasTimer> timer(new (std::nothrow) KivBasTimer(timers));
            if (timer.IsEmpty())
                return KIV_E_OUT_OF_MEMORY;
            m_handshakeTimer.Swap(timer);
            m_handshakeTimer->Start(m_server->GetHandshakeTimeout(), this, nullptr);
        }
    }
    return KivBasCommPipeProtocol::ServerCallbackConnectionHandler::Schedule(request);
}

int Handler::OnTimerExpired(void*)
{
    m_handshakeTimer->Stop();
    if (GetState() != StateWorking)
        GetConnection()->CloseInstantly(KIV_W_TIMEOUT);
    return KIV_OK;
}

int Handler::OnProtocolInitialized()
{
    if (!m_handshakeTimer.IsEmpty())
        m_handshakeTimer->Stop();
    return KIV_OK;
}

int Handler::OnProtocolMessage(Loader& loader)
{
    unsigned short keyword = 0;
    const int r = loader.LoadStoredKeyword(keyword);
    if (r < 0)
        return r;
    // Two different refusals: keyword 40 is below the protocol's range and unknown, while 102 is
    // within it but even, so it is no command and is unexpected from a client.
    if (keyword < FIRST_PROTOCOL_KEYWORD)
        return KIV_E_UNKNOWN_KEYWORD;
    if (keyword < FIRST_COMMAND || keyword > LAST_COMMAND || keyword % 2 == 0)
        return KIV_E_UNEXPECTED_MESSAGE;
    // Held from lookup to answer, so a creator found by name and the cleanup records are used
    // under one hold of the server mutex. The commands that wait do not do so in here: they return
    // and are finished from OnWokenUp.
    Guard lock(m_server->GetMutex(), Guard::MustAcquire);
    return Dispatch(keyword, loader);
}

// Runs under the server mutex. The add and remove commands share two methods, which get the record
// kind and the key creator's operation as arguments; both must name the same sort of item, or
// Cleanup would later remove the wrong one.
int Handler::Dispatch(unsigned short keyword, Loader& loader)
{
    using Key = KivBasCommAssociativeMemoryKeyCreatorBase;
    switch (keyword) {
    case KIV_COMM_GET_KEY_PARAMS_COMMAND:
        return GetKeyParams(loader);
    case KIV_COMM_ADD_SUB_KEY_COMMAND:
        return AddSubItem(keyword, loader, ClientDisconnectionCleanupManager::AddedSubKey, &Key::AddSubkey);
    case KIV_COMM_REMOVE_SUB_KEY_COMMAND:
        return RemoveSubItem(keyword, loader, ClientDisconnectionCleanupManager::AddedSubKey, &Key::RemoveSubkey);
    case KIV_COMM_ADD_VALUE_COMMAND:
        return AddSubItem(keyword, loader, ClientDisconnectionCleanupManager::AddedValue, &Key::AddValue);
    case KIV_COMM_REMOVE_VALUE_COMMAND:
        return RemoveSubItem(keyword, loader, ClientDisconnectionCleanupManager::AddedValue, &Key::RemoveValue);
    case KIV_COMM_ADD_CHANNEL_COMMAND:
        return AddSubItem(keyword, loader, ClientDisconnectionCleanupManager::AddedChannel, &Key::AddChannel);
    case KIV_COMM_REMOVE_CHANNEL_COMMAND:
        return RemoveSubItem(keyword, loader, ClientDisconnectionCleanupManager::AddedChannel, &Key::RemoveChannel);
    case KIV_COMM_GET_VALUE_PARAMS_COMMAND:
        return GetValueParams(loader);
    case KIV_COMM_GET_VALUE_SIZE_COMMAND:
        return GetValueSize(loader);
    case KIV_COMM_SET_VALUE_SIZE_COMMAND:
        return SetValueSize(loader);
    case KIV_COMM_READ_VALUE_DATA_COMMAND:
        return ReadValueData(loader);
    case KIV_COMM_WRITE_VALUE_DATA_COMMAND:
        return WriteValueData(loader);
    case KIV_COMM_GET_CHANNEL_PARAMS_COMMAND:
        return GetChannelParams(loader);
    case KIV_COMM_REGISTER_KEY_WATCHER_COMMAND:
    case KIV_COMM_REGISTER_VALUE_WATCHER_COMMAND:
        return RegisterWatcher(keyword, loader);
    case KIV_COMM_UNREGISTER_KEY_WATCHER_COMMAND:
    case KIV_COMM_UNREGISTER_VALUE_WATCHER_COMMAND:
        return UnregisterWatcher(keyword, loader);
    case KIV_COMM_ADD_LOCK_COMMAND:
        return AddSubItem(keyword, loader, ClientDisconnectionCleanupManager::AddedLock, &Key::AddLock);
    case KIV_COMM_REMOVE_LOCK_COMMAND:
        return RemoveSubItem(keyword, loader, ClientDisconnectionCleanupManager::AddedLock, &Key::RemoveLock);
    case KIV_COMM_ACQUIRE_LOCK_COMMAND:
        return AcquireLock(loader);
    default:
        // Relies on the range check in OnProtocolMessage: what is left over is taken as a lock
        // release, so a new command inside the range needs its own case above.
        return ReleaseLock(loader);
    }
}

int Handler::Answer(const KivBasCommPipeProtMessage& response, int setResult)
{
    return setResult < 0 ? setResult : SendProtocolMessage(response);
}

// Keeps two results apart. The return value is negative when the command could not be read, and
// the callers then return without an answer; code is the outcome the client is told, such as an
// unknown name or refused rights. When neither is negative, creator is not null.
template <class Command, class Creator>
int Handler::LoadChecked(Loader& loader, unsigned short keyword, Command& command, KivBasCommAccessRights mask,
                         Creator*& creator, int& code)
{
    const int r = LoadCommand(loader, keyword, command);
    if (r < 0)
        return r;
    // An example of the check that follows: with item rights 0601 a main pipe client may execute,
    // as its mask 0111 shares the bit 0001, while a second pipe client's mask 0110 shares none and
    // is refused.
    Find(m_server, command, creator);
    // The name is registered, then the client's mask meets the creator's rights.
    code = creator == nullptr ? KIV_E_NOT_REGISTERED : KivBasCommCheckAccess(creator->GetRights(), mask);
    return KIV_OK;
}

template <class Response, class... Parameters>
int Handler::Reply(Parameters&&... parameters)
{
    Response response;
    return Answer(response, response.SetParameters(std::forward<Parameters>(parameters)...));
}

int Handler::AnswerCode(unsigned short keyword, int code)
{
    KivBasCommPipeProtErrorCodeResponse response(ResponseTo(keyword));
    return Answer(response, response.SetParameters(code));
}

int Handler::GetKeyParams(Loader& loader)
{
    KivBasCommPipeProtGetKeyParamsCommand command;
    KivBasCommAssociativeMemoryKeyCreatorBase* creator = nullptr;
    int code = KIV_OK;
    const int r = LoadChecked(loader, KIV_COMM_GET_KEY_PARAMS_COMMAND, command, m_masks.execute, creator, code);
    if (r < 0)
        return r;
    KivBasCommAssociativeMemoryKeyParameters parameters;
    KivBasCommContentStateId stateId;
    if (code >= 0) {
        // The parameters and the state id they belong to, read together.
        Guard itemLock(creator->GetMutex(), Guard::MustAcquire);
        code = creator->GetKeyParameters(parameters);
        stateId = creator->GetContentStateId();
    }
    const bool ok = code >= 0;
    return Reply<KivBasCommPipeProtGetKeyParamsResponse>(code, ok ? &parameters : nullptr,
                                                         GetProtocolVersion() >= LOCKS_VERSION, ok ? &stateId : nullptr);
}

// The record is made before the item is added. A name this client already recorded under the key
// is then refused without touching the creator, and a failure to record cannot leave an item in
// the store that Cleanup does not know about.
int Handler::AddSubItem(unsigned short keyword, Loader& loader, Kind kind, KeyOperation add)
{
    KivBasCommPipeProtAddSubItemCommand command(static_cast<KivBasCommPipeProtocolKeyword>(keyword));
    KivBasCommAssociativeMemoryKeyCreatorBase* creator = nullptr;
    int code = KIV_OK;
    const int r = LoadChecked(loader, keyword, command, m_masks.write, creator, code);
    if (r < 0)
        return r;
    const char* keyName = command.GetKeyName().GetValue();
    const char* name = command.GetSubItemParams().GetName().GetValue();
    if (code >= 0)
        code = m_cleanup.RecordAddedItem(keyName, name, kind);
    if (code >= 0) {
        code = (creator->*add)(command.GetSubItemParams());
        // When the creator refuses the item, the record is withdrawn; otherwise Cleanup could
        // later remove an item of that name which another client added.
        if (code < 0)
            m_cleanup.ForgetAddedItem(keyName, name, kind);
    }
    return AnswerCode(keyword, code);
}

int Handler::RemoveSubItem(unsigned short keyword, Loader& loader, Kind kind, KeyRemoval remove)
{
    KivBasCommPipeProtRemoveSubItemCommand command(static_cast<KivBasCommPipeProtocolKeyword>(keyword));
    const int r = LoadCommand(loader, keyword, command);
    if (r < 0)
        return r;
    const char* keyName = command.GetKeyName().GetValue();
    const char* name = command.GetSubItemName().GetValue();
    KivBasCommAssociativeMemoryKeyCreatorBase* creator = m_server->GetKeyCreator(keyName);
    // No rights mask is checked: the client's own record is what entitles it to the removal.
    // Forgetting fails for an item another client added or one of a different kind, and the
    // creator is then left alone.
    int code = creator == nullptr ? KIV_E_NOT_REGISTERED : m_cleanup.ForgetAddedItem(keyName, name, kind);
    if (code >= 0)
        code = (creator->*remove)(name);
    return AnswerCode(keyword, code);
}

int Handler::GetValueParams(Loader& loader)
{
    KivBasCommPipeProtGetValueParamsCommand command;
    KivBasCommAssociativeMemoryValueCreatorBase* creator = nullptr;
    int code = KIV_OK;
    const int r = LoadChecked(loader, KIV_COMM_GET_VALUE_PARAMS_COMMAND, command, m_masks.execute, creator, code);
    if (r < 0)
        return r;
    KivBasCommAssociativeMemoryValueParameters parameters;
    if (code >= 0)
        code = creator->GetValueParameters(parameters);
    return Reply<KivBasCommPipeProtGetValueParamsResponse>(code, code >= 0 ? &parameters : nullptr);
}

int Handler::GetValueSize(Loader& loader)
{
    KivBasCommPipeProtGetValueSizeCommand command;
    KivBasCommAssociativeMemoryValueCreatorBase* creator = nullptr;
    int code = KIV_OK;
    const int r = LoadChecked(loader, KIV_COMM_GET_VALUE_SIZE_COMMAND, command, m_masks.write, creator, code);
    if (r < 0)
        return r;
    long long size = 0;
    KivBasCommContentStateId stateId;
    if (code >= 0) {
        Guard itemLock(creator->GetMutex(), Guard::MustAcquire);
        code = creator->GetValueDataSize(size);
        stateId = creator->GetContentStateId();
    }
    return Reply<KivBasCommPipeProtGetValueSizeResponse>(code, code >= 0 ? size : 0, code >= 0 ? &stateId : nullptr);
}

int Handler::SetValueSize(Loader& loader)
{
    KivBasCommPipeProtSetValueSizeCommand command;
    KivBasCommAssociativeMemoryValueCreatorBase* creator = nullptr;
    int code = KIV_OK;
    const int r = LoadChecked(loader, KIV_COMM_SET_VALUE_SIZE_COMMAND, command, m_masks.write, creator, code);
    if (r < 0)
        return r;
    KivBasCommContentStateId stateId;
    if (code >= 0) {
        // Check and change under the item's lock: an in-process writer must
        // not slip in between.
        Guard itemLock(creator->GetMutex(), Guard::MustAcquire);
        code = CheckStateId(command.GetContentStateId(), creator->GetContentStateId());
        if (code >= 0)
            code = creator->SetValueDataSize(command.GetValueSize());
        // Read again after the attempt: on success the client learns the id to send with its next
        // change, and after an outdated id it learns the current one and can try again.
        stateId = creator->GetContentStateId();
    }
    return Reply<KivBasCommPipeProtSetValueSizeResponse>(code, stateId);
}

int Handler::ReadValueData(Loader& loader)
{
    KivBasCommPipeProtReadValueDataCommand command;
    KivBasCommAssociativeMemoryValueCreatorBase* creator = nullptr;
    int code = KIV_OK;
    const int r = LoadChecked(loader, KIV_COMM_READ_VALUE_DATA_COMMAND, command, m_masks.execute, creator, code);
    if (r < 0)
        return r;
    KivBasVector<unsigned char> buffer;
    unsigned int read = 0;
    KivBasCommContentStateId stateId;
    if (code >= 0) {
        Guard itemLock(creator->GetMutex(), Guard::MustAcquire);
        // A count of 0 asks for the rest: with 250 bytes stored and offset 100 it becomes 150;
        // with offset 300 it stays 0 and the read is skipped, leaving a successful answer without
        // data.
        long long count = command.GetBytesToRead();
        if (count == 0) {
            // Everything from the offset on; an offset past the end reads nothing.
            long long size = 0;
            code = creator->GetValueDataSize(size);
            count = size > command.GetValueOffset() ? size - command.GetValueOffset() : 0;
        }
        // The answer must fit one message: a larger count is refused before
        // anything is allocated for it.
        if (code >= 0 && count > KIV_COMM_MAX_VALUE_DATA)
            code = KIV_E_VALUE_OVERFLOW;
        if (code >= 0)
            code = buffer.Resize(static_cast<unsigned int>(count));
        if (code >= 0 && count > 0)
            code = creator->ReadValueData(command.GetValueOffset(), buffer.Data(), static_cast<unsigned int>(count),
                                          &read);
        stateId = creator->GetContentStateId();
    }
    // The answer carries the number of bytes the creator reported as read, not the count asked
    // for; when that is 0 the data pointer is null.
    return Reply<KivBasCommPipeProtReadValueDataResponse>(code, read, read > 0 ? buffer.Data() : nullptr, &stateId);
}

int Handler::WriteValueData(Loader& loader)
{
    KivBasCommPipeProtWriteValueDataCommand command;
    KivBasCommAssociativeMemoryValueCreatorBase* creator = nullptr;
    int code = KIV_OK;
    const int r = LoadChecked(loader, KIV_COMM_WRITE_VALUE_DATA_COMMAND, command, m_masks.write, creator, code);
    if (r < 0)
        return r;
    unsigned int written = 0;
    KivBasCommContentStateId stateId;
    if (code >= 0) {
        Guard itemLock(creator->GetMutex(), Guard::MustAcquire);
        // The answer carries the id from before the write; callers rely on it.
        stateId = creator->GetContentStateId();
        code = CheckStateId(command.GetContentStateId(), stateId);
        if (code >= 0)
            code = creator->WriteValueData(command.GetValueOffset(), command.GetData(), command.GetBytesToWrite(),
                                           &written);
    }
    return Reply<KivBasCommPipeProtWriteValueDataResponse>(code, code >= 0 ? written : 0, stateId);
}

int Handler::GetChannelParams(Loader& loader)
{
    KivBasCommPipeProtGetChannelParamsCommand command;
    int r = LoadCommand(loader, KIV_COMM_GET_CHANNEL_PARAMS_COMMAND, command);
    if (r < 0)
        return r;
    KivBasCommAssociativeMemoryChannelCreatorBase* creator =
        m_server->GetChannelCreator(command.GetChannelName().GetValue());
    int code = creator == nullptr ? KIV_E_NOT_REGISTERED : KIV_OK;
    KivBasCommAssociativeMemoryChannelParameters parameters;
    if (code >= 0)
        code = creator->GetChannelParameters(parameters);
    return Reply<KivBasCommPipeProtGetChannelParamsResponse>(code, code >= 0 ? &parameters : nullptr);
}

// Expects one of the two register keywords: anything but the key one is looked up as a value, so
// an unregister keyword would search the wrong set. Both creator types convert to their common
// base here, and a null creator stays null.
detail::KivBasCommWatchedItem* Handler::FindWatchedItem(unsigned short keyword, const char* name, int& code)
{
    detail::KivBasCommWatchedItem* item = nullptr;
    if (keyword == KIV_COMM_REGISTER_KEY_WATCHER_COMMAND)
        item = m_server->GetKeyCreator(name);
    else
        item = m_server->GetValueCreator(name);
    code = item == nullptr ? KIV_E_NOT_REGISTERED : KIV_OK;
    return item;
}

int Handler::RegisterWatcher(unsigned short keyword, Loader& loader)
{
    KivBasCommPipeProtRegisterWatcherCommand command(static_cast<KivBasCommPipeProtocolKeyword>(keyword));
    const int r = LoadCommand(loader, keyword, command);
    if (r < 0)
        return r;
    const char* itemName = command.GetItemName().GetValue();
    const char* pipeName = command.GetNotificationPipeName().GetValue();
    const auto kind = keyword == KIV_COMM_REGISTER_KEY_WATCHER_COMMAND ? ClientDisconnectionCleanupManager::KeyWatcher
                                                                      : ClientDisconnectionCleanupManager::ValueWatcher;
    int code = KIV_OK;
    detail::KivBasCommWatchedItem* item = FindWatchedItem(keyword, itemName, code);
    if (code >= 0)
        code = KivBasCommCheckAccess(item->GetRights(), m_masks.execute);
    KivBasCommPipeProtRegisterWatcherResponse response(ResponseTo(keyword));
    if (code < 0)
        return Answer(response, response.SetParameters(code));

    KivBasCommNotificationPipeForwarderPointer forwarder;
    code = m_server->FindNotificationPipeForwarder(pipeName, forwarder);
    if (code >= 0) {
        // Three steps that stand or fall together: the registration with the item, the record for
        // Cleanup and the forwarder's reference. The reference comes last because
        // DropUnusedForwarder takes it as a sign that a watcher uses the forwarder; if recording
        // fails, the registration is taken back.
        code = item->RegisterWatcher(forwarder.Get());
        if (code >= 0) {
            code = m_cleanup.RecordWatcher(itemName, pipeName, kind);
            if (code < 0)
                item->UnregisterWatcher(forwarder.Get());
            else
                forwarder->AddWatcherReference();
        }
        return Answer(response, response.SetParameters(code));
    }
    if (code != KIV_E_NOT_REGISTERED)
        return Answer(response, response.SetParameters(code));

    // A pipe the server does not know yet: answered once it is connected.
    code = m_pendingName.Assign(itemName);
    // The item name was copied because the command it points into is gone by the time the pipe
    // connects. This handler is passed as the callback, so the result arrives through
    // OnNotificationPipeConnected.
    if (code >= 0)
        code = m_server->CreateNotificationPipeForwarder(pipeName, m_pendingForwarder, this);
    if (code < 0) {
        m_pendingForwarder = KivBasCommNotificationPipeForwarderPointer();
        return Answer(response, response.SetParameters(code));
    }
    // OnWokenUp and BeforeHandlerDestruction need these to finish or abandon the registration. The
    // pending result is not reset at this point, as that could wipe out one that arrived while the
    // forwarder was being created.
    m_pendingKind = PendingNotificationPipe;
    m_pendingKeyword = keyword;
    return KIV_OK;
}

int Handler::UnregisterWatcher(unsigned short keyword, Loader& loader)
{
    KivBasCommPipeProtRegisterWatcherCommand command(static_cast<KivBasCommPipeProtocolKeyword>(keyword));
    const int r = LoadCommand(loader, keyword, command);
    if (r < 0)
        return r;
    const char* itemName = command.GetItemName().GetValue();
    const char* pipeName = command.GetNotificationPipeName().GetValue();
    const bool key = keyword == KIV_COMM_UNREGISTER_KEY_WATCHER_COMMAND;
    // Takes back one registration: with count 2 on record, the first call leaves 1 and removes one
    // watcher from the server. A pair this client did not record is refused before the server is
    // asked, so a client cannot cancel registrations it did not make.
    int code = m_cleanup.ForgetWatcher(itemName, pipeName,
                                       key ? ClientDisconnectionCleanupManager::KeyWatcher
                                           : ClientDisconnectionCleanupManager::ValueWatcher);
    if (code >= 0)
        code = key ? m_server->RemoveKeyWatcher(itemName, pipeName) : m_server->RemoveValueWatcher(itemName, pipeName);
    KivBasCommPipeProtRegisterWatcherResponse response(ResponseTo(keyword));
    return Answer(response, response.SetParameters(code));
}

int Handler::AcquireLock(Loader& loader)
{
    KivBasCommPipeProtAcquireLockCommand command;
    KivBasCommAssociativeMemoryLockCreatorBase* creator = nullptr;
    int code = KIV_OK;
    const int r = LoadChecked(loader, KIV_COMM_ACQUIRE_LOCK_COMMAND, command, m_masks.read, creator, code);
    if (r < 0)
        return r;
    const char* name = command.GetLockName().GetValue();
    if (code >= 0) {
        code = m_pendingName.Assign(name);
        if (code >= 0) {
            // Reset before the request is made, because OnLockAcquired may store a grant as soon
            // as the request is queued; a reset after the call could erase it.
            m_pendingResult = NO_RESULT;
            code = creator->AcquireForRequestor(this);
        }
        // Tested ahead of the success branch so that a lock still being waited for is not recorded
        // as held. The answer is sent by CompleteLockAcquisition.
        if (code == KIV_I_PENDING) {
            m_pendingKind = PendingLock;
            m_pendingKeyword = KIV_COMM_ACQUIRE_LOCK_COMMAND;
            return Suspend();
        }
        if (code >= 0) {
            // A granted lock without a record could neither be released by the client, as
            // ReleaseLock asks IsLockHeld, nor be given back by Cleanup, so it is returned at
            // once.
            code = m_cleanup.RecordHeldLock(name);
            if (code < 0)
                creator->ReleaseForRequestor(this);
        }
    }
    return AnswerCode(KIV_COMM_ACQUIRE_LOCK_COMMAND, code);
}

int Handler::ReleaseLock(Loader& loader)
{
    KivBasCommPipeProtReleaseLockCommand command;
    int r = LoadCommand(loader, KIV_COMM_RELEASE_LOCK_COMMAND, command);
    if (r < 0)
        return r;
    const char* name = command.GetLockName().GetValue();
    KivBasCommAssociativeMemoryLockCreatorBase* creator = m_server->GetLockCreator(name);
    // Only a holder gives a lock back: another client's release would take
    // the lock away from its holder.
    int code = creator == nullptr ? KIV_E_NOT_REGISTERED : m_cleanup.IsLockHeld(name) ? KIV_OK : KIV_E_NOT_REGISTERED;
    if (code >= 0) {
        // Released first and forgotten only on success: after a failed release the record remains,
        // and Cleanup tries again when the connection ends.
        code = creator->ReleaseForRequestor(this);
        if (code >= 0)
            m_cleanup.ForgetHeldLock(name);
    }
    return AnswerCode(KIV_COMM_RELEASE_LOCK_COMMAND, code);
}

int Handler::OnWokenUp()
{
    // A wake-up may find nothing pending or no result stored yet, and is then ignored. The
    // callbacks store their result before they call WakeUp, so a completion is not missed.
    if (m_pendingKind == PendingNothing || m_pendingResult == NO_RESULT)
        return KIV_OK;
    // The command that began the wait gave up the mutex when it returned. It is taken anew, and
    // creators have to be looked up by name again, as they may have been unregistered in between.
    Guard lock(m_server->GetMutex(), Guard::MustAcquire);
    return m_pendingKind == PendingNotificationPipe ? CompleteWatcherRegistration() : CompleteLockAcquisition();
}

// For a registration that did not come about. The forwarder may meanwhile serve watchers of
// another client, whose references keep it in the server; without any it is taken out.
void Handler::DropUnusedForwarder(const KivBasCommNotificationPipeForwarderPointer& forwarder)
{
    if (!forwarder->HasWatcherReferences())
        m_server->RemoveNotificationPipeForwarder(forwarder.Get());
}

int Handler::CompleteWatcherRegistration()
{
    KivBasCommNotificationPipeForwarderPointer forwarder = m_pendingForwarder;
    // Copied because ClearPending sets the keyword to 0 before the response is built, and
    // ResponseTo would then make it 1.
    const unsigned short keyword = m_pendingKeyword;
    const char* itemName = m_pendingName.GetValue();
    int code = m_pendingResult;
    detail::KivBasCommWatchedItem* item = nullptr;
    if (code >= 0)
        item = FindWatchedItem(keyword, itemName, code);
    if (code >= 0)
        code = item->RegisterWatcher(forwarder.Get());
    if (code >= 0) {
        code = m_cleanup.RecordWatcher(itemName, forwarder->GetPipeName().GetValue(),
                                       keyword == KIV_COMM_REGISTER_KEY_WATCHER_COMMAND
                                           ? ClientDisconnectionCleanupManager::KeyWatcher
                                           : ClientDisconnectionCleanupManager::ValueWatcher);
        if (code >= 0)
            forwarder->AddWatcherReference();
        else
            item->UnregisterWatcher(forwarder.Get());
    }
    if (code < 0)
        DropUnusedForwarder(forwarder);
    ClearPending();
    KivBasCommPipeProtRegisterWatcherResponse response(ResponseTo(keyword));
    return Answer(response, response.SetParameters(code));
}

int Handler::CompleteLockAcquisition()
{
    int code = m_pendingResult;
    const char* name = m_pendingName.GetValue();
    // A result that is not negative means the lock already belongs to this client, so it must be
    // either recorded or given back before the answer goes out. If the creator is gone by now,
    // there is nothing to release it through.
    if (code >= 0) {
        code = m_cleanup.RecordHeldLock(name);
        if (code < 0) {
            KivBasCommAssociativeMemoryLockCreatorBase* creator = m_server->GetLockCreator(name);
            if (creator != nullptr)
                creator->ReleaseForRequestor(this);
        }
    }
    ClearPending();
    return AnswerCode(KIV_COMM_ACQUIRE_LOCK_COMMAND, code);
}

// Restoring NO_RESULT makes OnWokenUp ignore a late wake-up. The pending name keeps its text,
// which the next waiting command overwrites before use.
void Handler::ClearPending()
{
    m_pendingForwarder = KivBasCommNotificationPipeForwarderPointer();
    m_pendingKind = PendingNothing;
    m_pendingKeyword = 0;
    m_pendingResult = NO_RESULT;
}

// Abandons a command that is still waiting. It has no record in m_cleanup yet, so the cleanup
// manager would not undo it; what it left behind is taken back here.
void Handler::BeforeHandlerDestruction(int)
{
    if (m_pendingKind == PendingNothing)
        return;
    Guard lock(m_server->GetMutex(), Guard::MustAcquire);
    if (m_pendingKind == PendingNotificationPipe) {
        // The forwarder was given this handler as its callback and can outlive it, for example
        // when another client's watchers use it, so it must stop calling back before the handler
        // goes.
        m_pendingForwarder->DetachConnectorCallback();
        DropUnusedForwarder(m_pendingForwarder);
    } else {
        KivBasCommAssociativeMemoryLockCreatorBase* creator = m_server->GetLockCreator(m_pendingName.GetValue());
        if (creator != nullptr) {
            // The request is withdrawn before the pending result is read, so that a grant made
            // just before the withdrawal is still noticed below.
            creator->RemoveRequestor(this);
            // The lock may have passed to this client before its connection
            // ended: it is given back, or nobody could ever take it again.
            const int granted = m_pendingResult;
            if (granted != NO_RESULT && granted >= 0)
                creator->ReleaseForRequestor(this);
        }
    }
    ClearPending();
}

void Handler::OnNotificationPipeConnected(int result)
{
    // Stored before WakeUp: in the reverse order OnWokenUp could run first, see NO_RESULT and
    // return, and the client would be left without its answer.
    m_pendingResult = result;
    WakeUp();
}

void Handler::OnLockAcquired(int result, KivBasCommAssociativeMemoryLockCreatorBase*, LockRequestor*)
{
    // The grant is only noted here. Until OnWokenUp has recorded it, BeforeHandlerDestruction is
    // what gives the lock back if the connection ends.
    m_pendingResult = result;
    WakeUp();
}
