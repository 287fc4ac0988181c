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
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/KivSpamStandInConnection.h"
#include "platform/KivStandInStoreServer.h"

namespace {

constexpr const char* CONTROL_FILE = "kivspamstub.control";
constexpr const char* RECORD_FILE = "kivspamstub.record";
constexpr const char* COMPONENT_KEY = "/Components/AntiSpam";
constexpr const char* CHANNEL_NAME = "WorkChannel";
constexpr int WORK_CHANNEL_TYPE = 1;

constexpr int EXIT_REGISTRATION_FAILED = 1;
constexpr int EXIT_UNUSABLE_SETTINGS = 2;

// The daemon's own store server with the channel, listed in the component key
// that the watchdog keeps.
class Registration {
public:
    explicit Registration(const KivSpamStandInContext& context) : m_channel(context) {}
    ~Registration() { Withdraw(); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    int Register(const std::string& channelPath)
    {
        // Every local user may connect, as to a component's unprivileged channel.
        KivBasSecurityDescriptor::AccessControlEntry everyone;
        everyone.entity = KivBasSecurityDescriptor::EntityEveryone;
        everyone.rights = KivBasSecurityDescriptor::RightAll;
        KivBasSecurityDescriptor security;
        int result = m_server.Serve(COMPONENT_KEY);
        if (KIV_SUCCEEDED(result))
            result = security.AddAccessControlEntry(everyone);
        if (KIV_SUCCEEDED(result))
            result = m_channel.Initialize(channelPath.c_str(), &security, nullptr, nullptr, WORK_CHANNEL_TYPE);
        if (KIV_SUCCEEDED(result))
            result = m_server.Publish(channelPath, CHANNEL_NAME, m_channel);
        if (KIV_SUCCEEDED(result))
            result = m_server.Announce(COMPONENT_KEY, CHANNEL_NAME, true);
        return result;
    }

    void Withdraw()
    {
        m_server.Withdraw();
        m_channel.Stop();
    }

private:
    KivSpamStandInChannel m_channel;
    KivStandInStoreServer m_server;
};

}  // namespace

int main()
{
    // Blocked before any thread exists, so that only sigwait takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0)
        return EXIT_UNUSABLE_SETTINGS;
    const char* installation = std::getenv("KIV8INSTDIR");
    if (installation == nullptr || *installation == '\0') {
        std::fprintf(stderr, "kivspamstub: KIV8INSTDIR is not set\n");
        return EXIT_UNUSABLE_SETTINGS;
    }
    KivScandStandInRecord record(std::string(installation) + "/" + RECORD_FILE);
    record.Add("START " + std::to_string(getpid()));
    KivSpamStandInSettings settings;
    std::string error;
    if (!settings.Load(std::string(installation) + "/" + CONTROL_FILE, error)) {
        std::fprintf(stderr, "kivspamstub: %s\n", error.c_str());
        return EXIT_UNUSABLE_SETTINGS;
    }
    const KivSpamStandInContext context{settings, record};
    Registration registration(context);
    if (settings.registers) {
        const std::string channelPath = std::string(COMPONENT_KEY) + "/" + CHANNEL_NAME;
        const int result = registration.Register(channelPath);
        if (KIV_FAILED(result)) {
            std::fprintf(stderr, "kivspamstub: registration failed: 0x%x\n", static_cast<unsigned int>(result));
            return EXIT_REGISTRATION_FAILED;
        }
        record.Add("REGISTERED " + channelPath);
    }
    int received = 0;
    sigwait(&signals, &received);
    registration.Withdraw();
    record.Add("END");
    return 0;
}
