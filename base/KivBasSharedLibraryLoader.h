// KivBasSharedLibraryLoader: the thin wrapper around the dynamic loader through
// which the object factory (and other code) loads a module library and finds
// its entry points by name.
#pragma once

class KivBasSharedLibraryLoader {
public:
    // Loads path at once; a null path loads nothing (the last load result is
    // then KIV_E_INVALID_ARG).
    explicit KivBasSharedLibraryLoader(const char* path = nullptr);
    virtual ~KivBasSharedLibraryLoader();

    KivBasSharedLibraryLoader(const KivBasSharedLibraryLoader&) = delete;
    KivBasSharedLibraryLoader& operator=(const KivBasSharedLibraryLoader&) = delete;

    // Loads the library with every symbol resolved at once, so a library that
    // lacks one of its own needs fails here instead of at a later call. A null
    // path gives KIV_E_INVALID_ARG, a library that cannot be loaded
    // KIV_E_FILE_NOT_FOUND. On success a library loaded before is unloaded.
    // The result is kept as the last load result.
    int Load(const char* path);

    // Finds symbol in the loaded library and stores its address in *target
    // (when target is not null). A failed last load gives that load's result,
    // nothing loaded (after Unload) KIV_E_INVALID_HANDLE, a null symbol
    // KIV_E_INVALID_ARG and a missing one KIV_E_FILE_NOT_FOUND.
    int AttachTo(const char* symbol, void* volatile* target);

    // Unloads the library: dlclose's value (0, or -1 when it failed); 0 when
    // nothing is loaded. Addresses found before must not be used afterwards.
    virtual int Unload();

private:
    void* volatile m_handle;
    int m_lastLoadResult;
};
