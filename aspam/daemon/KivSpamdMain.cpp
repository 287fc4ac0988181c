// The program kivspamd: crash handler, signal dispatcher, then the anti-spam
// component's start-up, run and shut-down; the exit status tells how it ended.
#include "aspam/daemon/KivAntiSpamComponent.h"
#include "component/KivDaemonMain.h"

namespace {

constexpr const char* PROGRAM_NAME = "kivspamd";

int RunDaemon()
{
    int result = KivStartSignalDispatcher();
    if (KIV_FAILED(result))
        return result;
    // Built after the signals are blocked: its scanner starts worker threads,
    // which must not take a termination signal themselves.
    KivAntiSpamComponent component;
    result = component.Initialize();
    if (KIV_SUCCEEDED(result)) {
        component.Run();
        component.UnInitialize();
    }
    return result;
}

}  // namespace

int main()
{
    return KivDaemonMain(PROGRAM_NAME, RunDaemon, KivAntiSpamExitStatus);
}
