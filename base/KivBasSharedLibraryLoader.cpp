// The shared-library loader over dlopen, dlsym and dlclose.
#include "base/KivBasSharedLibraryLoader.h"

#include <dlfcn.h>

#include "base/KivBasInterlocked.h"
#include "base/KivBasResult.h"

KivBasSharedLibraryLoader::KivBasSharedLibraryLoader(const char* path) : m_handle(nullptr), m_lastLoadResult(KIV_OK)
{
    Load(path);
}

KivBasSharedLibraryLoader::~KivBasSharedLibraryLoader() { Unload(); }

int KivBasSharedLibraryLoader::Load(const char* path)
{
    if (path == nullptr) {
        m_lastLoadResult = KIV_E_INVALID_ARG;
        return m_lastLoadResult;
    }
    // RTLD_NOW: an unresolved symbol fails the load, not a later call into it.
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        m_lastLoadResult = KIV_E_FILE_NOT_FOUND;
        return m_lastLoadResult;
    }
    // The new handle is taken before the old one is closed, so loading the same
    // library again never drops it in between.
    void* old = KivBasSyncInterlockedVoidPointerExchange(&m_handle, handle);
    if (old != nullptr) {
        dlclose(old);
    }
    m_lastLoadResult = KIV_OK;
    return m_lastLoadResult;
}

int KivBasSharedLibraryLoader::AttachTo(const char* symbol, void* volatile* target)
{
    if (KIV_FAILED(m_lastLoadResult)) {
        return m_lastLoadResult;
    }
    if (symbol == nullptr) {
        return KIV_E_INVALID_ARG;
    }
    void* handle = m_handle;
    // A null handle would make dlsym search the whole process instead.
    if (handle == nullptr) {
        return KIV_E_INVALID_HANDLE;
    }
    void* address = dlsym(handle, symbol);
    if (address == nullptr) {
        return KIV_E_FILE_NOT_FOUND;
    }
    if (target != nullptr) {
        KivBasSyncInterlockedVoidPointerExchange(target, address);
    }
    return KIV_OK;
}

int KivBasSharedLibraryLoader::Unload()
{
    void* handle = KivBasSyncInterlockedVoidPointerExchange(&m_handle, nullptr);
    if (handle == nullptr) {
        return KIV_OK;
    }
    return dlclose(handle);
}
