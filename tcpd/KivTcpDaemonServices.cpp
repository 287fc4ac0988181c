// The services the daemon starts and stops: the scan daemon child with its
// scan channel, the anti-spam channel, the milter, and the two line servers
// (SMTP proxy and scan port) with their listeners and connection limits.
#include "tcpd/KivTcpDaemon.h"

#include "base/KivFolder.h"
#include "tcpd/KivTcpDaemonMailSender.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Room for "/Components/ScanDaemon/<pid>/ScanPipe" and the anti-spam channel.
constexpr size_t CHANNEL_NAME_SIZE = 96;
// The TCP ports the relay may name.
constexpr int MIN_RELAY_PORT = 1;
// The largest value 16 bits can hold; 65536 cast to unsigned short would become 0.
constexpr int MAX_RELAY_PORT = 65535;

}  // namespace

// Starts the child first, then sets up the handler and the channel and waits until the connection
// stands, so KIV_OK means scans can be sent. A failure after the process start returns with the
// child still started; ending it is the work of StopScanDaemon.
int KivTcpDaemon::StartScanComponent()
{
    const Trace trace(typedLogger, "StartScanComponent", __LINE__);
    KivBasStringBase<char> program;
    int result = KivFolder::GetKivFolder(KivFolder::FolderBin, program, SCAN_DAEMON_PROGRAM);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Getting KivFolder failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    // A program that cannot run would fail only after the fork, unseen here.
    result = access(program.GetValue(), X_OK) == 0 ? KIV_OK : KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, errno);
    // However the daemon ends, its scan daemon, which holds the virus
    // database in memory, ends with it.
    if (KIV_SUCCEEDED(result))
        result = scanDaemonProcess.Start(program.GetValue(), SCAN_DAEMON_ARGUMENTS, KivBasProcess::EndWithParent, nullptr);
    // Reports a program that may not be executed and a failed start in the same way; the code,
    // built from errno in the first case, tells them apart.
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__,
                "Scan daemon process creation failed. ScanFilter not able to work. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    char channelName[CHANNEL_NAME_SIZE];
    // The channel name contains the child's pid, so it can be built only after Start has
    // succeeded.
    const int length =
        std::snprintf(channelName, sizeof(channelName), SCAN_CHANNEL_FORMAT, scanDaemonProcess.GetRecord().pid);
    // A length of 95 still fits with its terminating zero; 96 means the last character was cut
    // off, and the channel would be looked for under a wrong name.
    if (length < 0 || static_cast<size_t>(length) >= sizeof(channelName))
        return KIV_E_INVALID_ARG;
    // The handler is made ready before the channel, which receives a pointer to it and may call it
    // as soon as it connects.
    result = scanHandler.Initialize(typedLogger);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__,
                "Initializing ScanHandler failed. ScanFilter not able to work. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    // The instance is not initialized here; only the outcome of its own set-up is asked for, so
    // that a broken one is not given to the channel.
    result = scanInstance.GetInitializationResult();
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__,
                "Initializing scanCommInstance failed. ScanFilter not able to work. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    // The channel gets plain pointers to the handler and the instance, so both have to stay alive
    // while it is in use. They are members, not locals of this method.
    result = scanChannel.Initialize(channelName, &scanHandler, &scanInstance);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__,
                "Initializing scanClientChannel failed. ScanFilter not able to work. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Waiting for ScanHandler connection...");
    // The child was started only a moment ago and may need time to come up, so the connection gets
    // up to scanConnectTimeout. A time-out counts as a failure too, since warning codes are
    // negative.
    result = scanHandler.WaitForConnection(scanConnectTimeout);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__,
                "Waiting for ScanHandler connection failed. ScanFilter not able to work. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    return KIV_OK;
}

// Follows the order of StartScanComponent (handler, instance, channel, wait) but starts no
// process: it connects to a channel with a fixed name that another component has to provide.
int KivTcpDaemon::StartSpamFilter()
{
    const Trace trace(typedLogger, "StartSpamFilter", __LINE__);
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Starting Spamfilter...");
    int result = spamHandler.Initialize(typedLogger);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__,
                "Initializing spam handler failed. Spamfilter will be disabled. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    result = spamInstance.GetInitializationResult();
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__,
                "Initializing communication instance failed. Spamfilter will be disabled. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    char channelName[CHANNEL_NAME_SIZE];
    const int length =
        std::snprintf(channelName, sizeof(channelName), "/%s/%s/%s", COMPONENT_FOLDER, "AntiSpam", "WorkChannel");
    // A name that was cut is turned into an error and shares the error branch below with a failed
    // Initialize. "/Components/AntiSpam/WorkChannel" has 32 characters and fits well within the
    // 96.
    result = length < 0 || static_cast<size_t>(length) >= sizeof(channelName)
                 ? KIV_E_INVALID_ARG
                 : spamChannel.Initialize(channelName, &spamHandler, &spamInstance);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__,
                "Initializing communication channel failed. Spamfilter will be disabled. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Connecting to SpamHandler...");
    // Unlike the steps above, a failed wait is not logged here; the caller learns of it only from
    // the returned code.
    result = spamHandler.WaitForConnection(spamConnectTimeout);
    if (KIV_SUCCEEDED(result))
        LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Spamfilter started");
    return result;
}

// Start runs only after a successful Initialize. Either failure ends in the same message, where
// the error code tells what went wrong.
int KivTcpDaemon::StartMilter()
{
    const Trace trace(typedLogger, "StartMilter", __LINE__);
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Starting milter...");
    int result = milter.Initialize();
    if (KIV_SUCCEEDED(result))
        result = milter.Start();
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Starting milter failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Milter started");
    return KIV_OK;
}

// The milter is stopped before its open mails are failed, since a milter still running could add
// new ones behind the clean-up. The mails are failed even if the stop reports an error, and that
// error is what the caller gets.
int KivTcpDaemon::StopMilter()
{
    const Trace trace(typedLogger, "StopMilter", __LINE__);
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Stopping milter...");
    const int result = milter.Stop();
    FailMilterMails();
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Milter stopped with result: 0x%x", static_cast<unsigned int>(result));
    return result;
}

// Builds the relay's address from relayHost and relayPort, then readies and starts the mail
// sender. Each step runs only if the one before succeeded, so a bad address never reaches the
// sender.
int KivTcpDaemon::StartSmtpClient()
{
    const Trace trace(typedLogger, "StartSmtpClient", __LINE__);
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Starting SMTP client...");
    KivBasSocketAddress address;
    int result = KivBasSocketAddressResolver::ParseIp(address, relayHost.GetValue());
    if (KIV_SUCCEEDED(result))
        result = address.SetType(KivBasSocketAddress::TypeStream);
    // A port that does not fit is refused, never cut to another port.
    if (KIV_SUCCEEDED(result))
        result = relayPort < MIN_RELAY_PORT || relayPort > MAX_RELAY_PORT
                     ? KIV_E_INVALID_ARG
                     : address.SetPort(static_cast<unsigned short>(relayPort));
    // One message covers the host text, the socket type and the port. A relay port of 0 or 70000
    // ends here as KIV_E_INVALID_ARG; the cast alone would have turned 70000 into 4464.
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Assembling IP address for SMTP client failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    // Only IPv4 relays are accepted; an address of another family is refused even if it parsed
    // without an error.
    if (address.GetFamily() != KivBasSocketAddress::FamilyIPv4) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Address is not from AF_INET.");
        return KIV_E_INVALID_ARG;
    }
    result = relayInstance.GetInitializationResult();
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Initializing communication instance failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    // An empty mailSender is reported as lack of memory and goes through the same error branch as
    // a failed Initialize, so the pointer is not used before this test.
    result = mailSender ? KIV_OK : KIV_E_OUT_OF_MEMORY;
    if (KIV_SUCCEEDED(result)) {
        // The address is set before Initialize and Start, so the sender knows its target before it
        // begins to work.
        mailSender->SetAddress(address);
        result = mailSender->Initialize(&relayInstance);
    }
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Initializing mail-sender failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    result = mailSender->Start();
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Starting mail-sender failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "SMTP client started");
    return KIV_OK;
}

// The messages of one line server's start and stop.
struct detail::KivTcpdLineServerTexts {
    // The texts are printf formats that reach LogText through a variable, so each use has to pass
    // exactly the arguments that both tables expect. This one takes the result code.
    const char* parseFailed;
    const char* typeFailed;
    // Takes the printable address as a string.
    const char* resolved;
    // Has no placeholder and is therefore printed through "%s", as are the other texts without
    // arguments.
    const char* noPorts;
    const char* managerFailed;
    const char* limiterFailed;
    // Takes the port first and the result code second; swapping them at the call would print both
    // wrongly.
    const char* setPortFailed;
    const char* portNumber;
    const char* allocationFailed;
    const char* addressFailed;
    const char* addFailed;
    // Takes the listener's running number before the result code. The pipe listener has no number
    // and uses a text of its own instead.
    const char* registerFailed;
    const char* starting;
    const char* startFailed;
    const char* started;
    const char* stopping;
    const char* stopFailed;
    const char* stopped;
};

namespace {

// The texts are assigned by position, so their order has to be that of the struct. All fields have
// the same type: two swapped texts would still compile, but could then be given the wrong
// arguments.
const detail::KivTcpdLineServerTexts SMTP_TEXTS = {
    "Parsing IP address for SMTP protocol failed. Error code: 0x%x.",
    "Setting address type to STREAM for SMTP protocol failed. Error code: 0x%x.",
    "Resolved address for SMTP protocol: %s.",
    "No valid SMTP ports specified.",
    "Initializing SMTP server manager failed. Error code: 0x%x.",
    "Connection limiter initialization failed. SMTP protocol will work without limiter.",
    "Setting port %d for SMTP protocol failed. Error code: 0x%x.",
    "SMTP port number: %d.",
    "Memory allocation failed.",
    "Setting listening address for SMTP protocol failed. Error code: 0x%x.",
    "Faield to add SMTP listener to list. Error code: 0x%x.",
    "Registering listener no.%d for SMTP protocol failed. Error code: 0x%x.",
    "Starting SMTP server...",
    "Starting SMTP ServerManager failed. Error code: 0x%x.",
    "SMTP server started",
    "Stopping SMTP server...",
    "Failed to stop smtp server. Error code: 0x%x.",
    "SMTP server stopped",
};

// Used by the pipe and the port form of the scan port alike; the address and port texts serve only
// the port form. Positions have to match the struct here as well.
const detail::KivTcpdLineServerTexts SCAN_PORT_TEXTS = {
    "Parsing IP address for KIV protocol failed. Error code: 0x%x.",
    "Setting address type to STREAM for KIV protocol failed. Error code: 0x%x.",
    "Resolved address for KIV protocol: %s.",
    "No valid KIV ports specified.",
    "Initializing KIV server manager failed. Error code: 0x%x.",
    "Connection limiter initialization failed. KIV protocol will work without limiter.",
    "Setting port %d for KIV protocol failed. Error code: 0x%x.",
    "KIV port number: %d.",
    "Memory allocation for listener failed.",
    "Setting listening address for KIV protocol failed. Error code: 0x%x.",
    "Faield to add KIV listener to list. Error code: 0x%x.",
    "Registering listener no.%d for KIV protocol failed. Error code: 0x%x.",
    "Starting KIV server...",
    "Starting KIV server failed. Error code: 0x%x.",
    "KIV server started",
    "Stopping KIV server...",
    "Failed to stop KIV server. Error code: 0x%x.",
    "KIV server stopped",
};

}  // namespace

// Fills in everything but the port, which AddPortListeners sets anew for each listener. Errors are
// logged here, so callers simply pass the code on.
int KivTcpDaemon::PrepareListenAddress(const KivBasStringBase<char>& text, KivBasSocketAddress& address,
                                       const detail::KivTcpdLineServerTexts& texts)
{
    int result = KivBasSocketAddressResolver::ParseIp(address, text.GetValue());
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, texts.parseFailed, static_cast<unsigned int>(result));
        return result;
    }
    if (address.GetFamily() != KivBasSocketAddress::FamilyIPv4) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Address is not from AF_INET.");
        return KIV_E_INVALID_ARG;
    }
    result = address.SetType(KivBasSocketAddress::TypeStream);
    // A failure is only logged at this point; the return below hands the same code to the caller.
    if (KIV_FAILED(result))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, texts.typeFailed, static_cast<unsigned int>(result));
    return result;
}

// Serves the log alone: an address that cannot be printed is passed over in silence and does not
// stop the server's start.
void KivTcpDaemon::LogResolvedAddress(const KivBasSocketAddress& address, const detail::KivTcpdLineServerTexts& texts)
{
    KivBasStringBase<char> printable;
    if (KIV_SUCCEEDED(address.ToString(printable, false)))
        LogText(KIV_LOG_LEVEL_INFO, __LINE__, texts.resolved, printable.GetValue());
}

// Readies the manager and the limiter of one line server but starts nothing. The callers add their
// listeners next, and StartLineServer comes last.
int KivTcpDaemon::PrepareLineServer(TcpdServerManager& manager, KivBasSrvCommunicationInstance& instance,
                                    KivBasSrvConnectionLimiter& limiter, int kind, int waitTime, int resume,
                                    int maximum, const detail::KivTcpdLineServerTexts& texts)
{
    int result = manager.Initialize(&instance);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, texts.managerFailed, static_cast<unsigned int>(result));
        return result;
    }
    // Set while the manager is not yet running, so its first session already sees the right kind
    // and wait time.
    manager.SetKind(kind);
    manager.SetWaitTime(waitTime);
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Enabling connection limiter");
    // The limits are taken as configured, the resume threshold first.
    result = limiter.Initialize(static_cast<unsigned int>(resume), static_cast<unsigned int>(maximum));
    // A limiter that fails does not keep the server from starting: the failure is logged and
    // KIV_OK is returned. Only a failed manager is an error to the caller.
    if (KIV_FAILED(result))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "%s", texts.limiterFailed);
    return KIV_OK;
}

// Creates one listener per port and empties the list on the way, so a later start needs the ports
// filled in again. With 25 and 587 in the list, 587 becomes number 0 and 25 number 1. A port whose
// address cannot be set is skipped, while a failed allocation, list entry or registration ends the
// loop with an error.
int KivTcpDaemon::AddPortListeners(KivBasVector<unsigned int>& ports, KivBasSocketAddress& address,
                                   TcpdServerManager& manager, KivBasSrvConnectionLimiter& limiter,
                                   KivBasVector<ListenerPointer>& listeners,
                                   const detail::KivTcpdLineServerTexts& texts)
{
    // From the end of the list, each port taken out of it.
    for (int number = 0; !ports.IsEmpty(); ++number) {
        // The ports were checked to fit 16 bits when they were read.
        const int port = static_cast<int>(*ports.Back());
        // Removed before the first step that can fail: a continue further down would otherwise
        // meet the same port again and never end.
        ports.PopBack();
        int result = address.SetPort(static_cast<unsigned short>(port));
        if (KIV_FAILED(result)) {
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__, texts.setPortFailed, port, static_cast<unsigned int>(result));
            continue;
        }
        LogText(KIV_LOG_LEVEL_INFO, __LINE__, texts.portNumber, port);
        ListenerPointer held;
        auto* listener = new (std::nothrow) KivBasSrvSocketListener();
        // Attach deletes the listener when it fails.
        if (listener == nullptr || KIV_FAILED(held.Attach(listener))) {
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "%s", texts.allocationFailed);
            return KIV_E_TCPD_ALLOCATION;
        }
        result = listener->SetListeningAddress(address);
        if (KIV_FAILED(result)) {
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__, texts.addressFailed, static_cast<unsigned int>(result));
            // The listener is in neither the list nor the manager yet, so it goes away with held,
            // and the next port gets its turn.
            continue;
        }
        // The same limiter goes to all listeners of the server, so its limits apply to their
        // connections together and not to each port.
        listener->SetConnectionLimiter(&limiter);
        // Clients connect in bursts while the loop thread checks a mail; a
        // short queue drops their connects, and each retries only a second later.
        listener->SetListenBacklog(SOMAXCONN);
        // The list takes its share of the ownership before the manager gets the raw pointer; held
        // ends with this round, and without the list entry the manager would be left with a
        // deleted listener.
        result = listeners.PushBack(held);
        if (KIV_FAILED(result)) {
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__, texts.addFailed, static_cast<unsigned int>(result));
            return result;
        }
        // If this fails, the listener remains in the list until StopLineServer clears it. The
        // number in the message counts from 0 and includes skipped ports.
        result = manager.RegisterListener(listener);
        if (KIV_FAILED(result)) {
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__, texts.registerFailed, number, static_cast<unsigned int>(result));
            return result;
        }
    }
    return KIV_OK;
}

// Belongs after all listeners are registered, and does not undo their registration if the start
// fails.
int KivTcpDaemon::StartLineServer(TcpdServerManager& manager, const detail::KivTcpdLineServerTexts& texts)
{
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "%s", texts.starting);
    const int result = manager.Start();
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, texts.startFailed, static_cast<unsigned int>(result));
        return result;
    }
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "%s", texts.started);
    return KIV_OK;
}

// Takes finishMs as the time the manager may give its sessions to finish. A failed stop is only
// logged, as the method returns nothing.
void KivTcpDaemon::StopLineServer(TcpdServerManager& manager, KivBasVector<ListenerPointer>& listeners,
                                  const detail::KivTcpdLineServerTexts& texts, int finishMs)
{
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "%s", texts.stopping);
    const int result = manager.Stop(finishMs);
    if (KIV_FAILED(result))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, texts.stopFailed, static_cast<unsigned int>(result));
    // Cleared only after the stop, because the manager works with raw pointers to listeners that
    // this list keeps alive.
    listeners.Clear();
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "%s", texts.stopped);
}

// Checks the address and the ports before it touches the manager, so a wrong configuration leaves
// nothing half set up. Then come the manager with its limiter, the listeners and, last, the start.
int KivTcpDaemon::StartSmtpServer()
{
    const Trace trace(typedLogger, "StartSmtpServer", __LINE__);
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Creating new SMTP server...");
    KivBasSocketAddress address;
    int result = PrepareListenAddress(smtpListenAddress, address, SMTP_TEXTS);
    if (KIV_FAILED(result))
        return result;
    // The list is also empty after an earlier start, because AddPortListeners takes each port out
    // of it.
    if (smtpPorts.IsEmpty()) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "%s", SMTP_TEXTS.noPorts);
        return KIV_E_INVALID_ARG;
    }
    LogResolvedAddress(address, SMTP_TEXTS);
    result = PrepareLineServer(smtpServerManager, smtpInstance, smtpLimiter, TcpdServerManager::KIND_SMTP,
                               smtpCheckTimeout, smtpLimiterResume, smtpLimiterMaximum, SMTP_TEXTS);
    if (KIV_SUCCEEDED(result))
        result = AddPortListeners(smtpPorts, address, smtpServerManager, smtpLimiter, smtpListeners, SMTP_TEXTS);
    // The manager starts only if the preparation and the listeners returned no error; otherwise
    // their code is passed on.
    return KIV_FAILED(result) ? result : StartLineServer(smtpServerManager, SMTP_TEXTS);
}

// Listens either on a pipe or on TCP ports, never on both. Both forms fill the same manager,
// limiter and listener list, so the start below and StopScanPortServer need not know which one was
// chosen.
int KivTcpDaemon::StartScanPortServer()
{
    const Trace trace(typedLogger, "StartScanPortServer", __LINE__);
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Creating new KIV server...");
    int result = scanPortOnPipe ? StartScanPortPipe() : StartScanPortPorts();
    return KIV_FAILED(result) ? result : StartLineServer(scanPortServerManager, SCAN_PORT_TEXTS);
}

// Sets up a single pipe listener with restricted access; starting the manager is left to
// StartScanPortServer.
int KivTcpDaemon::StartScanPortPipe()
{
    if (scanPortPipeName.IsEmpty()) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Socket for KIV protocol is empty.");
        return KIV_E_INVALID_ARG;
    }
    int result = PrepareLineServer(scanPortServerManager, scanPortInstance, scanPortLimiter,
                                   TcpdServerManager::KIND_SCAN_PORT, scanPortCheckTimeout, scanPortLimiterResume,
                                   scanPortLimiterMaximum, SCAN_PORT_TEXTS);
    if (KIV_FAILED(result))
        return result;
    // Shares the ownership until the list takes over; any return before PushBack deletes the
    // listener through it.
    ListenerPointer held;
    auto* listener = new (std::nothrow) KivBasSrvPipeListener();
    if (listener == nullptr || KIV_FAILED(held.Attach(listener))) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "%s", SCAN_PORT_TEXTS.allocationFailed);
        return KIV_E_TCPD_ALLOCATION;
    }
    // "mail" reads and writes files as the daemon: only its own user and
    // group may connect, never everybody as the pipe default allows.
    KivBasSecurityDescriptor::AccessControlEntry ownerAndGroup;
    ownerAndGroup.entity = KivBasSecurityDescriptor::EntityGroup;
    // Clients send their commands and read the answers over the same pipe, so they need both
    // rights.
    ownerAndGroup.rights = KivBasFlags<KivBasSecurityDescriptor::Right>(KivBasSecurityDescriptor::RightRead |
                                                                        KivBasSecurityDescriptor::RightWrite);
    KivBasSecurityDescriptor access;
    // The 1 is the number of entries behind the pointer and has to grow if entries are added.
    result = access.Initialize(&ownerAndGroup, 1);
    KivBasSrvPipeParameters parameters;
    if (KIV_SUCCEEDED(result))
        result = parameters.Initialize(scanPortPipeName.GetValue(), &access, KivBasSrvPipeParameters::DEFAULT_BACKLOG,
                                       0, false, KivBasPipeDirectionMode{}, KivBasPipeReadMode{}, KivBasPipeWriteMode{},
                                       KivBasSrvPipeParameters::DEFAULT_BUFFER_SIZE,
                                       KivBasSrvPipeParameters::DEFAULT_BUFFER_SIZE, 0);
    // Covers the access list as well as the pipe parameters. If the access list fails, the
    // parameters are not initialized at all, so the pipe is never opened with the default rights.
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__,
                "Initializing pipe parameters for KIV protocol failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    result = listener->SetParameters(parameters);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__,
                "Setting listening pipe parameters for KIV protocol failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    listener->SetConnectionLimiter(&scanPortLimiter);
    // As with the ports, the list has to hold the listener before the manager is given its raw
    // pointer.
    result = scanPortListeners.PushBack(held);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, SCAN_PORT_TEXTS.addFailed, static_cast<unsigned int>(result));
        return result;
    }
    result = scanPortServerManager.RegisterListener(listener);
    if (KIV_FAILED(result))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Registering listener for KIV protocol failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
    return result;
}

// The TCP form of the scan port. It tests the ports before the address, so with both wrong the log
// names the ports; StartSmtpServer reports the address first.
int KivTcpDaemon::StartScanPortPorts()
{
    if (scanPorts.IsEmpty()) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "%s", SCAN_PORT_TEXTS.noPorts);
        return KIV_E_INVALID_ARG;
    }
    KivBasSocketAddress address;
    int result = PrepareListenAddress(scanPortListenAddress, address, SCAN_PORT_TEXTS);
    if (KIV_FAILED(result))
        return result;
    LogResolvedAddress(address, SCAN_PORT_TEXTS);
    result = PrepareLineServer(scanPortServerManager, scanPortInstance, scanPortLimiter,
                               TcpdServerManager::KIND_SCAN_PORT, scanPortCheckTimeout, scanPortLimiterResume,
                               scanPortLimiterMaximum, SCAN_PORT_TEXTS);
    if (KIV_FAILED(result))
        return result;
    // Uses up scanPorts, so a second start without new ports ends at the check above.
    return AddPortListeners(scanPorts, address, scanPortServerManager, scanPortLimiter, scanPortListeners,
                            SCAN_PORT_TEXTS);
}

// Returns KIV_OK in every case; a manager that failed to stop shows up only in the log.
int KivTcpDaemon::StopSmtpServer()
{
    const Trace trace(typedLogger, "StopSmtpServer", __LINE__);
    // A session that holds its mail's final reply writes it before it
    // closes: a mail the next server took is answered 250.
    StopLineServer(smtpServerManager, smtpListeners, SMTP_TEXTS, STOP_FINAL_REPLY_WRITE_MS);
    return KIV_OK;
}

int KivTcpDaemon::StopScanPortServer()
{
    const Trace trace(typedLogger, "StopScanPortServer", __LINE__);
    // With 0 the sessions get no extra time to finish, unlike those of the SMTP server.
    StopLineServer(scanPortServerManager, scanPortListeners, SCAN_PORT_TEXTS, 0);
    return KIV_OK;
}

// Asks the child to end with SIGTERM, waits up to termWaitMs and falls back to SIGKILL with a
// second, fixed wait. The call can therefore block for the sum of both times. A child never
// started or already finished counts as success.
int KivTcpDaemon::StopScanDaemon(int termWaitMs)
{
    const Trace trace(typedLogger, "StopScanDaemon", __LINE__);
    // The child may have ended on its own since the last look, so its state is refreshed before
    // the two questions below rely on it.
    scanDaemonProcess.UpdateState();
    if (!scanDaemonProcess.IsStarted() || scanDaemonProcess.IsFinished())
        return KIV_OK;
    // A failed signal is logged but does not end the method: the child may have exited just
    // before, and the wait below finds that out.
    int result = scanDaemonProcess.Kill(SIGTERM);
    if (KIV_FAILED(result))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "kivscand termination failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
    // A time-out is a warning code, so negative as well.
    int waited = scanDaemonProcess.WaitForProcessToStop(termWaitMs);
    // The child is gone, yet the code of the SIGTERM call is returned, so a signal that failed
    // still reaches the caller.
    if (KIV_SUCCEEDED(waited))
        return result;
    LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "kivscand WaitForProcessToStop failed. Error code: 0x%x.",
            static_cast<unsigned int>(waited));
    // A child that does not obey SIGTERM is not left running.
    result = scanDaemonProcess.Kill(SIGKILL);
    if (KIV_FAILED(result))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "kivscand termination failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
    // SIGKILL cannot be caught or ignored, but the child does not vanish the moment Kill returns,
    // so its end has to be awaited once more.
    waited = scanDaemonProcess.WaitForProcessToStop(SCAN_DAEMON_KILL_TIMEOUT_MS);
    if (KIV_FAILED(waited)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "kivscand WaitForProcessToStop failed. Error code: 0x%x.",
                static_cast<unsigned int>(waited));
        return waited;
    }
    // By now this is the code of the SIGKILL call. If SIGTERM went unheeded and SIGKILL worked,
    // the caller gets KIV_OK, and the first time-out appears only in the log.
    return result;
}
