// The component's life cycle in this process against the watchdog stand-in:
// repeated Initialize and UnInitialize, a stop request before Start, the
// important phase, what PublishState writes, and switching the process to
// another user.
#include "KivComponentRun.h"

#include "base/comm/KivBasCommAssociativeMemoryKey.h"
#include "base/comm/server/KivBasCommServerResult.h"
#include "component/KivComponent.h"
#include "support/KivTestLogger.h"

#include <grp.h>
#include <pwd.h>

namespace kivtest {
namespace {

constexpr const char* kPath = "/Components/Test";
constexpr int kShortWaitMs = 3000;

class InProcessComponent : public KivComponent {
public:
    InProcessComponent()
    {
        // Both logger pointers refer to the member log, which is already constructed when this
        // body runs.
        logger = &log;
        typedLogger = &log;
        registrationTimeoutMs = kShortWaitMs;
        valueConnectTimeoutMs = kShortWaitMs;
    }
    // UnInitialize has to run here: log is destroyed before the base destructor starts, and the
    // logger pointers would then dangle.
    ~InProcessComponent() override { UnInitialize(); }
    int Run() override { return KIV_OK; }

    int InitializeTest() { return Initialize(kPath, KEY_ACCESS_MASK_LOW, KEY_ACCESS_MASK_HIGH, nullptr); }
    int State()
    {
        // The value is copied under the mutex and returned after the release, so it is a snapshot
        // that another thread may already have outdated.
        stateMutex.Acquire(-1);
        const int current = state;
        stateMutex.Release();
        return current;
    }
    int PublishedState()
    {
        stateMutex.Acquire(-1);
        const int current = publishedState;
        stateMutex.Release();
        return current;
    }
    // Compares the whole text, not a part of it: "Component Test  starting." matches only with
    // both of its blanks.
    bool Logged(const std::string& text) const
    {
        for (const LogRecord& record : log.Records()) {
            if (record.plainText == text)
                return true;
        }
        return false;
    }

    TestLogger log{"KIV8.TEST", KIV_LOG_LEVEL_ALL, 0};
};

class ComponentLifeCycle : public ComponentRun {
protected:
    void SetUp() override
    {
        ComponentRun::SetUp();
        KivBasModuleSingleton<KivSignalDispatcher>::Pointer dispatcher =
            KivBasModuleSingleton<KivSignalDispatcher>::GetInstanceSmPtr();
        ASSERT_FALSE(dispatcher.IsEmpty());
        ASSERT_EQ(dispatcher->Start(), KIV_OK);
    }
};

TEST_F(ComponentLifeCycle, InitializesOnceUntilUnInitialized)
{
    InProcessComponent component;
    // UnInitialize must also succeed on a component that was never initialized.
    EXPECT_EQ(component.UnInitialize(), KIV_OK);
    ASSERT_EQ(component.InitializeTest(), KIV_OK);
    // InitializeTest passes only the path, and the expected name is its last part.
    EXPECT_STREQ(component.GetName().GetValue(), "Test");
    EXPECT_TRUE(component.Logged("Component Test  starting."));
    EXPECT_TRUE(component.Logged("Version: 8.5.850"));
    EXPECT_EQ(component.InitializeTest(), KIV_W_STILL_RUNNING);
    EXPECT_EQ(component.UnInitialize(), KIV_OK);
    // This last Initialize is left open on purpose; the destructor undoes it.
    EXPECT_EQ(component.InitializeTest(), KIV_OK);
}

TEST_F(ComponentLifeCycle, StopRequestBeforeStartRefusesTheStart)
{
    ConnectStore();
    ValueRecorder values(&store);
    ASSERT_GE(values.WatchValue("/Components/Test/PID"), 0);
    InProcessComponent component;
    ASSERT_EQ(component.InitializeTest(), KIV_OK);
    // The component lives in this process, so the published PID is the test's own. Seeing it shows
    // that the component has reached the store before the stop is requested.
    ASSERT_TRUE(values.WaitFor("PID=" + std::to_string(getpid())));
    component.RequestStop();
    // Nothing has been started, so the stop ends in STOPPED at once instead of waiting in
    // STOPPING.
    EXPECT_EQ(component.State(), KIV_COMPONENT_STATE_STOPPED);
    EXPECT_EQ(component.Start(nullptr), KIV_E_COMPONENT_STOPPING);
    EXPECT_EQ(component.PublishedState(), KIV_COMPONENT_STATE_UNDEFINED);
}

TEST_F(ComponentLifeCycle, RegistrationRefusedByTheWatchdogFailsTheStart)
{
    // Another client has taken the name "Command" under the component's key.
    ConnectStore();
    KeyConnection connection;
    ASSERT_EQ(store.RegisterKeyWatcher(kPath, connection), KIV_OK);
    // The key must be connected before the name is registered under it.
    ASSERT_TRUE(connection.connected.WaitFor());
    KivBasCommAssociativeMemoryKey key(store);
    ASSERT_EQ(key.Initialize(kPath), KIV_OK);
    KivBasCommAssociativeMemorySubItemParameters taken;
    // The name has to equal that of the component's privileged channel, or the two registrations
    // would not collide.
    ASSERT_EQ(taken.Assign("Command", *Kiv8CommRootConnectionParameters::GetConnectionParameters()), KIV_OK);
    ASSERT_EQ(key.RegisterChannelCreation(taken, nullptr), KIV_OK);

    InProcessComponent component;
    ASSERT_EQ(component.InitializeTest(), KIV_OK);
    EXPECT_EQ(component.Start(nullptr), KIV_E_NAME_IN_USE);
    char expected[96];
    // The fixed text takes 67 characters, the code at most 8 and the full stop one: 76 and the
    // final zero fit in 96.
    std::snprintf(expected, sizeof(expected),
                  "Failed to register privileged command channel to WD. Error code: 0x%x.",
                  static_cast<unsigned int>(KIV_E_NAME_IN_USE));
    EXPECT_TRUE(component.Logged(expected));
    EXPECT_EQ(component.PublishedState(), KIV_COMPONENT_STATE_UNDEFINED);
    // The component goes first, then the key and its watcher, all before TearDown destroys the
    // store they use.
    EXPECT_EQ(component.UnInitialize(), KIV_OK);
    EXPECT_EQ(key.Destroy(), KIV_OK);
    EXPECT_EQ(store.UnregisterKeyWatcher(kPath, connection), KIV_OK);
}

TEST_F(ComponentLifeCycle, StopDuringAnImportantPhaseWaitsForItsEnd)
{
    InProcessComponent component;
    ASSERT_EQ(component.InitializeTest(), KIV_OK);
    ASSERT_EQ(component.Start(nullptr), KIV_OK);
    component.SetStopAllowed(false);
    component.RequestStop();
    EXPECT_EQ(component.State(), KIV_COMPONENT_STATE_STOPPING);
    EXPECT_TRUE(component.Logged("Component is in important phase. Stop will proceed later."));
    // Allowing the stop again completes the pending request; no second RequestStop is needed.
    component.SetStopAllowed(true);
    EXPECT_EQ(component.State(), KIV_COMPONENT_STATE_STOPPED);
}

TEST_F(ComponentLifeCycle, PublishStateWritesOnlyWhatChanged)
{
    ConnectStore();
    ValueRecorder values(&store);
    for (const char* item : {"State", "StateText"})
        ASSERT_GE(values.WatchValue((std::string("/Components/Test/") + item).c_str()), 0);
    InProcessComponent component;
    ASSERT_EQ(component.InitializeTest(), KIV_OK);
    ASSERT_EQ(component.Start(nullptr), KIV_OK);
    ASSERT_TRUE(values.WaitFor("StateText=@State_text_running"));
    // Start published 100 already.
    EXPECT_EQ(component.PublishState(), KIV_OK);

    // A state outside the table is published in State only.
    ASSERT_EQ(component.SetState(42), KIV_OK);
    ASSERT_EQ(component.PublishState(), KIV_OK);
    // Wait for 42 before setting the next state, since 0 could otherwise replace it before the
    // recorder sees it.
    ASSERT_TRUE(values.WaitFor("State=42"));
    ASSERT_EQ(component.SetState(KIV_COMPONENT_STATE_STOPPED), KIV_OK);
    ASSERT_EQ(component.PublishState(), KIV_OK);
    ASSERT_TRUE(values.WaitFor("StateText=@State_text_stopped"));
    std::vector<std::string> states;
    std::vector<std::string> texts;
    // The values are compared as separate sequences, so their relative order does not matter.
    // "StateText=" does not begin with "State=" and goes to texts.
    for (const std::string& record : values.Records())
        (record.rfind("State=", 0) == 0 ? states : texts).push_back(record);
    // A single 100 shows that the repeated PublishState wrote nothing new.
    EXPECT_EQ(states, std::vector<std::string>({"State=100", "State=42", "State=0"}));
    EXPECT_EQ(texts, std::vector<std::string>({"StateText=@State_text_running", "StateText=@State_text_stopped"}));
}

TEST_F(ComponentLifeCycle, ProcessRightsSwitchToAnotherUser)
{
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // The ids are copied because getpwnam returns static storage that a later lookup may
    // overwrite.
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    if (geteuid() != 0)
        GTEST_SKIP() << "switching users needs root";

    // Each switch gets its own child, so the test process stays root and the next case starts from
    // root again.
    RunInChild([&] {
        InProcessComponent component;
        ASSERT_EQ(component.ChangeProcessRightsByUserId(uid, true), KIV_OK);
        EXPECT_EQ(geteuid(), uid);
        // With true only the effective user changes; the real one is still root.
        EXPECT_EQ(getuid(), 0u);
        EXPECT_TRUE(component.Logged("Process has changed it's effective rights to " + std::to_string(uid) + ":" +
                                     std::to_string(gid) + "."));
    });
    RunInChild([&] {
        InProcessComponent component;
        ASSERT_EQ(component.ChangeProcessRightsByUserName("nobody", false), KIV_OK);
        EXPECT_EQ(getuid(), uid);
        EXPECT_EQ(getgid(), gid);
        // None of the starting user's supplementary groups is kept.
        gid_t groups[64];
        // getgroups returns -1 if there are more than 64 groups, which the next check turns into a
        // failure.
        const int count = getgroups(64, groups);
        ASSERT_GE(count, 0);
        for (int i = 0; i < count; ++i)
            EXPECT_NE(groups[i], 0u);
    });
    RunInChild([&] {
        InProcessComponent component;
        EXPECT_EQ(component.ChangeProcessRightsByUserName("kiv-no-such-user", false), KIV_E_INVALID_ARG);
        // An unknown name must leave the process with the user it had.
        EXPECT_EQ(getuid(), 0u);
    });
}

}  // namespace
}  // namespace kivtest
