// The watchdog stand-in, which serves the store root, under hostile clients
// at a descriptor limit of 1024: a thousand silent connections each on the
// store's second pipe and on a command channel, and frames that announce
// lengths up to 2^32-1. The daemon lives, a new client of the main pipe is
// answered throughout, and every channel serves again once the flood is gone.
#include "KivStandInRun.h"

#include "component/KivCommandClient.h"

namespace kivtest {
namespace {

// Soft and hard, set in the daemon's process before it starts.
constexpr const char* kDescriptorLimit = "--nofile=1024:1024";
// Silent connections per flooded channel: far beyond what the limit holds.
constexpr const char* kFloodCount = "1000";
constexpr const char* kCommandChannel = "/Components/WD/Command";
// Generous for an answer, yet short of the store's handshake deadline (30 s),
// after which the server drops silent clients by itself: a client answered
// only then was starved by the flood.
constexpr auto kAnswerBound = std::chrono::seconds(20);
constexpr auto kAnswerPoll = std::chrono::milliseconds(10);

class HostileClients : public StandInRun {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(installation.folder.Ok());
        ASSERT_EQ(mkdir((installation.folder / "bin").c_str(), 0700), 0);
        ASSERT_EQ(symlink(KIV_DUMP_STAND_IN, (installation.folder / "bin/kivdump").c_str()), 0);
        // prlimit sets the limit on itself and then becomes the daemon.
        watchdog = std::make_unique<Program>(
            std::vector<std::string>{"prlimit", kDescriptorLimit, KIV_WATCHDOG, "Test"});
        ASSERT_TRUE(watchdog->Started());
        ASSERT_EQ(watchdog->ReadLine(), "READY");
        const KivBasCommConnectionParameters* root = Kiv8CommRootConnectionParameters::GetConnectionParameters();
        ASSERT_NE(root, nullptr);
        rootPipe = root->GetPipeConnectionPipeName().GetValue();
        ConnectStore();
        ChannelEndpoint endpoint(store);
        commandSocket = endpoint.SocketPath(kCommandChannel);
        ASSERT_FALSE(commandSocket.empty());
    }

    // A new store client on the pipe reaches the watchdog's key: the server
    // accepted it and answered its handshake and its first command.
    static bool Answered(const std::string& pipe)
    {
        KivBasCommConnectionParameters parameters;
        KivBasCommAssociativeMemory client;
        KeyConnection key;
        if (KIV_FAILED(parameters.SetPipeConnection(pipe.c_str())) || KIV_FAILED(client.Initialize(parameters)) ||
            KIV_FAILED(client.RegisterKeyWatcher("/Components/WD", key)))
            return false;
        const auto end = std::chrono::steady_clock::now() + kAnswerBound;
        while (key.connected.Count() == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(kAnswerPoll);
        const bool answered = key.connected.Count() != 0;
        EXPECT_EQ(client.UnregisterKeyWatcher("/Components/WD", key), KIV_OK);
        client.Destroy();
        return answered;
    }

    bool CommandChannelServes()
    {
        int result = -1;
        return KivCommandClient::RunUpdateOnChannel(store, kCommandChannel, "-antispam", false, result) == KIV_OK &&
               result == 0;
    }

    std::string Ask(Program& peer, const std::string& command)
    {
        EXPECT_TRUE(peer.WriteLine(command)) << command;
        return peer.ReadLine();
    }

    std::string rootPipe;
    std::string commandSocket;
};

TEST_F(HostileClients, TheDaemonLivesAndServesThroughFloodsAndHugeFrames)
{
    const std::string secondSocket = PipePath((rootPipe + "1").c_str());
    ASSERT_TRUE(Answered(rootPipe));
    ASSERT_TRUE(CommandChannelServes());

    Program peer({KIV_PYTHON3, KIV_FLOOD_PEER});
    ASSERT_TRUE(peer.Started());
    for (const std::string& target : {secondSocket, commandSocket}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(Ask(peer, "frames " + target).rfind("SENT ", 0), 0u);
        EXPECT_TRUE(Answered(rootPipe)) << "after the huge frames";
    }
    // The command channel first: nothing drops its silent clients, so its
    // flood holds its descriptors while the second pipe's comes.
    for (const std::string& target : {commandSocket, secondSocket}) {
        SCOPED_TRACE(target);
        const std::string held = Ask(peer, "flood " + target + " " + kFloodCount);
        EXPECT_EQ(held.rfind("HELD ", 0), 0u) << held;
        EXPECT_TRUE(Answered(rootPipe)) << "during the flood";
    }
    EXPECT_EQ(Ask(peer, "close"), "CLOSED");
    EXPECT_EQ(peer.Wait(), 0);

    EXPECT_TRUE(Answered(rootPipe));
    EXPECT_TRUE(Answered(rootPipe + "1")) << "the second pipe does not serve again";
    EXPECT_TRUE(CommandChannelServes()) << "the command channel does not serve again";
}

}  // namespace
}  // namespace kivtest
