// The single-instance configuration watcher: value and key watches on the
// store, turned into instance changes for the engine.
#include "aspam/engine/CKivSingleInstanceReloadConfigHandler.h"

#include <stdio.h>

#include "base/KivBasPersistent.h"
#include "base/KivException.h"

namespace {

// Follows one numbered value and its parent key without a queue or thread of its own: the object
// registers itself with the store client, and its notification methods call the callbacks
// directly. Watch sets the instance, the paths and m_exists before registering, because
// notifications rely on them. Key events are compared with m_exists to detect removal, and a
// non-empty m_valuePath tells ExitInstance that there may be watches to end.
constexpr const char* kConfigKey = "Config";
// Room for an unsigned 32-bit number in decimal.
constexpr unsigned int kInstanceTextSize = 16;

}  // namespace

CKivSingleInstanceReloadConfigHandler::CKivSingleInstanceReloadConfigHandler(KivBasCommAssociativeMemory& store)
    : m_store(&store)
{
}

// The client was given references to this object, so the watches end here; the store must still
// exist at this point.
CKivSingleInstanceReloadConfigHandler::~CKivSingleInstanceReloadConfigHandler() { ExitInstance(); }

int CKivSingleInstanceReloadConfigHandler::InitInstance(const char* name, unsigned int instance)
{
    try {
        return Watch(name, instance);
    } catch (const KivException& e) {
        return e.GetCode();
    }
}

int CKivSingleInstanceReloadConfigHandler::Watch(const char* name, unsigned int instance)
{
    m_instance = instance;
    if (!m_store->Initialized()) {
        return KIV_E_ASPAM_STORE_NOT_CONNECTED;
    }
    m_valuePath.Format("/%s/%s/%u", kConfigKey, name, instance);
    m_keyPath.Format("/%s/%s", kConfigKey, name);
    {
        KivBasCommAssociativeMemoryValue value(*m_store);
        const int opened = value.Initialize(m_valuePath.GetValue());
        // An offline value counts as absent, so its later removal from the key is not reported
        // unless a key event has listed it first.
        m_exists = opened >= 0 && opened != KIV_I_INITIALIZED_OFFLINE;
    }
    int r = m_store->RegisterKeyWatcher(m_keyPath.GetValue(),
                                        static_cast<KivBasCommAssociativeMemoryKeyWatcherBase&>(*this));
    if (r >= 0) {
        // If this fails the key watch stays registered; m_valuePath is already set, so
        // ExitInstance still removes it.
        r = m_store->RegisterValueWatcher(m_valuePath.GetValue(),
                                          static_cast<KivBasCommAssociativeMemoryValueWatcherBase&>(*this));
    }
    return r;
}

int CKivSingleInstanceReloadConfigHandler::ExitInstance()
{
    // A registration that never happened is ignored by the client.
    if (m_store->Initialized() && !m_valuePath.IsEmpty()) {
        m_store->UnregisterValueWatcher(m_valuePath.GetValue(),
                                        static_cast<KivBasCommAssociativeMemoryValueWatcherBase&>(*this));
        m_store->UnregisterKeyWatcher(m_keyPath.GetValue(),
                                      static_cast<KivBasCommAssociativeMemoryKeyWatcherBase&>(*this));
        // Makes a repeated call, such as the destructor's after an explicit one, do nothing.
        m_valuePath.Clear();
    }
    return 0;
}

void CKivSingleInstanceReloadConfigHandler::OnValueChanged(const KivBasStringBase<char>&,
                                                           const KivBasCommAssociativeMemoryValueParameters&,
                                                           IKivBasCommAssociativeMemoryValue&)
{
    if (m_callbacks != nullptr) {
        m_callbacks->OnInstanceChanged(m_instance);
    }
}

void CKivSingleInstanceReloadConfigHandler::OnKeyChanged(const KivBasStringBase<char>&,
                                                         const KivBasCommAssociativeMemoryKeyParameters& parameters)
{
    char decimal[kInstanceTextSize];
    snprintf(decimal, sizeof(decimal), "%u", m_instance);
    KivBasPersistentString name;
    // On failure m_exists keeps its state, and the next key event compares again.
    if (name.Assign(decimal) < 0) {
        return;
    }
    const bool listed = parameters.GetValues().Exists(name);
    // Only the step from present to absent is reported, so further key events without the value
    // stay silent.
    if (m_exists && !listed) {
        m_exists = false;
        if (m_callbacks != nullptr) {
            m_callbacks->OnInstanceDestroyed(m_instance);
        }
    } else if (!m_exists && listed) {
        // A return is recorded without a callback; it lets the next removal be reported again.
        m_exists = true;
    }
}
