// The anti-spam engine object: binds the vendor's scoring library, feeds it
// options, proxy settings and address lists from the configuration, keeps its
// rules current and scores and trains mails.
#pragma once

#include <atomic>

#include "aspam/engine/CKivSingleInstanceReloadConfigHandler.h"
#include "base/daemon/IKivConfigManager.h"
#include "aspam/engine/KivSpamCatcherApi.h"
#include "aspam/engine/MailProcessor.h"
#include "base/KivBasSharedLibraryLoader.h"
#include "base/KivBasSyncMutex.h"
#include "base/KivMap.h"
#include "base/KivObjectFactory.h"
#include "base/KivStringBase.h"
#include "base/comm/KivBasCommAssociativeMemory.h"
#include "base/comm/KivBasCommAssociativeMemoryCallbacks.h"

// The library file, loaded from the installation's lib folder.
constexpr const char* KIV_SPAMCATCHER_LIBRARY = "libspamcatcher.so";
// The rename list of the rules folder, applied before the library starts.
constexpr const char* KIV_ASPAM_RENAME_LIST = "scbin.txt";
// Most bytes of a mail file that are scored or trained.
constexpr unsigned int KIV_ASPAM_FILE_LIMIT = 100000;
// Configuration instance of the engine in server mode.
constexpr int KIV_ASPAM_SERVER_INSTANCE = 2;
// Where a fetch publishes the release time of the rules for every engine.
constexpr const char* KIV_ASPAM_RULES_TIME_PATH = "/Components/AntiSpam/LastRuleUpdateTime";
// The second list instance every engine reads.
constexpr unsigned int KIV_ASPAM_SHARED_LIST_INSTANCE = 1;

class COneMailProcessor;

// Holds a recursive mutex for a scope when it could be taken; the engine's
// work goes on without it otherwise.
class KivAspamMutexHolder {
public:
    explicit KivAspamMutexHolder(KivBasSyncMutex& mutex) : m_mutex(mutex), m_held(mutex.Acquire(-1) >= 0) {}
    ~KivAspamMutexHolder()
    {
        if (m_held) {
            m_mutex.Release();
        }
    }
    KivAspamMutexHolder(const KivAspamMutexHolder&) = delete;
    KivAspamMutexHolder& operator=(const KivAspamMutexHolder&) = delete;

private:
    KivBasSyncMutex& m_mutex;
    bool m_held;
};

class ProcessorMailShell final : public MailProcessor2 {
public:
    ProcessorMailShell();
    ~ProcessorMailShell() override;
    ProcessorMailShell(const ProcessorMailShell&) = delete;
    ProcessorMailShell& operator=(const ProcessorMailShell&) = delete;

    void Release() override;
    void SetLogCallback(MPLogCallback* callback) override;
    void SetServerMode(bool on) override;
    bool Init(bool verbose, bool configOnly, bool trainingMode) override;
    bool ProcessFile(const char* path) override;
    bool ProcessStream(IStream* stream) override;
    bool ProcessBuffer(const char* bytes, unsigned long length) override;
    int GetLastSpamScore() override { return m_lastScore; }
    const char* GetSpamInfo() override { return m_spamInfo.GetValue(); }
    const char* GetSpamExplanation() override { return m_spamExplanation.GetValue(); }
    bool WasPhishingAttempt() override { return m_phishing; }
    bool TrainFile(const char* path, bool isSpam, bool passOn) override;
    bool TrainStream(IStream* stream, bool isSpam, bool passOn) override;
    bool TrainBuffer(const char* bytes, unsigned long length, bool isSpam, bool passOn) override;
    bool AddAddressToList(const char* address, bool black) override;
    bool RemoveAddressFromList(const char* address) override;
    bool SaveAddressList() override;
    const char* GetName() const override { return "Spamcatcher"; }
    const char* GetVersion() const override { return m_version.GetValue(); }
    bool UpdateRules() override;
    bool GetLastRuleUpdateTime(int& seconds) override;
    bool ReloadRules() override;
    bool ReloadOptions() override;
    bool SetProxy(const char* host, unsigned int port, const char* user, const char* password) override;
    void SetSmtpEnvelope(const char* envelope) override;
    void SetSmtpIPaddr(const char* address) override;
    unsigned int GetLastError() override { return m_lastError; }
    const char* GetLastErrorString() override;
    bool CreateOneMailProcessor(OneMailProcessor*& processor) override;
    bool SetDownloadCallback(MPDownloadCallback* callback) override;

    // Applies the reloads the store asked for since the last mail; each runs
    // on one thread only. The result of a rules reload when one ran, else false.
    bool CheckWDFlags();

    // Applies the rename list of folder; a path that cannot be built throws.
    static void InitRulesNames(const char* folder);

    // Writes one message when a log callback wants its level.
    void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // The library's entry points, bound once per process by LoadMSDll.
    static KivScEngineConstructor engineConstructor;
    static KivScEngineDestructor engineDestructor;
    static KivScEngineInitialize engineInitialize;
    static KivScEngineSetOption engineSetOption;
    static KivScEngineGetOption engineGetOption;
    static KivScEngineGetVersion engineGetVersion;
    static KivScEngineRetrieveRules engineRetrieveRules;
    static KivScEngineGetRuleVersion engineGetRuleVersion;
    static KivScEngineGetLastRuleUpdateTime engineGetLastRuleUpdateTime;
    static KivScEngineAddAddress engineAddAddress;
    static KivScEngineDeleteAddress engineDeleteAddress;
    static KivScEngineAddMessage engineAddMessage;
    static KivScEngineReloadOptions engineReloadOptions;
    static KivScEngineReloadRules engineReloadRules;
    static KivScMsgConstructor msgConstructor;
    static KivScMsgDestructor msgDestructor;
    static KivScMsgComputeScore msgComputeScore;
    static KivScMsgGetExtraInfo msgGetExtraInfo;
    static KivScMsgSetSmtpIpaddr msgSetSmtpIpaddr;
    static KivScMsgSetSmtpEnvelope msgSetSmtpEnvelope;
    static KivScEngineSetUpdateCallback engineSetUpdateCallback;

    void* GetEngineHandle() const { return m_engine; }
    MPLogCallback* GetLogCallback() const { return m_logCallback; }

private:
    struct Versions {
        unsigned long long newest = ~0ull;
        unsigned long long loaded = 0;
    };

    // Takes each published rules time to the shell.
    class KivRulesTimeWatcher final : public KivBasCommAssociativeMemoryValueWatcherBase {
    public:
        explicit KivRulesTimeWatcher(ProcessorMailShell* shell) : m_shell(shell) {}
        void OnValueConnected(const KivBasStringBase<char>& path,
                              const KivBasCommAssociativeMemoryValueParameters& parameters,
                              IKivBasCommAssociativeMemoryValue& value) override;
        void OnValueChanged(const KivBasStringBase<char>& path,
                            const KivBasCommAssociativeMemoryValueParameters& parameters,
                            IKivBasCommAssociativeMemoryValue& value) override;

    private:
        ProcessorMailShell* m_shell;
    };

    // A changed instance asks for the reload its flag stands for; option and
    // list instances differ only in the flag.
    class ReloadFlagCallbacks final : public CKivSingleReloadConfigCallbacks {
    public:
        explicit ReloadFlagCallbacks(std::atomic<bool>* flag) : m_flag(flag) {}
        int OnInstanceChanged(unsigned int) override
        {
            m_flag->store(true);
            return 0;
        }
        int OnInstanceDestroyed(unsigned int) override { return 0; }

    private:
        std::atomic<bool>* m_flag;
    };
    using ReloadConfigCallbacks = ReloadFlagCallbacks;
    using ReloadListCallbacks = ReloadFlagCallbacks;

    // Records a published rules time; a new one other than 0 asks for a rules reload.
    void OnRulesTime(unsigned long long time);
    // A reload handler watching name for the engine's instance, or null after
    // logging why not.
    CKivSingleInstanceReloadConfigHandler* MakeReloadHandler(const char* name, CKivSingleReloadConfigCallbacks* callbacks,
                                                             const char* failure);
    void TakeDownWatchers();
    // Writes the rules time to the store for every engine; false without a store.
    bool PublishRulesTime(unsigned long long time);

    // False, with the last error of a missing handle, before Init started the library.
    bool HasEngine();
    bool LoadMSDll();
    bool InitInner(bool verbose, const char* rulesFolder, bool configOnly, bool trainingMode);
    bool SetupWatchers();
    void ReadVersion();
    void SetRulesHost();
    void LogStartLine();

    bool IsUpToDate(unsigned int root, unsigned int instance, unsigned long long& newest,
                    unsigned long long& previous);
    bool LoadOptions();
    bool LoadProxyConfig();
    bool SetConfigValue(const char* name, const char* value);
    bool GetConfigValue(const char* name, KivStringBase<char>& value);
    bool SetConfigValue(const char* name, const char* value, KivStringBase<char>& old);
    bool SetBoolConfigValue(const char* name, bool on, bool* old);

    bool LoadAddressLists();
    bool LoadListInstance(unsigned int instance, Versions& versions);
    bool LoadListsFromSection(IKivConfig* section, unsigned long long since, bool old);
    bool LoadList(const KivBasVector<KivBasStringBase<char>>& addresses, bool black, bool old);
    bool ChangeAddress(const char* address, int score);

    // Takes the results of the engine's own scoring, or its processor's error.
    bool KeepResults(COneMailProcessor& processor, bool scored);
    static int OnProgress(void* context, int fileNumber, int done, int total);

    KivMap<KivStringBase<char>, bool> m_addresses;
    KivStringBase<char> m_rulesFolder;
    KivStringBase<char> m_version;
    void* m_engine = nullptr;
    KivBasSharedLibraryLoader m_library;
    bool m_libraryLoaded = false;
    // Written by reloads on scoring threads too.
    std::atomic<unsigned int> m_lastError{0};
    MPLogCallback* m_logCallback = nullptr;
    int m_lastScore = 0;
    KivStringBase<char> m_spamInfo;
    KivStringBase<char> m_spamExplanation;
    KivBasStringBase<char> m_errorText;
    KivObjectFactory m_factory;
    IKivConfigManager* m_config = nullptr;
    KivBasSyncMutex m_listMutex;
    KivBasSyncMutex m_optionMutex;
    bool m_mutexesCreated = false;
    bool m_phishing = false;
    bool m_listDirty = false;
    bool m_trainingMode = false;
    bool m_serverMode = false;
    int m_instance = 0;
    KivStringBase<char> m_smtpEnvelope;
    KivStringBase<char> m_smtpIpAddress;
    Versions m_optionVersions;
    Versions m_listVersions;
    Versions m_sharedListVersions;
    std::atomic<unsigned long long> m_lastRulesTime{0};
    // Raised by the store's notifications, cleared by exchange in CheckWDFlags.
    std::atomic<bool> m_listReload{false};
    std::atomic<bool> m_optionReload{false};
    std::atomic<bool> m_rulesReload{false};
    MPDownloadCallback* m_downloadCallback = nullptr;
    KivBasCommAssociativeMemory m_store;
    bool m_rulesWatcherRegistered = false;
    KivRulesTimeWatcher m_rulesTimeWatcher{this};
    ReloadConfigCallbacks m_optionCallbacks{&m_optionReload};
    ReloadListCallbacks m_listCallbacks{&m_listReload};
    CKivSingleInstanceReloadConfigHandler* m_optionHandler = nullptr;
    CKivSingleInstanceReloadConfigHandler* m_listHandler = nullptr;
};
