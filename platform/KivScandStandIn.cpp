// kivscand, the stand-in of the product's scan daemon: a component at
// /Components/ScanDaemon/<its pid> that serves the channel "ScanPipe" there
// with the scan-daemon protocol and finds the EICAR test string in the files it
// is asked to scan. Its arguments are recorded, not interpreted. The process
// whose pid names the channel keeps the registration; a worker process (the
// same program, started again) serves the connections, and a new worker takes
// over the channel's pipe when one dies, so a test can kill it mid-scan.
//
// Control file $KIV8INSTDIR/kivscand.control (optional), one setting a line,
// '#' starts a comment line; each worker reads it again when it starts:
//   version N            highest protocol version accepted, 1 to 3 (3)
//   register yes|no      whether the channel is registered at all (yes)
//   sigterm obey|ignore  whether SIGTERM ends it (obey); SIGINT always does,
//                        and so does SIGTERM once the process that started
//                        it has ended (its parent-death signal)
//   result CODE PATH     scanning PATH answers CODE (C syntax), no infection
//   infected NAME PATH   scanning PATH answers an infection named NAME
//   partial NAME PATH    before the final answer for PATH, a partial report
//                        (105) of an infection named NAME, or for NAME "-" a
//                        clean one without object info; PATH "*" stands for
//                        every path; the lines of one path go out in order
//   reportfound yes|no   each infection the final answer names goes out
//                        first as a partial report of it too, as the
//                        product's scan daemon reports every infected object
//                        before its final answer (no)
//   delay MS             each final answer waits MS milliseconds (0)
//   silence yes|no       scan requests are never answered (no)
//   copies FOLDER        a copy of every file scanned goes to FOLDER, under
//                        the file's own name (none)
// PATH is the rest of the line and is compared as the client sends it.
//
// Record file $KIV8INSTDIR/kivscand.record, appended to, one event a line:
//   START <pid>, ARG <argument> (each), WORKER <pid> (each worker, once it
//   listens), WORKER ENDED <pid>, WORKER FAILED, REGISTERED <channel path>,
//   HELLO <offered version> (each), AGREED <version>,
//   RECEIVED <hex bytes> and SENT <hex bytes> (each message, keyword first),
//   SILENT <request id>, REFUSED <keyword>, SIGTERM IGNORED, END.
// Exit status: 0 after a signal, 1 when the registration fails, 2 when the
// control file or the environment cannot be used.
#include <unistd.h>

#include <csignal>
#include <string>

#include "base/KivBasPath.h"
#include "platform/KivScandStandInSettings.h"
#include "platform/KivScandStandInWorker.h"
#include "platform/KivStandInDaemon.h"

namespace {

constexpr const char* CONTROL_FILE = "kivscand.control";
constexpr const char* RECORD_FILE = "kivscand.record";
// The key under which each scan daemon lists itself by its process ID.
constexpr const char* SCAN_DAEMONS_KEY = "/Components/ScanDaemon";
constexpr const char* CHANNEL_NAME = "ScanPipe";
constexpr int SCAN_CHANNEL_TYPE = 1;

// The daemon's own key under /Components/ScanDaemon, where the watchdog lists
// it by its process ID, with the channel whose pipe the worker serves.
int Register(KivStandInRegistration& registration, KivScandStandInForwardedChannel& channel,
             const std::string& workerPipe, std::string& channelPath)
{
    const std::string pid = std::to_string(getpid());
    const KivStandInRegistration::Place place{std::string(SCAN_DAEMONS_KEY) + "/" + pid, CHANNEL_NAME,
                                              SCAN_DAEMONS_KEY, pid, false};
    return registration.Register(place, channel, [&](const std::string& path) {
        KivBasSecurityDescriptor security;
        const int result = KivScandStandInChannelSecurity(security);
        return KIV_FAILED(result) ? result
                                  : channel.Initialize(path.c_str(), security, workerPipe.c_str(), SCAN_CHANNEL_TYPE);
    }, channelPath);
}

// Waits for a signal that ends the daemon; an ignored SIGTERM is recorded,
// and a worker that ends is replaced. Without the parent that started it
// nobody is left to kill it, so then SIGTERM ends it in any case.
void WaitForEnd(const KivStandInDaemon& daemon, bool obeysSigterm, pid_t parent, KivScandStandInRecord& record,
                KivScandStandInWorker& worker)
{
    for (;;) {
        const int received = daemon.WaitForSignal();
        if (received == 0)
            return;
        if (received == SIGCHLD) {
            worker.Restart();
            continue;
        }
        if (received != SIGTERM || obeysSigterm || getppid() != parent)
            return;
        record.Add("SIGTERM IGNORED");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const pid_t parent = getppid();
    KivStandInDaemon daemon("kivscand");
    if (!daemon.BlockSignals(SIGCHLD) || !daemon.FindInstallation())
        return KivStandInDaemon::EXIT_UNUSABLE_SETTINGS;
    const std::string controlPath = daemon.GetPath(CONTROL_FILE);
    const std::string recordPath = daemon.GetPath(RECORD_FILE);
    if (KivScandStandInWorker::IsWorker())
        return KivScandStandInWorker::Serve(controlPath, recordPath);
    KivScandStandInRecord record(recordPath);
    record.Add("START " + std::to_string(getpid()));
    for (int i = 1; i < argc; ++i)
        record.Add(std::string("ARG ") + argv[i]);
    KivScandStandInSettings settings;
    std::string error;
    if (!settings.Load(controlPath, error))
        return daemon.Fail(KivStandInDaemon::EXIT_UNUSABLE_SETTINGS, error);
    KivScandStandInWorker worker(record);
    KivScandStandInForwardedChannel channel;
    KivStandInRegistration registration;
    if (settings.registers) {
        KivBasStringBase<char> workerPipe;
        int result = KivBasFsPath::GetRandomFileName(workerPipe);
        if (KIV_SUCCEEDED(result))
            result = worker.Start(workerPipe.GetValue());
        if (KIV_FAILED(result))
            return daemon.Fail(KivStandInDaemon::EXIT_UNUSABLE_SETTINGS, "no worker", result);
        std::string channelPath;
        result = Register(registration, channel, workerPipe.GetValue(), channelPath);
        if (KIV_FAILED(result))
            return daemon.Fail(KivStandInDaemon::EXIT_REGISTRATION_FAILED, "registration failed", result);
        record.Add("REGISTERED " + channelPath);
    }
    WaitForEnd(daemon, settings.obeysSigterm, parent, record, worker);
    registration.Withdraw();
    worker.Stop();
    record.Add("END");
    return 0;
}
