// The TCP daemon kivtcpd as a component: start-up (configuration, languages,
// the scan daemon child and the checker channels, the front ends), the main
// loop and the ordered shut-down, and what the checker clients report to it.
#pragma once

#include "base/KivBasStringBase.h"
#include "base/KivBasSyncMutex.h"
#include "base/KivBasTime.h"
#include "base/KivBasVector.h"
#include "base/KivObjectFactory.h"
#include "base/comm/KivBasCommAssociativeMemoryCallbackChannel.h"
#include "base/daemon/IKivConfigManager.h"
#include "base/daemon/IKivLanguageModule.h"
#include "base/server/KivBasProcess.h"
#include "base/server/KivBasSrvCommunicationInstance.h"
#include "component/KivComponent.h"
#include "component/KivConfigWatcher.h"
#include "component/KivTcpdStatistic.h"
#include "tcpd/frontends/ITcpdCheckerReceiver.h"
#include "tcpd/frontends/ITcpdMilterOwner.h"
#include "tcpd/frontends/TcpdMilter.h"
#include "tcpd/frontends/TcpdResult.h"
#include "tcpd/frontends/TcpdScanHandler.h"
#include "tcpd/frontends/TcpdSpamHandler.h"

#include <atomic>

// The configuration could not be read or is invalid (exit status 2).
constexpr int KIV_E_TCPD_CONFIGURATION = detail::KivOwn(0xE0018EFBu);
// The result whose exit status is 121.
constexpr int KIV_E_TCPD_CRASHED = detail::KivOwn(0xE001930Eu);

// The exit statuses of the program.
constexpr int KIV_TCPD_EXIT_OK = 0;
constexpr int KIV_TCPD_EXIT_FAILED = 1;
constexpr int KIV_TCPD_EXIT_CONFIGURATION = 2;
constexpr int KIV_TCPD_EXIT_CRASHED = 121;
int KivTcpdExitStatus(int result);

class KivTcpDaemon : public KivComponent, public KivConfigWatcher, public ITcpdCheckerReceiver, public ITcpdMilterOwner {
public:
    static constexpr const char* LOG_SOURCE = "KIV8.Tcpd.log";
    static constexpr const char* LOGGER_NAME = "KIV8.TCPD";
    static constexpr const char* COMPONENT_FOLDER = "Components";
    static constexpr const char* COMPONENT_NAME = "TcpDaemon";

    // Configuration roots and the key ids read from them apart from the
    // daemon root's first forty.
    static constexpr unsigned int ROOT_DAEMON = 0xEA684119u;
    static constexpr unsigned int ROOT_UPDATE_COMPONENTS = 0x54803B52u;
    static constexpr unsigned int ROOT_SETUP = 0x251D5630u;
    static constexpr unsigned int KEY_EXCLUDED_RECIPIENTS = 0x82EA279Fu;
    static constexpr unsigned int KEY_SMTP_PORTS = 0xE83ECD47u;
    static constexpr unsigned int KEY_SCAN_PORTS = 0x19BF9829u;
    static constexpr unsigned int KEY_BUILD_NUMBER = 0xAF92EA16u;
    static constexpr unsigned int KEY_ANTISPAM_INSTALLED = 0xCEF54436u;

    static constexpr int PROGRAM_VERSION_MAJOR = 8;
    static constexpr int PROGRAM_VERSION_MINOR = 5;
    static constexpr int SPAM_VERSION_TIMEOUT_MS = 5000;
    // How long shut-down waits for kivscand after SIGTERM, and after SIGKILL.
    static constexpr int SCAN_DAEMON_STOP_TIMEOUT_MS = 30000;
    static constexpr int SCAN_DAEMON_KILL_TIMEOUT_MS = 30000;
    // The scan daemon's program, arguments and channel.
    static constexpr const char* SCAN_DAEMON_PROGRAM = "kivscand";
    static constexpr const char* SCAN_DAEMON_ARGUMENTS = "-c 3";
    static constexpr const char* SCAN_CHANNEL_FORMAT = "/Components/ScanDaemon/%d/ScanPipe";
    // The store values the daemon follows.
    static constexpr const char* UBO_VERSION_PATH = "/Components/UboDaemon/UboVerStr";
    static constexpr const char* UBO_DATE_PATH = "/Components/UboDaemon/UboDate";

    KivTcpDaemon();
    // Ends a scan daemon child that is still running.
    ~KivTcpDaemon() override;

    using KivComponent::Initialize;
    // The start-up sequence; a failure after the component was initialized
    // has run UnInitialize.
    int Initialize();
    int Run() override;
    // Once; a later call returns 0.
    int UnInitialize() override;
    // The mail counters.
    int GetStatistic(KivStatistic*& counters) override;

    int GetProgramVersion(int& major, int& minor, int& build);
    int SetProgramVersion(int major, int minor, int build);

    // Takes the virus-database version and date on the store client's thread.
    int OnConfigValueChanged(const KivBasStringBase<char>& valuePath, IKivBasCommAssociativeMemoryValue& value) override;
    int GetUboVersion(KivBasStringBase<char>& version);
    int GetUboDate(KivTimeStruct& date);

    int ReadConfiguration();
    int InitializeLanguages();
    int StartScanComponent();
    // KIV_W_TIMEOUT when the channel opened but did not connect in time.
    int StartSpamFilter();
    int StartMilter();
    int StopMilter();
    // Not built yet: KIV_E_NOT_SUPPORTED, so the service is switched off.
    int StartSmtpClient();
    int StartSmtpServer();
    int StartScanPortServer();

    // ITcpdCheckerReceiver. No mail is in flight yet: results are only logged.
    void OnScanHandlerConnected() override;
    void ProcessScanInfection(uint32_t requestId, uint32_t value1, uint32_t value2, uint32_t value3,
                              const char* objectPath, const char* detectionName, bool partial) override;
    void ProcessScanResult(uint32_t requestId, int result) override;
    void SetScanChannelConnected(bool connected) override;
    void OnSpamHandlerConnected() override;
    int ProcessSpamResult(uint32_t requestId, uint8_t score, uint8_t phishing) override;
    void ProcessSpamFailure(uint32_t requestId, int result) override;
    void ProcessSpamVersion(uint32_t requestId, const char* versionText, uint64_t rulesTime) override;
    void SetSpamChannelConnected(bool connected) override;

    // ITcpdMilterOwner.
    KivBasLoggerBase* GetTypedLogger() override { return typedLogger; }
    const char* GetMilterSocket() override { return milterSocket.GetValue(); }
    int GetMilterTimeout() override { return milterTimeout; }
    void RequestStop() override { KivComponent::RequestStop(); }

    // Ends a started child that has not ended: SIGTERM, a wait of termWaitMs,
    // then SIGKILL and a wait for its exit to be collected. Failures are
    // logged; the result is the last failure, or 0.
    int StopScanDaemon(int termWaitMs);

protected:
    // The entry and exit records of one operation, on typedLogger at DEBUG.
    class Trace {
    public:
        // line: where the operation begins.
        Trace(KivBasLoggerBase* logger, const char* operation, int line);
        ~Trace();
        Trace(const Trace&) = delete;
        Trace& operator=(const Trace&) = delete;

    private:
        void Write(const char* when);

        KivBasLoggerBase* m_logger;
        const char* m_operation;
        int m_line;
    };

    int LogText(int level, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));
    // An error-code record at the level on typedLogger.
    void LogResult(int level, int line, int code);

    int spamAction = 0;
    KivBasStringBase<char> spamBounceAddress;
    int phishingAction = 0;
    KivBasStringBase<char> phishingBounceAddress;
    int virusAction = 0;
    KivBasStringBase<char> virusBounceAddress;
    int programVersion[3] = {};
    // uboVersion and uboDate are written on the store client's thread and
    // read on the front ends' threads.
    KivBasSyncMutex uboMutex;
    KivBasStringBase<char> uboVersion;
    KivTimeStruct uboDate{};
    bool uninitialized = false;
    IKivConfigManager* configManager = nullptr;
    IKivLanguageModule* languageModule = nullptr;
    TcpdSpamHandler spamHandler;
    TcpdScanHandler scanHandler;
    KivBasProcess scanDaemonProcess;
    TcpdMilter milter;
    KivBasCommAssociativeMemoryCallbackChannel spamChannel;
    KivBasCommAssociativeMemoryCallbackChannel scanChannel;
    KivBasSrvCommunicationInstance spamInstance;
    KivBasSrvCommunicationInstance scanInstance;

    // Configuration, first group.
    int relayExtraValue = 0;
    int connectionBufferSize = 0;
    bool smtpEnabled = false;
    KivBasStringBase<char> smtpListenAddress;
    KivBasVector<unsigned int> smtpPorts;
    int smtpLimiterResume = 0;
    int smtpLimiterMaximum = 0;
    int smtpCheckTimeout = 0;
    KivBasStringBase<char> relayHost;
    int relayPort = 0;
    bool scanPortEnabled = false;
    bool scanPortOnPipe = false;
    KivBasStringBase<char> scanPortPipeName;
    KivBasStringBase<char> scanPortListenAddress;
    KivBasVector<unsigned int> scanPorts;
    int scanPortLimiterResume = 0;
    int scanPortLimiterMaximum = 0;
    int scanPortCheckTimeout = 0;
    bool spamEnabled = false;
    int spamThreshold = 0;
    bool milterEnabled = false;
    KivBasStringBase<char> milterSocket;
    int milterTimeout = 0;
    int milterCheckTimeout = 0;
    bool certificationEnabled = false;
    KivBasStringBase<char> certificationText;

    // Written on the checker channels' threads, read by the mail road.
    std::atomic<bool> scanChannelConnected{false};
    std::atomic<bool> spamChannelConnected{false};

    // Configuration, second group.
    int scanConnectTimeout = 0;
    int spamConnectTimeout = 0;
    int fileCheckTimeout = 0;
    KivBasStringBase<char> phishingSubjectTag;
    KivBasStringBase<char> spamSubjectTag;
    KivBasStringBase<char> virusSubjectTag;
    bool virusHeaderEnabled = false;
    KivBasStringBase<char> virusHeaderName;
    bool spamHeaderEnabled = false;
    KivBasStringBase<char> spamHeaderName;
    bool excludesEnabled = false;
    KivBasVector<KivBasStringBase<char>> excludedRecipients;

    KivBasStringBase<char> spamEngineVersion;
    unsigned long long spamRulesTime = 0;
    int spamVersionTimeout = 0;
    KivObjectFactory objectFactory;
    KivTcpdStatistic statistic;

    // The wait after SIGTERM at shut-down, shorter in tests.
    int scanDaemonStopTimeoutMs = SCAN_DAEMON_STOP_TIMEOUT_MS;

private:
    // Initialize's steps after the scan channel is up: the store watches, the
    // front ends, the anti-spam channel and the command channels.
    int StartServices();
    // Rows 1 to 40 of the daemon root, the combination check and the
    // normalisation.
    int ReadDaemonRoot(IKivConfig& config);
    int ReadPorts(IKivConfig& config, unsigned int key, const char* failureText, const char* portText,
                  KivBasVector<unsigned int>& ports);
};
