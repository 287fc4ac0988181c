// What the watchdog stand-in lets its clients add: to a component's key the
// two command channels only (and to the anti-spam daemon's its work channel),
// to /Components/ScanDaemon only a key named after the process that serves
// it, to its own keys nothing.
#include "KivComponentRun.h"

#include "base/comm/KivBasCommAssociativeMemoryKey.h"
#include "base/comm/server/KivBasCommServerResult.h"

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

}  // namespace
}  // namespace kivtest
