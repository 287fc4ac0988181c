// The program kivtcpd: crash handler, signal dispatcher, then the daemon's
// start-up, main loop and shut-down; the exit status tells how it ended.
#include "component/KivDaemonMain.h"
#include "tcpd/KivTcpDaemon.h"

namespace {

constexpr const char* PROGRAM_NAME = "kivtcpd";

int RunDaemon()
{
    int result = KivStartSignalDispatcher();
    if (KIV_FAILED(result))
        return result;
    // Built after the signals are blocked: its members start threads (the
    // child reaper), which must not take a termination signal themselves.
    KivTcpDaemon daemon;
    result = daemon.Initialize();
    if (KIV_SUCCEEDED(result))
        result = daemon.Run();
    return result;
}

}  // namespace

int main()
{
    return KivDaemonMain(PROGRAM_NAME, RunDaemon, KivTcpdExitStatus);
}
