// The object factory: the table of interfaces and module files, loading of the
// modules from the lib folder and the calls of their entry points.
#include "base/KivObjectFactory.h"

#include <new>

#include "base/KivBasResult.h"
#include "base/KivFolder.h"

// The mapping table stores the addresses of these identifiers, but a request is matched by value,
// so a caller may pass any equal copy.
const KivBasGuid KIV_IID_INET(0x1d5eea7d, 0x4ab2, 0x4c0e, 0xb5, 0x01, 0x9f, 0x6c, 0x05, 0x69, 0xa7, 0xf2);
const KivBasGuid KIV_IID_UPDATE_1(0x11361dd5, 0x2365, 0x4124, 0xa2, 0x8a, 0x2b, 0xa4, 0x26, 0x71, 0x06, 0x98);
const KivBasGuid KIV_IID_UPDATE_2(0x1642fe60, 0x6d0f, 0x4898, 0xb9, 0xb0, 0xbc, 0x13, 0xef, 0xf6, 0x14, 0x3a);
const KivBasGuid KIV_IID_CONFIGURATION_1(0x42c6a9bd, 0x6a85, 0x49f0, 0x91, 0x40, 0x65, 0x67, 0x4e, 0x8f, 0x98, 0xa8);
const KivBasGuid KIV_IID_CONFIGURATION_2(0x2839c35d, 0xde3d, 0x4da8, 0xaf, 0xcb, 0xa6, 0x19, 0x1b, 0xe4, 0xf6, 0xfe);
const KivBasGuid KIV_IID_LOG_SERVICE(0x6758222a, 0xf542, 0x4a50, 0xa0, 0xd4, 0x89, 0xf7, 0x65, 0x39, 0xa3, 0x67);
const KivBasGuid KIV_IID_LANGUAGE_1(0x62e9f4ef, 0x04fb, 0x4706, 0xab, 0xda, 0xb4, 0x48, 0x7d, 0x01, 0xe0, 0xe3);
const KivBasGuid KIV_IID_LANGUAGE_2(0xa598be3b, 0x6fae, 0x442b, 0x9b, 0x18, 0x16, 0xa9, 0xc8, 0x48, 0x43, 0xe5);
const KivBasGuid KIV_IID_ANTISPAM_ENGINE(0x1154c44e, 0xb69d, 0x4e47, 0xbd, 0xd0, 0x17, 0x9e, 0x09, 0xb6, 0x4a, 0xe5);

namespace {

// One pointer per module file: the module map is keyed by these addresses.
constexpr const char* kInetModule = "libkivinet.so";
// Two interfaces share this file. Both rows must use this constant, since a second literal with
// the same text could have another address and would then count as another module.
constexpr const char* kUpdateModule = "libkivupd.so";
constexpr const char* kConfigurationModule = "libkivcfg.so";
constexpr const char* kLogServiceModule = "libkivlogd.so";
constexpr const char* kLanguageModule = "libkivlng.so";
constexpr const char* kAntiSpamModule = "libkivaspam.so";

// Holds the factory's mutex for one scope.
class MutexHold {
public:
    // The constructor cannot return a failure, so it is kept. Check Result() before touching
    // anything the mutex guards.
    explicit MutexHold(KivBasSyncMutex& mutex) : m_mutex(mutex), m_result(mutex.Acquire(-1)) {}
    ~MutexHold()
    {
        // A mutex that was not acquired must not be released.
        if (KIV_SUCCEEDED(m_result)) {
            m_mutex.Release();
        }
    }
    // A copy would release the same mutex a second time.
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;
    int Result() const { return m_result; }

private:
    KivBasSyncMutex& m_mutex;
    int m_result;
};

// Runs with the factory's mutex held, so requests from other threads wait until the module's entry
// point returns. Its result is handed back unchanged.
int CallEntryPoint(const KivObjectFactory::ModuleInfo& module, KivBasGuid interfaceId, void** object)
{
    void* entryPoint = module.entryPoint;
    // A module can be in the map without an entry point when AttachTo reported success but
    // delivered null. Each request for it then ends here, with no new attempt to load it.
    if (entryPoint == nullptr) {
        return KIV_E_NOT_SUPPORTED;
    }
    return reinterpret_cast<KivGetKivObjectFunction>(entryPoint)(interfaceId, object);
}

}  // namespace

// GetKivObject scans from the top and takes the first equal identifier. MAPPING_ROWS must match
// the number of rows: a spare row would hold a null interfaceId, which the scan dereferences.
const KivObjectFactory::MappingRow KivObjectFactory::mapping[KivObjectFactory::MAPPING_ROWS] = {
    {&KIV_IID_INET, kInetModule},
    {&KIV_IID_UPDATE_1, kUpdateModule},
    {&KIV_IID_UPDATE_2, kUpdateModule},
    {&KIV_IID_CONFIGURATION_1, kConfigurationModule},
    {&KIV_IID_CONFIGURATION_2, kConfigurationModule},
    {&KIV_IID_LOG_SERVICE, kLogServiceModule},
    {&KIV_IID_LANGUAGE_1, kLanguageModule},
    {&KIV_IID_LANGUAGE_2, kLanguageModule},
    {&KIV_IID_ANTISPAM_ENGINE, kAntiSpamModule},
};

// m_mutex has to be declared before m_mutexResult, because the second initialiser calls Create on
// the first. The result is kept for GetKivObject and Release, which check it before they lock.
KivObjectFactory::KivObjectFactory() : m_mutex(false), m_mutexResult(m_mutex.Create(false)) {}

// Objects obtained from the modules must be gone by now, since their code is unloaded here.
KivObjectFactory::~KivObjectFactory() { Release(); }

int KivObjectFactory::SetProgramPath(const char* path)
{
    MutexHold hold(m_mutex);
    if (KIV_FAILED(hold.Result())) {
        return hold.Result();
    }
    // Null is accepted as "no change": the stored path stays as it is.
    if (path == nullptr) {
        return KIV_OK;
    }
    return m_programPath.Assign(path);
}

// Loads the file from the lib folder and looks up its entry point. It does not touch the map; the
// caller inserts the module after success.
int KivObjectFactory::InitModule(const char* fileName, KivBasSmartPointer<ModuleInfo>& module)
{
    KivBasStringBase<char> path;
    int r = KivFolder::GetKivFolder(KivFolder::FolderLib, path, fileName);
    if (KIV_FAILED(r)) {
        return r;
    }
    r = module->loader.Load(path.GetValue());
    if (KIV_FAILED(r)) {
        return r;
    }
    r = module->loader.AttachTo(KIV_OBJECT_FACTORY_ENTRY_POINT, &module->entryPoint);
    // The pointer decides here, not r: a library without an entry point is of no use and is
    // unloaded at once, while the code of AttachTo still goes to the caller.
    if (module->entryPoint == nullptr) {
        module->loader.Unload();
    }
    return r;
}

int KivObjectFactory::Release(const char*, KivBasSmartPointer<ModuleInfo>& module)
{
    // Cleared before unloading, so that anything still sharing this ModuleInfo gets
    // KIV_E_NOT_SUPPORTED instead of jumping into unloaded code.
    module->entryPoint = nullptr;
    module->loader.Unload();
    return KIV_OK;
}

int KivObjectFactory::GetKivObject(KivBasGuid interfaceId, void** object)
{
    if (KIV_FAILED(m_mutexResult)) {
        return m_mutexResult;
    }
    // Held from the lookup until the entry point returns. Two first requests therefore cannot load
    // one module twice, and Release cannot unload a module during a call.
    MutexHold hold(m_mutex);
    if (KIV_FAILED(hold.Result())) {
        return hold.Result();
    }
    const MappingRow* row = nullptr;
    for (const MappingRow& candidate : mapping) {
        if (candidate.interfaceId->Equal(interfaceId)) {
            row = &candidate;
            break;
        }
    }
    if (row == nullptr) {
        return KIV_E_INVALID_ARG;
    }

    // The key is the file, not the interface: after a request for KIV_IID_UPDATE_1, one for
    // KIV_IID_UPDATE_2 finds libkivupd.so already loaded.
    KivBasSmartPointer<ModuleInfo>* known = m_modules.FindValue(row->fileName);
    if (known != nullptr) {
        return CallEntryPoint(**known, interfaceId, object);
    }

    KivBasSmartPointer<ModuleInfo> module;
    ModuleInfo* info = new (std::nothrow) ModuleInfo;
    if (info == nullptr) {
        return KIV_E_OUT_OF_MEMORY;
    }
    int r = module.Attach(info);
    if (KIV_FAILED(r)) {
        return r;
    }
    // A failure leaves the map unchanged, so the next request tries to load the module again.
    r = InitModule(row->fileName, module);
    if (KIV_FAILED(r)) {
        return r;
    }
    // Inserted before the entry point is called, so the module stays loaded for later requests
    // even when this call fails.
    r = m_modules.Insert(row->fileName, module);
    if (KIV_FAILED(r)) {
        // The map did not take the module, so the factory's own Release would never reach it; it
        // is unloaded here.
        Release(row->fileName, module);
        return r;
    }
    return CallEntryPoint(*module, interfaceId, object);
}

int KivObjectFactory::Release()
{
    // Without a mutex GetKivObject refuses every request, so no module was loaded and there is
    // nothing to release.
    if (KIV_FAILED(m_mutexResult)) {
        return KIV_OK;
    }
    MutexHold hold(m_mutex);
    if (KIV_FAILED(hold.Result())) {
        return hold.Result();
    }
    int r = KIV_OK;
    auto it = m_modules.Begin();
    while (it != m_modules.End()) {
        r = Release((*it).Key, (*it).Value);
        auto next = it;
        // Removal ends the use of the current position, so the map supplies the following one in
        // next.
        m_modules.Remove(it, next);
        it = next;
    }
    return r;
}
