// Stand-in for the product's update module libkivupd.so: its entry point
// answers the interfaces the object factory's table gives for it.
#include "base/KivObjectFactory.h"
#include "platform/KivStandInModule.h"

namespace {

const KivBasGuid* const kServed[] = {
    &KIV_IID_UPDATE_1,
    &KIV_IID_UPDATE_2,
};

}  // namespace

KIV_MODULE_ENTRY_POINT int GetKivObject(KivBasGuid interfaceId, void** object)
{
    return detail::KivStandInGetObject("libkivupd.so", kServed, sizeof(kServed) / sizeof(kServed[0]),
                                       interfaceId, object);
}
