// The component's own store server: the key it serves, its name, a second
// connect, a pipe that cannot be opened, and disconnecting.
#include "component/KivCommRoot.h"
#include "server/KivBasSrvConnectionTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace {

constexpr const char* kPipe = "kivtest-component";
// An octal literal, so the value is 8. Both the Connect call and the GetRights check use this
// constant.
constexpr unsigned int kComponentRights = 010;

// Uses lstat, so a symbolic link of that name does not count as a socket. A missing entry and any
// other lstat failure both give false.
bool SocketExists(const kivtest::InstallationFolder& installation, const std::string& name)
{
    struct stat status {};
    return lstat((installation.RunFolder() + "/" + name).c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// Returns the first failure, whether from setting the pipe name or from Connect itself, so callers
// cannot tell from the code alone which step refused.
int ConnectOn(KivCommRoot& root, const char* path, const std::string& pipe)
{
    KivBasCommConnectionParameters parameters;
    const int result = parameters.SetPipeConnection(pipe.c_str());
    return KIV_FAILED(result) ? result : root.Connect(path, parameters, kComponentRights, 0);
}

TEST(KivCommRoot, ServesTheKeyAtItsPathUnderTheLeafName)
{
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"/Components/TcpDaemon", "TcpDaemon"},
        {"/Components/AntiSpam", "AntiSpam"},
        {"Standalone", "Standalone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A new folder and root for each case, because a connected root refuses another connect.
        // The root is declared second and so destroyed first, while the folder object still
        // exists.
        kivtest::InstallationFolder installation;
        KivCommRoot root;
        ASSERT_EQ(ConnectOn(root, c.path, kPipe), KIV_OK);
        EXPECT_STREQ(root.GetName().GetValue(), c.name);
        EXPECT_STREQ(root.GetPath().GetValue(), c.path);
        EXPECT_STREQ(root.GetConnectionParameters().GetPipeConnectionPipeName().GetValue(), kPipe);
        // Compares addresses: the server has to hand out the root's own key creator, not an equal
        // one.
        EXPECT_EQ(root.GetServer().GetKeyCreator(c.path), &root.GetKeyCreator());
        EXPECT_EQ(root.GetKeyCreator().GetRights(), kComponentRights);
        EXPECT_TRUE(SocketExists(installation, kPipe));
    }
}

TEST(KivCommRoot, SecondConnectChangesNothing)
{
    kivtest::InstallationFolder installation;
    KivCommRoot root;
    ASSERT_EQ(ConnectOn(root, "/Components/TcpDaemon", kPipe), KIV_OK);
    // Path and pipe both differ from the first call, so a partial takeover of either would show in
    // the checks below.
    EXPECT_EQ(ConnectOn(root, "/Components/Other", "kivtest-other"), KIV_W_STILL_RUNNING);
    EXPECT_STREQ(root.GetPath().GetValue(), "/Components/TcpDaemon");
    EXPECT_TRUE(SocketExists(installation, kPipe));
    EXPECT_FALSE(SocketExists(installation, "kivtest-other"));
    EXPECT_NE(root.GetServer().GetKeyCreator("/Components/TcpDaemon"), nullptr);
}

TEST(KivCommRoot, PipeThatCannotBeOpenedLeavesNothingRegistered)
{
    kivtest::InstallationFolder installation;
    KivCommRoot root;
    // A socket path beyond what a Unix-domain address holds.
    const std::string tooLong(120, 'p');
    // On Linux the path field of a Unix-domain address has 108 bytes, so the 120 characters are
    // too many even before the folder is put in front.
    EXPECT_LT(ConnectOn(root, "/Components/TcpDaemon", tooLong), 0);
    EXPECT_FALSE(root.IsConnected());
    EXPECT_EQ(root.GetServer().GetKeyCreator("/Components/TcpDaemon"), nullptr);

    // The same root is used again, which shows that the failed attempt left no state that blocks a
    // later connect.
    ASSERT_EQ(ConnectOn(root, "/Components/TcpDaemon", kPipe), KIV_OK);
    EXPECT_EQ(root.GetServer().GetKeyCreator("/Components/TcpDaemon"), &root.GetKeyCreator());
}

TEST(KivCommRoot, DisconnectWithdrawsTheKeyAndMayConnectAgain)
{
    kivtest::InstallationFolder installation;
    KivCommRoot root;
    ASSERT_EQ(ConnectOn(root, "/Components/TcpDaemon", kPipe), KIV_OK);
    root.Disconnect();
    EXPECT_FALSE(root.IsConnected());
    EXPECT_EQ(root.GetServer().GetKeyCreator("/Components/TcpDaemon"), nullptr);
    EXPECT_FALSE(SocketExists(installation, kPipe));
    // Disconnecting twice has to be harmless; the connect that follows shows that the root is
    // still usable.
    root.Disconnect();

    ASSERT_EQ(ConnectOn(root, "/Components/TcpDaemon", kPipe), KIV_OK);
    EXPECT_TRUE(SocketExists(installation, kPipe));
}

TEST(KivCommRoot, DestroyingAConnectedRootClosesItsPipe)
{
    kivtest::InstallationFolder installation;
    {
        // The inner scope ends the root without a Disconnect, so its destructor has to remove the
        // socket, while the folder outlives it for the check.
        KivCommRoot root;
        ASSERT_EQ(ConnectOn(root, "/Components/TcpDaemon", kPipe), KIV_OK);
    }
    EXPECT_FALSE(SocketExists(installation, kPipe));
}

}  // namespace
