// kivspamd's life cycle: start-up in stages that a failure undoes, the wait
// for a stop, and the ordered shut-down (channel before scanner).
#include "aspam/daemon/KivAntiSpamComponent.h"

#include "base/daemon/KivBasLogManager.h"
#include "base/daemon/KivLogLibraryLoaders.h"
#include "base/server/KivBasSrvLockGuard.h"

#include <cstdarg>
#include <cstdio>

namespace {

// The names the paths are built from.
constexpr const char* WORK_CHANNEL_NAME = "WorkChannel";
constexpr const char* COMPONENT_NAME = "AntiSpam";
constexpr const char* COMPONENT_FOLDER = "Components";
// Room for "/Components/AntiSpam/WorkChannel".
constexpr size_t PATH_SIZE = 64;
constexpr int WORK_CHANNEL_TYPE = 1;

using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_ENGINE_NOT_LOADED = 2;
constexpr int EXIT_CRASHED = 121;
constexpr int KIV_E_CRASHED = detail::KivOwn(0xE001930Eu);

// snprintf returns the length the whole text needs, without the terminator, so 64 or more means
// the path was cut off and is refused. "/Components/AntiSpam/WorkChannel" needs 32 and fits. A
// two-part format leaves item unused, which printf-style functions allow.
int BuildPath(char (&path)[PATH_SIZE], const char* format, const char* folder, const char* name,
              const char* item = nullptr)
{
    const int length = std::snprintf(path, sizeof(path), format, folder, name, item);
    return length < 0 || static_cast<size_t>(length) >= sizeof(path) ? KIV_E_INVALID_ARG : KIV_OK;
}

// A message the logger took goes to the in-process log manager's logger of
// the same name too, without its text.
void HandOn(KivBasLoggerBase* accepted, int level, int line)
{
    // Each check covers a way to have no second logger: no manager, a failed lookup, a null result
    // or a level switched off there. The message has already gone to the first logger, so
    // returning quietly loses nothing.
    KivBasLogManagerSingleton::Pointer manager = KivBasLogManagerSingleton::GetInstanceSmPtr();
    KivBasLoggerBase* same = nullptr;
    if (manager.IsEmpty() || KIV_FAILED(manager->GetLogger(same, accepted->GetName())) || same == nullptr ||
        !same->IsEnabled(level))
        return;
    same->Log(level, nullptr, KivAntiSpamComponent::LOG_SOURCE, line, KivBasGetLogBuildNumber(),
              KivBasGetLogRevision(), KivBasGetLogTextMode(false), nullptr);
}

}  // namespace

int KivAntiSpamExitStatus(int result)
{
    if (KIV_SUCCEEDED(result))
        return EXIT_OK;
    // Initialize returns this code for every scanner start-up failure, so status 2 does not prove
    // that rules were missing. The scanner's real code is only in the log.
    if (result == KIV_E_ANTISPAM_NO_RULES)
        return EXIT_ENGINE_NOT_LOADED;
    return result == KIV_E_CRASHED ? EXIT_CRASHED : EXIT_FAILED;
}

// scanner is declared after workChannel and so is constructed later. Only its address can be used
// at this point; the channel must not call it before Initialize has run.
KivAntiSpamComponent::KivAntiSpamComponent() : workChannel(&scanner) {}

// running is set only by a complete Initialize and cleared by UnInitialize. A failed start, which
// Undo has already taken back, or an earlier shut-down is therefore not undone a second time.
KivAntiSpamComponent::~KivAntiSpamComponent()
{
    if (running)
        UnInitialize();
}

// A missing logger or a disabled level counts as success, so callers need not check first. The
// text goes out before HandOn passes on the bare event, and the result is that of the first logger
// alone.
int KivAntiSpamComponent::Text(int level, int line, const char* format, ...)
{
    if (logger == nullptr || !logger->IsEnabled(level))
        return KIV_OK;
    va_list arguments;
    va_start(arguments, format);
    const int result = logger->Log(level, format, LOG_SOURCE, line, KivBasGetLogBuildNumber(),
                                   KivBasGetLogRevision(), KivBasGetLogTextMode(false), &arguments);
    va_end(arguments);
    HandOn(logger, level, line);
    return result;
}

// Writes a result code as a tagged value, without any text. The tag list has to end with
// KIV_LOG_TAG_END, because the variable arguments carry no count.
void KivAntiSpamComponent::Record(int level, int line, int code)
{
    if (typedLogger == nullptr || !typedLogger->IsEnabled(level))
        return;
    detail::KivBasPrivateLogFormat{LOG_SOURCE, line, level, false}(nullptr, typedLogger, KIV_LOG_TAG_ERRORCODE, code,
                                                                    KIV_LOG_TAG_END);
}

int KivAntiSpamComponent::Initialize()
{
    KivGetDaemonLoggers(LOGGER_NAME, typedLogger, logger);
    Record(KIV_LOG_LEVEL_INFO, __LINE__, KIV_OK);
    Text(KIV_LOG_LEVEL_INFO, __LINE__, "Initialization of kivspamd started.");

    // Holds the last step that finished, not the one being tried. Each success must move it
    // forward before the next step can fail, or Undo would leave that step in place.
    Stage stage = StageNone;
    char componentPath[PATH_SIZE];
    int result = BuildPath(componentPath, "/%s/%s", COMPONENT_FOLDER, COMPONENT_NAME);
    if (KIV_SUCCEEDED(result))
        result = KivComponent::Initialize(componentPath, KEY_ACCESS_MASK_LOW, KEY_ACCESS_MASK_HIGH, nullptr);
    // Nothing has been set up yet, so this is the one failure that returns without calling Undo.
    if (KIV_FAILED(result)) {
        Record(KIV_LOG_LEVEL_ERROR, __LINE__, result);
        return result;
    }
    stage = StageComponent;

    KivBasLoggerBase* scannerRecords = nullptr;
    KivBasLoggerBase* scannerTexts = nullptr;
    KivGetDaemonLoggers(SCANNER_LOGGER_NAME, scannerRecords, scannerTexts);
    result = scanner.Initialize(KIV_ANTISPAM_SCANNER_THREADS, scannerRecords, scannerTexts);
    if (KIV_FAILED(result)) {
        Record(KIV_LOG_LEVEL_ERROR, __LINE__, result);
        Text(KIV_LOG_LEVEL_ERROR, __LINE__, "Failed to load and initialize libspamcatcher.so.");
        // stage is still StageComponent here, so Undo takes back only the framework's part. A
        // scanner whose Initialize fails has already released its own engine.
        Undo(stage, result);
        return KIV_E_ANTISPAM_NO_RULES;
    }
    KivBasStringBase<char> version;
    // The version is only logged. Failing to get it does not stop the start-up.
    if (KIV_SUCCEEDED(scanner.GetVersion(version)))
        Text(KIV_LOG_LEVEL_INFO, __LINE__, "Antispam library version %s loaded.", version.GetValue());
    stage = StageScanner;

    // The stage goes in by reference, so after a failure inside InitializeChannel it tells Undo
    // exactly which of the channel's steps to take back.
    result = InitializeChannel(stage);
    if (KIV_SUCCEEDED(result)) {
        // Start comes last, when the scanner and the channel are ready. If it fails, stage is
        // StageCreationRegistered and Undo takes back every step.
        result = Start(nullptr);
        if (KIV_FAILED(result)) {
            Record(KIV_LOG_LEVEL_ERROR, __LINE__, result);
            Text(KIV_LOG_LEVEL_ERROR, __LINE__, "Failed to register command channel");
        }
    }
    if (KIV_FAILED(result)) {
        Undo(stage, result);
        return result;
    }
    running = true;
    Record(KIV_LOG_LEVEL_INFO, __LINE__, KIV_OK);
    Text(KIV_LOG_LEVEL_INFO, __LINE__, "Initialization of kivspamd finished successfully.");
    return KIV_OK;
}

int KivAntiSpamComponent::InitializeChannel(Stage& stage)
{
    char channelPath[PATH_SIZE];
    int result = BuildPath(channelPath, "/%s/%s/%s", COMPONENT_FOLDER, COMPONENT_NAME, WORK_CHANNEL_NAME);
    // Every local user may connect, as to the unprivileged command channel:
    // the TCP daemon may run as another user.
    KivBasSecurityDescriptor::AccessControlEntry everyone;
    everyone.entity = KivBasSecurityDescriptor::EntityEveryone;
    everyone.rights = KivBasSecurityDescriptor::RightAll;
    KivBasSecurityDescriptor security;
    if (KIV_SUCCEEDED(result))
        result = security.AddAccessControlEntry(everyone);
    // From here on each step runs only if the one before it succeeded, and the first error code is
    // kept for the caller.
    if (KIV_SUCCEEDED(result))
        result = workChannel.Initialize(channelPath, &security, nullptr, nullptr, WORK_CHANNEL_TYPE);
    if (KIV_FAILED(result)) {
        Record(KIV_LOG_LEVEL_ERROR, __LINE__, result);
        return result;
    }
    stage = StageChannel;

    KivBasStringBase<char> name;
    result = name.Assign(channelPath);
    if (KIV_SUCCEEDED(result))
        result = channelRegistration.Register(&commRoot.GetServer(), name, &workChannel);
    if (KIV_FAILED(result)) {
        Record(KIV_LOG_LEVEL_ERROR, __LINE__, result);
        return result;
    }
    stage = StageRegistered;

    KivBasCommAssociativeMemorySubItemParameters channel;
    result = channel.Assign(WORK_CHANNEL_NAME, commRoot.GetConnectionParameters());
    if (KIV_SUCCEEDED(result))
        result = registrationHandler.Prepare();
    if (KIV_SUCCEEDED(result))
        result = componentKey.RegisterChannelCreation(channel, &registrationHandler);
    if (KIV_SUCCEEDED(result)) {
        // The stage advances before the wait, because the registration has been accepted by then.
        // If the wait fails, Undo must still cancel it.
        stage = StageCreationRegistered;
        result = registrationHandler.WaitForResult(registrationTimeoutMs);
    }
    if (KIV_FAILED(result))
        Record(KIV_LOG_LEVEL_ERROR, __LINE__, result);
    return result;
}

// Runs from the latest step back to the earliest, each test including all higher stages. With
// StageChannel (3) it skips the two registrations, then stops the channel, stops the scanner and
// uninitializes the framework's part.
void KivAntiSpamComponent::Undo(Stage stage, int result)
{
    Record(KIV_LOG_LEVEL_ERROR, __LINE__, result);
    // These two stages mean that the channel exists but one of its registrations failed. At
    // StageCreationRegistered a failing Start has written its own text.
    if (stage == StageChannel || stage == StageRegistered)
        Text(KIV_LOG_LEVEL_ERROR, __LINE__, "Scanner comunication channel initialization failed.");
    if (stage >= StageCreationRegistered)
        componentKey.CancelChannelCreationRegistration(WORK_CHANNEL_NAME);
    if (stage >= StageRegistered && channelRegistration.IsRegistered())
        channelRegistration.Unregister();
    if (stage >= StageChannel)
        workChannel.Stop();
    if (stage >= StageScanner)
        scanner.Stop();
    if (stage >= StageComponent)
        KivComponent::UnInitialize();
}

// The state is tested before the first wait, so a component that is already stopped returns at
// once. The inner block releases the mutex before the wait, leaving it free for whoever changes
// the state.
int KivAntiSpamComponent::Run()
{
    for (;;) {
        {
            Guard lock(stateMutex, Guard::MustAcquire);
            if (publishedState == KIV_COMPONENT_STATE_STOPPED)
                return KIV_OK;
        }
        stateEvent.InternalWait(-1);
        // Reset comes before PublishState. A signal that arrives during publishing then stays set
        // and ends the next wait at once; the other order would wipe it out.
        stateEvent.Reset();
        PublishState();
    }
}

// Takes the steps back in the reverse order of Initialize. A failed step is recorded and the rest
// still run, so the channel and the scanner are stopped in any case. Only the framework's result
// is returned.
int KivAntiSpamComponent::UnInitialize()
{
    Text(KIV_LOG_LEVEL_INFO, __LINE__, "kivspamd shutting down.");
    Record(KIV_LOG_LEVEL_INFO, __LINE__, KIV_OK);
    running = false;
    int result = componentKey.CancelChannelCreationRegistration(WORK_CHANNEL_NAME);
    if (KIV_FAILED(result))
        Record(KIV_LOG_LEVEL_ERROR, __LINE__, result);
    // Unregister is called only while the registration exists. The assignment inside the condition
    // replaces the earlier result, which has been recorded by then.
    if (channelRegistration.IsRegistered() && KIV_FAILED(result = channelRegistration.Unregister()))
        Record(KIV_LOG_LEVEL_ERROR, __LINE__, result);
    // No request reaches the scanner once the channel has stopped.
    workChannel.Stop();
    scanner.Stop();
    return KivComponent::UnInitialize();
}
