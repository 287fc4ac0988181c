// The two log-module loaders: the factory-made module object of libkivlogd
// and libkivlog loaded by name with its entry points and log object.
#include "base/daemon/KivLogLibraryLoaders.h"

// Hands out loggers from two separately loaded log modules, each fetched on first need and then
// kept. KivGetDaemonLoggers goes through the process-wide KivLinuxLogLibraryLoader, which gets its
// module from the object factory under a mutex. KivBasSharedLibraryLoader_KivLog loads its library
// itself, resolves a get and a release function and publishes the log object through an atomic
// pointer. In both, a failed attempt leaves no object behind, so the next request tries again.
KivLinuxLogLibraryLoader::KivLinuxLogLibraryLoader()
{
    m_mutex.Create(false);
}

KivLinuxLogLibraryLoader::~KivLinuxLogLibraryLoader()
{
    const int locked = m_mutex.Acquire(-1);
    delete m_module;
    m_module = nullptr;
    m_loaded = false;
    if (locked >= 0) {
        m_mutex.Release();
    }
}

int KivLinuxLogLibraryLoader::GetLogger(bool trace, const char* name, KivBasLoggerBase*& logger)
{
    // A mutex that cannot be taken does not stop the request.
    const int locked = m_mutex.Acquire(-1);
    int r = KIV_OK;
    if (!m_loaded) {
        void* object = nullptr;
        r = m_factory.GetKivObject(KIV_IID_LOG_SERVICE, &object);
        if (r >= 0 && object != nullptr) {
            m_module = static_cast<IKivLogModule*>(object);
            m_loaded = true;
        } else if (r >= 0) {
            // Success without an object is turned into an error, so that a result of zero or more
            // guarantees a non-null module below.
            r = KIV_E_FAILED;
        }
    }
    // Copied under the mutex; the logger request itself runs outside it, so a slow module does not
    // hold up other threads here.
    IKivLogModule* module = m_module;
    if (locked >= 0) {
        m_mutex.Release();
    }
    if (r >= 0) {
        r = trace ? module->GetTraceLogger(&logger, name) : module->GetMessageLogger(&logger, name);
    }
    if (r < 0) {
        logger = nullptr;
    }
    return r;
}

void KivGetDaemonLoggers(const char* name, KivBasLoggerBase*& trace, KivBasLoggerBase*& message)
{
    KivLinuxLogLibraryLoaderSingleton::Pointer loader = KivLinuxLogLibraryLoaderSingleton::GetInstanceSmPtr();
    trace = nullptr;
    message = nullptr;
    if (loader.IsEmpty()) {
        return;
    }
    // The results can be ignored because GetLogger sets the pointer to null when it fails. One
    // logger may be had without the other.
    loader->GetLogger(true, name, trace);
    loader->GetLogger(false, name, message);
}

KivBasSharedLibraryLoader_KivLog::~KivBasSharedLibraryLoader_KivLog()
{
    // The exchange leaves null behind, so the object is given back once at most.
    IKivLogObject* object = m_object.exchange(nullptr);
    if (object != nullptr && m_releaseFunction != nullptr) {
        reinterpret_cast<KivReleaseLogObjectFunction>(m_releaseFunction)(&KIV_IID_LOG_OBJECT, object);
    }
}

int KivBasSharedLibraryLoader_KivLog::Initialize()
{
    std::lock_guard<std::mutex> hold(m_initializeMutex);
    // Callers test m_object without the mutex, so several may arrive here together; all but the
    // first successful one leave at this check.
    if (m_object.load() != nullptr) {
        return KIV_OK;  // another thread got it meanwhile
    }
    if (m_getFunction != nullptr) {
        // Loaded before without an object: start again from a fresh load.
        Unload();
        m_getFunction = nullptr;
        m_releaseFunction = nullptr;
    }
    KivBasStringBase<char> name;
    int r = GetLibraryName(name);
    if (r >= 0) {
        r = Load(name.GetValue());
    }
    if (r >= 0 && m_getFunction == nullptr) {
        r = AttachTo(KIV_LOG_GET_OBJECT_ENTRY_POINT, &m_getFunction);
    }
    if (r >= 0 && m_releaseFunction == nullptr) {
        r = AttachTo(KIV_LOG_RELEASE_OBJECT_ENTRY_POINT, &m_releaseFunction);
    }
    if (r < 0) {
        return r;
    }
    void* object = nullptr;
    r = reinterpret_cast<KivGetLogObjectFunction>(m_getFunction)(&KIV_IID_LOG_OBJECT, &object);
    // A success code without an object is passed on as it is and m_object stays null. GetLogger
    // below then answers KIV_E_NOT_AVAILABLE.
    if (r >= 0 && object != nullptr) {
        m_object.store(static_cast<IKivLogObject*>(object));
    }
    return r;
}

int KivBasSharedLibraryLoader_KivLog::GetLogger(KivBasLoggerBase*& out, const char* name)
{
    out = nullptr;
    int r = KIV_OK;
    // Once an object is held, this atomic read is all a request needs, and the mutex in Initialize
    // is not touched.
    if (m_object.load() == nullptr) {
        r = Initialize();
    }
    IKivLogObject* object = m_object.load();
    if (r < 0 || object == nullptr) {
        return r < 0 ? r : KIV_E_NOT_AVAILABLE;
    }
    r = object->GetLogger(&out, name);
    if (r < 0) {
        out = nullptr;
    }
    return r;
}
