// The engine module's entry: GetKivObject, the only symbol it exports, hands
// out a new engine for the engine interface; the module lock count.
#include "aspam/engine/KivAspamModule.h"

#include <new>

#include "aspam/engine/ProcessorMailShell.h"
#include "base/KivBasInterlocked.h"
#include "base/KivBasResult.h"

namespace {

int volatile g_lockCount = 0;

}  // namespace

MailProcessor2* CreateMailProcessor() { return new (std::nothrow) ProcessorMailShell; }

int LockModule() { return KivBasSyncInterlockedIncrement(&g_lockCount); }

int UnlockModule() { return KivBasSyncInterlockedDecrement(&g_lockCount); }

extern "C" int GetLockCount() { return KivBasSyncInterlockedCompareExchange(&g_lockCount, 0, 0); }

int GetKivObject(KivBasGuid interfaceId, void** object)
{
    if (!interfaceId.Equal(KIV_IID_ANTISPAM_ENGINE)) {
        return KIV_E_INVALID_ARG;
    }
    // A caller without a place for the object gets none rather than a leak.
    if (object == nullptr) {
        return KIV_E_INVALID_ARG;
    }
    MailProcessor2* engine = CreateMailProcessor();
    *object = engine;
    return engine != nullptr ? KIV_OK : KIV_E_OUT_OF_MEMORY;
}
