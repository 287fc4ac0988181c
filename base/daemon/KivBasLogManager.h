// The process-wide log manager: owns the logger tree, the appenders and the
// layouts, hands out loggers by name, builds all of them from INI log
// configurations (merged into one stored configuration) and saves them back.
#pragma once

#include <atomic>

#include "base/KivBasMap.h"
#include "base/KivBasModuleSingleton.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasSyncMutex.h"
#include "base/KivBasVector.h"
#include "base/daemon/KivBasIniFile.h"
#include "base/daemon/KivBasLogAppenderRegistry.h"
#include "base/daemon/KivBasLogLayout.h"
#include "base/daemon/KivBasLogger.h"

class KivBasTextStreamBase;

// A layout section's "LayoutType" names no layout, or no layout has the name.
constexpr int KIV_E_LOG_LAYOUT_NOT_FOUND = detail::KivOwn(0xE001001Du);
// A layout looked up without a name.
constexpr int KIV_E_LOG_NO_LAYOUT_NAME = detail::KivOwn(0xE001001Eu);
// An appender factory registered twice under one type.
constexpr int KIV_E_LOG_FACTORY_REGISTERED = detail::KivOwn(0xE0010069u);

class KivBasLogManager {
public:
    explicit KivBasLogManager(int options);
    virtual ~KivBasLogManager();
    KivBasLogManager(const KivBasLogManager&) = delete;
    KivBasLogManager& operator=(const KivBasLogManager&) = delete;

    // Several threads may call it at once: one initialises, the others wait.
    int Initialize();
    bool IsInitialized() const { return m_state.load() == kInitialized; }

    // The logger of that name (root for "root"); out is left as it was when
    // there is none. Always 0 once initialised.
    int GetLogger(KivBasLoggerBase*& out, const char* name);
    int GetOrCreateLogger(KivBasLogger*& out, const char* name);
    int CloseAllAppenders();
    int ClearAllAppenders();
    int LoadConfiguration(KivBasTextStreamBase& stream);
    int LoadConfiguration(const char* path);
    // Builds loggers, appenders and layouts from the document merged into the
    // stored configuration.
    int ApplyConfiguration(const KivBasIniFile& document);
    int ResetConfiguration();
    int SaveConfiguration(KivBasIniFile& document);
    int SaveConfiguration(KivBasTextStreamBase& stream);
    int SaveConfiguration(const char* path, bool accessibleToAll);
    // Keeps the first folder set.
    int SetLogFolder(const char* folder);
    const char* GetLogFolder() const { return m_logFolder.IsEmpty() ? nullptr : m_logFolder.GetValue(); }
    bool HasLogFolder() const { return !m_logFolder.IsEmpty(); }
    bool HasStoredConfiguration() const { return !m_configuration.GetSections().IsEmpty(); }
    // The factory is not owned and must outlive its registration.
    int RegisterAppenderFactory(const char* type, KivBasLogAppenderFactory* factory);
    int UnregisterAppenderFactory(const char* type);
    static bool IsKnownAppenderType(const char* type);

    int FindLayout(const char* name, KivBasLogLayout*& out) const;
    KivBasLoggerTree& GetLoggerTree() { return m_loggers; }
    KivBasLogAppenderRegistry& GetAppenders() { return m_appenders; }

private:
    static constexpr int kNotInitialized = 0;
    static constexpr int kInitializing = 1;
    static constexpr int kInitialized = 2;

    int EnsureInitialized();
    // Initialises when needed and takes the mutex.
    int Enter();
    // An uninitialised manager is only initialised; otherwise step runs
    // under the mutex.
    template <class Step>
    int OnceInitialized(Step step)
    {
        if (!IsInitialized()) {
            return Initialize();
        }
        int r = m_mutex.Acquire(-1);
        if (r >= 0) {
            r = step();
            m_mutex.Release();
        }
        return r;
    }
    int GetOrCreateLayout(const char* name, KivBasLogLayoutFactory& factory, KivBasLogLayout*& out);
    // A new document filled by read, then applied.
    template <class Read>
    int LoadDocument(Read read);
    // The running setup saved into a new document, then handed to write.
    template <class Write>
    int SaveDocument(Write write);
    int LoadLayoutSection(const KivBasIniFileSection& section);
    int LoadAppenderSection(const KivBasIniFileSection& section);
    int LoadLoggerSection(const KivBasIniFileSection& section);
    void LockAllLoggers();
    void UnlockAllLoggers();
    // Every logger takes its level anew from its ancestors, parents first.
    void RecomputeLevels();
    int SaveLayouts(KivBasIniFile& document) const;
    void ReleaseLayouts();

    KivBasSyncMutex m_mutex;
    KivBasLoggerTree m_loggers;
    KivBasLogAppenderRegistry m_appenders;
    KivBasVector<KivBasLogLayout*> m_layouts;
    std::atomic<int> m_state{kNotInitialized};
    KivBasIniFile m_configuration;
    KivBasStringBase<char> m_logFolder;
    int m_options;
    KivBasMap<KivBasStringBase<char>, KivBasLogAppenderFactory*> m_factories;
};

// The manager with its loggers' options word as a type, for the singleton.
template <unsigned int Options>
class KivBasLogManagerWrapper : public KivBasLogManager {
public:
    KivBasLogManagerWrapper() : KivBasLogManager(static_cast<int>(Options)) {}
};

// The options of the process's manager: single-line messages (bit 0).
constexpr unsigned int KIV_LOG_MANAGER_OPTIONS = 5u;
using KivBasProcessLogManager = KivBasLogManagerWrapper<KIV_LOG_MANAGER_OPTIONS>;
using KivBasLogManagerSingleton = KivBasModuleSingleton<KivBasProcessLogManager>;
