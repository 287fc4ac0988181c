// What the watchdog stand-in lets its clients add: to a component's key the
// two command channels only (and to the anti-spam daemon's its work channel),
// to /Components/ScanDaemon only a key named after the process that serves
// it, to its own keys nothing. And how it answers RunUpdate "-antispam" with
// the end of the update program it runs, serving everybody else meanwhile.
#include "KivStandInRun.h"

#include "aspam/engine/KivAspamStoreConnection.h"

#include "base/comm/KivBasCommAssociativeMemoryKey.h"
#include "base/comm/server/KivBasCommServerResult.h"
#include "component/KivCommandClient.h"

#include <future>
#include <sys/resource.h>
#include <sys/wait.h>

namespace kivtest {
namespace {

class WatchdogStandIn : public ComponentRun {
protected:
    WatchdogStandIn() { watchedComponents = {"Test", "AntiSpam"}; }
};

TEST_F(WatchdogStandIn, KeysTakeNothingButACommandChannelOfTheComponent)
{
    ConnectStore();
    // This process names itself, but the pipe it names is the watchdog's.
    const std::string ownPid = std::to_string(getpid());
    const struct {
        const char* key;
        int (KivBasCommAssociativeMemoryKey::*registration)(const KivBasCommAssociativeMemorySubItemParameters&,
                                                             KivBasCommKeySubItemCreationResultHandler*);
        std::string name;
    } cases[] = {
        {"/Components/Test", &KivBasCommAssociativeMemoryKey::RegisterChannelCreation, "Other"},
        {"/Components/Test", &KivBasCommAssociativeMemoryKey::RegisterChannelCreation, "WorkChannel"},
        {"/Components/AntiSpam", &KivBasCommAssociativeMemoryKey::RegisterChannelCreation, "Other"},
        {"/Components/AntiSpam", &KivBasCommAssociativeMemoryKey::RegisterValueCreation, "Score"},
        {"/Components/Test", &KivBasCommAssociativeMemoryKey::RegisterValueCreation, "State2"},
        {"/Components/Test", &KivBasCommAssociativeMemoryKey::RegisterSubkeyCreation, "Sub"},
        {"/Components/Test", &KivBasCommAssociativeMemoryKey::RegisterLockCreation, "Lock"},
        {"/Components", &KivBasCommAssociativeMemoryKey::RegisterChannelCreation, "Command"},
        {"/Components/WD", &KivBasCommAssociativeMemoryKey::RegisterChannelCreation, "Other"},
        {"", &KivBasCommAssociativeMemoryKey::RegisterSubkeyCreation, "Config"},
        {"/Config", &KivBasCommAssociativeMemoryKey::RegisterSubkeyCreation, "tcpd"},
        {"/Config/aspam", &KivBasCommAssociativeMemoryKey::RegisterValueCreation, "3"},
        {"/Config/aspmlist", &KivBasCommAssociativeMemoryKey::RegisterSubkeyCreation, "1"},
        {"/Components/ScanDaemon", &KivBasCommAssociativeMemoryKey::RegisterSubkeyCreation, ownPid},
        {"/Components/ScanDaemon", &KivBasCommAssociativeMemoryKey::RegisterSubkeyCreation, "Scanner"},
        {"/Components/ScanDaemon", &KivBasCommAssociativeMemoryKey::RegisterChannelCreation, "ScanPipe"},
        {"/Components/ScanDaemon", &KivBasCommAssociativeMemoryKey::RegisterValueCreation, "PID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.name);
        KeyConnection connection;
        ASSERT_EQ(store.RegisterKeyWatcher(c.key, connection), KIV_OK);
        ASSERT_TRUE(connection.connected.WaitFor());
        KivBasCommAssociativeMemoryKey key(store);
        ASSERT_EQ(key.Initialize(c.key), KIV_OK);
        KivBasCommAssociativeMemorySubItemParameters item;
        ASSERT_EQ(item.Assign(c.name.c_str(), *Kiv8CommRootConnectionParameters::GetConnectionParameters()), KIV_OK);
        EXPECT_EQ((key.*c.registration)(item, nullptr), KIV_E_STORE_ACCESS_REFUSED);
        EXPECT_EQ(key.Destroy(), KIV_OK);
        EXPECT_EQ(store.UnregisterKeyWatcher(c.key, connection), KIV_OK);
    }
}

// The values that the anti-spam engine and the rules update write: each
// client of the main pipe may set them, with no key of theirs opened.
TEST_F(WatchdogStandIn, TheEnginesValuesTakeWhatAClientWrites)
{
    ASSERT_EQ(KivAspamConnectStore(store), KIV_OK);
    unsigned long long written = 1700000000ULL;
    for (const char* path : {"/Components/AntiSpam/LastRuleUpdateTime", "/Config/aspam/0", "/Config/aspam/2",
                             "/Config/aspmlist/1"}) {
        SCOPED_TRACE(path);
        ++written;
        EXPECT_EQ(KivAspamWriteStoreValue(store, path,
                                          [written](KivBasCommAssociativeMemoryValue& value) {
                                              return value.SetQWordValue(written);
                                          }),
                  KIV_OK);
        // The value opened afresh holds what was written.
        unsigned long long read = 0;
        EXPECT_EQ(KivAspamWriteStoreValue(store, path,
                                          [&read](KivBasCommAssociativeMemoryValue& value) {
                                              return value.GetQWordValue(read);
                                          }),
                  KIV_OK);
        EXPECT_EQ(read, written);
    }
}

// The update program: it notes its start, then ends as the line it reads
// from its input (the watchdog's, which the test writes) says: "exit N" with
// status N, "kill" by SIGKILL.
constexpr const char* kUpdateScript =
    "#!/bin/sh\n"
    "echo started >> \"$0.record\"\n"
    "read how status\n"
    "[ \"$how\" = kill ] && kill -KILL $$\n"
    "exit \"$status\"\n";

class WatchdogUpdate : public StandInRun {
protected:
    WatchdogUpdate() { watchdogOptions = {"-u", UpdatePath()}; }

    std::string UpdatePath() const { return installation.folder / "update"; }
    void InstallScript(mode_t mode) const
    {
        WriteFile("update", kUpdateScript);
        ASSERT_EQ(chmod(UpdatePath().c_str(), mode), 0);
    }
    // RunUpdate with one argument through the store, as kivtcpd sends it: the
    // response's result, or the exchange's failure.
    int RunUpdate(const char* argument)
    {
        int result = 0;
        const int exchanged =
            KivCommandClient::RunUpdateOnChannel(store, "/Components/WD/Command", argument, false, result);
        return KIV_FAILED(exchanged) ? exchanged : result;
    }
};

struct UpdateEnd {
    const char* name;
    mode_t mode;  // 0: no program at all
    const char* line;
    int result;
};

void PrintTo(const UpdateEnd& end, std::ostream* out) { *out << end.name; }

class WatchdogUpdateEnd : public WatchdogUpdate, public ::testing::WithParamInterface<UpdateEnd> {};

TEST_P(WatchdogUpdateEnd, AnswersWithTheProgramsEnd)
{
    const UpdateEnd& end = GetParam();
    if (end.mode != 0)
        InstallScript(end.mode);
    ConnectStore();
    ASSERT_TRUE(watchdog->WriteLine(end.line));
    EXPECT_EQ(RunUpdate("-antispam"), end.result);
    EXPECT_EQ(Lines(ReadFile(WatchdogRecord())), std::vector<std::string>{"RunUpdate -antispam flag=0 format=2"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchdogUpdateEnd,
    ::testing::Values(UpdateEnd{"ExitsWithZero", 0700, "exit 0", KIV_OK},
                      UpdateEnd{"ExitsWithThree", 0700, "exit 3", KIV_E_FAILED},
                      UpdateEnd{"Killed", 0700, "kill", KIV_E_FAILED},
                      UpdateEnd{"NotExecutable", 0600, "exit 0", KIV_E_FAILED},
                      UpdateEnd{"Missing", 0, "exit 0", KIV_E_FAILED}),
    [](const ::testing::TestParamInfo<UpdateEnd>& info) { return std::string(info.param.name); });

TEST_F(WatchdogUpdate, ServesOthersWhileTheUpdateRunsAndAnswersAtItsEnd)
{
    InstallScript(0700);
    ConnectStore();
    std::future<int> update = std::async(std::launch::async, [this] { return RunUpdate("-antispam"); });
    ASSERT_TRUE(WaitForLine(UpdatePath() + ".record", "started"));

    // Another client's RunUpdate, opened through the store, gets its answer
    // while the first still waits.
    EXPECT_EQ(RunUpdate("-virus"), kRunUpdateResult);
    EXPECT_EQ(update.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    ASSERT_TRUE(watchdog->WriteLine("exit 0"));
    EXPECT_EQ(update.get(), KIV_OK);
    EXPECT_EQ(Lines(ReadFile(WatchdogRecord())),
              (std::vector<std::string>{"RunUpdate -antispam flag=0 format=2", "RunUpdate -virus flag=0 format=2"}));
}

// Only the soft limit, set by prlimit in the watchdog's process before it starts.
constexpr rlim_t kLowSoftLimit = 256;

class WatchdogDescriptorLimit : public ComponentRun {
protected:
    void SetUp() override
    {
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &ownLimit), 0);
        if (ownLimit.rlim_max == RLIM_INFINITY || ownLimit.rlim_max <= kLowSoftLimit)
            GTEST_SKIP() << "the hard descriptor limit leaves nothing to raise";
        ASSERT_TRUE(installation.folder.Ok());
        ASSERT_EQ(mkdir((installation.folder / "bin").c_str(), 0700), 0);
        ASSERT_EQ(symlink(KIV_DUMP_STAND_IN, (installation.folder / "bin/kivdump").c_str()), 0);
        // prlimit sets the limit on itself and then becomes the watchdog.
        watchdog = std::make_unique<Program>(std::vector<std::string>{
            "prlimit", "--nofile=" + std::to_string(kLowSoftLimit) + ":", KIV_WATCHDOG, "Test"});
        ASSERT_TRUE(watchdog->Started());
        ASSERT_EQ(watchdog->ReadLine(), "READY");
    }
    void TearDown() override
    {
        // A skipped run started no watchdog to stop.
        if (watchdog)
            ComponentRun::TearDown();
    }

    // The soft and hard "Max open files" of a running process, as the kernel shows them.
    static bool ReadDescriptorLimits(pid_t pid, unsigned long long& soft, unsigned long long& hard)
    {
        std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
        const std::string title = "Max open files";
        std::string line;
        while (std::getline(limits, line)) {
            if (line.rfind(title, 0) == 0)
                return std::sscanf(line.c_str() + title.size(), "%llu %llu", &soft, &hard) == 2;
        }
        return false;
    }

    rlimit ownLimit{};
};

TEST_F(WatchdogDescriptorLimit, RaisesItsSoftLimitToTheHardOne)
{
    unsigned long long soft = 0;
    unsigned long long hard = 0;
    ASSERT_TRUE(ReadDescriptorLimits(watchdog->Pid(), soft, hard));
    EXPECT_EQ(hard, ownLimit.rlim_max);
    EXPECT_EQ(soft, ownLimit.rlim_max);
}

}  // namespace
}  // namespace kivtest
