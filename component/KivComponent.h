// The base class of every daemon component: it connects the process to the
// store under the component's path, serves that path from its own store
// server, publishes its state and process ID, takes signals, opens the two
// command channels and registers them with the watchdog, and carries the
// stop logic (states 100 running, 60 stopping, 0 stopped, -1 undefined).
#pragma once

#include "base/KivBasSecurityDescriptor.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasSyncEvent.h"
#include "base/KivBasSyncMutex.h"
#include "base/comm/KivBasCommAssociativeMemory.h"
#include "base/comm/KivBasCommAssociativeMemoryKey.h"
#include "base/comm/KivBasCommKeySubItemCreationResultHandler.h"
#include "base/daemon/KivBasLoggerBase.h"
#include "component/KivCommRoot.h"
#include "component/KivCommandChannelServer.h"
#include "component/KivSignalDispatcher.h"

#include <sys/types.h>

class KivStatistic;

// The component's states.
constexpr int KIV_COMPONENT_STATE_RUNNING = 100;
constexpr int KIV_COMPONENT_STATE_STOPPING = 60;
constexpr int KIV_COMPONENT_STATE_STOPPED = 0;
constexpr int KIV_COMPONENT_STATE_UNDEFINED = -1;

// A start after a stop request.
constexpr int KIV_E_COMPONENT_STOPPING = detail::KivOwn(0xE0010057u);
// A stop refused for now: the component is in an important phase.
constexpr int KIV_E_COMPONENT_IMPORTANT_PHASE = detail::KivOwn(0xE0019310u);

class KivComponent : public KivSignalHandler {
public:
    using KivCommandChannelServer = ::KivCommandChannelServer;

    // The result of the store's creation of one command channel, waited for
    // by Start.
    class ComponentRegistrationHandler : public KivBasCommKeySubItemCreationResultHandler {
    public:
        void OnSubKeyCreationResult(const char* path, int result) override;
        void OnChannelCreationResult(const char* path, int result) override;
        // Creates the event (manual reset, not set).
        int Prepare();
        // The stored result once the event is set (and then reset);
        // KIV_E_NOT_CONNECTED when it is not set within the time-out.
        int WaitForResult(int timeoutMs);

    private:
        void Store(int result);

        KivBasSyncEvent m_event;
        int m_result = KIV_OK;
    };

    // What the daemons give Initialize as the rights word of their key:
    // clients of the store may read and watch it, none may add to it.
    static constexpr unsigned int KEY_ACCESS_MASK_LOW = 010;
    static constexpr unsigned int KEY_ACCESS_MASK_HIGH = 0;
    // How long Start waits for each channel registration's result.
    static constexpr int REGISTRATION_TIMEOUT_MS = 5000;
    // How long a value write waits for the store to reach the value's server.
    static constexpr int VALUE_CONNECT_TIMEOUT_MS = 5000;
    // The signal kinds the component takes: all of them.
    static constexpr unsigned char SIGNAL_KIND_MASK = KivSignalDispatcher::ALL_KINDS;
    // The version it logs at start.
    static constexpr const char* VERSION_TEXT = "8.5.850";

    KivComponent();
    // Runs this class's own UnInitialize.
    ~KivComponent() override;
    KivComponent(const KivComponent&) = delete;
    KivComponent& operator=(const KivComponent&) = delete;

    // Signal kinds 2 (SIGHUP: OnReload), 4, 8 and 16 (SIGINT, SIGTERM,
    // SIGQUIT: RequestStop); others have no effect.
    int OnSignal(int kind) override;
    // Once until UnInitialize (KIV_W_STILL_RUNNING otherwise). A null pipe
    // name picks a fresh GUID. A failure undoes every step done, so the
    // component can be initialized again.
    virtual int Initialize(const char* componentPath, unsigned int accessMaskLow, unsigned int accessMaskHigh,
                           const char* pipeName);
    // Opens the command channels, registers them with the watchdog and
    // publishes state 100; KIV_E_COMPONENT_STOPPING after a stop request. A
    // failure leaves what was opened for UnInitialize.
    virtual int Start(const KivBasSecurityDescriptor* commandSecurity);
    // 0 when not initialized; otherwise every step runs, failures are logged.
    virtual int UnInitialize();
    // Writes the state to the store when it changed since the last publish.
    virtual int PublishState();
    virtual int OnReload();
    virtual void RequestStop();
    virtual int Run() = 0;
    // Commands the channels do not handle themselves; a response goes out
    // through the handler (a KivCommandChannelHandler), by PostResponse.
    virtual int HandleCommand(unsigned short keyword, KivCommandProtocol::KivBasCommMessageLoader& source,
                              const KivCommandChannelHandler::Self& handler);
    virtual int GetStatistic(KivStatistic*& statistic);

    int SetState(int newState);
    bool IsStopAllowed();
    void SetStopAllowed(bool allowed);

    // Switch the process to another user: the effective ids, or the real
    // ones (then the supplementary groups first, so none of the starting
    // user's groups is kept).
    int ChangeProcessRights(uid_t uid, gid_t gid, bool effective);
    int ChangeProcessRightsByUserId(uid_t uid, bool effective);
    int ChangeProcessRightsByUserName(const char* userName, bool effective);

    const KivBasStringBase<char>& GetName() const { return name; }
    const KivBasStringBase<char>& GetPath() const { return path; }

protected:
    friend class KivCommandChannelHandler;

    // Under stateMutex: state or publishedState is 60.
    bool IsStopping();
    int LogText(KivBasLoggerBase* target, int level, int line, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    void LogCode(int line, int code);
    // Initializes a value at <path>/<item>, waiting a bounded time for the
    // store to reach its server, and has write store the content.
    template <class Write>
    int WriteValue(const char* item, const Write& write);
    void UndoInitialize(bool unregisterSignals);
    // <path>/<item>.
    int ItemPath(const char* item, KivBasStringBase<char>& itemPath) const;
    // Opens a command channel with the security given, else with one entry
    // that grants everything to defaultEntity; a failure is logged.
    int InitializeChannel(KivCommandChannelServer& server, const KivBasStringBase<char>& channelName,
                          const KivBasSecurityDescriptor* security, KivBasSecurityDescriptor::Entity defaultEntity,
                          const char* failureText);

    KivBasCommAssociativeMemoryCreatorRegistration<KivBasCommAssociativeMemoryChannelCreatorBase>
        commandChannelRegistration;
    KivCommandChannelServer commandServer;
    KivBasCommAssociativeMemoryCreatorRegistration<KivBasCommAssociativeMemoryChannelCreatorBase>
        unsecuredCommandChannelRegistration;
    KivCommandChannelServer unsecuredCommandServer;
    KivBasLoggerBase* typedLogger = nullptr;
    KivBasLoggerBase* logger = nullptr;
    KivCommRoot commRoot;
    KivBasCommAssociativeMemory store;
    KivBasCommAssociativeMemoryKey componentKey;
    ComponentRegistrationHandler registrationHandler;
    KivBasSyncMutex stateMutex;
    int publishedState = KIV_COMPONENT_STATE_UNDEFINED;
    int state = KIV_COMPONENT_STATE_UNDEFINED;
    KivBasSyncEvent stateEvent;
    // The waits above, shorter in tests.
    int registrationTimeoutMs = REGISTRATION_TIMEOUT_MS;
    int valueConnectTimeoutMs = VALUE_CONNECT_TIMEOUT_MS;

private:
    int RegisterWithWatchdog(const char* channelName, const char* failureText);

    KivBasStringBase<char> name;
    KivBasStringBase<char> path;
    bool initialized = false;
    KivBasSyncMutex phaseMutex;
    bool stopAllowed = true;
    KivBasSyncMutex stopMutex;
    bool stopRequested = false;
};
