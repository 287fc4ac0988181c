// The engine's links to the store: watches on its option and list instances
// and on the published rules time raise flags; the next scored mail applies
// them. UpdateRules publishes a newly fetched rules time there.
#include "aspam/engine/ProcessorMailShell.h"

#include <new>

#include "base/KivException.h"

namespace {

constexpr const char* kOptionsName = "aspam";
constexpr const char* kListsName = "aspmlist";

}  // namespace

void ProcessorMailShell::KivRulesTimeWatcher::OnValueConnected(
    const KivBasStringBase<char>& path, const KivBasCommAssociativeMemoryValueParameters& parameters,
    IKivBasCommAssociativeMemoryValue& value)
{
    OnValueChanged(path, parameters, value);
}

void ProcessorMailShell::KivRulesTimeWatcher::OnValueChanged(const KivBasStringBase<char>&,
                                                             const KivBasCommAssociativeMemoryValueParameters&,
                                                             IKivBasCommAssociativeMemoryValue& value)
{
    unsigned long long time = 0;
    if (value.GetTimeValue(time) >= 0) {
        m_shell->OnRulesTime(time);
    }
}

void ProcessorMailShell::OnRulesTime(unsigned long long time)
{
    if (time != 0 && m_lastRulesTime.exchange(time) != time) {
        m_rulesReload.store(true);
    }
}

CKivSingleInstanceReloadConfigHandler* ProcessorMailShell::MakeReloadHandler(const char* name,
                                                                            CKivSingleReloadConfigCallbacks* callbacks,
                                                                            const char* failure)
{
    CKivSingleInstanceReloadConfigHandler* handler = new (std::nothrow) CKivSingleInstanceReloadConfigHandler(m_store);
    int r = KIV_E_OUT_OF_MEMORY;
    if (handler != nullptr) {
        handler->SetCallbacks(callbacks);
        r = handler->InitInstance(name, static_cast<unsigned int>(m_instance));
    }
    if (r < 0) {
        delete handler;
        Log(KIV_MP_LOG_ERROR, "%s (0x%08x)", failure, static_cast<unsigned int>(r));
        return nullptr;
    }
    return handler;
}

bool ProcessorMailShell::SetupWatchers()
{
    // A second Init replaces the watches of the first.
    TakeDownWatchers();
    const int connected = KivAspamConnectStore(m_store);
    if (connected < 0) {
        Log(KIV_MP_LOG_ERROR, "Watchdog connection failed (0x%08x)", static_cast<unsigned int>(connected));
    }
    m_optionHandler = MakeReloadHandler(kOptionsName, &m_optionCallbacks, "Antispam reload config initialization failed");
    if (m_optionHandler == nullptr) {
        return false;
    }
    m_listHandler = MakeReloadHandler(kListsName, &m_listCallbacks, "Antispam reload list initialization failed");
    if (m_listHandler == nullptr) {
        return false;
    }
    m_rulesWatcherRegistered = m_store.RegisterValueWatcher(KIV_ASPAM_RULES_TIME_PATH, m_rulesTimeWatcher) >= 0;
    return m_rulesWatcherRegistered;
}

void ProcessorMailShell::TakeDownWatchers()
{
    for (CKivSingleInstanceReloadConfigHandler** handler : {&m_listHandler, &m_optionHandler}) {
        if (*handler != nullptr) {
            (*handler)->ExitInstance();
            delete *handler;
            *handler = nullptr;
        }
    }
    if (m_rulesWatcherRegistered) {
        m_store.UnregisterValueWatcher(KIV_ASPAM_RULES_TIME_PATH, m_rulesTimeWatcher);
        m_rulesWatcherRegistered = false;
    }
}

bool ProcessorMailShell::CheckWDFlags()
{
    try {
        if (m_optionReload.exchange(false)) {
            LoadOptions();
        }
        if (m_listReload.exchange(false)) {
            LoadAddressLists();
        }
    } catch (const KivException&) {
        // A reload that runs out of memory leaves the engine as it was; the
        // next change of the configuration tries again.
    }
    return m_rulesReload.exchange(false) && ReloadRules();
}

bool ProcessorMailShell::PublishRulesTime(unsigned long long time)
{
    if (KivAspamConnectStore(m_store) < 0) {
        return false;
    }
    // Every engine, this one included, takes the new time from the store and
    // reloads before its next mail.
    KivAspamWriteStoreValue(m_store, KIV_ASPAM_RULES_TIME_PATH,
                            [time](KivBasCommAssociativeMemoryValue& value) { return value.SetTimeValue(time); });
    return true;
}
