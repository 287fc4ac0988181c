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
//   sigterm obey|ignore  whether SIGTERM ends it (obey); SIGINT always does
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
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/KivBasPath.h"
#include "platform/KivScandStandInSettings.h"
#include "platform/KivScandStandInWorker.h"
#include "platform/KivStandInStoreServer.h"

namespace {

constexpr const char* CONTROL_FILE = "kivscand.control";
constexpr const char* RECORD_FILE = "kivscand.record";
// The key under which each scan daemon lists itself by its process ID.
constexpr const char* SCAN_DAEMONS_KEY = "/Components/ScanDaemon";
constexpr const char* CHANNEL_NAME = "ScanPipe";
constexpr int SCAN_CHANNEL_TYPE = 1;

constexpr int EXIT_REGISTRATION_FAILED = 1;
constexpr int EXIT_UNUSABLE_SETTINGS = 2;

// The daemon's own store server with its key and the channel whose pipe the
// worker serves, and the entry for its key under /Components/ScanDaemon that
// the watchdog keeps.
class Registration {
public:
    // The worker listens on workerPipe; the channel's full path once it is registered.
    int Register(const std::string& workerPipe, std::string& channelPath)
    {
        const std::string pid = std::to_string(getpid());
        const std::string path = std::string(SCAN_DAEMONS_KEY) + "/" + pid;
        channelPath = path + "/" + CHANNEL_NAME;
        KivBasSecurityDescriptor security;
        int result = m_server.Serve(path);
        if (KIV_SUCCEEDED(result))
            result = KivScandStandInChannelSecurity(security);
        if (KIV_SUCCEEDED(result))
            result = m_channel.Initialize(channelPath.c_str(), security, workerPipe.c_str(), SCAN_CHANNEL_TYPE);
        if (KIV_SUCCEEDED(result))
            result = m_server.Publish(channelPath, CHANNEL_NAME, m_channel);
        if (KIV_SUCCEEDED(result))
            result = m_server.Announce(SCAN_DAEMONS_KEY, pid, false);
        return result;
    }

    void Withdraw() { m_server.Withdraw(); }

private:
    KivScandStandInForwardedChannel m_channel;
    KivStandInStoreServer m_server;
};

// Waits for a signal that ends the daemon; an ignored SIGTERM is recorded,
// and a worker that ends is replaced.
void WaitForEnd(const sigset_t& signals, bool obeysSigterm, KivScandStandInRecord& record,
                KivScandStandInWorker& worker)
{
    for (;;) {
        int received = 0;
        if (sigwait(&signals, &received) != 0)
            return;
        if (received == SIGCHLD) {
            worker.Restart();
            continue;
        }
        if (received != SIGTERM || obeysSigterm)
            return;
        record.Add("SIGTERM IGNORED");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Blocked before any thread exists, so that only sigwait takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGCHLD);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0)
        return EXIT_UNUSABLE_SETTINGS;
    const char* installation = std::getenv("KIV8INSTDIR");
    if (installation == nullptr || *installation == '\0') {
        std::fprintf(stderr, "kivscand: KIV8INSTDIR is not set\n");
        return EXIT_UNUSABLE_SETTINGS;
    }
    const std::string controlPath = std::string(installation) + "/" + CONTROL_FILE;
    const std::string recordPath = std::string(installation) + "/" + RECORD_FILE;
    if (KivScandStandInWorker::IsWorker())
        return KivScandStandInWorker::Serve(controlPath, recordPath);
    KivScandStandInRecord record(recordPath);
    record.Add("START " + std::to_string(getpid()));
    for (int i = 1; i < argc; ++i)
        record.Add(std::string("ARG ") + argv[i]);
    KivScandStandInSettings settings;
    std::string error;
    if (!settings.Load(controlPath, error)) {
        std::fprintf(stderr, "kivscand: %s\n", error.c_str());
        return EXIT_UNUSABLE_SETTINGS;
    }
    KivScandStandInWorker worker(record);
    Registration registration;
    if (settings.registers) {
        KivBasStringBase<char> workerPipe;
        int result = KivBasFsPath::GetRandomFileName(workerPipe);
        if (KIV_SUCCEEDED(result))
            result = worker.Start(workerPipe.GetValue());
        if (KIV_FAILED(result)) {
            std::fprintf(stderr, "kivscand: no worker: 0x%x\n", static_cast<unsigned int>(result));
            return EXIT_UNUSABLE_SETTINGS;
        }
        std::string channelPath;
        result = registration.Register(workerPipe.GetValue(), channelPath);
        if (KIV_FAILED(result)) {
            std::fprintf(stderr, "kivscand: registration failed: 0x%x\n", static_cast<unsigned int>(result));
            return EXIT_REGISTRATION_FAILED;
        }
        record.Add("REGISTERED " + channelPath);
    }
    WaitForEnd(signals, settings.obeysSigterm, record, worker);
    registration.Withdraw();
    worker.Stop();
    record.Add("END");
    return 0;
}
