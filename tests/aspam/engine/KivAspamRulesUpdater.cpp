// A second engine process for the reload tests: loads the engine through the
// object factory from the installation in KIV8INSTDIR, starts it and fetches
// rules once. Prints "UPDATED" or "FAILED <last error>" and ends.
#include <cstdio>

#include "aspam/engine/MailProcessor.h"
#include "base/KivObjectFactory.h"

int main()
{
    KivObjectFactory factory;
    void* object = nullptr;
    if (factory.GetKivObject(KIV_IID_ANTISPAM_ENGINE, &object) < 0 || object == nullptr) {
        std::printf("FAILED no engine\n");
        return 1;
    }
    MailProcessor2* engine = static_cast<MailProcessor2*>(object);
    const bool updated = engine->Init(false, false, false) && engine->UpdateRules();
    if (updated) {
        std::printf("UPDATED\n");
    } else {
        std::printf("FAILED %08x\n", engine->GetLastError());
    }
    engine->Release();
    return updated ? 0 : 1;
}
