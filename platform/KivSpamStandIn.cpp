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

#include "base/KivBasGuid.h"
#include "base/comm/Kiv8CommRootConnectionParameters.h"
#include "base/comm/KivBasCommAssociativeMemoryKey.h"
#include "component/KivCommRoot.h"
#include "component/KivComponent.h"
#include "platform/KivSpamStandInConnection.h"

namespace {

constexpr const char* CONTROL_FILE = "kivspamstub.control";
constexpr const char* RECORD_FILE = "kivspamstub.record";
constexpr const char* COMPONENT_KEY = "/Components/AntiSpam";
constexpr const char* CHANNEL_NAME = "WorkChannel";
// Clients of the store may read and watch the component's key, not add to it.
constexpr unsigned int KEY_RIGHTS = 010;
constexpr int WORK_CHANNEL_TYPE = 1;
// How long the watchdog may take to accept the registration.
constexpr int REGISTRATION_TIMEOUT_MS = 10000;

constexpr int EXIT_REGISTRATION_FAILED = 1;
constexpr int EXIT_UNUSABLE_SETTINGS = 2;

// The daemon's own store server with the channel, listed in the component key
// that the watchdog keeps.
class Registration {
public:
    explicit Registration(const KivSpamStandInContext& context) : m_channel(context), m_componentKey(m_store) {}
    ~Registration() { Withdraw(); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    int Register(const std::string& channelPath)
    {
        const KivBasCommConnectionParameters* root = Kiv8CommRootConnectionParameters::GetConnectionParameters();
        if (root == nullptr)
            return KIV_E_OUT_OF_MEMORY;
        KivBasGuid guid;
        KivBasStringBase<char> pipe;
        KivBasCommConnectionParameters own;
        int result = KivBasGuid::Create(guid);
        if (KIV_SUCCEEDED(result))
            result = guid.GetString(pipe);
        if (KIV_SUCCEEDED(result))
            result = own.SetPipeConnection(pipe.GetValue());
        if (KIV_SUCCEEDED(result))
            result = m_store.Initialize(*root);
        if (KIV_SUCCEEDED(result))
            result = m_commRoot.Connect(COMPONENT_KEY, own, KEY_RIGHTS, 0);
        if (KIV_SUCCEEDED(result))
            result = OpenChannel(channelPath, own);
        KivBasCommAssociativeMemorySubItemParameters entry;
        if (KIV_SUCCEEDED(result))
            result = entry.Assign(CHANNEL_NAME, own);
        if (KIV_SUCCEEDED(result))
            result = m_componentKey.Initialize(COMPONENT_KEY);
        if (KIV_SUCCEEDED(result))
            result = m_result.Prepare();
        if (KIV_SUCCEEDED(result))
            result = m_componentKey.RegisterChannelCreation(entry, &m_result);
        if (KIV_SUCCEEDED(result))
            result = m_result.WaitForResult(REGISTRATION_TIMEOUT_MS);
        return result;
    }

    // Withdrawn first from the watchdog, so that no client finds the channel
    // while it closes.
    void Withdraw()
    {
        m_componentKey.Destroy();
        m_store.Destroy();
        if (m_channelRegistration.IsRegistered())
            m_channelRegistration.Unregister();
        m_channel.Stop();
        m_commRoot.Disconnect();
    }

private:
    // Every local user may connect, as to a component's unprivileged channel.
    int OpenChannel(const std::string& channelPath, const KivBasCommConnectionParameters& own)
    {
        KivBasSecurityDescriptor::AccessControlEntry everyone;
        everyone.entity = KivBasSecurityDescriptor::EntityEveryone;
        everyone.rights = KivBasSecurityDescriptor::RightAll;
        KivBasSecurityDescriptor security;
        KivBasStringBase<char> name;
        KivBasCommAssociativeMemorySubItemParameters listed;
        int result = security.AddAccessControlEntry(everyone);
        if (KIV_SUCCEEDED(result))
            result = m_channel.Initialize(channelPath.c_str(), &security, nullptr, nullptr, WORK_CHANNEL_TYPE);
        if (KIV_SUCCEEDED(result))
            result = name.Assign(channelPath.c_str());
        if (KIV_SUCCEEDED(result))
            result = m_channelRegistration.Register(&m_commRoot.GetServer(), name, &m_channel);
        if (KIV_SUCCEEDED(result))
            result = listed.Assign(CHANNEL_NAME, own);
        if (KIV_SUCCEEDED(result))
            result = m_commRoot.GetKeyCreator().AddChannel(listed);
        return result;
    }

    KivCommRoot m_commRoot;
    KivSpamStandInChannel m_channel;
    KivBasCommAssociativeMemoryCreatorRegistration<KivBasCommAssociativeMemoryChannelCreatorBase>
        m_channelRegistration;
    KivBasCommAssociativeMemory m_store;
    KivBasCommAssociativeMemoryKey m_componentKey;
    KivComponent::ComponentRegistrationHandler m_result;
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
