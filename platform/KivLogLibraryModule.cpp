// Stand-in for the product's log library libkivlog.so: its two entry points
// hand out and take back the log object, whose loggers (by name) append their
// records to kivlog.log in the installation's log folder.
#include <new>

#include "base/daemon/IKivLogModule.h"
#include "platform/KivStandInLogger.h"
#include "platform/KivStandInModule.h"

namespace {

constexpr const char* kModuleName = "libkivlog.so";
constexpr const char* kOutputFile = "kivlog.log";

class KivLogLibraryObject final : public IKivLogObject {
public:
    KivLogLibraryObject() : m_loggers(kOutputFile) {}
    ~KivLogLibraryObject() = default;
    const char* GetModuleName() const override { return kModuleName; }
    int GetLogger(KivBasLoggerBase** logger, const char* name) override
    {
        return m_loggers.Get("component", logger, name);
    }

private:
    detail::KivStandInLoggerSet m_loggers;
};

}  // namespace

KIV_MODULE_ENTRY_POINT int KivGetLogObject(const KivBasGuid* interfaceId, void** object)
{
    if (interfaceId == nullptr || object == nullptr || !interfaceId->Equal(KIV_IID_LOG_OBJECT)) {
        return KIV_E_INVALID_ARG;
    }
    KivLogLibraryObject* created = new (std::nothrow) KivLogLibraryObject;
    if (created == nullptr) {
        return KIV_E_OUT_OF_MEMORY;
    }
    *object = static_cast<IKivLogObject*>(created);
    return KIV_OK;
}

KIV_MODULE_ENTRY_POINT int KivReleaseLogObject(const KivBasGuid* interfaceId, void* object)
{
    if (interfaceId == nullptr || object == nullptr || !interfaceId->Equal(KIV_IID_LOG_OBJECT)) {
        return KIV_E_INVALID_ARG;
    }
    delete static_cast<KivLogLibraryObject*>(static_cast<IKivLogObject*>(object));
    return KIV_OK;
}
