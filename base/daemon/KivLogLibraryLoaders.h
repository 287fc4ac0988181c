// The process-wide loaders of the product's two log modules: the daemons take
// their trace and message loggers from libkivlogd's object (made by the object
// factory); the component framework asks libkivlog's log object for loggers
// by name. Without a module nothing is logged through it.
#pragma once

#include <atomic>
#include <mutex>

#include "base/KivBasModuleSingleton.h"
#include "base/KivBasSharedLibraryLoader.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasSyncMutex.h"
#include "base/KivObjectFactory.h"
#include "base/daemon/IKivLogModule.h"

class KivLinuxLogLibraryLoader {
public:
    KivLinuxLogLibraryLoader();
    // Destroys the module object, then the factory unloads the module.
    ~KivLinuxLogLibraryLoader();
    KivLinuxLogLibraryLoader(const KivLinuxLogLibraryLoader&) = delete;
    KivLinuxLogLibraryLoader& operator=(const KivLinuxLogLibraryLoader&) = delete;

    // Gets the module object once (a failure is tried again on the next
    // request), then asks it for the trace or the message logger of the name.
    // logger is null on failure.
    int GetLogger(bool trace, const char* name, KivBasLoggerBase*& logger);
    bool IsLoaded() const { return m_loaded; }
    IKivLogModule* GetModule() const { return m_module; }

private:
    KivBasSyncMutex m_mutex;
    KivObjectFactory m_factory;
    IKivLogModule* m_module = nullptr;
    bool m_loaded = false;
};

using KivLinuxLogLibraryLoaderSingleton = KivBasModuleSingleton<KivLinuxLogLibraryLoader>;

// A daemon's two loggers of the name from the process's loader; each is null
// when it cannot be had. They belong to the module; the daemon never releases
// them.
void KivGetDaemonLoggers(const char* name, KivBasLoggerBase*& trace, KivBasLoggerBase*& message);

class KivBasSharedLibraryLoader_KivLog : public KivBasSharedLibraryLoader {
public:
    KivBasSharedLibraryLoader_KivLog() = default;
    // Gives the log object back before the library goes.
    ~KivBasSharedLibraryLoader_KivLog() override;

    virtual int GetOptions() { return 0; }
    virtual int GetLibraryName(KivBasStringBase<char>& name) { return name.Assign(KIV_LOG_LIBRARY_NAME); }
    // Loads the library by name (the system's search path), resolves both
    // entry points and gets the log object. Calls are serialised; once an
    // object is held the library is neither released nor unloaded, so loggers
    // other threads took from it stay valid.
    virtual int Initialize();

    IKivLogObject* GetLogObject() const { return m_object.load(); }
    // What the component framework does for each message: Initialize while no
    // object is held, then the object's logger of the name (out null when
    // there is none).
    int GetLogger(KivBasLoggerBase*& out, const char* name);

private:
    std::mutex m_initializeMutex;
    void* volatile m_getFunction = nullptr;
    void* volatile m_releaseFunction = nullptr;
    std::atomic<IKivLogObject*> m_object{nullptr};
};

using KivBasSharedLibraryLoader_KivLogSingleton = KivBasModuleSingleton<KivBasSharedLibraryLoader_KivLog>;
