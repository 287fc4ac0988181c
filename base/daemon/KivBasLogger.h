// In-process loggers and the logger tree: a logger formats a message, builds a
// log event and hands it to its appenders and, while additive, to those of its
// ancestors; the tree names loggers by dotted paths under "root", creates
// missing ancestors and passes level changes down to additive children.
#pragma once

#include <atomic>

#include "base/KivBasMap.h"
#include "base/KivBasSmartPointer.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasSyncMutex.h"
#include "base/KivBasVector.h"
#include "base/daemon/KivBasIniFile.h"
#include "base/daemon/KivBasLogAppender.h"
#include "base/daemon/KivBasLoggerBase.h"

// A logger name holding a space character.
constexpr int KIV_E_LOG_BAD_LOGGER_NAME = detail::KivOwn(0xE0010024u);

class KivBasLoggerTree;

class KivBasLogger : public KivBasLoggerBase {
public:
    explicit KivBasLogger(int options);
    virtual ~KivBasLogger();

    const char* GetName() override { return m_name.GetValue(); }
    // Builds the message, fills an event and dispatches it; the caller has
    // tested the level.
    int Log(int level, const char* format, const char* sourceFileId, int line, unsigned buildNumber,
            unsigned revision, int textMode, va_list* arguments) override;
    virtual bool IsAdditive() const { return m_additive.load() != 0; }
    // "Additive" and "Severity", stored as they are (nothing inherited).
    virtual int LoadConfiguration(const KivBasIniFileSection& section);
    virtual int SaveConfiguration(KivBasIniFileSection& section) const;

    // KIV_E_LOG_BAD_LOGGER_NAME for a name with a space.
    int Initialize(const char* name);
    bool IsDebugEnabled() const { return IsEnabled(KIV_LOG_LEVEL_DEBUG); }
    bool IsDetailEnabled() const { return IsEnabled(KIV_LOG_LEVEL_DETAIL); }
    bool IsInfoEnabled() const { return IsEnabled(KIV_LOG_LEVEL_INFO); }
    bool IsWarnEnabled() const { return IsEnabled(KIV_LOG_LEVEL_WARN); }
    bool IsErrorEnabled() const { return IsEnabled(KIV_LOG_LEVEL_ERROR); }
    bool IsFatalEnabled() const { return IsEnabled(KIV_LOG_LEVEL_FATAL); }

    // The own level when not additive, else that of the nearest non-additive
    // ancestor (ALL without one).
    int GetEffectiveLevel() const;
    // An additive logger takes its effective level instead; the stored level
    // then goes down to the additive children.
    int SetLevel(int level);
    int SetAdditive(bool additive);
    KivBasLogger* GetParent() const { return m_parent.load(); }
    void SetParent(KivBasLogger* parent) { m_parent.store(parent); }
    KivBasLoggerTree* GetOwner() const { return m_owner.load(); }
    void SetOwner(KivBasLoggerTree* owner) { m_owner.store(owner); }
    int GetOptions() const { return m_options; }
    bool IsInitialized() const { return m_initialized; }

    int AddAppender(KivBasLogAppender* appender) { return m_appenders.PushBack(appender); }
    void RemoveAllAppenders() { m_appenders.Resize(0); }
    // The same under the logger's lock.
    void RemoveAllAppendersLocked();
    // Closes each attached appender's target; the first failure ends it.
    int CloseAppenders();
    const KivBasVector<KivBasLogAppender*>& GetAppenders() const { return m_appenders; }
    // Held by the log manager around a reconfiguration.
    int Lock();
    int Unlock();
    bool IsLocked() const { return m_locked; }
    // The logger's appenders, then its ancestors' while additive.
    int CallAppenders(const KivBasLogEvent& event);

private:
    int m_options;
    bool m_initialized = false;
    KivBasStringBase<char> m_name;
    KivBasSyncMutex m_lock;
    bool m_locked = false;
    std::atomic<int> m_additive{0};
    std::atomic<KivBasLogger*> m_parent{nullptr};
    std::atomic<KivBasLoggerTree*> m_owner{nullptr};
    KivBasVector<KivBasLogAppender*> m_appenders;
};

// The top of a tree: named "root", never additive.
class KivBasLoggerRoot : public KivBasLogger {
public:
    explicit KivBasLoggerRoot(int options) : KivBasLogger(options) {}
    bool IsAdditive() const override { return false; }
};

// The tree's record of one logger: the logger (owned) and its children.
struct KivBasLoggerInfo {
    explicit KivBasLoggerInfo(KivBasLogger* owned) : logger(owned) {}
    ~KivBasLoggerInfo();
    KivBasLoggerInfo(const KivBasLoggerInfo&) = delete;
    KivBasLoggerInfo& operator=(const KivBasLoggerInfo&) = delete;

    KivBasLogger* logger;
    KivBasVector<KivBasLogger*> children;
};

class KivBasLoggerTree {
public:
    using LoggerMap = KivBasMap<KivBasStringBase<char>, KivBasSmartPointer<KivBasLoggerInfo>>;

    KivBasLoggerTree() = default;
    ~KivBasLoggerTree() { Release(); }
    KivBasLoggerTree(const KivBasLoggerTree&) = delete;
    KivBasLoggerTree& operator=(const KivBasLoggerTree&) = delete;

    // Creates the root "root" at INFO.
    int Initialize(int options);
    void Release();
    bool IsInitialized() const { return m_initialized; }
    // The logger of exactly that name, the root for "root" in any case, else
    // null; 0 in all three cases.
    int FindLogger(const char* name, KivBasLogger*& out) const;
    // Creates the logger and its missing ancestors; a new logger inherits.
    int GetOrCreateLogger(const char* name, KivBasLogger*& out);
    // Every logger's appenders but the root's, in name order.
    int CloseAllAppenders();
    // Root at INFO; every other logger additive and inheriting.
    int Reset();
    // Passes the level to the additive children of the logger.
    int PropagateLevel(KivBasLogger* logger, int level);
    KivBasLoggerRoot* GetRoot() const { return m_root; }
    const LoggerMap& GetLoggers() const { return m_loggers; }
    // Whether a logger other than the root was ever created; readable without
    // the owner's lock, since loggers are only added until Release.
    bool HasNamedLoggers() const { return m_hasNamedLoggers.load(std::memory_order_acquire); }

private:
    LoggerMap m_loggers;
    std::atomic<bool> m_hasNamedLoggers{false};
    KivBasLoggerRoot* m_root = nullptr;
    bool m_initialized = false;
    int m_options = 0;
};
