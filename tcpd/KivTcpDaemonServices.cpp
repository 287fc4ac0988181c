// The services the daemon starts and stops: the scan daemon child with its
// scan channel, the anti-spam channel, and the milter.
#include "tcpd/KivTcpDaemon.h"

#include "base/KivFolder.h"
#include "tcpd/KivTcpDaemonMailSender.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

// Room for "/Components/ScanDaemon/<pid>/ScanPipe" and the anti-spam channel.
constexpr size_t CHANNEL_NAME_SIZE = 96;
// The TCP ports the relay may name.
constexpr int MIN_RELAY_PORT = 1;
constexpr int MAX_RELAY_PORT = 65535;

}  // namespace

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
    if (KIV_SUCCEEDED(result))
        result = scanDaemonProcess.Start(program.GetValue(), SCAN_DAEMON_ARGUMENTS, 0, nullptr);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__,
                "Scan daemon process creation failed. ScanFilter not able to work. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    char channelName[CHANNEL_NAME_SIZE];
    const int length =
        std::snprintf(channelName, sizeof(channelName), SCAN_CHANNEL_FORMAT, scanDaemonProcess.GetRecord().pid);
    if (length < 0 || static_cast<size_t>(length) >= sizeof(channelName))
        return KIV_E_INVALID_ARG;
    result = scanHandler.Initialize(typedLogger);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__,
                "Initializing ScanHandler failed. ScanFilter not able to work. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    result = scanInstance.GetInitializationResult();
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__,
                "Initializing scanCommInstance failed. ScanFilter not able to work. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    result = scanChannel.Initialize(channelName, &scanHandler, &scanInstance);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__,
                "Initializing scanClientChannel failed. ScanFilter not able to work. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Waiting for ScanHandler connection...");
    result = scanHandler.WaitForConnection(scanConnectTimeout);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__,
                "Waiting for ScanHandler connection failed. ScanFilter not able to work. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    return KIV_OK;
}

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
    result = spamHandler.WaitForConnection(spamConnectTimeout);
    if (KIV_SUCCEEDED(result))
        LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Spamfilter started");
    return result;
}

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

int KivTcpDaemon::StopMilter()
{
    const Trace trace(typedLogger, "StopMilter", __LINE__);
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Stopping milter...");
    const int result = milter.Stop();
    FailMilterMails();
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Milter stopped with result: 0x%x", static_cast<unsigned int>(result));
    return result;
}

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
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Assembling IP address for SMTP client failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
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
    result = mailSender ? KIV_OK : KIV_E_OUT_OF_MEMORY;
    if (KIV_SUCCEEDED(result)) {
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

int KivTcpDaemon::StartSmtpServer()
{
    const Trace trace(typedLogger, "StartSmtpServer", __LINE__);
    return KIV_E_NOT_SUPPORTED;
}

int KivTcpDaemon::StartScanPortServer()
{
    const Trace trace(typedLogger, "StartScanPortServer", __LINE__);
    return KIV_E_NOT_SUPPORTED;
}

int KivTcpDaemon::StopScanDaemon(int termWaitMs)
{
    const Trace trace(typedLogger, "StopScanDaemon", __LINE__);
    scanDaemonProcess.UpdateState();
    if (!scanDaemonProcess.IsStarted() || scanDaemonProcess.IsFinished())
        return KIV_OK;
    int result = scanDaemonProcess.Kill(SIGTERM);
    if (KIV_FAILED(result))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "kivscand termination failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
    // A time-out is a warning code, so negative as well.
    int waited = scanDaemonProcess.WaitForProcessToStop(termWaitMs);
    if (KIV_SUCCEEDED(waited))
        return result;
    LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "kivscand WaitForProcessToStop failed. Error code: 0x%x.",
            static_cast<unsigned int>(waited));
    // A child that does not obey SIGTERM is not left running.
    result = scanDaemonProcess.Kill(SIGKILL);
    if (KIV_FAILED(result))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "kivscand termination failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
    waited = scanDaemonProcess.WaitForProcessToStop(SCAN_DAEMON_KILL_TIMEOUT_MS);
    if (KIV_FAILED(waited)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "kivscand WaitForProcessToStop failed. Error code: 0x%x.",
                static_cast<unsigned int>(waited));
        return waited;
    }
    return result;
}
