// kivspamupdate, the rules update that the watchdog stand-in runs for
// RunUpdate "-antispam": it loads the anti-spam engine through the object
// factory from the installation that KIV8INSTDIR names, starts it and fetches
// rules once; a fetch with new rules publishes their time in the store, from
// which every running engine takes them. Prints "UPDATED", or "FAILED" and
// the engine's last error in hex, and ends with status 0 or 1.
#include "aspam/engine/MailProcessor.h"
#include "base/KivObjectFactory.h"

#include <cstdio>

int main()
{
    KivObjectFactory factory;
    void* object = nullptr;
    if (factory.GetKivObject(KIV_IID_ANTISPAM_ENGINE, &object) < 0 || object == nullptr) {
        std::printf("FAILED no engine\n");
        return 1;
    }
    MailProcessor2* engine = static_cast<MailProcessor2*>(object);
    const bool updated = engine->Init(true, false, false) && engine->UpdateRules();
    if (updated)
        std::printf("UPDATED\n");
    else
        std::printf("FAILED %08x\n", engine->GetLastError());
    engine->Release();
    return updated ? 0 : 1;
}
