// Stand-in for the product's log module libkivlogd.so: its entry point hands
// out the log-module object, whose trace and message loggers append their
// records to kivlogd.log in the installation's log folder.
#include <new>

#include "base/KivObjectFactory.h"
#include "base/daemon/IKivLogModule.h"
#include "platform/KivStandInLogger.h"
#include "platform/KivStandInModule.h"

namespace {

constexpr const char* kModuleName = "libkivlogd.so";
constexpr const char* kOutputFile = "kivlogd.log";

class KivLogServiceModule final : public IKivLogModule {
public:
    KivLogServiceModule() : m_loggers(kOutputFile) {}
    const char* GetModuleName() const override { return kModuleName; }
    const char* GetOutputPath() const override { return m_loggers.GetOutputPath(); }
    int GetTraceLogger(KivBasLoggerBase** logger, const char* name) override
    {
        return m_loggers.Get("trace", logger, name);
    }
    int GetMessageLogger(KivBasLoggerBase** logger, const char* name) override
    {
        return m_loggers.Get("message", logger, name);
    }

private:
    detail::KivStandInLoggerSet m_loggers;
};

}  // namespace

KIV_MODULE_ENTRY_POINT int GetKivObject(KivBasGuid interfaceId, void** object)
{
    if (object == nullptr || !interfaceId.Equal(KIV_IID_LOG_SERVICE)) {
        return KIV_E_INVALID_ARG;
    }
    IKivLogModule* created = new (std::nothrow) KivLogServiceModule;
    if (created == nullptr) {
        return KIV_E_OUT_OF_MEMORY;
    }
    *object = created;
    return KIV_OK;
}
