// kivspamstub, the stand-in of the product's anti-spam daemon: it serves the
// work channel /Components/AntiSpam/WorkChannel with the anti-spam protocol,
// reads each mail through the descriptor that comes with its scan request and
// answers with the score and phishing flag its control file gives that mail.
//
// Control file $KIV8INSTDIR/kivspamstub.control (optional), one setting a
// line, '#' starts a comment line:
//   version N                highest protocol version accepted, 1 to 4 (4)
//   register yes|no          whether the channel is registered at all (yes)
//   score N [MARKER]         the score, 0 to 255 (0)
//   phishing yes|no [MARKER] the phishing flag (no)
//   result CODE [MARKER]     the result code, C syntax (0); a negative one
//                            goes out without score and phishing flag
//   delay MS [MARKER]        wait MS milliseconds before answering (0)
//   silence yes|no [MARKER]  never answer (no)
//   ruleversion TEXT         the rules' version text of a 109 (1.0)
//   ruletime N               the rules' update time of a 109, product time
//                            (1 January 1970)
// A line with a MARKER (the rest of the line) counts only for a mail whose
// first 100000 bytes hold it; the lines that count apply in file order.
//
// Record file $KIV8INSTDIR/kivspamstub.record, appended to, one event a line:
//   START <pid>, REGISTERED <channel path>, HELLO <offered version> (each),
//   AGREED <version>, SCAN <request id> <device> <inode> (the descriptor that
//   came with the request; "none" without one), SILENT <request id>,
//   ANSWERED <request id> <result as 8 hex digits> <score> <phishing 0|1>,
//   RULEVERSION <request id>, FAILED <keyword> <result as 8 hex digits> (a
//   request that could not be read), REFUSED <keyword>, END.
// Exit status: 0 after SIGTERM or SIGINT, 1 when the registration fails, 2
// when the control file or the environment cannot be used.
#include <unistd.h>

#include <string>

#include "platform/KivSpamStandInConnection.h"
#include "platform/KivStandInDaemon.h"

namespace {

constexpr const char* CONTROL_FILE = "kivspamstub.control";
constexpr const char* RECORD_FILE = "kivspamstub.record";
constexpr const char* COMPONENT_KEY = "/Components/AntiSpam";
constexpr const char* CHANNEL_NAME = "WorkChannel";
constexpr int WORK_CHANNEL_TYPE = 1;

// The daemon's own key /Components/AntiSpam with the work channel, listed as a
// channel in the component key that the watchdog keeps.
int Register(KivStandInRegistration& registration, KivSpamStandInChannel& channel, std::string& channelPath)
{
    const KivStandInRegistration::Place place{COMPONENT_KEY, CHANNEL_NAME, COMPONENT_KEY, CHANNEL_NAME, true};
    return registration.Register(place, channel, [&](const std::string& path) {
        // Every local user may connect, as to a component's unprivileged channel.
        KivBasSecurityDescriptor::AccessControlEntry everyone;
        everyone.entity = KivBasSecurityDescriptor::EntityEveryone;
        everyone.rights = KivBasSecurityDescriptor::RightAll;
        KivBasSecurityDescriptor security;
        const int result = security.AddAccessControlEntry(everyone);
        return KIV_FAILED(result) ? result
                                  : channel.Initialize(path.c_str(), &security, nullptr, nullptr, WORK_CHANNEL_TYPE);
    }, channelPath);
}

}  // namespace

int main()
{
    KivStandInDaemon daemon("kivspamstub");
    if (!daemon.BlockSignals() || !daemon.FindInstallation())
        return KivStandInDaemon::EXIT_UNUSABLE_SETTINGS;
    KivScandStandInRecord record(daemon.GetPath(RECORD_FILE));
    record.Add("START " + std::to_string(getpid()));
    KivSpamStandInSettings settings;
    std::string error;
    if (!settings.Load(daemon.GetPath(CONTROL_FILE), error))
        return daemon.Fail(KivStandInDaemon::EXIT_UNUSABLE_SETTINGS, error);
    const KivSpamStandInContext context{settings, record};
    KivSpamStandInChannel channel(context);
    KivStandInRegistration registration;
    if (settings.registers) {
        std::string channelPath;
        const int result = Register(registration, channel, channelPath);
        if (KIV_FAILED(result))
            return daemon.Fail(KivStandInDaemon::EXIT_REGISTRATION_FAILED, "registration failed", result);
        record.Add("REGISTERED " + channelPath);
    }
    daemon.WaitForSignal();
    registration.Withdraw();
    channel.Stop();
    record.Add("END");
    return 0;
}
