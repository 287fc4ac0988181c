// The shared program entry of the daemons.
#include "component/KivDaemonMain.h"

#include "base/KivBasResult.h"
#include "component/KivCrashHandler.h"

#include <clocale>

int KivDaemonMain(const char* programName, int (*run)(), int (*exitStatus)(int))
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    const int result = KivInstallCrashHandler(programName);
    if (KIV_FAILED(result))
        return exitStatus(result);
    return exitStatus(run());
}
