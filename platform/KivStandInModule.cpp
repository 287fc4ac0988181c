// The shared part of the stand-in modules: the minimal object they create and
// the count of objects made by one load of a module.
#include "platform/KivStandInModule.h"

#include <new>

#include "base/KivBasInterlocked.h"
#include "base/KivBasResult.h"
#include "platform/KivStandInObject.h"

namespace {

// Each module links its own copy of this file, so the count is per module and
// starts from 0 whenever the module is loaded anew.
int volatile g_created = 0;

class KivStandInObject final : public IKivStandInObject {
public:
    KivStandInObject(const char* moduleName, const KivBasGuid& interfaceId, unsigned int creationNumber)
        : m_moduleName(moduleName), m_interfaceId(interfaceId), m_creationNumber(creationNumber)
    {
    }

    int Release() override
    {
        delete this;
        return KIV_OK;
    }
    const KivBasGuid& GetInterfaceId() const override { return m_interfaceId; }
    const char* GetModuleName() const override { return m_moduleName; }
    unsigned int GetCreationNumber() const override { return m_creationNumber; }

private:
    ~KivStandInObject() = default;

    const char* m_moduleName;
    KivBasGuid m_interfaceId;
    unsigned int m_creationNumber;
};

}  // namespace

namespace detail {

unsigned int KivStandInCountCreation()
{
    return static_cast<unsigned int>(KivBasSyncInterlockedIncrement(&g_created));
}

int KivStandInGetObject(const char* moduleName, const KivBasGuid* const* served, unsigned int count,
                        const KivBasGuid& interfaceId, void** object)
{
    if (object == nullptr) {
        return KIV_E_INVALID_ARG;
    }
    bool serves = false;
    for (unsigned int i = 0; i < count && !serves; ++i) {
        serves = served[i]->Equal(interfaceId);
    }
    if (!serves) {
        return KIV_E_INVALID_ARG;
    }
    const unsigned int number = KivStandInCountCreation();
    IKivStandInObject* created = new (std::nothrow) KivStandInObject(moduleName, interfaceId, number);
    *object = created;
    return created != nullptr ? KIV_OK : KIV_E_OUT_OF_MEMORY;
}

}  // namespace detail
