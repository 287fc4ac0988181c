// The object factory: creates objects by interface GUID from the product's
// module libraries, which it loads from the installation's "lib" folder on
// first use and whose entry point GetKivObject it calls.
#pragma once

#include "base/KivBasGuid.h"
#include "base/KivBasMap.h"
#include "base/KivBasSharedLibraryLoader.h"
#include "base/KivBasSmartPointer.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasSyncMutex.h"

// The entry point every module exports under this name (unmangled): it creates
// the object of the interface, stores it in *object and returns 0; an interface
// it does not serve gives KIV_E_INVALID_ARG and leaves *object untouched.
// Objects are released through their own Release operation.
constexpr const char* KIV_OBJECT_FACTORY_ENTRY_POINT = "GetKivObject";
extern "C" {
typedef int (*KivGetKivObjectFunction)(KivBasGuid interfaceId, void** object);
}

// The interfaces of the factory's table, by the module that serves them.
extern const KivBasGuid KIV_IID_INET;                  // libkivinet.so
extern const KivBasGuid KIV_IID_UPDATE_1;              // libkivupd.so
extern const KivBasGuid KIV_IID_UPDATE_2;              // libkivupd.so
extern const KivBasGuid KIV_IID_CONFIGURATION_1;       // libkivcfg.so
extern const KivBasGuid KIV_IID_CONFIGURATION_2;       // libkivcfg.so
extern const KivBasGuid KIV_IID_LOG_SERVICE;           // libkivlogd.so
extern const KivBasGuid KIV_IID_LANGUAGE_1;            // libkivlng.so
extern const KivBasGuid KIV_IID_LANGUAGE_2;            // libkivlng.so
extern const KivBasGuid KIV_IID_ANTISPAM_ENGINE;       // libkivaspam.so: the engine's mail processor

class IKivObjectFactory {
public:
    virtual int GetKivObject(KivBasGuid interfaceId, void** object) = 0;
    virtual int Release() = 0;

protected:
    ~IKivObjectFactory() = default;
};

class KivObjectFactory : public IKivObjectFactory {
public:
    // One loaded module: its library and its entry point (null until found).
    struct ModuleInfo {
        KivBasSharedLibraryLoader loader;
        void* volatile entryPoint = nullptr;
    };

    struct MappingRow {
        const KivBasGuid* interfaceId;
        const char* fileName;
    };
    // The table of interfaces, searched from row 0. Rows that name the same
    // module share one file-name pointer, which keys the module map.
    static constexpr unsigned int MAPPING_ROWS = 9;
    static const MappingRow mapping[MAPPING_ROWS];

    KivObjectFactory();
    virtual ~KivObjectFactory();

    KivObjectFactory(const KivObjectFactory&) = delete;
    KivObjectFactory& operator=(const KivObjectFactory&) = delete;

    // Under the mutex for the whole call: finds the interface's row
    // (KIV_E_INVALID_ARG when none, without touching the file system), loads its
    // module on first use and returns what the module's entry point returns.
    // A module that cannot be loaded or has no entry point gives
    // KIV_E_FILE_NOT_FOUND and is tried again on the next request; an unset
    // KIV8INSTDIR gives KIV_E_FOLDER_VARIABLE_EMPTY.
    int GetKivObject(KivBasGuid interfaceId, void** object) override;
    // Unloads every module. Objects that callers still hold from them must not
    // be used afterwards. Returns 0.
    int Release() override;

    // Kept for the owner; not used to find modules. A null path changes nothing.
    int SetProgramPath(const char* path);
    const char* GetProgramPath() const { return m_programPath.GetValue(); }

    // Loads fileName from the lib folder and finds its entry point; a library
    // without one is unloaded again. Returns the first failure or 0.
    int InitModule(const char* fileName, KivBasSmartPointer<ModuleInfo>& module);
    // Unloads one module and clears its entry point. Returns 0.
    int Release(const char* fileName, KivBasSmartPointer<ModuleInfo>& module);

private:
    KivBasMap<const char*, KivBasSmartPointer<ModuleInfo>> m_modules;
    KivBasStringBase<char> m_programPath;
    KivBasSyncMutex m_mutex;
    int m_mutexResult;
};
