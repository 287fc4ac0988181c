// Stand-in for the product's configuration-manager module libkivcfg.so: its entry point
// answers the interfaces the object factory's table gives for it.
#include "base/KivObjectFactory.h"
#include "platform/KivStandInModule.h"

namespace {

const KivBasGuid* const kServed[] = {
    &KIV_IID_CONFIGURATION_1,
    &KIV_IID_CONFIGURATION_2,
};

}  // namespace

KIV_MODULE_ENTRY_POINT int GetKivObject(KivBasGuid interfaceId, void** object)
{
    return detail::KivStandInGetObject("libkivcfg.so", kServed, sizeof(kServed) / sizeof(kServed[0]),
                                       interfaceId, object);
}
