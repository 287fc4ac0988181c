// Watches one instance of a configuration name in the store: the value
// /Config/<name>/<instance> and its key. A change of the value is reported
// as a changed instance; the value leaving the key as a destroyed one.
#pragma once

#include "aspam/engine/KivAspamStoreConnection.h"
#include "base/KivStringBase.h"
#include "base/comm/KivBasCommAssociativeMemory.h"
#include "base/comm/KivBasCommAssociativeMemoryCallbacks.h"

// Told of the watched instance; runs on the store client's notification thread.
class CKivSingleReloadConfigCallbacks {
public:
    virtual int OnInstanceChanged(unsigned int instance) = 0;
    virtual int OnInstanceDestroyed(unsigned int instance) = 0;

protected:
    ~CKivSingleReloadConfigCallbacks() = default;
};

class CKivSingleInstanceReloadConfigHandler : public KivBasCommAssociativeMemoryValueWatcherBase,
                                              public KivBasCommAssociativeMemoryKeyWatcherBase {
public:
    // The store client must outlive the handler.
    explicit CKivSingleInstanceReloadConfigHandler(KivBasCommAssociativeMemory& store);
    ~CKivSingleInstanceReloadConfigHandler() override;
    CKivSingleInstanceReloadConfigHandler(const CKivSingleInstanceReloadConfigHandler&) = delete;
    CKivSingleInstanceReloadConfigHandler& operator=(const CKivSingleInstanceReloadConfigHandler&) = delete;

    // Not owned; set before InitInstance.
    void SetCallbacks(CKivSingleReloadConfigCallbacks* callbacks) { m_callbacks = callbacks; }

    // Starts watching /Config/<name>/<instance>: KIV_E_ASPAM_STORE_NOT_CONNECTED
    // without a connected store client, else the result of the last watcher
    // registration.
    int InitInstance(const char* name, unsigned int instance);
    // Ends the watches; always 0.
    int ExitInstance();

    void OnValueChanged(const KivBasStringBase<char>& path, const KivBasCommAssociativeMemoryValueParameters& parameters,
                        IKivBasCommAssociativeMemoryValue& value) override;
    void OnKeyChanged(const KivBasStringBase<char>& path,
                      const KivBasCommAssociativeMemoryKeyParameters& parameters) override;

private:
    int Watch(const char* name, unsigned int instance);

    unsigned int m_instance = 0;
    KivStringBase<char> m_keyPath;
    KivStringBase<char> m_valuePath;
    bool m_exists = false;
    CKivSingleReloadConfigCallbacks* m_callbacks = nullptr;
    KivBasCommAssociativeMemory* m_store;
};
