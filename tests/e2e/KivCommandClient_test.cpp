// The synchronous command client against the watchdog stand-in: the channel
// /Components/WD/Command opened through the store, RunUpdate "-antispam" in
// the format the handshake agreed, and the watchdog's result handed back.
#include "KivComponentRun.h"

#include "base/KivBasStreamUnixSocket.h"
#include "base/comm/KivBasCommAssociativeMemoryChannel.h"
#include "component/KivCommandClient.h"

namespace kivtest {
namespace {

class CommandClient : public ComponentRun {
protected:
    // Connects the store and waits until it has reached the watchdog's key.
    void ReachWatchdog()
    {
        ConnectStore();
        ASSERT_EQ(store.RegisterKeyWatcher("/Components/WD", watchdogKey), KIV_OK);
        ASSERT_TRUE(watchdogKey.connected.WaitFor());
    }
    void TearDown() override
    {
        if (store.Initialized()) {
            EXPECT_EQ(store.UnregisterKeyWatcher("/Components/WD", watchdogKey), KIV_OK);
        }
        ComponentRun::TearDown();
    }

    KeyConnection watchdogKey;
};

TEST_F(CommandClient, RunUpdateReturnsTheWatchdogsResult)
{
    ReachWatchdog();

    int result = 0;
    EXPECT_EQ(KivCommandClient::RunUpdateOnChannel(store, "/Components/WD/Command", "-antispam", false, result),
              KIV_OK);
    EXPECT_EQ(result, kRunUpdateResult);
    EXPECT_EQ(ReadFile(WatchdogRecord()), "RunUpdate -antispam flag=0 format=2\n");
}

TEST_F(CommandClient, LowerOfferedVersionIsTheFormat)
{
    ReachWatchdog();

    KivBasCommAssociativeMemoryChannel channel(store);
    ASSERT_EQ(channel.Open("/Components/WD/Command", false, nullptr), KIV_OK);
    KivCommandClient client(channel);
    ASSERT_EQ(client.InitializeProtocol(KIV_COMMAND_FORMAT_JOINED), KIV_OK);
    EXPECT_EQ(client.GetProtocolVersion(), KIV_COMMAND_FORMAT_JOINED);
    int result = 0;
    ASSERT_EQ(client.RunUpdate("-antispam", true, result), KIV_OK);
    EXPECT_EQ(result, kRunUpdateResult);
    EXPECT_EQ(ReadFile(WatchdogRecord()), "RunUpdate -antispam flag=1 format=1\n");
}

TEST_F(CommandClient, ChannelThatClosesInsteadOfAnsweringFails)
{
    // A component's channel does not take RunUpdate: it closes the connection.
    StartComponent();
    KivBasStreamUnixSocket socket;
    ASSERT_EQ(socket.Open(commandPipe.substr(installation.RunFolder().size() + 1).c_str(), false, nullptr), KIV_OK);
    KivCommandClient client(socket);
    ASSERT_EQ(client.InitializeProtocol(), KIV_OK);
    int result = 0;
    EXPECT_LT(client.RunUpdate("-antispam", false, result), 0);
    EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace kivtest
