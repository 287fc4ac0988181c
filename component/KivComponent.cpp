// The component life cycle: Initialize, Start, the state published in the
// store, stop requests and UnInitialize.
#include "component/KivComponent.h"

#include "base/KivBasGuid.h"
#include "base/comm/Kiv8CommRootConnectionParameters.h"
#include "base/comm/KivBasCommAssociativeMemoryValue.h"
#include "base/daemon/KivLogLibraryLoaders.h"
#include "base/server/KivBasSrvLockGuard.h"

#include <cstdarg>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace {

constexpr const char* LOG_SOURCE = "KIV8.LINUX.KIVCOMPONENT";
constexpr int COMMAND_CHANNEL_TYPE = 1;
// Room for one user database entry's strings.
constexpr size_t PASSWD_BUFFER_SIZE = 16384;

using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;

// One row of the table PublishState searches: a state number and the two strings written beside it
// for display.
struct StateTexts {
    int state;
    const char* text;
    const char* shortText;
};

// A state with no row here is still published as a number, but its text values in the store stay
// as they were.
constexpr StateTexts STATE_TEXTS[] = {
    {KIV_COMPONENT_STATE_RUNNING, "@State_text_running", "@Short_state_text_running"},
    {KIV_COMPONENT_STATE_STOPPING, "@State_text_stopping", "@Short_state_text_stopping"},
    {KIV_COMPONENT_STATE_STOPPED, "@State_text_stopped", "@Short_state_text_stopped"},
    {KIV_COMPONENT_STATE_UNDEFINED, "@State_text_undefined", "@Short_state_text_undefined"},
};

// Tells a waiting thread that the store reached a value's server.
class ValueConnectionWaiter : public KivBasCommAssociativeMemoryValueWatcherBase {
public:
    // Has to succeed before the waiter is registered. The event is manual reset, so a connection
    // reported before Wait starts is still seen by it.
    int Create() { return m_event.Create(KivBasSyncEvent::ManualReset, false); }
    void OnValueConnected(const KivBasStringBase<char>&, const KivBasCommAssociativeMemoryValueParameters&,
                          IKivBasCommAssociativeMemoryValue&) override
    {
        // The arguments are ignored because WriteValue registers each waiter for one path only.
        m_event.Set();
    }
    int Wait(int timeoutMs) { return m_event.InternalWait(timeoutMs); }

private:
    KivBasSyncEvent m_event;
};

// Adds or removes the handler for every signal kind.
int ChangeSignalRegistration(bool add, KivSignalHandler* handler)
{
    KivBasModuleSingleton<KivSignalDispatcher>::Pointer dispatcher =
        KivBasModuleSingleton<KivSignalDispatcher>::GetInstanceSmPtr();
    if (dispatcher.IsEmpty())
        return KIV_E_OUT_OF_MEMORY;
    // A failed Register may have taken some kinds already, which is why Initialize answers it with
    // a full unregister.
    return add ? dispatcher->Register(KivComponent::SIGNAL_KIND_MASK, handler)
               : dispatcher->Unregister(KivComponent::SIGNAL_KIND_MASK, handler);
}

// A message the component's logger took goes, without its text, to the
// logger of the same name in the product's log library as well.
void HandOn(KivBasLoggerBase* accepted, int level, int line)
{
    // The accepted logger is dereferenced below, so callers check it for null first. Every failure
    // here is silent: the component's own logger has already been given the message.
    KivBasSharedLibraryLoader_KivLogSingleton::Pointer library =
        KivBasSharedLibraryLoader_KivLogSingleton::GetInstanceSmPtr();
    KivBasLoggerBase* same = nullptr;
    if (library.IsEmpty() || KIV_FAILED(library->GetLogger(same, accepted->GetName())) || same == nullptr ||
        !same->IsEnabled(level))
        return;
    same->Log(level, nullptr, LOG_SOURCE, line, KivBasGetLogBuildNumber(), KivBasGetLogRevision(),
              KivBasGetLogTextMode(false), nullptr);
}

}  // namespace

void KivComponent::ComponentRegistrationHandler::Store(int result)
{
    // The result is stored before the event is set, so the thread this wakes in WaitForResult
    // reads the new value.
    m_result = result;
    m_event.Set();
}

void KivComponent::ComponentRegistrationHandler::OnSubKeyCreationResult(const char*, int result)
{
    // Both callbacks fill the same slot. RegisterWithWatchdog asks only for channel creation and
    // waits for one result at a time.
    Store(result);
}

void KivComponent::ComponentRegistrationHandler::OnChannelCreationResult(const char*, int result)
{
    Store(result);
}

int KivComponent::ComponentRegistrationHandler::Prepare()
{
    // The first Start creates the event. A later one resets it, so a result that arrived after an
    // earlier time-out does not end the new wait at once.
    return m_event.Initialized() ? m_event.Reset() : m_event.Create(KivBasSyncEvent::ManualReset, false);
}

int KivComponent::ComponentRegistrationHandler::WaitForResult(int timeoutMs)
{
    // Every outcome other than KIV_OK, not just a time-out, becomes KIV_E_NOT_CONNECTED, and
    // m_result is then left unread.
    const int waited = m_event.InternalWait(timeoutMs);
    if (waited != KIV_OK)
        return KIV_E_NOT_CONNECTED;
    // Start uses this handler for two channels in turn. Without the reset, the wait for
    // "UnsecuredCommand" would return immediately with the result of "Command".
    m_event.Reset();
    return m_result;
}

// The class declares store before componentKey, so the store is already constructed when the key
// is given it. Swapping the two members would break that.
KivComponent::KivComponent()
    : commandServer(this, false), unsecuredCommandServer(this, true), componentKey(store)
{
}

KivComponent::~KivComponent()
{
    // A virtual call from here could not reach a derived override, since the derived part is
    // already destroyed. A derived class with cleanup of its own must run it in its own
    // destructor.
    KivComponent::UnInitialize();
}

// A null target or a disabled level counts as success, so callers need no check of their own. The
// value returned is that of the component's logger; the hand-on to the library reports nothing.
int KivComponent::LogText(KivBasLoggerBase* target, int level, int line, const char* format, ...)
{
    if (target == nullptr || !target->IsEnabled(level))
        return KIV_OK;
    va_list arguments;
    va_start(arguments, format);
    // The logger reads the arguments through a pointer, so it works on a copy, and both lists get
    // their own va_end.
    va_list copy;
    va_copy(copy, arguments);
    const int result = target->Log(level, format, LOG_SOURCE, line, KivBasGetLogBuildNumber(), KivBasGetLogRevision(),
                                   KivBasGetLogTextMode(false), &copy);
    va_end(copy);
    va_end(arguments);
    HandOn(target, level, line);
    return result;
}

// Complements LogText: the code goes to typedLogger as a tagged value instead of formatted text.
// The two loggers are separate pointers, so one may be null while the other logs.
void KivComponent::LogCode(int line, int code)
{
    if (typedLogger == nullptr || !typedLogger->IsEnabled(KIV_LOG_LEVEL_ERROR))
        return;
    // The tag list has a variable length and is ended by KIV_LOG_TAG_END; further tag and value
    // pairs belong before it.
    detail::KivBasPrivateLogFormat{LOG_SOURCE, line, KIV_LOG_LEVEL_ERROR, false}(
        nullptr, typedLogger, KIV_LOG_TAG_ERRORCODE, code, KIV_LOG_TAG_END);
    HandOn(typedLogger, KIV_LOG_LEVEL_ERROR, line);
}

// With path "a/b" and item "PID" this yields "a/b/PID". The item brings no slash of its own, and
// path is set only once Initialize has run. After a failure itemPath may hold just the first part.
int KivComponent::ItemPath(const char* item, KivBasStringBase<char>& itemPath) const
{
    int result = itemPath.Assign(path);
    if (KIV_SUCCEEDED(result))
        result = itemPath.Append('/');
    if (KIV_SUCCEEDED(result))
        result = itemPath.Append(item);
    return result;
}

// Logs its own failures, so Start simply returns the code. The failureText is used as a format
// with one unsigned argument and therefore needs exactly one conversion such as %x.
int KivComponent::InitializeChannel(KivCommandChannelServer& server, const KivBasStringBase<char>& channelName,
                                    const KivBasSecurityDescriptor* security,
                                    KivBasSecurityDescriptor::Entity defaultEntity, const char* failureText)
{
    KivBasSecurityDescriptor defaultSecurity;
    int result = KIV_OK;
    if (security == nullptr) {
        KivBasSecurityDescriptor::AccessControlEntry entry;
        entry.entity = defaultEntity;
        entry.rights = KivBasSecurityDescriptor::RightAll;
        result = defaultSecurity.AddAccessControlEntry(entry);
        security = &defaultSecurity;
    }
    if (KIV_SUCCEEDED(result))
        result = server.Initialize(channelName.GetValue(), security, nullptr, nullptr, COMMAND_CHANNEL_TYPE);
    if (KIV_FAILED(result))
        LogText(logger, KIV_LOG_LEVEL_ERROR, __LINE__, failureText, static_cast<unsigned int>(result));
    return result;
}

// Serves a single write: the value object is built, written and destroyed in one call, so write
// must not keep the reference. The template body is visible in this file only, so a derived class
// defined elsewhere cannot call it with a lambda of its own.
template <class Write>
int KivComponent::WriteValue(const char* item, const Write& write)
{
    KivBasStringBase<char> valuePath;
    int result = ItemPath(item, valuePath);
    if (KIV_FAILED(result))
        return result;
    KivBasCommAssociativeMemoryValue value(store);
    result = value.Initialize(valuePath.GetValue());
    // Three outcomes are possible: a plain success goes straight to the write, offline waits
    // first, and a failure skips both but still reaches Destroy.
    if (result == KIV_I_INITIALIZED_OFFLINE) {
        // The store finds the value's server in the background; a write
        // before it has would fail although the value is there.
        ValueConnectionWaiter waiter;
        result = waiter.Create();
        if (KIV_SUCCEEDED(result))
            result = store.RegisterValueWatcher(valuePath, waiter);
        if (KIV_SUCCEEDED(result)) {
            // The result of the wait is ignored on purpose: after a time-out the write is tried
            // anyway, and its own error is what the caller gets.
            waiter.Wait(valueConnectTimeoutMs);
            // The store was given a reference to the local waiter, so it has to be unregistered
            // before the waiter goes out of scope.
            store.UnregisterValueWatcher(valuePath, waiter);
        }
    }
    if (KIV_SUCCEEDED(result))
        result = write(value);
    value.Destroy();
    return result;
}

// The steps build on each other: names, locks, store, own server, key, signals, process ID. Each
// failure path undoes just the steps done before it, so a new step needs its undo in every path
// below it.
int KivComponent::Initialize(const char* componentPath, unsigned int accessMaskLow, unsigned int accessMaskHigh,
                             const char* pipeName)
{
    if (initialized)
        return KIV_W_STILL_RUNNING;
    KivBasStringBase<char> pipe;
    int result;
    if (pipeName == nullptr) {
        KivBasGuid guid;
        result = KivBasGuid::Create(guid);
        if (KIV_SUCCEEDED(result))
            result = guid.GetString(pipe);
    } else {
        result = pipe.Assign(pipeName);
    }
    if (KIV_SUCCEEDED(result))
        result = path.Assign(componentPath);
    // The name is derived from path, so path is assigned first. The log line that follows needs
    // the name.
    if (KIV_SUCCEEDED(result))
        result = KivCommRoot::LeafName(path, name);
    if (KIV_FAILED(result))
        return result;
    LogText(logger, KIV_LOG_LEVEL_INFO, __LINE__, "Component %s  starting.", name.GetValue());
    LogText(logger, KIV_LOG_LEVEL_INFO, __LINE__, "Version: %s", VERSION_TEXT);

    // Kept across a failed Initialize, so a second one does not create them again.
    if (!stateMutex.Initialized())
        result = stateMutex.Create(false);
    // All four synchronization objects must exist before the signal handler is registered. A
    // SIGTERM right after that runs RequestStop, which takes stopMutex, phaseMutex and stateMutex
    // and sets stateEvent.
    if (KIV_SUCCEEDED(result) && !stopMutex.Initialized())
        result = stopMutex.Create(false);
    if (KIV_SUCCEEDED(result) && !stateEvent.Initialized())
        result = stateEvent.Create(KivBasSyncEvent::ManualReset, false);
    if (KIV_SUCCEEDED(result) && !phaseMutex.Initialized())
        result = phaseMutex.Create(false);
    if (KIV_FAILED(result))
        return result;

    const KivBasCommConnectionParameters* root = Kiv8CommRootConnectionParameters::GetConnectionParameters();
    if (root == nullptr)
        return KIV_E_OUT_OF_MEMORY;
    result = store.Initialize(*root);
    if (KIV_FAILED(result))
        return result;
    KivBasCommConnectionParameters ownServer;
    result = ownServer.SetPipeConnection(pipe.GetValue());
    if (KIV_SUCCEEDED(result))
        result = commRoot.Connect(path.GetValue(), ownServer, accessMaskLow, accessMaskHigh);
    if (KIV_FAILED(result)) {
        // Neither the key nor the signals have been touched yet, so closing the store is enough.
        store.Destroy();
        return result;
    }
    result = componentKey.Initialize(path.GetValue());
    if (KIV_FAILED(result)) {
        // The false says that no signal registration has been tried yet.
        UndoInitialize(false);
        return result;
    }
    result = ChangeSignalRegistration(true, this);
    if (KIV_FAILED(result)) {
        LogText(logger, KIV_LOG_LEVEL_ERROR, __LINE__, "Failed to register as signal handler.\n");
        LogCode(__LINE__, result);
        // Registrations made before the failure are withdrawn too.
        UndoInitialize(true);
        return result;
    }
    // Unlike the state texts, the process ID is mandatory: if it cannot be written, the whole
    // Initialize is undone.
    result = WriteValue("PID", [](KivBasCommAssociativeMemoryValue& value) {
        return value.SetDWordValue(static_cast<unsigned int>(getpid()));
    });
    if (KIV_FAILED(result)) {
        LogText(logger, KIV_LOG_LEVEL_ERROR, __LINE__, "Failed to set valid PID information.\n");
        LogCode(__LINE__, result);
        UndoInitialize(true);
        return result;
    }
    // Set last. UnInitialize and the destructor do nothing while it is false, so a failure before
    // this point has to clean up by itself.
    initialized = true;
    return result;
}

// Undoes the steps in reverse: signals stop arriving before the key, the server connection and the
// store go. Results are dropped because the caller returns the original error.
void KivComponent::UndoInitialize(bool unregisterSignals)
{
    if (unregisterSignals)
        ChangeSignalRegistration(false, this);
    componentKey.Destroy();
    commRoot.Disconnect();
    store.Destroy();
}

// Registers one channel and blocks until its result arrives. The event must have been made ready
// by Prepare. The name is relative to the component's key, so it is "Command" here and not the
// full path ItemPath builds.
int KivComponent::RegisterWithWatchdog(const char* channelName, const char* failureText)
{
    KivBasCommAssociativeMemorySubItemParameters channel;
    int result = channel.Assign(channelName, commRoot.GetConnectionParameters());
    // The handler is a member and not a local, so a result that comes after the time-out still
    // finds a live object.
    if (KIV_SUCCEEDED(result))
        result = componentKey.RegisterChannelCreation(channel, &registrationHandler);
    if (KIV_SUCCEEDED(result))
        result = registrationHandler.WaitForResult(registrationTimeoutMs);
    if (KIV_FAILED(result))
        LogText(logger, KIV_LOG_LEVEL_ERROR, __LINE__, failureText, static_cast<unsigned int>(result));
    return result;
}

int KivComponent::Start(const KivBasSecurityDescriptor* commandSecurity)
{
    {
        // An early look that spares a stopped component the work of opening channels. The lock is
        // released again so that a stop request is not held up by the registration waits; the
        // deciding check comes at the end.
        Guard lock(stopMutex, Guard::MayFail);
        if (stopRequested)
            return KIV_E_COMPONENT_STOPPING;
    }
    KivBasStringBase<char> commandName;
    KivBasStringBase<char> unsecuredName;
    int result = ItemPath("Command", commandName);
    if (KIV_SUCCEEDED(result))
        result = ItemPath("UnsecuredCommand", unsecuredName);
    if (KIV_FAILED(result))
        return result;
    // Every user may connect to the unsecured channel; the privileged one
    // admits the process's owner and group unless the caller says otherwise.
    result = InitializeChannel(unsecuredCommandServer, unsecuredName, nullptr,
                               KivBasSecurityDescriptor::EntityEveryone,
                               "Failed to initialize unprivileged command server. Error code: 0x%x.");
    if (KIV_SUCCEEDED(result))
        result = InitializeChannel(commandServer, commandName, commandSecurity, KivBasSecurityDescriptor::EntityGroup,
                                   "Failed to initialize privileged command server. Error code: 0x%x.");
    if (KIV_FAILED(result))
        return result;
    // The channels are attached to the component's own store server before the watchdog is told of
    // them. The server takes the full paths, the watchdog registration the short names.
    result = commandChannelRegistration.Register(&commRoot.GetServer(), commandName, &commandServer);
    if (KIV_SUCCEEDED(result))
        result = unsecuredCommandChannelRegistration.Register(&commRoot.GetServer(), unsecuredName,
                                                              &unsecuredCommandServer);
    if (KIV_FAILED(result)) {
        LogText(logger, KIV_LOG_LEVEL_ERROR, __LINE__, "Failed to register command channels. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    // One call covers both registrations, as WaitForResult resets the event after each result.
    // With the default time-out of 5000 ms, the two waits can take up to 10000 ms together.
    result = registrationHandler.Prepare();
    if (KIV_SUCCEEDED(result))
        result = RegisterWithWatchdog("Command",
                                      "Failed to register privileged command channel to WD. Error code: 0x%x.");
    if (KIV_SUCCEEDED(result))
        result = RegisterWithWatchdog("UnsecuredCommand",
                                      "Failed to register unprivileged command channel to WD. Error code: 0x%x.");
    if (KIV_FAILED(result))
        return result;

    // Held from the check to the end, so a stop cannot slip in between. Otherwise RequestStop
    // could set 0 just after the check and SetState would overwrite it with 100, losing the stop.
    // Now Start either sees the flag, or the stop follows and replaces the 100.
    Guard lock(stopMutex, Guard::MustAcquire);
    if (stopRequested)
        return KIV_E_COMPONENT_STOPPING;
    result = SetState(KIV_COMPONENT_STATE_RUNNING);
    if (KIV_SUCCEEDED(result))
        result = PublishState();
    // The new state has just been published.
    if (KIV_SUCCEEDED(result))
        result = stateEvent.Reset();
    if (KIV_FAILED(result))
        LogText(logger, KIV_LOG_LEVEL_ERROR, __LINE__, "Failed to change state to running. Error code: 0x%x.",
                static_cast<unsigned int>(result));
    return result;
}

// Picks up the current state, not each change: if it went from 60 to 0 since the last call, only 0
// is written. With 100 current and -1 published it writes 100, and a second call returns without
// touching the store.
int KivComponent::PublishState()
{
    int toPublish;
    {
        Guard lock(stateMutex, Guard::MayFail);
        if (!lock.Held())
            return lock.Result();
        if (state == publishedState)
            return KIV_OK;
        publishedState = state;
        // Copied so that the slow store writes run without stateMutex; SetState and IsStopping are
        // not blocked meanwhile.
        toPublish = state;
    }
    int result = KIV_OK;
    // Nothing here requires initialized to be true, so the store may be closed. It is then opened
    // with the same root parameters Initialize uses.
    if (!store.Initialized()) {
        const KivBasCommConnectionParameters* root = Kiv8CommRootConnectionParameters::GetConnectionParameters();
        result = root == nullptr ? KIV_E_OUT_OF_MEMORY : store.Initialize(*root);
        if (KIV_FAILED(result))
            return result;
    }
    result = WriteValue("State", [toPublish](KivBasCommAssociativeMemoryValue& value) {
        return value.SetInt32Value(toPublish);
    });
    if (KIV_FAILED(result))
        return result;
    for (const StateTexts& texts : STATE_TEXTS) {
        if (texts.state != toPublish)
            continue;
        // Only the state itself counts; its texts are for display.
        WriteValue("ShortStateText",
                   [&texts](KivBasCommAssociativeMemoryValue& value) { return value.SetStringValue(texts.shortText); });
        WriteValue("StateText",
                   [&texts](KivBasCommAssociativeMemoryValue& value) { return value.SetStringValue(texts.text); });
    }
    return result;
}

// Changes only the value in memory and sets stateEvent to signal it; the store learns of it
// through PublishState. Setting the current state again is a success and leaves the event alone.
int KivComponent::SetState(int newState)
{
    Guard lock(stateMutex, Guard::MayFail);
    if (!lock.Held())
        return lock.Result();
    if (newState == state)
        return KIV_OK;
    state = newState;
    return stateEvent.Set();
}

// The published value counts too: with state already 0 but 60 still in the store, the component is
// reported as stopping until the next publish.
bool KivComponent::IsStopping()
{
    Guard lock(stateMutex, Guard::MustAcquire);
    return state == KIV_COMPONENT_STATE_STOPPING || publishedState == KIV_COMPONENT_STATE_STOPPING;
}

bool KivComponent::IsStopAllowed()
{
    Guard lock(phaseMutex, Guard::MustAcquire);
    return stopAllowed;
}

// Ends or begins a phase in which a stop must wait. If RequestStop left the state at 60 during the
// phase, allowing stops again moves it to 0. Repeating the current setting does nothing.
void KivComponent::SetStopAllowed(bool allowed)
{
    Guard lock(phaseMutex, Guard::MustAcquire);
    if (allowed == stopAllowed)
        return;
    stopAllowed = allowed;
    // IsStopping releases stateMutex before SetState takes it. Locks nest in the order stopMutex,
    // phaseMutex, stateMutex; taking them in another order could deadlock.
    if (allowed && IsStopping())
        SetState(KIV_COMPONENT_STATE_STOPPED);
}

// Only records the request and moves the state: to 0 at once when stops are allowed, otherwise to
// 60 until SetStopAllowed(true) completes it. It tears nothing down itself; that is left to
// UnInitialize.
void KivComponent::RequestStop()
{
    Guard lock(stopMutex, Guard::MustAcquire);
    // No method of this class clears the flag, so Start keeps refusing on this object even after
    // UnInitialize and a new Initialize.
    stopRequested = true;
    if (IsStopAllowed()) {
        SetState(KIV_COMPONENT_STATE_STOPPED);
        return;
    }
    LogText(logger, KIV_LOG_LEVEL_INFO, __LINE__, "Component is in important phase. Stop will proceed later.");
    SetState(KIV_COMPONENT_STATE_STOPPING);
}

// The default for components that cannot reload. OnSignal ignores the result, so SIGHUP is then
// merely logged.
int KivComponent::OnReload()
{
    return KIV_E_NOT_SUPPORTED;
}

// The default for a component without commands of its own: every keyword passed on to it is
// unknown.
int KivComponent::HandleCommand(unsigned short, KivCommandProtocol::KivBasCommMessageLoader&,
                                const KivCommandChannelHandler::Self&)
{
    return KIV_E_UNKNOWN_KEYWORD;
}

// The caller's pointer is left unchanged, so it may be used only after an override has returned
// success.
int KivComponent::GetStatistic(KivStatistic*&)
{
    return KIV_E_NOT_SUPPORTED;
}

// The kind is compared as a whole, so it has to be a single bit: 4 and 8 each request a stop,
// while a combined 12 would match no case and be ignored.
int KivComponent::OnSignal(int kind)
{
    switch (kind) {
    case KivSignalDispatcher::BIT_HANGUP:
        LogText(logger, KIV_LOG_LEVEL_INFO, __LINE__, "SIGHUP received.");
        OnReload();
        break;
    case KivSignalDispatcher::BIT_INTERRUPT:
    case KivSignalDispatcher::BIT_TERMINATE:
    case KivSignalDispatcher::BIT_QUIT:
        LogText(logger, KIV_LOG_LEVEL_INFO, __LINE__, "Termination signal received.");
        RequestStop();
        break;
    default:
        break;
    }
    return KIV_OK;
}

// Signals go first so that no handler runs into the teardown. Failures before the store is closed
// are only logged, as result is overwritten there; the caller gets the outcome of store.Destroy.
int KivComponent::UnInitialize()
{
    if (!initialized)
        return KIV_OK;
    int result = ChangeSignalRegistration(false, this);
    if (KIV_FAILED(result))
        LogCode(__LINE__, result);
    // The check lets this run after a Start that failed halfway or was never called. Unregistering
    // comes before Stop, so the store's server no longer leads to a command server that is
    // shutting down.
    if (commandChannelRegistration.IsRegistered() && KIV_FAILED(result = commandChannelRegistration.Unregister()))
        LogCode(__LINE__, result);
    commandServer.Stop();
    if (unsecuredCommandChannelRegistration.IsRegistered() &&
        KIV_FAILED(result = unsecuredCommandChannelRegistration.Unregister()))
        LogCode(__LINE__, result);
    unsecuredCommandServer.Stop();
    // The key works on the store and so is destroyed before it.
    if (KIV_FAILED(result = componentKey.Destroy()))
        LogCode(__LINE__, result);
    result = store.Destroy();
    if (KIV_FAILED(result))
        LogCode(__LINE__, result);
    commRoot.Disconnect();
    initialized = false;
    return result;
}

// Any failure is reported, but steps already taken are not rolled back: if the group change works
// and the user change fails, the new group stays. Callers should treat an error as a process with
// mixed rights.
int KivComponent::ChangeProcessRights(uid_t uid, gid_t gid, bool effective)
{
    int failed;
    if (effective) {
        // The group comes first because a process that has given up root through seteuid may no
        // longer change its group. The || skips the user change when the group change failed.
        failed = setegid(gid) != 0 || seteuid(uid) != 0;
    } else {
        // The supplementary groups go first: a process that keeps the
        // starting user's groups keeps their rights.
        struct passwd entry;
        struct passwd* found = nullptr;
        // Holds the strings entry points to, among them pw_name, so it has to live until
        // initgroups has run.
        char buffer[PASSWD_BUFFER_SIZE];
        const bool named = getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr;
        // A uid without a user entry has no group list to load, so the list shrinks to gid alone:
        // for gid 100 it becomes just 100. setuid is last because the other calls need the
        // privilege it gives up.
        failed = (named ? initgroups(entry.pw_name, gid) : setgroups(1, &gid)) != 0 || setgid(gid) != 0 ||
                 setuid(uid) != 0;
    }
    if (failed) {
        // Read before anything else is called, since logging could change errno.
        const int result = KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
        LogText(logger, KIV_LOG_LEVEL_ERROR, __LINE__,
                effective ? "Failed to change effective process rights to %u:%u. Error code: 0x%x."
                          : "Failed to change real process rights to %u:%u. Error code: 0x%x.",
                static_cast<unsigned int>(uid), static_cast<unsigned int>(gid), static_cast<unsigned int>(result));
        return result;
    }
    LogText(logger, KIV_LOG_LEVEL_INFO, __LINE__,
            effective ? "Process has changed it's effective rights to %u:%u."
                      : "Process has changed it's real rights to %u:%u.",
            static_cast<unsigned int>(uid), static_cast<unsigned int>(gid));
    return KIV_OK;
}

// Looks up the user's primary group and leaves the switch to ChangeProcessRights. The detailed
// code is only logged; the caller gets KIV_E_INVALID_ARG for an unknown user and for a failed
// lookup alike.
int KivComponent::ChangeProcessRightsByUserId(uid_t uid, bool effective)
{
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[PASSWD_BUFFER_SIZE];
    // getpwuid_r returns its error instead of relying on errno, so failure is passed on explicitly
    // below. A return of 0 with found still null means there is no such user.
    const int failure = getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found);
    if (found == nullptr) {
        const int result = KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, failure);
        LogText(logger, KIV_LOG_LEVEL_ERROR, __LINE__, "Getting info about user %u failed. Error code: 0x%x.",
                static_cast<unsigned int>(uid), static_cast<unsigned int>(result));
        return KIV_E_INVALID_ARG;
    }
    return ChangeProcessRights(entry.pw_uid, entry.pw_gid, effective);
}

int KivComponent::ChangeProcessRightsByUserName(const char* userName, bool effective)
{
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[PASSWD_BUFFER_SIZE];
    // An entry whose strings exceed the 16384 bytes makes this return ERANGE with found null, so
    // that user is refused just like an unknown one.
    const int failure = getpwnam_r(userName, &entry, buffer, sizeof(buffer), &found);
    if (found == nullptr) {
        const int result = KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, failure);
        LogText(logger, KIV_LOG_LEVEL_ERROR, __LINE__, "Getting info about user %s failed. Error code: 0x%x.",
                userName, static_cast<unsigned int>(result));
        return KIV_E_INVALID_ARG;
    }
    // Uses the numeric ids of the entry found, so from here on both lookups take the same path.
    return ChangeProcessRights(entry.pw_uid, entry.pw_gid, effective);
}
