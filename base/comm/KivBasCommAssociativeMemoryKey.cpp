// The key element: sub-item listings, and creation registrations kept offline,
// replayed at every connection and withdrawn when it goes.
#include "base/comm/KivBasCommAssociativeMemoryKey.h"

#include "base/comm/KivBasCommAssociativeMemorySubitemParamsStringEnumerator.h"
#include "base/server/KivBasSrvLockGuard.h"

#include <new>

namespace {

using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;
using Stream = detail::KivBasCommStreamConnection;
using Type = detail::KivBasCommElementType;

// What each kind of sub-item sends, reports and lists, by element type.
struct Kind {
    // Sends the parameters of one sub-item over the key's stream; the returned code is kept in the
    // registration's result and later decides whether there is anything to withdraw.
    int (Stream::*add)(const KivBasCommAssociativeMemorySubItemParameters&);
    // Takes the bare name, not the full path that goes to the handler.
    int (Stream::*remove)(const char*);
    void (KivBasCommKeySubItemCreationResultHandler::*report)(const char*, int);
    const KivBasCommAssociativeMemorySubItemParametersMap& (KivBasCommAssociativeMemoryKeyParameters::*names)() const;
};

// KindOf uses the element type as the index, so the rows must stay in the numeric order of the
// enumeration: Key, Value, Channel, Lock. A swapped row would, for example, send a value
// registration through AddChannel.
constexpr Kind KINDS[] = {
    {&Stream::AddSubkey, &Stream::RemoveSubkey, &KivBasCommKeySubItemCreationResultHandler::OnSubKeyCreationResult,
     &KivBasCommAssociativeMemoryKeyParameters::GetSubKeys},
    {&Stream::AddValue, &Stream::RemoveValue, &KivBasCommKeySubItemCreationResultHandler::OnValueCreationResult,
     &KivBasCommAssociativeMemoryKeyParameters::GetValues},
    {&Stream::AddChannel, &Stream::RemoveChannel,
     &KivBasCommKeySubItemCreationResultHandler::OnChannelCreationResult,
     &KivBasCommAssociativeMemoryKeyParameters::GetChannels},
    {&Stream::AddLock, &Stream::RemoveLock, &KivBasCommKeySubItemCreationResultHandler::OnLockCreationResult,
     &KivBasCommAssociativeMemoryKeyParameters::GetLocks},
};

// There is no range check: the type must be one of the four that have a row.
const Kind& KindOf(Type::Type type)
{
    return KINDS[type];
}

}  // namespace

KivBasCommAssociativeMemoryKey::KivBasCommAssociativeMemoryKey(KivBasCommAssociativeMemory& root)
    : m_element(root, Type::Key)
{
}

KivBasCommAssociativeMemoryKey::~KivBasCommAssociativeMemoryKey()
{
    // Comes before the mutex goes, since the clean-up passed to m_element locks it.
    Destroy();
    m_mutex.Destroy();
}

int KivBasCommAssociativeMemoryKey::Initialize(const char* path)
{
    // The mutex is made on the first call only and outlives Destroy, so the key can be initialised
    // again. It comes before m_element, whose connection callbacks to this object lock it.
    if (!m_mutex.Initialized()) {
        const int result = m_mutex.Create(false);
        if (KIV_FAILED(result)) {
            return result;
        }
    }
    return m_element.Initialize(path, *this);
}

int KivBasCommAssociativeMemoryKey::Destroy()
{
    return m_element.Destroy(*this, [&] {
        // Items can be withdrawn only over a live connection, so this step is skipped offline. The
        // list is emptied in both cases: registrations do not survive Destroy and have to be made
        // anew after the next Initialize.
        if (IsConnected()) {
            UnregisterAllSubElements();
        }
        Guard guard(m_mutex, Guard::MayFail);
        m_offlineElements.Clear();
    });
}

// ---- listings

int KivBasCommAssociativeMemoryKey::GetNamesEnumerator(NamesEnumerator& names, Type::Type type)
{
    KivBasSmartPointer<detail::KivBasCommPhysicalConnectionBase> connection;
    // The connection is not used further; asking for it lets the listing give up early with the
    // error, before parameters are read or memory is allocated.
    int result = m_element.Stream().GetConnection(connection);
    if (KIV_FAILED(result)) {
        return result;
    }
    KivBasCommAssociativeMemoryKeyParameters parameters;
    result = m_element.Stream().GetKeyParameters(parameters);
    if (KIV_FAILED(result)) {
        return result;
    }
    auto* enumerator = new (std::nothrow) detail::KivBasCommAssociativeMemorySubitemParamsStringEnumerator();
    if (enumerator == nullptr) {
        return KIV_E_OUT_OF_MEMORY;
    }
    // The smart pointer takes over the enumerator, so a failing Initialize below needs no delete.
    NamesEnumerator created;
    result = created.Attach(enumerator);
    if (KIV_FAILED(result)) {
        return result;
    }
    result = enumerator->Initialize((parameters.*KindOf(type).names)());
    if (KIV_FAILED(result)) {
        return result;
    }
    // Assigned last, so the caller's enumerator is untouched when any step fails.
    names = created;
    return KIV_OK;
}

int KivBasCommAssociativeMemoryKey::GetKeyNamesEnumerator(NamesEnumerator& names)
{
    return GetNamesEnumerator(names, Type::Key);
}

int KivBasCommAssociativeMemoryKey::GetValueNamesEnumerator(NamesEnumerator& names)
{
    return GetNamesEnumerator(names, Type::Value);
}

int KivBasCommAssociativeMemoryKey::GetChannelNamesEnumerator(NamesEnumerator& names)
{
    return GetNamesEnumerator(names, Type::Channel);
}

int KivBasCommAssociativeMemoryKey::GetLockNamesEnumerator(NamesEnumerator& names)
{
    return GetNamesEnumerator(names, Type::Lock);
}

// ---- creation registrations

int KivBasCommAssociativeMemoryKey::CreateAndAddElement(ElementPointer& element,
                                                        const KivBasCommAssociativeMemorySubItemParameters& subItem,
                                                        KivBasCommKeySubItemCreationResultHandler* handler,
                                                        Type::Type type)
{
    auto* created = new (std::nothrow) OfflineElement();
    if (created == nullptr) {
        return KIV_E_OUT_OF_MEMORY;
    }
    // Holds the record from here on, so the early returns below release it.
    ElementPointer holder;
    int result = holder.Attach(created);
    if (KIV_FAILED(result)) {
        return result;
    }
    created->type = type;
    // Kept as a plain pointer and used again at each connection, so the handler must live as long
    // as the registration, or be null.
    created->handler = handler;
    result = created->subItem.Assign(subItem);
    if (KIV_SUCCEEDED(result)) {
        // The full path is built here once for the handler's reports: key path "a/b" and sub-item
        // "c" give "a/b/c".
        result = created->fullPath.Assign(m_element.Path());
    }
    if (KIV_SUCCEEDED(result)) {
        result = created->fullPath.Append('/');
    }
    if (KIV_SUCCEEDED(result)) {
        result = created->fullPath.Append(subItem.GetName());
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    element = holder;
    // The map is keyed by the bare name alone, so the four kinds share one name space: a subkey
    // and a value called "x" cannot both be registered.
    return m_offlineElements.Insert(subItem.GetName(), holder);
}

void KivBasCommAssociativeMemoryKey::CreateOnServer(OfflineElement& element)
{
    const Kind& kind = KindOf(element.type);
    // The result is kept whether good or bad. Unlike in Register, an item refused with
    // KIV_E_ITEM_EXISTS stays in the list here, is reported to its handler and is tried again at
    // the next connection.
    element.result = (m_element.Stream().*kind.add)(element.subItem);
    if (element.handler != nullptr) {
        (element.handler->*kind.report)(element.fullPath.GetValue(), element.result);
    }
}

int KivBasCommAssociativeMemoryKey::Register(const KivBasCommAssociativeMemorySubItemParameters& subItem,
                                             KivBasCommKeySubItemCreationResultHandler* handler, Type::Type type)
{
    // Without a mutex (before Initialize) the registration waits offline.
    Guard guard(m_mutex, Guard::MayFail);
    // Must come before the new record is inserted, since it needs the old record's type and
    // result.
    WithdrawReplaced(subItem.GetName());
    ElementPointer element;
    const int added = CreateAndAddElement(element, subItem, handler, type);
    // Offline this is the whole job: the record waits in the list, and the handler hears of it
    // when RegisterAllSubElements replays it.
    if (KIV_FAILED(added) || !IsConnected()) {
        return added;
    }
    const Kind& kind = KindOf(type);
    // Not done through CreateOnServer, because KIV_E_ITEM_EXISTS must be caught before the handler
    // is told: that refusal goes to the caller alone.
    element->result = (m_element.Stream().*kind.add)(element->subItem);
    if (element->result == KIV_E_ITEM_EXISTS) {
        // Refused for good: this client may not create the item.
        m_offlineElements.Remove(subItem.GetName());
        return KIV_E_ITEM_EXISTS;
    }
    if (handler != nullptr) {
        (handler->*kind.report)(element->fullPath.GetValue(), element->result);
    }
    // Other errors of the add call do not show in the return value. The handler gets them, and the
    // record stays for the next connection.
    return added;
}

int KivBasCommAssociativeMemoryKey::RegisterSubkeyCreation(const KivBasCommAssociativeMemorySubItemParameters& subItem,
                                                           KivBasCommKeySubItemCreationResultHandler* handler)
{
    return Register(subItem, handler, Type::Key);
}

int KivBasCommAssociativeMemoryKey::RegisterValueCreation(const KivBasCommAssociativeMemorySubItemParameters& subItem,
                                                          KivBasCommKeySubItemCreationResultHandler* handler)
{
    return Register(subItem, handler, Type::Value);
}

int KivBasCommAssociativeMemoryKey::RegisterChannelCreation(
    const KivBasCommAssociativeMemorySubItemParameters& subItem, KivBasCommKeySubItemCreationResultHandler* handler)
{
    return Register(subItem, handler, Type::Channel);
}

int KivBasCommAssociativeMemoryKey::RegisterLockCreation(const KivBasCommAssociativeMemorySubItemParameters& subItem,
                                                         KivBasCommKeySubItemCreationResultHandler* handler)
{
    return Register(subItem, handler, Type::Lock);
}

void KivBasCommAssociativeMemoryKey::WithdrawReplaced(const KivBasStringBase<char>& name)
{
    // The server refuses a second item of the same name: the registration that
    // replaces this one could never be created, nor its item ever removed.
    ElementPointer* found = m_offlineElements.FindValue(name);
    // A successful result means the item was created over the present connection; otherwise there
    // is nothing to withdraw. The old record's own type picks the call: when a value "x" replaces
    // a subkey "x", RemoveSubkey is sent.
    if (found != nullptr && KIV_SUCCEEDED((*found)->result) && IsConnected()) {
        OfflineElement& old = **found;
        (m_element.Stream().*KindOf(old.type).remove)(name.GetValue());
        // If making the new record then fails before the insert, the old one is still listed, and
        // this mark keeps it from being withdrawn twice; the next connection creates it again.
        old.result = KIV_E_NOT_CONNECTED;
    }
}

void KivBasCommAssociativeMemoryKey::RegisterAllSubElements()
{
    Guard guard(m_mutex, Guard::MayFail);
    // Handlers are called inside this loop with the mutex held. One that registers or cancels
    // sub-items of this key from there would change the list being walked.
    for (auto it = m_offlineElements.Begin(); it != m_offlineElements.End(); ++it) {
        CreateOnServer(*it->Value);
    }
}

void KivBasCommAssociativeMemoryKey::UnregisterAllSubElements()
{
    Guard guard(m_mutex, Guard::MayFail);
    for (auto it = m_offlineElements.Begin(); it != m_offlineElements.End(); ++it) {
        OfflineElement& element = *it->Value;
        // Records whose creation failed have no item of ours to remove. The mark set below makes a
        // second pass harmless, such as Destroy after a lost connection, and the records
        // themselves stay for the next replay.
        if (KIV_SUCCEEDED(element.result)) {
            (m_element.Stream().*KindOf(element.type).remove)(element.subItem.GetName().GetValue());
            element.result = KIV_E_NOT_CONNECTED;
        }
    }
}

int KivBasCommAssociativeMemoryKey::DisconnectAndRemoveElement(const char* name, Type::Type type)
{
    Guard guard(m_mutex, Guard::MayFail);
    KivBasStringBase<char> key;
    int result = key.Assign(name);
    if (KIV_FAILED(result)) {
        return result;
    }
    ElementPointer* found = m_offlineElements.FindValue(key);
    // A name registered as another kind is not this kind's registration.
    if (found == nullptr || (*found)->type != type) {
        return KIV_E_NOT_REGISTERED;
    }
    result = KIV_OK;
    // An item that was never created, or was already withdrawn, is only dropped from the list, and
    // the call returns KIV_OK.
    if (KIV_SUCCEEDED((*found)->result)) {
        result = (m_element.Stream().*KindOf(type).remove)(name);
    }
    // The record goes even when the removal call failed; the caller still gets that error. The
    // found pointer must not be used after this.
    m_offlineElements.Remove(key);
    return result;
}

int KivBasCommAssociativeMemoryKey::CancelSubkeyCreationRegistration(const char* name)
{
    return DisconnectAndRemoveElement(name, Type::Key);
}

int KivBasCommAssociativeMemoryKey::CancelValueCreationRegistration(const char* name)
{
    return DisconnectAndRemoveElement(name, Type::Value);
}

int KivBasCommAssociativeMemoryKey::CancelChannelCreationRegistration(const char* name)
{
    return DisconnectAndRemoveElement(name, Type::Channel);
}

int KivBasCommAssociativeMemoryKey::CancelLockCreationRegistration(const char* name)
{
    return DisconnectAndRemoveElement(name, Type::Lock);
}

// ---- connection callbacks

void KivBasCommAssociativeMemoryKey::ConnectionEstablished(
    const KivBasSmartPointer<detail::KivBasCommPhysicalConnectionBase>& connection)
{
    // The stream has to be online first, because the replay sends its add calls through it.
    m_element.Stream().ConnectionEstablished(connection);
    RegisterAllSubElements();
}

void KivBasCommAssociativeMemoryKey::ConnectionClosed()
{
    // Withdrawn before the stream is told, since the remove calls still go through its connection.
    UnregisterAllSubElements();
    m_element.Stream().ConnectionClosed();
    Guard guard(m_mutex, Guard::MayFail);
    // Covers what the first pass left: failed records lose their old error, and one that Register
    // added between the two locked sections is no longer taken for an item that exists on the
    // server.
    for (auto it = m_offlineElements.Begin(); it != m_offlineElements.End(); ++it) {
        it->Value->result = KIV_E_NOT_CONNECTED;
    }
}
