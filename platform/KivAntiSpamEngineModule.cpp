// Stand-in for the anti-spam engine's entry point in libkivaspam.so until the
// engine exists: the engine interface gives a minimal mail processor.
#include "base/KivObjectFactory.h"
#include "platform/KivStandInModule.h"

namespace {

const KivBasGuid* const kServed[] = {
    &KIV_IID_ANTISPAM_ENGINE,
};

}  // namespace

KIV_MODULE_ENTRY_POINT int GetKivObject(KivBasGuid interfaceId, void** object)
{
    return detail::KivStandInGetObject("libkivaspam.so", kServed, sizeof(kServed) / sizeof(kServed[0]),
                                       interfaceId, object);
}
