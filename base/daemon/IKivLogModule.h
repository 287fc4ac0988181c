// The interfaces of the product's two log modules as the daemons and the
// component framework call them: the log-module object of libkivlogd (made by
// the object factory) and the log object of libkivlog with its entry points.
#pragma once

#include "base/KivBasGuid.h"
#include "base/daemon/KivBasLoggerBase.h"

// libkivlogd's object. The loggers it hands out belong to it.
class IKivLogModule {
public:
    // Slots 0 and 1: the loader destroys the object when it goes.
    virtual ~IKivLogModule() = default;
    virtual const char* GetModuleName() const = 0;
    // Where the module writes its records (empty when it writes nowhere).
    virtual const char* GetOutputPath() const = 0;
    virtual int GetTraceLogger(KivBasLoggerBase** logger, const char* name) = 0;
    virtual int GetMessageLogger(KivBasLoggerBase** logger, const char* name) = 0;
};

// libkivlog's object, asked for with KIV_IID_LOG_OBJECT and given back with
// its release entry point. The loggers it hands out belong to it.
class IKivLogObject {
public:
    virtual const char* GetModuleName() const = 0;
    virtual int GetLogger(KivBasLoggerBase** logger, const char* name) = 0;

protected:
    ~IKivLogObject() = default;
};

extern "C" {
typedef int (*KivGetLogObjectFunction)(const KivBasGuid* interfaceId, void** object);
typedef int (*KivReleaseLogObjectFunction)(const KivBasGuid* interfaceId, void* object);
}

constexpr const char* KIV_LOG_LIBRARY_NAME = "libkivlog.so";
constexpr const char* KIV_LOG_GET_OBJECT_ENTRY_POINT = "KivGetLogObject";
constexpr const char* KIV_LOG_RELEASE_OBJECT_ENTRY_POINT = "KivReleaseLogObject";
// {34C0A222-F469-4327-9F8B-019BC5637061}
extern const KivBasGuid KIV_IID_LOG_OBJECT;
