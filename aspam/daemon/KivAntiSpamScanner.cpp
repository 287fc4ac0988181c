// kivspamd's scanner: the engine's set-up and release, one scored mail per
// pool item with exactly one callback, and the engine's log routed into the
// daemon's.
#include "aspam/daemon/KivAntiSpamScanner.h"

#include "base/KivBasTime.h"
#include "base/server/KivBasSrvLogRecord.h"

namespace {

// The source lines of the scanner's records, which identify each message.
constexpr int kLineNoProcessor = 23;
constexpr int kLineScanStarts = 28;
constexpr int kLineNoData = 36;
constexpr int kLineNotScored = 45;
constexpr int kLineScored = 52;
constexpr int kLineExplanation = 53;
constexpr int kLineEngineLog = 90;
constexpr int kLineNoEngine = 122;
constexpr int kLineInitFailed = 138;

// The score crosses the callback and the wire as one byte.
constexpr int kLowestScore = 0;
constexpr int kHighestScore = 255;

// Accepts a null logger, so callers need no check. The items are built by the caller even if the
// level is off, so costly values should not be passed without a test of their own.
template <class... Items>
void WriteRecord(KivBasLoggerBase* logger, int line, int level, const Items&... items)
{
    if (logger != nullptr && logger->IsEnabled(level)) {
        detail::KivBasSrvWriteLogRecord(logger, KIV_LOG_SOURCE_ANTISPAM_SCANNER, line, level, items...);
    }
}

// Limits the score before narrowing it: -5 becomes 0, 42 stays and 300 becomes 255. A bare cast
// would turn 300 into 44 and make a high score look low.
unsigned char ClampScore(int score)
{
    if (score < kLowestScore) {
        return static_cast<unsigned char>(kLowestScore);
    }
    return static_cast<unsigned char>(score > kHighestScore ? kHighestScore : score);
}

}  // namespace

int KivAntiSpamScanner::RequestItem::GetData(const void*&, unsigned long&) { return KIV_E_NOT_SUPPORTED; }

// Called by the pool on a worker thread. The index only labels log records; the scanner does the
// work.
void KivAntiSpamScanner::ScannerThreadPool::ProcessItem(RequestItemPointer& item, unsigned int threadIndex)
{
    m_scanner.ProcessItem(*item, threadIndex);
}

// Levels not listed, including ones a later engine might add, are logged as information and so are
// not lost.
int KivAntiSpamScanner::AntiSpamLogCallback::MapLevel(int engineLevel)
{
    switch (engineLevel) {
    case 1:
        return KIV_LOG_LEVEL_WARN;
    case KIV_MP_LOG_ERROR:
        return KIV_LOG_LEVEL_ERROR;
    case KIV_MP_LOG_DEBUG:
        return KIV_LOG_LEVEL_DEBUG;
    default:
        return KIV_LOG_LEVEL_INFO;
    }
}

// Lets the engine ask before it sends a text. Without a logger every level is off.
bool KivAntiSpamScanner::AntiSpamLogCallback::IsLevelEnabled(int level)
{
    return m_logger != nullptr && m_logger->IsEnabled(MapLevel(level));
}

void KivAntiSpamScanner::AntiSpamLogCallback::Log(int level, const char* text)
{
    WriteRecord(m_logger, kLineEngineLog, MapLevel(level), KivLogString(text));
}

// The pool only stores the reference here; the members declared after it do not exist yet. Its
// threads start in Initialize.
KivAntiSpamScanner::KivAntiSpamScanner() : m_pool(*this) {}

// Stops the workers while the engine and the log callback still exist, as the members are
// destroyed only after this body.
KivAntiSpamScanner::~KivAntiSpamScanner() { Stop(); }

// The engine is set up completely before the pool starts, because a worker uses it as soon as an
// item arrives. Every failure after the engine was obtained releases it again.
int KivAntiSpamScanner::Initialize(unsigned int threads, KivBasLoggerBase* recordLogger,
                                   KivBasLoggerBase* textLogger)
{
    m_recordLogger = recordLogger;
    m_textLogger = textLogger;
    void* object = nullptr;
    int result = m_factory.GetKivObject(KIV_IID_ANTISPAM_ENGINE, &object);
    if (result < 0) {
        WriteRecord(m_recordLogger, kLineNoEngine, KIV_LOG_LEVEL_ERROR, KivLogErrorCode(result));
        return result;
    }
    m_engine = static_cast<MailProcessor2*>(object);
    m_engine->SetServerMode(true);
    m_logCallback.SetLogger(m_recordLogger);
    // Set before Init so that messages from the engine's own start-up reach the log. The engine
    // keeps using this member, which therefore has to outlast it.
    m_engine->SetLogCallback(&m_logCallback);
    if (!m_engine->Init(true, false, false)) {
        // The error number and text are read before ReleaseEngine, since the engine cannot be
        // asked afterwards. The number then decides the result: 1009 means no rules, anything else
        // a general start-up failure.
        const unsigned int lastError = m_engine->GetLastError();
        WriteRecord(m_recordLogger, kLineInitFailed, KIV_LOG_LEVEL_ERROR, KivLogDWord(lastError),
                    KivLogString(m_engine->GetLastErrorString()));
        ReleaseEngine();
        return lastError == KIV_ANTISPAM_ENGINE_NO_RULES ? KIV_E_ANTISPAM_NO_RULES : KIV_E_ANTISPAM_ENGINE_INIT;
    }
    result = m_pool.Initialize(threads, threads, 0);
    if (result >= 0) {
        result = m_pool.Start();
    }
    if (result < 0) {
        ReleaseEngine();
        return result;
    }
    // Set only when engine and workers both run. After a failure it stays false, so Stop does not
    // release the engine twice.
    m_initialized = true;
    return KIV_OK;
}

// Needs a loaded engine. The null pointer it leaves is what GetVersion and GetRuleVersion test
// for.
void KivAntiSpamScanner::ReleaseEngine()
{
    m_engine->Release();
    m_engine = nullptr;
}

int KivAntiSpamScanner::Push(const RequestItemPointer& item)
{
    // A worker would have nothing to score and no one to answer.
    if (item.IsEmpty()) {
        return KIV_E_INVALID_ARG;
    }
    return m_pool.Push(item);
}

int KivAntiSpamScanner::GetRuleVersion(unsigned long long& time)
{
    int seconds = 0;
    // Without a time the engine answers false and leaves 0: 1 January 1970.
    // So is the answer of a stopped scanner, whose engine is gone.
    if (m_engine != nullptr) {
        // The return value is not needed: seconds starts at 0 and keeps that value when the engine
        // has no time to give.
        m_engine->GetLastRuleUpdateTime(seconds);
    }
    // The conversion cannot fail; the answer must not either.
    KivConvertTimeTToKivTime(time, static_cast<time_t>(seconds));
    return KIV_OK;
}

int KivAntiSpamScanner::GetVersion(KivBasStringBase<char>& version)
{
    // A request still in flight at shutdown finds the engine gone.
    if (m_engine == nullptr) {
        return KIV_E_NOT_ACTIVE;
    }
    return version.Assign(m_engine->GetVersion());
}

int KivAntiSpamScanner::Stop()
{
    if (!m_initialized) {
        return KIV_OK;
    }
    // The pool stops first, because running items still use the engine and their processors.
    // Releasing the engine earlier would pull it away from under them.
    m_pool.Stop();
    ReleaseEngine();
    m_initialized = false;
    return KIV_OK;
}

int KivAntiSpamScanner::CreateOneMailProcessor(OneMailProcessor*& processor)
{
    return m_engine->CreateOneMailProcessor(processor) ? KIV_OK : KIV_E_OUT_OF_MEMORY;
}

// Each item gets a processor of its own, so workers share no scoring state here. Every path makes
// one callback and releases the processor it was given.
void KivAntiSpamScanner::ProcessItem(RequestItem& item, unsigned int threadIndex)
{
    Callback* callback = item.GetCallback();
    const unsigned int requestId = item.GetRequestId();
    OneMailProcessor* processor = nullptr;
    const int made = CreateOneMailProcessor(processor);
    if (made < 0) {
        WriteRecord(m_recordLogger, kLineNoProcessor, KIV_LOG_LEVEL_INFO, KivLogSize(threadIndex),
                    KivLogErrorCode(made));
        callback->OnScanFinished(made, requestId, 0, false);
        // The engine may hand out a processor even when it fails; the caller
        // releases it either way.
        if (processor != nullptr) {
            processor->Release();
        }
        return;
    }
    WriteRecord(m_recordLogger, kLineScanStarts, KIV_LOG_LEVEL_DEBUG, KivLogSize(threadIndex), KivLogDWord(requestId),
                KivLogObject(callback));
    const void* data = nullptr;
    unsigned long size = 0;
    // A stream item reads its file at this point. The bytes belong to the item, which lives until
    // this method returns, so they hold through ProcessBuffer.
    const int got = item.GetData(data, size);
    if (got < 0) {
        WriteRecord(m_recordLogger, kLineNoData, KIV_LOG_LEVEL_INFO, KivLogSize(threadIndex), KivLogErrorCode(got));
        callback->OnScanFinished(got, requestId, 0, false);
    } else if (processor->ProcessBuffer(static_cast<const char*>(data), size)) {
        WriteRecord(m_recordLogger, kLineScored, KIV_LOG_LEVEL_DEBUG, KivLogSize(threadIndex));
        // The level is tested here as well so that the engine is asked for the explanation only
        // when someone will log it.
        if (m_textLogger != nullptr && m_textLogger->IsEnabled(KIV_LOG_LEVEL_DEBUG)) {
            detail::KivBasPrivateLogFormat{KIV_LOG_SOURCE_ANTISPAM_SCANNER, kLineExplanation, KIV_LOG_LEVEL_DEBUG,
                                           false}("Scan results: %s", m_textLogger, processor->GetSpamExplanation());
        }
        // Score and phishing mark are read from the processor, so this has to come before its
        // release. A negative score, for example, reaches the callback as 0.
        callback->OnScanFinished(KIV_OK, requestId, ClampScore(processor->GetLastSpamScore()),
                                 processor->WasPhishingAttempt());
    } else {
        WriteRecord(m_recordLogger, kLineNotScored, KIV_LOG_LEVEL_INFO, KivLogSize(threadIndex),
                    KivLogString(processor->GetLastErrorString()));
        // The engine's reason goes only into the log. The callback gets a general code, the same
        // one a client receives when the queue is full.
        callback->OnScanFinished(KIV_E_OUT_OF_MEMORY, requestId, 0, false);
    }
    // Released last, since the texts logged above come from the processor.
    processor->Release();
}
