// kivspamd's scanner: it loads the anti-spam engine from libkivaspam through
// an object factory of its own, routes the engine's messages into the daemon's
// log and scores request items on a pool of worker threads.
#pragma once

#include "aspam/daemon/KivBasSyncThreadPool.h"
#include "aspam/engine/MailProcessor.h"
#include "base/KivBasSmartPointer.h"
#include "base/KivBasStringBase.h"
#include "base/KivObjectFactory.h"
#include "base/daemon/KivBasLoggerBase.h"

// The worker threads kivspamd scores on.
constexpr unsigned int KIV_ANTISPAM_SCANNER_THREADS = 5;
// Initialize: the engine could not be initialised; with no rules loaded yet
// (the engine's last error KIV_ANTISPAM_ENGINE_NO_RULES) the second code.
constexpr int KIV_E_ANTISPAM_ENGINE_INIT = detail::KivOwn(0xE0010070u);
constexpr int KIV_E_ANTISPAM_NO_RULES = detail::KivOwn(0xE0018EFBu);
constexpr unsigned int KIV_ANTISPAM_ENGINE_NO_RULES = 1009;
// The source id of the scanner's log records.
constexpr const char* KIV_LOG_SOURCE_ANTISPAM_SCANNER = "E8BC9238-A9B6-11DD-A129-2F8656D89593";

class KivAntiSpamScanner {
public:
    // Receives each scanned item's result, on the worker thread that scanned
    // it; the implementation hands it over to its own thread.
    class Callback {
    public:
        virtual ~Callback() = default;
        // result: 0 when scored, else the failure (score 0, not phishing).
        // score: the engine's score clamped to 0..255.
        virtual void OnScanFinished(int result, unsigned int requestId, unsigned char score, bool phishing) = 0;
    };

    // One mail to score. The callback must outlive the item's processing or
    // its drop at Stop.
    class RequestItem {
    public:
        RequestItem(unsigned int requestId, Callback* callback) : m_requestId(requestId), m_callback(callback) {}
        RequestItem(const RequestItem&) = delete;
        RequestItem& operator=(const RequestItem&) = delete;
        virtual ~RequestItem() = default;

        // The bytes to score, owned by the item and valid while it lives.
        // This base class has none: KIV_E_NOT_SUPPORTED.
        virtual int GetData(const void*& data, unsigned long& size);

        unsigned int GetRequestId() const { return m_requestId; }
        Callback* GetCallback() const { return m_callback; }

    private:
        unsigned int m_requestId;
        Callback* m_callback;
    };
    using RequestItemPointer = KivBasSmartPointer<RequestItem, RequestItem>;

    class ScannerThreadPool : public KivBasSyncThreadPool<RequestItemPointer> {
    public:
        explicit ScannerThreadPool(KivAntiSpamScanner& scanner) : m_scanner(scanner) {}

    protected:
        void ProcessItem(RequestItemPointer& item, unsigned int threadIndex) override;

    private:
        KivAntiSpamScanner& m_scanner;
    };

    // The engine's log sink: its levels mapped to the daemon's.
    class AntiSpamLogCallback : public MPLogCallback {
    public:
        // Set before the engine is initialised and never changed afterwards.
        void SetLogger(KivBasLoggerBase* logger) { m_logger = logger; }
        bool IsLevelEnabled(int level) override;
        void Log(int level, const char* text) override;
        static int MapLevel(int engineLevel);

    private:
        KivBasLoggerBase* m_logger = nullptr;
    };

    KivAntiSpamScanner();
    KivAntiSpamScanner(const KivAntiSpamScanner&) = delete;
    KivAntiSpamScanner& operator=(const KivAntiSpamScanner&) = delete;
    virtual ~KivAntiSpamScanner();

    // Loads and initialises the engine and starts the pool with `threads`
    // workers. Either logger may be null. Once, before anything else.
    int Initialize(unsigned int threads, KivBasLoggerBase* recordLogger, KivBasLoggerBase* textLogger);
    // Queues the item; on success exactly one OnScanFinished follows unless
    // Stop drops the item first. KIV_E_SYNC_POOL_QUEUE_FULL when too many
    // items wait (the contract of KivBasSyncThreadPool.h), KIV_E_INVALID_ARG
    // for an empty pointer; any failure means no callback for this item.
    int Push(const RequestItemPointer& item);
    // The product time of the engine's last rule update; 1 January 1970 when
    // it has none or the scanner is not running. Always 0.
    int GetRuleVersion(unsigned long long& time);
    // The engine's version text; KIV_E_NOT_ACTIVE when the scanner is not running.
    int GetVersion(KivBasStringBase<char>& version);
    // Finishes the running items, drops the queued ones without a callback and
    // releases the engine. Always 0; again or after a failed Initialize it
    // does nothing.
    int Stop();

private:
    int CreateOneMailProcessor(OneMailProcessor*& processor);
    void ProcessItem(RequestItem& item, unsigned int threadIndex);
    void ReleaseEngine();

    KivBasLoggerBase* m_recordLogger = nullptr;
    KivBasLoggerBase* m_textLogger = nullptr;
    ScannerThreadPool m_pool;
    KivObjectFactory m_factory;
    MailProcessor2* m_engine = nullptr;
    AntiSpamLogCallback m_logCallback;
    bool m_initialized = false;
};
