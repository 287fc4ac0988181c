// A daemon component for the end-to-end tests, built like the daemons: crash
// handler first, the signal dispatcher before any other thread, then the
// component at /Components/Test with Initialize, Start, its Run loop and
// UnInitialize. It answers Statistic with fixed mail counters, and takes
// Restart itself, answering it later through the channel handler.
//
// Usage: kiv_test_component [-t MILLISECONDS] [-r] [-o]
//   -t  the waits for the store and the watchdog (default: the component's)
//   -r  after a failed Initialize, read a line from standard input and try again
//   -o  the privileged channel's socket file open to every user
// Standard output: "LOG <text>" for each message of the component's logger,
// "FAILED <step> 0x<code>", then after Start "COMMAND <pipe>",
// "UNSECURED <pipe>", "PID <process ID>" and "READY", and "STATE <n>" for each state the Run
// loop publishes. Exit status: 0 after a normal stop, 1 after a failure.
#include "base/daemon/KivBasLoggerBase.h"
#include "component/KivComponent.h"
#include "component/KivCrashHandler.h"
#include "component/KivTcpdStatistic.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

constexpr const char* PROGRAM_NAME = "kiv_test_component";
constexpr const char* COMPONENT_PATH = "/Components/Test";
// The counters the Statistic command reports, each a different number.
constexpr unsigned int CHECKED = 5;
constexpr unsigned int SPAM = 2;
constexpr unsigned int PHISHING = 1;
constexpr unsigned int INFECTED = 3;
constexpr unsigned int DROPPED = 4;
// What a Restart is answered with.
constexpr int RESTART_RESULT = KIV_I_NOT_NEEDED;

// Prints every message it accepts as one line.
class OutputLogger : public KivBasLoggerBase {
public:
    OutputLogger() : KivBasLoggerBase(KIV_LOG_LEVEL_INFO) {}
    const char* GetName() override { return "KIV8.TEST"; }
    int Log(int, const char* format, const char*, int, unsigned, unsigned, int textMode,
            va_list* arguments) override
    {
        KivBasStringBase<char> message;
        const int result = KivBasBuildLogMessage(message, KIV_LOG_OPTION_SINGLE_LINE, format, arguments, textMode);
        if (KIV_SUCCEEDED(result))
            std::printf("LOG %s\n", message.GetValue());
        std::fflush(stdout);
        return result;
    }
};

class TestComponent : public KivComponent {
public:
    explicit TestComponent(KivBasLoggerBase* output, int timeoutMs)
    {
        logger = output;
        if (timeoutMs > 0) {
            registrationTimeoutMs = timeoutMs;
            valueConnectTimeoutMs = timeoutMs;
        }
        for (unsigned int i = 0; i < CHECKED; ++i)
            statistic.IncrementChecked();
        for (unsigned int i = 0; i < SPAM; ++i)
            statistic.IncrementSpam();
        for (unsigned int i = 0; i < PHISHING; ++i)
            statistic.IncrementPhishing();
        for (unsigned int i = 0; i < INFECTED; ++i)
            statistic.IncrementInfected();
        for (unsigned int i = 0; i < DROPPED; ++i)
            statistic.IncrementDropped();
    }
    ~TestComponent() override = default;

    int GetStatistic(KivStatistic*& out) override
    {
        out = &statistic;
        return KIV_OK;
    }

    int HandleCommand(unsigned short keyword, KivCommandProtocol::KivBasCommMessageLoader& source,
                      const KivCommandChannelHandler::Self& handler) override
    {
        if (keyword != KIV_COMMAND_RESTART)
            return KivComponent::HandleCommand(keyword, source, handler);
        KivCommandProtocolRestartMessage restart;
        int result = source.LoadParameters(keyword, restart);
        if (KIV_FAILED(result))
            return result;
        auto* response = new (std::nothrow) KivCommandProtocolRestartResponse();
        KivBasSmartPointer<KivCommandProtocolMessage> posted;
        result = posted.Attach(response);
        if (KIV_FAILED(result))
            return result;
        response->SetResult(RESTART_RESULT);
        return static_cast<KivCommandChannelHandler*>(handler.Get())->PostResponse(posted);
    }

    int Run() override
    {
        int printed = KIV_COMPONENT_STATE_RUNNING;
        for (;;) {
            int result = stateEvent.InternalWait(-1);
            if (KIV_FAILED(result))
                return result;
            stateEvent.Reset();
            result = PublishState();
            if (KIV_FAILED(result))
                std::printf("FAILED PublishState 0x%x\n", static_cast<unsigned int>(result));
            int published;
            {
                // Read under the lock that guards it.
                stateMutex.Acquire(-1);
                published = publishedState;
                stateMutex.Release();
            }
            if (published != printed) {
                std::printf("STATE %d\n", published);
                printed = published;
            }
            std::fflush(stdout);
            if (published == KIV_COMPONENT_STATE_STOPPED)
                return KIV_OK;
        }
    }

    void PrintChannels()
    {
        KivBasCommAssociativeMemoryChannelParameters parameters;
        if (KIV_SUCCEEDED(commandServer.GetChannelParameters(parameters)))
            std::printf("COMMAND %s\n", parameters.GetPipeName().GetValue());
        if (KIV_SUCCEEDED(unsecuredCommandServer.GetChannelParameters(parameters)))
            std::printf("UNSECURED %s\n", parameters.GetPipeName().GetValue());
    }

private:
    KivTcpdStatistic statistic;
};

int Fail(const char* step, int result)
{
    std::printf("FAILED %s 0x%x\n", step, static_cast<unsigned int>(result));
    std::fflush(stdout);
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    int timeoutMs = 0;
    bool retry = false;
    bool openToEverybody = false;
    int option;
    while ((option = getopt(argc, argv, "t:ro")) != -1) {
        if (option == 't')
            timeoutMs = std::atoi(optarg);
        else if (option == 'r')
            retry = true;
        else if (option == 'o')
            openToEverybody = true;
        else
            return 2;
    }
    int result = KivInstallCrashHandler(PROGRAM_NAME);
    if (KIV_FAILED(result))
        return Fail("KivInstallCrashHandler", result);
    result = KivStartSignalDispatcher();
    if (KIV_FAILED(result))
        return Fail("KivSignalDispatcher::Start", result);

    OutputLogger output;
    TestComponent component(&output, timeoutMs);
    result = component.Initialize(COMPONENT_PATH, KivComponent::KEY_ACCESS_MASK_LOW,
                                  KivComponent::KEY_ACCESS_MASK_HIGH, nullptr);
    if (KIV_FAILED(result) && retry) {
        Fail("Initialize", result);
        char line[16];
        if (std::fgets(line, sizeof(line), stdin) == nullptr)
            return 1;
        result = component.Initialize(COMPONENT_PATH, KivComponent::KEY_ACCESS_MASK_LOW,
                                      KivComponent::KEY_ACCESS_MASK_HIGH, nullptr);
    }
    if (KIV_FAILED(result))
        return Fail("Initialize", result);
    KivBasSecurityDescriptor::AccessControlEntry everybody;
    everybody.entity = KivBasSecurityDescriptor::EntityEveryone;
    everybody.rights = KivBasSecurityDescriptor::RightAll;
    KivBasSecurityDescriptor everybodySecurity;
    result = everybodySecurity.AddAccessControlEntry(everybody);
    if (KIV_FAILED(result))
        return Fail("AddAccessControlEntry", result);
    result = component.Start(openToEverybody ? &everybodySecurity : nullptr);
    if (KIV_FAILED(result)) {
        component.UnInitialize();
        return Fail("Start", result);
    }
    component.PrintChannels();
    std::printf("PID %d\n", static_cast<int>(getpid()));
    std::printf("READY\n");
    std::fflush(stdout);
    result = component.Run();
    component.UnInitialize();
    return KIV_FAILED(result) ? Fail("Run", result) : 0;
}
