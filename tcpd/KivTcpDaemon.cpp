// The daemon's life cycle: the start-up sequence, the main loop, the ordered
// shut-down, the exit status, and the checker channels' state.
#include "tcpd/KivTcpDaemon.h"

#include "base/daemon/KivBasLogManager.h"
#include "base/daemon/KivLogLibraryLoaders.h"
#include "base/server/KivBasSrvLogRecord.h"
#include "tcpd/KivTcpDaemonMailSender.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Room for "/Components/TcpDaemon".
constexpr size_t COMPONENT_PATH_SIZE = 64;

// A message the daemon's logger took goes to the logger of the same name in
// the in-process log manager too: with its text and arguments when it has
// arguments, without text otherwise.
void HandOn(KivBasLoggerBase* accepted, int level, int line, const char* format, va_list* arguments)
{
    // The singleton is held through a smart pointer for the length of this call. It may be empty,
    // so it is tested before it is dereferenced.
    KivBasLogManagerSingleton::Pointer manager = KivBasLogManagerSingleton::GetInstanceSmPtr();
    KivBasLoggerBase* same = nullptr;
    // A missing manager, a failed lookup, no logger of that name or a disabled level each drop the
    // message silently, since the daemon's own logger already has it.
    if (manager.IsEmpty() || KIV_FAILED(manager->GetLogger(same, accepted->GetName())) || same == nullptr ||
        !same->IsEnabled(level))
        return;
    // The test is simply whether the format holds a percent sign: "TcpDaemon initialized" goes on
    // with null text and null arguments, while "Error code: 0x%x." goes on with both.
    const bool hasArguments = std::strchr(format, '%') != nullptr;
    same->Log(level, hasArguments ? format : nullptr, KivTcpDaemon::LOG_SOURCE, line, KivBasGetLogBuildNumber(),
              KivBasGetLogRevision(), KivBasGetLogTextMode(false), hasArguments ? arguments : nullptr);
}

}  // namespace

// The two special codes are tested before the catch-all: KIV_E_TCPD_CONFIGURATION gives 2,
// KIV_E_TCPD_CRASHED gives 121, and a failure such as KIV_E_TCPD_NO_RESULT falls through to 1.
int KivTcpdExitStatus(int result)
{
    if (KIV_SUCCEEDED(result))
        return KIV_TCPD_EXIT_OK;
    if (result == KIV_E_TCPD_CONFIGURATION)
        return KIV_TCPD_EXIT_CONFIGURATION;
    if (result == KIV_E_TCPD_CRASHED)
        return KIV_TCPD_EXIT_CRASHED;
    return KIV_TCPD_EXIT_FAILED;
}

// The nothrow allocation leaves mailSender null when memory runs out, so construction still
// succeeds and the destructor has to test the pointer.
KivTcpDaemon::KivTcpDaemon()
    : KivConfigWatcher(&store, false), spamHandler(this), scanHandler(this), scanPortServerManager(this),
      smtpServerManager(this), milter(this), spamChannel(store), scanChannel(store),
      mailSender(new (std::nothrow) TcpdSmtpMailSender(this))
{
}

// Runs after UnInitialize, or without it when Initialize returned early, so the steps may meet
// parts that were already stopped or never started.
KivTcpDaemon::~KivTcpDaemon()
{
    // A server that no shut-down stopped ends before its listeners go.
    smtpServerManager.Stop();
    scanPortServerManager.Stop();
    // The channels use the communication instances, which go before them.
    scanChannel.Destroy();
    spamChannel.Destroy();
    // Its handler reports to the pool, which goes before it.
    if (mailSender)
        mailSender->Stop();
    // A start-up that failed before its shut-down could run must not leave
    // the child behind.
    StopScanDaemon(scanDaemonStopTimeoutMs);
    // UnInitialize sets both pointers to null after letting them go, so after a regular shut-down
    // nothing is released a second time here.
    delete configManager;
    if (languageModule != nullptr)
        languageModule->Release();
}

// Keeps its own copy of the logger pointer, so it must be built after the loggers are fetched. The
// operation text is not copied and must outlive the object; the callers pass literals.
KivTcpDaemon::Trace::Trace(KivBasLoggerBase* logger, const char* operation, int line)
    : m_logger(logger), m_operation(operation), m_line(line)
{
    Write("entry");
}

KivTcpDaemon::Trace::~Trace() { Write("exit"); }

void KivTcpDaemon::Trace::Write(const char* when)
{
    if (m_logger != nullptr && m_logger->IsEnabled(KIV_LOG_LEVEL_DEBUG))
        detail::KivBasSrvWriteLogRecord(m_logger, LOG_SOURCE, m_line, KIV_LOG_LEVEL_DEBUG, KivLogString(m_operation),
                                        KivLogString(when));
}

// Returns the result of the daemon's own logger only; what happens in HandOn is not reported. A
// missing logger or a disabled level counts as success and skips the in-process manager as well.
int KivTcpDaemon::LogText(int level, int line, const char* format, ...)
{
    if (logger == nullptr || !logger->IsEnabled(level))
        return KIV_OK;
    va_list arguments;
    va_start(arguments, format);
    va_list copy;
    // Once Log has been given the argument list, its state is indeterminate and it cannot be read
    // again, so HandOn gets a copy taken beforehand. Each of the two lists needs its own va_end.
    va_copy(copy, arguments);
    const int result = logger->Log(level, format, LOG_SOURCE, line, KivBasGetLogBuildNumber(), KivBasGetLogRevision(),
                                   KivBasGetLogTextMode(false), &arguments);
    va_end(arguments);
    HandOn(logger, level, line, format, &copy);
    va_end(copy);
    return result;
}

// Writes to typedLogger only; unlike LogText, nothing is handed on to the in-process log manager.
void KivTcpDaemon::LogResult(int level, int line, int code)
{
    if (typedLogger == nullptr || !typedLogger->IsEnabled(level))
        return;
    detail::KivBasPrivateLogFormat{LOG_SOURCE, line, level, false}(nullptr, typedLogger, KIV_LOG_TAG_ERRORCODE, code,
                                                                    KIV_LOG_TAG_END);
}

// Each step after the component's initialization runs only while result is still a success, so the
// first failure skips the rest and reaches the single exit that calls UnInitialize. The two
// failures before that return directly, when there is no spool folder, child or server to take
// down yet.
int KivTcpDaemon::Initialize()
{
    // Comes first because LogText drops messages while logger is null and Trace copies typedLogger
    // when it is built.
    KivGetDaemonLoggers(LOGGER_NAME, typedLogger, logger);
    const Trace trace(typedLogger, "Initialize", __LINE__);
    scanChannelConnected = false;
    spamChannelConnected = false;
    SetProgramVersion(0, 0, 0);
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "TcpDaemon initializing...");

    // Needed before StartServices watches the virus-database values, which arrive on the store
    // client's thread.
    int result = uboMutex.Create(false);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Creating mutex failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    char componentPath[COMPONENT_PATH_SIZE];
    const int length = std::snprintf(componentPath, sizeof(componentPath), "/%s/%s", COMPONENT_FOLDER, COMPONENT_NAME);
    // snprintf returns the length it needed, not what it wrote, so a value of 64 or more means a
    // cut-off path. "/Components/TcpDaemon" needs 21 characters and the NUL, and fits.
    result = length < 0 || static_cast<size_t>(length) >= sizeof(componentPath)
                 ? KIV_E_INVALID_ARG
                 : KivComponent::Initialize(componentPath, KEY_ACCESS_MASK_LOW, KEY_ACCESS_MASK_HIGH, nullptr);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Initializing kivcomponent failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }

    void* object = nullptr;
    result = objectFactory.GetKivObject(KIV_IID_CONFIGURATION_1, &object);
    // A success without an object is turned into a failure, so configManager is not used as null
    // in the steps that follow.
    if (KIV_SUCCEEDED(result) && object == nullptr)
        result = KIV_E_NOT_ACTIVE;
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Failed to load config manager. Error code: 0x%x.",
                static_cast<unsigned int>(result));
    } else {
        // From here the daemon owns the object; UnInitialize or the destructor deletes it.
        configManager = static_cast<IKivConfigManager*>(object);
        result = InitializeLanguages();
        if (KIV_FAILED(result))
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Failed to initialize lng. Error code: 0x%x.",
                    static_cast<unsigned int>(result));
    }
    // The detailed code of ReadConfiguration is replaced by the one that KivTcpdExitStatus maps to
    // exit status 2.
    if (KIV_SUCCEEDED(result) && KIV_FAILED(ReadConfiguration()))
        result = KIV_E_TCPD_CONFIGURATION;
    // The pool is in use as soon as the scan channel connects.
    if (KIV_SUCCEEDED(result) && KIV_FAILED(result = mailPoolMutex.Create(false)))
        LogResult(KIV_LOG_LEVEL_ERROR, __LINE__, result);
    if (KIV_SUCCEEDED(result) && KIV_FAILED(result = mailIdAllocator.Initialize()))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Failed to initialize ID allocator. Error code: 0x%x.",
                static_cast<unsigned int>(result));
    // The folder must exist before StartServices opens the front ends, whose mail files go into
    // it.
    if (KIV_SUCCEEDED(result))
        result = CreateSpoolFolder();
    if (KIV_SUCCEEDED(result)) {
        result = StartScanComponent();
        if (KIV_FAILED(result))
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Starting scan component connection failed! Error code: 0x%x.",
                    static_cast<unsigned int>(result));
    }
    if (KIV_SUCCEEDED(result))
        result = StartServices();
    // The result of UnInitialize is dropped on purpose: the caller gets the code of the step that
    // failed.
    if (KIV_FAILED(result)) {
        UnInitialize();
        return result;
    }
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "TcpDaemon initialized");
    return result;
}

// A front end that cannot start is switched off and the others go on. Failed store watches and a
// failed spam connection are only logged. The start fails only when no front end is left or when
// Start fails.
int KivTcpDaemon::StartServices()
{
    const Trace trace(typedLogger, "StartServices", __LINE__);
    int result = WatchValue(UBO_VERSION_PATH);
    if (KIV_SUCCEEDED(result))
        result = WatchValue(UBO_DATE_PATH);
    if (KIV_FAILED(result))
        LogResult(KIV_LOG_LEVEL_WARN, __LINE__, result);

    if (milterEnabled && KIV_FAILED(result = StartMilter())) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Starting milter failed! Error code: 0x%x.",
                static_cast<unsigned int>(result));
        // The cleared flag keeps UnInitialize from stopping a milter that never started, and takes
        // it out of the check for a remaining front end below.
        milterEnabled = false;
    }
    // The relay client starts before the server, so that no mail is accepted before there is a
    // client to pass it on. The server is tried only when the client started.
    if (smtpEnabled && KIV_FAILED(result = StartSmtpClient())) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Starting SMTP client connection failed! Error code: 0x%x.",
                static_cast<unsigned int>(result));
        smtpEnabled = false;
    } else if (smtpEnabled && KIV_FAILED(result = StartSmtpServer())) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Starting SMTP server failed! SMTP client will be stopped. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        smtpEnabled = false;
        // With smtpEnabled now false, UnInitialize passes over the mail sender, so it is stopped
        // here. Its code has a variable of its own because the server's failure is the one already
        // reported.
        const int stopped = mailSender->Stop();
        if (KIV_FAILED(stopped))
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Stopping SMTP client failed! Error code: 0x%x.",
                    static_cast<unsigned int>(stopped));
    }
    if (scanPortEnabled && KIV_FAILED(result = StartScanPortServer())) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Starting KIV-protocol server failed! Error code: 0x%x.",
                static_cast<unsigned int>(result));
        scanPortEnabled = false;
    }
    // Looks at what actually runs, not at what was configured: with only the milter configured, a
    // failed milter start ends here too.
    if (!smtpEnabled && !scanPortEnabled && !milterEnabled) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Milter, SPAM and KIV protocol are disabled. Allow at least one of them.");
        return KIV_E_TCPD_NO_RESULT;
    }
    if (spamEnabled) {
        result = StartSpamFilter();
        // A timeout is no error, as the channel is open and may connect later. spamEnabled stays
        // set after a failure as well, so the shut-down still destroys the channel.
        if (result == KIV_W_TIMEOUT)
            LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Spam filter will be connected later.");
        else if (KIV_FAILED(result))
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Connecting to spam filter failed! Error code 0x%x.",
                    static_cast<unsigned int>(result));
    }
    // This overwrites the codes of the steps above: if the scan port failed but SMTP runs and
    // Start succeeds, the function returns success.
    result = Start(nullptr);
    if (KIV_FAILED(result))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Registration of command channel failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
    return result;
}

// The state is tested before each wait, so a component that has already published the stopped
// state goes straight to the shut-down. A failed wait or publication is logged and does not end
// the loop.
int KivTcpDaemon::Run()
{
    const Trace trace(typedLogger, "Run", __LINE__);
    for (;;) {
        int published;
        {
            // publishedState is guarded by stateMutex.
            stateMutex.Acquire(-1);
            published = publishedState;
            stateMutex.Release();
        }
        if (published == KIV_COMPONENT_STATE_STOPPED)
            break;
        const int waited = stateEvent.InternalWait(-1);
        if (KIV_FAILED(waited))
            LogResult(KIV_LOG_LEVEL_ERROR, __LINE__, waited);
        // The reset comes before publishing: a change signalled while PublishState runs sets the
        // event again and wakes the next wait. Resetting afterwards could wipe out that signal.
        stateEvent.Reset();
        const int result = PublishState();
        if (KIV_FAILED(result))
            LogResult(KIV_LOG_LEVEL_ERROR, __LINE__, result);
    }
    return UnInitialize();
}

// Takes the daemon down from the outside in: front ends, scan daemon, checker channels, relay
// client, component, spool folder. Failures are logged and the next step still runs. The flag is a
// plain bool without a lock, so calls must not overlap.
int KivTcpDaemon::UnInitialize()
{
    const Trace trace(typedLogger, "UnInitialize", __LINE__);
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "TcpDaemon shutting down...");
    if (uninitialized)
        return KIV_OK;
    uninitialized = true;
    UnwatchAll();
    // Left unset on purpose: each condition below reads it only after its own assignment, and the
    // call to KivComponent::UnInitialize sets it before the return.
    int result;
    if (milterEnabled && KIV_FAILED(result = StopMilter()))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Failed to stop Milter. Error code: 0x%x.",
                static_cast<unsigned int>(result));
    // A session's connection ends with the SMTP server's stop: from here on
    // no mail goes to the relay, and those still queued are withdrawn, so
    // that none is delivered after its session closed unanswered. One whose
    // end of data is out is the next server's already: its reply is waited
    // for, so that the session passes it on before the server's stop.
    if (smtpEnabled && mailSender) {
        LogText(KIV_LOG_LEVEL_INFO, __LINE__, "The relay takes no more mails; queued ones are withdrawn.");
        // Intake ends before the wait, so that no further mail joins those whose replies are
        // waited for.
        mailSender->StopTaking();
        if (!mailSender->WaitForReplies(STOP_RELAY_REPLY_WAIT_MS))
            LogText(KIV_LOG_LEVEL_WARN, __LINE__,
                    "No reply of the next server to a mail's end of data within %d ms: its session is closed "
                    "unanswered.",
                    STOP_RELAY_REPLY_WAIT_MS);
    }
    if (scanPortEnabled && KIV_FAILED(result = StopScanPortServer()))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Failed to stop KIV server. Error code: 0x%x.",
                static_cast<unsigned int>(result));
    if (smtpEnabled && KIV_FAILED(result = StopSmtpServer()))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Failed to stop SMTP server. Error code: 0x%x.",
                static_cast<unsigned int>(result));
    // The scan daemon is ended whether or not its channel is up, so that
    // none is left running.
    scanChannelConnected = false;
    // By default this can take about a minute: up to 30000 ms after SIGTERM and another 30000 ms
    // after SIGKILL. The result is not used because StopScanDaemon logs its own failures.
    StopScanDaemon(scanDaemonStopTimeoutMs);
    if (spamEnabled && KIV_FAILED(result = spamChannel.Destroy()))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Destroying spam channel failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
    // Not tied to a setting, since Initialize starts the scan component whatever the configuration
    // says. It is also reached when the start-up failed before that step.
    if (KIV_FAILED(result = scanChannel.Destroy()))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Destroying scan channel failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
    // Follows the stop of the SMTP server, whose sessions may still be passing on the replies that
    // this client receives.
    if (smtpEnabled && KIV_FAILED(result = mailSender->Stop()))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Stopping mail sender failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
    // Only this step's code is returned; failures of the earlier stops appear in the log alone.
    result = KivComponent::UnInitialize();
    if (KIV_FAILED(result))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "KivComponent::UnInitialize failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
    // Must follow the stop of the front ends and of the relay client, because the folder can go
    // only once no spool file is open.
    RemoveSpoolFolder();
    delete configManager;
    configManager = nullptr;
    if (languageModule != nullptr)
        languageModule->Release();
    languageModule = nullptr;
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "TcpDaemon shut down");
    return result;
}

// Hands out a pointer to the daemon's own member: it stays valid only as long as the daemon, and
// the caller must not delete it.
int KivTcpDaemon::GetStatistic(KivStatistic*& counters)
{
    const Trace trace(typedLogger, "GetStatistic", __LINE__);
    counters = &statistic;
    return KIV_OK;
}

int KivTcpDaemon::GetProgramVersion(int& major, int& minor, int& build)
{
    const Trace trace(typedLogger, "GetProgramVersion", __LINE__);
    major = programVersion[0];
    minor = programVersion[1];
    build = programVersion[2];
    return KIV_OK;
}

// Initialize calls this with zeros, so GetProgramVersion reports 0, 0, 0 until a later call brings
// other numbers.
int KivTcpDaemon::SetProgramVersion(int major, int minor, int build)
{
    const Trace trace(typedLogger, "SetProgramVersion", __LINE__);
    programVersion[0] = major;
    programVersion[1] = minor;
    programVersion[2] = build;
    return KIV_OK;
}

// The flag is atomic, so the checker channel's thread can set it without taking mailPoolMutex. The
// shut-down clears it directly, before it ends the scan daemon.
void KivTcpDaemon::SetScanChannelConnected(bool connected)
{
    const Trace trace(typedLogger, "SetScanChannelConnected", __LINE__);
    scanChannelConnected = connected;
}

void KivTcpDaemon::SetSpamChannelConnected(bool connected)
{
    const Trace trace(typedLogger, "SetSpamChannelConnected", __LINE__);
    spamChannelConnected = connected;
}
