// The TCP daemon kivtcpd as a component: start-up (configuration, languages,
// the scan daemon child and the checker channels, the front ends), the main
// loop and the ordered shut-down, and the road of a mail through the checkers.
#pragma once

#include "base/KivBasMap.h"
#include "base/KivBasSmartPointer.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasSyncEvent.h"
#include "base/KivBasSyncMutex.h"
#include "base/KivBasTime.h"
#include "base/KivBasVector.h"
#include "base/KivObjectFactory.h"
#include "base/comm/KivBasCommAssociativeMemoryCallbackChannel.h"
#include "base/daemon/IKivConfigManager.h"
#include "base/daemon/IKivLanguageModule.h"
#include "base/server/KivBasProcess.h"
#include "base/daemon/KivBasSrvConnectionLimiter.h"
#include "base/server/KivBasSrvCommunicationInstance.h"
#include "base/server/KivBasSrvConnListener.h"
#include "component/KivComponent.h"
#include "component/KivConfigWatcher.h"
#include "component/KivTcpdStatistic.h"
#include "tcpd/KivBasIdAllocator.h"
#include "tcpd/frontends/IMailContentChangeCB.h"
#include "tcpd/frontends/ITcpdCheckerReceiver.h"
#include "tcpd/frontends/ITcpdLineServerOwner.h"
#include "tcpd/frontends/ITcpdMilterOwner.h"
#include "tcpd/frontends/TcpdMilter.h"
#include "tcpd/frontends/TcpdResult.h"
#include "tcpd/KivTcpdActionChoice.h"
#include "tcpd/frontends/protocols/KivScandMessage.h"
#include "tcpd/frontends/protocols/KivScandRequest.h"
#include "tcpd/frontends/TcpdScanHandler.h"
#include "tcpd/frontends/TcpdServerManager.h"
#include "tcpd/frontends/TcpdSpamHandler.h"

#include <atomic>
#include <memory>

class TcpdMailEditor;

namespace detail {
struct KivTcpdLineServerTexts;
}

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

class KivTcpDaemon : public KivComponent,
                     public KivConfigWatcher,
                     public ITcpdCheckerReceiver,
                     public ITcpdMilterOwner,
                     public ITcpdLineServerOwner {
public:
    // Which front end or request a mail record belongs to (values as stored).
    enum InputKind : int32_t { KIV_MAIL = 0, KIV_SCAN = 1, KIV_SPAMVER = 2, SMTP = 3, MILTER = 4 };

    // One infected object of a mail.
    struct ScanResult {
        KivBasStringBase<char> objectName;
        // Translated through the language module.
        KivBasStringBase<char> detectionName;
    };
    using ScanResultPointer = KivBasSmartPointer<ScanResult, ScanResult>;
    using EventPointer = KivBasSmartPointer<KivBasSyncEvent, KivBasSyncEvent>;
    using ScanRequestPointer = KivBasSmartPointer<KivScandPipeProtocol::Message>;

    // An SMTP mail's relay: it may go until it is withdrawn, and can no longer
    // be withdrawn once the relay has sent the end of its data. Both moves
    // are made only from RELAY_PENDING, so exactly one of them happens. A
    // connection lost before the reply to the end of the data puts the mail
    // back to RELAY_PENDING for another attempt, unless its session gave up
    // meanwhile (RELAY_LAST_ATTEMPT): then the mail fails.
    static constexpr int RELAY_PENDING = 0;
    static constexpr int RELAY_DATA_ENDED = 1;
    static constexpr int RELAY_WITHDRAWN = 2;
    static constexpr int RELAY_LAST_ATTEMPT = 3;

    // The record of one mail (or scan-port scan, or rule-version request) in
    // flight. The record shares its events with its waiter, so a reply that
    // comes after the waiter gave up sets an event nobody waits on.
    //
    // The result handlers change the checker fields (result, scanResults,
    // scanEnded, spamScore, phishing) only with mailPoolMutex held and only
    // while checksOpen; they set the events afterwards, without it. The
    // submitter clears checksOpen under mailPoolMutex when its wait ends, so
    // nothing a late reply brings changes a mail being finished.
    struct MailInfo {
        MailInfo() = default;
        MailInfo(const MailInfo&) = delete;
        MailInfo& operator=(const MailInfo&) = delete;
        // Deletes an SMTP mail's spool file and edited copy.
        ~MailInfo();

        // SMTP only: the client's whole "MAIL FROM:" line and its accepted
        // "RCPT TO:" lines, line ends included.
        KivBasStringBase<char> sender;
        KivBasVector<KivBasStringBase<char>> recipients;
        uint16_t spamScore = 0;
        bool phishing = false;
        // Spam checking is on but the spam check did not deliver.
        bool spamCheckFailed = false;
        // One entry per infected object, in arrival order.
        KivBasVector<ScanResultPointer> scanResults;
        // 0, KIV_E_TCPD_INFECTED, KIV_I_TCPD_DROPPED, the action value of a
        // milter mail, or the code of a scan that failed or was lost.
        int result = 0;
        KivBasStringBase<char> inFile;
        KivBasStringBase<char> outFile;
        // CHANGED_* bits.
        uint32_t changes = 0;
        // MILTER only; not owned.
        IMailContentChangeCB* contentChangeCallback = nullptr;
        InputKind inputKind = KIV_MAIL;
        // TcpdSmtpHandler or TcpdKivHandler; kept alive by the record.
        KivBasSmartPointer<KivBasSrvProtocolHandler> replyHandler;
        // KIV_SPAMVER only.
        EventPointer versionEvent;
        // Set when the spam check, and when the virus check, is over.
        EventPointer spamEvent;
        EventPointer scanEvent;
        // The scan request as first sent, sent again when the scan channel
        // reconnects before the scan ended.
        ScanRequestPointer scanRequest;
        // A final scan reply (107) arrived.
        bool scanEnded = false;
        // Cleared by the submitter when it stops waiting.
        bool checksOpen = true;
        // SMTP only: RELAY_*; whether the relay may still send the mail.
        std::atomic<int> relayState{RELAY_PENDING};
    };
    using MailPointer = KivBasSmartPointer<MailInfo, MailInfo>;

    // The bits of MailInfo::changes.
    static constexpr uint32_t CHANGED_SUBJECT = 0x1;
    static constexpr uint32_t CHANGED_VIRUS_HEADER = 0x2;
    static constexpr uint32_t CHANGED_SPAM_HEADER = 0x4;
    static constexpr uint32_t CHANGED_BODY = 0x20;
    static_assert(CHANGED_BODY == ITcpdMilterOwner::BODY_CHANGED, "the milter replaces the body on this flag");

    static constexpr const char* LOG_SOURCE = "KIV8.Tcpd.log";
    // The spool folder's name in the temporary folder; mkdtemp fills in the X's.
    static constexpr const char* SPOOL_FOLDER_TEMPLATE = "kivtcpd-XXXXXX";
    // The lock file in the spool folder, locked by its daemon for the folder's
    // whole life: a folder whose lock is free belongs to a daemon that no
    // longer runs.
    static constexpr const char* SPOOL_LOCK_NAME = "kivtcpd.lock";
    // What the front ends append to a spool file's name for its output file.
    static constexpr const char* SPOOL_OUTPUT_SUFFIX = ".out";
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
    // At the stop, how long the next server's reply to a mail whose end of
    // data is out is waited for, so that its session can pass it on: as long
    // as for the scan daemon's end, far less than the relay's own wait.
    static constexpr int STOP_RELAY_REPLY_WAIT_MS = 30000;
    // At the stop, how long the SMTP sessions that hold a mail's final reply
    // may take to write it, so that a client that reads nothing does not
    // hold the stop.
    static constexpr int STOP_FINAL_REPLY_WRITE_MS = 10000;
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

    int GetProgramVersion(int& major, int& minor, int& build) override;
    int SetProgramVersion(int major, int minor, int build);

    // Takes the virus-database version and date on the store client's thread.
    int OnConfigValueChanged(const KivBasStringBase<char>& valuePath, IKivBasCommAssociativeMemoryValue& value) override;
    int GetUboVersion(KivBasStringBase<char>& version) override;
    int GetUboDate(KivTimeStruct& date) override;

    int ReadConfiguration();
    int InitializeLanguages();
    int StartScanComponent();
    // KIV_W_TIMEOUT when the channel opened but did not connect in time.
    int StartSpamFilter();
    int StartMilter();
    int StopMilter();
    int StartSmtpClient();
    // The line servers: a failed start leaves what it registered to the
    // stop or the destructor; the stops log their failures and return 0.
    int StartSmtpServer();
    int StartScanPortServer();
    int StopSmtpServer();
    int StopScanPortServer();

    // Mail pool and records. The lock order is a handler's mutex, then
    // mailPoolMutex, then the allocator's; nothing is sent, waited for,
    // signalled or deleted under mailPoolMutex.
    // A copy of the record of id; KIV_E_TCPD_FAILURE when it is not in the
    // pool (record is left as it was).
    int GetMailInfo(unsigned int id, MailPointer& record);
    // The relay of an SMTP mail is over: the session is answered (the
    // record's result when relayResult is 0), the record goes and its ID is
    // released.
    void FinishRelayedMail(unsigned int id, int relayResult);
    // Takes every record submitted by handler out of the pool; the IDs of
    // mails stay in use until their submitters release them, those of scans
    // are released. The mails' files are deleted with the records.
    // An SMTP mail's relay is withdrawn first (see WithdrawFromRelay).
    void RemoveHandlerMails(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler) override;
    // The session gave up waiting: its mails are withdrawn and removed as by
    // RemoveHandlerMails, except one whose data the next server already has
    // in whole: it stays, its outcome is still signalled, and true is returned.
    bool WithdrawHandlerMails(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler) override;
    // Any thread: false when the relay has sent the end of the mail's data
    // (it can no longer be called back, and is not sent again); else it will
    // never be sent.
    static bool WithdrawFromRelay(MailInfo& mail);

    // Submission. CheckMailFile (SMTP, KIV_MAIL) waits at most the front
    // end's check time and finishes the mail with what arrived; a lost scan
    // waits for its resend, at most scanChannelLostTimeoutMs without a scan
    // channel (then KIV_E_TCPD_NO_RESULT). A failed or lost virus check is
    // never clean: its code is the result.
    int CheckMailFile(const KivBasStringBase<char>& inFile, const KivBasStringBase<char>& outFile,
                      KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, InputKind kind);
    // A milter mail: waits at most milterCheckTimeout (KIV_W_TIMEOUT, changes
    // 0, not finished); the result is the record's result. The milter stop
    // wakes waiting submitters, which then return KIV_E_COMPONENT_STOPPING.
    int CheckMailFile(const KivBasStringBase<char>& inFile, const KivBasStringBase<char>& outFile,
                      KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, LineMailKind kind) override
    {
        return CheckMailFile(inFile, outFile, handler, kind == SMTP_MAIL ? SMTP : KIV_MAIL);
    }
    int CheckMilterMail(const KivBasStringBase<char>& inFile, const KivBasStringBase<char>& outFile,
                        uint32_t& changes, IMailContentChangeCB* callback) override;

    // The scan port's services. A scan is sent under a KIV_SCAN record that
    // routes kivscand's reports to handler; it is not waited for.
    int ScanPaths(const char* const* paths, int count, KivBasSmartPointer<KivBasSrvProtocolHandler>& handler) override;
    int ScanFile(const char* path, const char* reportName,
                 KivBasSmartPointer<KivBasSrvProtocolHandler>& handler) override;
    // Waits at most spamVersionTimeout for kivspamd's answer (KIV_W_TIMEOUT).
    int RequestSpamRuleVersion();
    // The last rule version and reload time that arrived (empty and 0 before
    // the first), whatever the request's result.
    int GetSpamVersion(KivBasStringBase<char>& version, uint64_t& reloadTime) override;
    // Has the watchdog run the anti-spam rule update: the update's result.
    int UpdateSpamDatabase() override;

    // Scan and spam requests.
    int SendSpamRequest(MailPointer record, unsigned int id);
    // A spam request the request layer failed: that spam check ends at once.
    void OnSpamRequestFailed(uint32_t requestId) override;

    // Results.
    int TranslateDetectionName(const char* detectionName, KivBasStringBase<char>& translated);
    int GetDetectionFileName(const char* path, KivBasStringBase<char>& fileName);

    // Action and recipients: KIV_I_TCPD_DROPPED for a dropped mail.
    int ChooseAction(unsigned int id);
    void KeepExcludedRecipients(KivBasVector<KivBasStringBase<char>>& recipients);

    // Edits the mail into its output file.
    int ModifyMail(unsigned int id);
    // Counts, acts, edits and answers the front end; the record leaves the
    // pool unless relayed (or MILTER, whose submitter removes it).
    int FinishMail(unsigned int id);
    // Marks the milter mails still in the pool with KIV_E_COMPONENT_STOPPING
    // and wakes their submitters.
    void FailMilterMails();

    // ITcpdCheckerReceiver.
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

    // The SMTP relay client (KivTcpDaemonMailSender.h, KivTcpDaemonSmtpClient.h).
    class TcpdMailSenderHandler;
    class TcpdMailSender;
    class TcpdSmtpMailSender;
    class SmtpClientHandler;
    struct MailSenderDelete {
        void operator()(TcpdSmtpMailSender* sender) const;
    };

    // ITcpdMilterOwner.
    KivBasLoggerBase* GetTypedLogger() override { return typedLogger; }

    // ITcpdLineServerOwner, besides the operations above.
    KivBasLoggerBase* GetTextLogger() override { return logger; }
    int GetReceiveSize() override { return connectionBufferSize; }
    bool IsSpamCheckingEnabled() override { return spamEnabled; }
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
    // The folder of the daemon's spool files (mode 0700, made at start-up);
    // empty until it is made.
    KivBasStringBase<char> spoolFolder;
    // The spool folder's lock file, locked while the daemon runs; -1 without one.
    int spoolLockDescriptor = -1;
    IKivConfigManager* configManager = nullptr;
    IKivLanguageModule* languageModule = nullptr;
    TcpdSpamHandler spamHandler;
    TcpdScanHandler scanHandler;
    KivBasProcess scanDaemonProcess;
    // The line servers; each listener list owns its listeners.
    using ListenerPointer = KivBasSmartPointer<KivBasSrvSocketListener, KivBasSrvSocketListener>;
    TcpdServerManager scanPortServerManager;
    KivBasSrvConnectionLimiter scanPortLimiter;
    KivBasSrvCommunicationInstance scanPortInstance;
    KivBasVector<ListenerPointer> scanPortListeners;
    TcpdServerManager smtpServerManager;
    KivBasSrvConnectionLimiter smtpLimiter;
    KivBasSrvCommunicationInstance smtpInstance;
    KivBasVector<ListenerPointer> smtpListeners;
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

    // The relay client and its poll loop. Made with the daemon; empty only
    // when memory ran out, and then every hand-over finds it offline.
    KivBasSrvCommunicationInstance relayInstance;
    std::unique_ptr<TcpdSmtpMailSender, MailSenderDelete> mailSender;

    KivBasMap<unsigned int, MailPointer> mailPool;
    KivBasSyncMutex mailPoolMutex;
    KivBasIdAllocator mailIdAllocator;
    // How long a lost scan waits without a scan channel, shorter in tests.
    static constexpr int SCAN_CHANNEL_LOST_TIMEOUT_MS = 30000;
    int scanChannelLostTimeoutMs = SCAN_CHANNEL_LOST_TIMEOUT_MS;

    // The wait after SIGTERM at shut-down, shorter in tests.
    int scanDaemonStopTimeoutMs = SCAN_DAEMON_STOP_TIMEOUT_MS;

    // A new record of the kind with its scan event and, with spam checking
    // on, its spam event.
    int CreateMailRecord(InputKind kind, MailPointer& record);
    // A new mail ID; a failure is logged.
    int AllocateMailId(unsigned int& id);
    // A new record of the kind, without events.
    int NewMailRecord(InputKind kind, MailPointer& record);
    // The scan-file request with its ID, the path with its NUL as buffer,
    // and the name to report the file under.
    int SetScanFileRequest(KivScandScanFileRequest& request, unsigned int id, const char* path, unsigned int length,
                           const char* reportName);
    // Stores the record under its allocated id; on failure id is released.
    int StoreMail(unsigned int id, const MailPointer& record);
    // A KIV_SCAN record for handler that keeps the request (null when its
    // allocation failed: allocationText is logged), and the request's new ID.
    int PrepareScan(KivScandRequest* request, const char* allocationText,
                    KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, MailPointer& record, unsigned int& id);
    // Stores the record under its allocated id and sends its scan request; on
    // failure the record leaves the pool and id is released. A milter mail's
    // failure says that it was removed.
    int StoreAndSendScan(const MailPointer& record, unsigned int id);
    // Builds the scan request, takes an ID, stores the record and sends the
    // checks; on failure nothing is left in the pool.
    int SubmitMail(const MailPointer& record, unsigned int& id);
    // Waits for the record's events at most limitMs (-1: no limit) and at
    // most scanChannelLostTimeoutMs without a scan channel; then closes the
    // record to late replies. KIV_W_TIMEOUT, KIV_E_TCPD_NO_RESULT or a wait
    // failure when the virus check did not end.
    int WaitForChecks(const MailPointer& record, int limitMs);
    // The mail goes on without a spam score: its spam check ends now.
    void OnSpamCheckFailed(const MailPointer& record, int code);
    // The first mail after the one with ID after (any mail when first) whose
    // scan has not ended, with its original request; false when none is left.
    bool NextScanToResend(unsigned int after, bool first, unsigned int& id, ScanRequestPointer& request);
    // Sets a record's event when it has one; a failure is logged.
    void SetMailEvent(const EventPointer& event);
    // A checker's text kept unchanged where it could not be translated.
    void KeepAsReceived(const char* received, KivBasStringBase<char>& text);
    // The configured action of each category, for KivTcpdChooseAction.
    KivTcpdActionSettings GetActionSettings() const;
    // The two actions that change a mail; result is ChooseAction's so far.
    int DropMail(MailInfo& mail, int result);
    int BounceMail(MailInfo& mail, const KivBasStringBase<char>& bounce);

private:
    // Takes id out of the pool and releases it; the record goes outside the
    // mutex.
    void ReleaseMail(unsigned int id);
    // RemoveHandlerMails; with keepDataEnded an SMTP mail whose data the next
    // server has stays in the pool, and true says that one stayed.
    bool RemoveMailsOf(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, bool keepDataEnded);
    // GetMailInfo with the finishing steps' failure message.
    int FindMail(unsigned int id, MailPointer& record);
    // The edits of ModifyMail, each failing alone.
    struct MailVersions;
    struct SubjectTagTexts;
    void ReadMailVersions(MailVersions& versions);
    // Whether any edit (or its failure message) can apply to the mail; a milter
    // mail without one is neither parsed nor copied.
    bool HasEditsFor(const MailInfo& mail) const;
    int ReadSpamEngineVersion(KivBasStringBase<char>& version);
    void AddSpamEdits(TcpdMailEditor& editor, MailInfo& mail, const MailVersions& versions);
    void AddVirusHeader(TcpdMailEditor& editor, MailInfo& mail, const MailVersions& versions);
    void TagSubject(TcpdMailEditor& editor, MailInfo& mail, const KivBasStringBase<char>& tag,
                    const SubjectTagTexts& texts);
    void AddCertification(TcpdMailEditor& editor, MailInfo& mail, const MailVersions& versions);
    // A milter mail's header change, mirrored to the MTA's copy.
    void ChangeMailHeader(MailInfo& mail, const char* name, const KivBasStringBase<char>& value,
                          const char* callbackText);
    // Initialize's steps after the scan channel is up: the store watches, the
    // front ends, the anti-spam channel and the command channels.
    int StartServices();
    // Makes a folder of the daemon's own in the temporary folder, which only
    // the daemon's user can enter, and puts every spool file there: a mail
    // never sits under a guessable name where others can read it.
    // First removes the spool folders of daemons that no longer run.
    int CreateSpoolFolder();
    // Takes the spool folder away again, once no spool file is open; with
    // files still in it, they and the lock file stay for the next start.
    void RemoveSpoolFolder();
    // The spool folders in the temporary folder whose lock is free: the files
    // a daemon makes there are removed, then the folder when nothing is left.
    void RemoveDeadSpoolFolders(const KivBasStringBase<char>& temporaryFolder);
    // One folder of the sweep, reached through the temporary folder's descriptor.
    void RemoveDeadSpoolFolder(int temporaryDescriptor, const char* name, const KivBasStringBase<char>& path);
    // Makes and locks one new spool folder in the temporary folder; taken
    // when another daemon's sweep took it first, and a new one is needed.
    int MakeLockedSpoolFolder(const KivBasStringBase<char>& temporaryFolder, bool& taken);
    // The line servers' start and stop, with the messages of each server.
    int StartScanPortPipe();
    int StartScanPortPorts();
    // An IPv4 stream address parsed from text.
    int PrepareListenAddress(const KivBasStringBase<char>& text, KivBasSocketAddress& address,
                             const detail::KivTcpdLineServerTexts& texts);
    void LogResolvedAddress(const KivBasSocketAddress& address, const detail::KivTcpdLineServerTexts& texts);
    // The manager on its instance with kind and wait time, and the limiter.
    int PrepareLineServer(TcpdServerManager& manager, KivBasSrvCommunicationInstance& instance,
                          KivBasSrvConnectionLimiter& limiter, int kind, int waitTime, int resume, int maximum,
                          const detail::KivTcpdLineServerTexts& texts);
    // One listener per port, taking the ports out of the list from its end; a
    // port that cannot be set or bound is skipped.
    int AddPortListeners(KivBasVector<unsigned int>& ports, KivBasSocketAddress& address, TcpdServerManager& manager,
                         KivBasSrvConnectionLimiter& limiter, KivBasVector<ListenerPointer>& listeners,
                         const detail::KivTcpdLineServerTexts& texts);
    int StartLineServer(TcpdServerManager& manager, const detail::KivTcpdLineServerTexts& texts);
    // finishMs: how long sessions may finish their last write.
    void StopLineServer(TcpdServerManager& manager, KivBasVector<ListenerPointer>& listeners,
                        const detail::KivTcpdLineServerTexts& texts, int finishMs);
    // Rows 1 to 40 of the daemon root, the combination check and the
    // normalisation.
    int ReadDaemonRoot(IKivConfig& config);
    int ReadPorts(IKivConfig& config, unsigned int key, const char* failureText, const char* portText,
                  KivBasVector<unsigned int>& ports);
};
