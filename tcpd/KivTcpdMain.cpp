// The program kivtcpd: crash handler, signal dispatcher, then the daemon's
// start-up, main loop and shut-down; the exit status tells how it ended.
#include "component/KivCrashHandler.h"
#include "tcpd/KivTcpDaemon.h"

#include <clocale>

// libmilter's stop closes its listening socket, which wakes its main loop,
// and only then takes and releases mutexes that the ending loop destroys: a
// race inside libmilter, on the one way there is to stop it. Its signal
// thread, once it has taken a signal, ends without being joined.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions()
{
    return "race:mi_closener\nrace:mi_stop_milters\nmutex:mi_stop_milters\nmutex:mi_closener\n"
           "thread:mi_control_startup\n";
}
#endif

namespace {

constexpr const char* PROGRAM_NAME = "kivtcpd";

int RunDaemon()
{
    int result;
    {
        // The dispatcher singleton lives on after this pointer goes.
        KivBasModuleSingleton<KivSignalDispatcher>::Pointer dispatcher =
            KivBasModuleSingleton<KivSignalDispatcher>::GetInstanceSmPtr();
        result = dispatcher.IsEmpty() ? KIV_E_OUT_OF_MEMORY : dispatcher->Start();
    }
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
    std::setlocale(LC_CTYPE, "C.UTF-8");
    const int result = KivInstallCrashHandler(PROGRAM_NAME);
    if (KIV_FAILED(result))
        return KivTcpdExitStatus(result);
    return KivTcpdExitStatus(RunDaemon());
}
