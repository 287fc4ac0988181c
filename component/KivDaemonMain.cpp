// The shared program entry of the daemons.
#include "component/KivDaemonMain.h"

#include "base/KivBasResult.h"
#include "base/daemon/KivBasDescriptorLimit.h"
#include "component/KivCrashHandler.h"

#include <clocale>

int KivDaemonMain(const char* programName, int (*run)(), int (*exitStatus)(int))
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    // A daemon that cannot raise it still runs, within the limit it was given:
    // its listeners pause before it runs out.
    static_cast<void>(KivBasRaiseDescriptorLimit());
    const int result = KivInstallCrashHandler(programName);
    if (KIV_FAILED(result))
        return exitStatus(result);
    return exitStatus(run());
}
