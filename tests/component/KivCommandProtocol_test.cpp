// The command protocol instance on a real pipe: a small command server on the
// pipe-protocol server handler, spoken to by the python3 command client
// (which the component tests use as well): version choice, framing and XOR
// encoding from version 1, both argument formats, and the close that answers
// a command the server refuses.
#include <gtest/gtest.h>

#include <memory>

#include "component/KivCommandProtocolMessages.h"
#include "component/KivTcpdStatistic.h"
#include "server/KivBasPipeTestSupport.h"
#include "server/KivBasSrvConnectionTestSupport.h"

namespace {

using kivtest::Hex;
using kivtest::PeerProcess;

const char* const kPipe = "kiv-command-test";

// Answers Stop by the name, Statistic with fixed counters and RunUpdate with
// the number of arguments it read; refuses anything else.
class CommandServer : public KivCommandProtocol::ServerCallbackConnectionHandler {
public:
    // Reads the keyword first, since it decides which class the loader fills with the parameters.
    // A returned failure sends no response; the client then sees the connection close.
    int OnProtocolMessage(KivCommandProtocol::KivBasCommMessageLoader& loader) override
    {
        unsigned short keyword = 0;
        int result = loader.LoadStoredKeyword(keyword);
        if (KIV_FAILED(result))
            return result;
        if (keyword == KIV_COMMAND_STOP) {
            KivCommandProtocolStopMessage stop;
            result = loader.LoadParameters(keyword, stop);
            if (KIV_FAILED(result))
                return result;
            KivCommandProtocolStopResponse response;
            // The comparison respects case, so "tcpdaemon" is answered with KIV_E_INVALID_ARG.
            // That is an ordinary response and the connection stays open, unlike a failure
            // returned from this method.
            response.SetResult(stop.GetName().Compare("TcpDaemon") == 0 ? KIV_OK : KIV_E_INVALID_ARG);
            return SendProtocolMessage(response);
        }
        if (keyword == KIV_COMMAND_STATISTIC) {
            KivCommandProtocolStatisticMessage statistic;
            result = loader.LoadParameters(keyword, statistic);
            KivCommandProtocolStatisticResponse response;
            if (KIV_SUCCEEDED(result))
                result = response.SetParameters(KIV_OK, &Counters());
            return KIV_FAILED(result) ? result : SendProtocolMessage(response);
        }
        if (keyword == KIV_COMMAND_RUN_UPDATE) {
            KivCommandProtocolRunUpdateMessage update;
            result = loader.LoadParameters(keyword, update);
            if (KIV_FAILED(result))
                return result;
            KivCommandProtocolRunUpdateResponse response;
            // Packs two facts into the result: the number of arguments times 16, plus the format.
            // Two arguments in format 2 give 0x22; the same two joined by format 1 arrive as one
            // and give 0x11.
            response.SetResult(static_cast<int>(update.GetArguments().GetSize() * 0x10 + update.GetFormat()));
            return SendProtocolMessage(response);
        }
        return KIV_E_UNKNOWN_KEYWORD;
    }

    // Shared by the server's answer and the test's expected blob, so both come from the same
    // object.
    static KivTcpdStatistic& Counters()
    {
        static KivTcpdStatistic counters;
        // The initializer of a static runs once even if several threads get here together, so the
        // counters stay at two checked and one infected however often they are asked for.
        static const bool counted = [] {
            counters.IncrementChecked();
            counters.IncrementChecked();
            counters.IncrementInfected();
            return true;
        }();
        (void)counted;
        return counters;
    }
};

class KivCommandProtocolTest : public ::testing::Test {
protected:
    // Serves the pipe with a server that agrees to versions up to the given one. It can be called
    // again in the same test once the previous server has been stopped and released.
    void Start(unsigned short highestVersion)
    {
        server = std::make_unique<kivtest::TestServer>(
            kivtest::ProtocolHandlers(highestVersion, [] { return new (std::nothrow) CommandServer; }));
        ASSERT_EQ(kivtest::ServePipe(*server, instance, listener, kPipe), 0);
    }
    // The pointer is null if the test never started a server or has already released it.
    void TearDown() override
    {
        if (server)
            server->Stop();
    }
    // Connects here and hands the open socket to the python client, which runs the commands in the
    // given order and prints a line for each event.
    std::vector<std::string> Run(const std::vector<std::string>& arguments)
    {
        kivtest::Client client;
        EXPECT_TRUE(client.ConnectUnix(kivtest::PipePath(kPipe)));
        PeerProcess peer;
        EXPECT_TRUE(peer.Start(KIV_COMMAND_CLIENT_PY, client.fd, arguments));
        // The python process holds the connection from here on; a copy left open on this side
        // would keep it alive after the client has finished.
        client.Close();
        std::vector<std::string> lines = peer.Finish();
        EXPECT_EQ(peer.exitStatus, 0);
        return lines;
    }

    kivtest::InstallationFolder folder;
    KivBasSrvCommunicationInstance instance;
    KivBasSrvPipeListener listener;
    // Declared last and therefore destroyed first, before the listener and the instance that it
    // was started with.
    std::unique_ptr<kivtest::TestServer> server;
};

// Drops the lines that begin with the prefix and keeps the others in order. A line shorter than
// the prefix cannot match and is kept.
std::vector<std::string> Without(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::string> kept;
    for (const std::string& line : lines)
        if (line.compare(0, prefix.size(), prefix) != 0)
            kept.push_back(line);
    return kept;
}

TEST_F(KivCommandProtocolTest, CommandsAtTheHighestVersion)
{
    Start(KIV_COMMAND_HIGHEST_VERSION);
    KivBasMemoryStream blob;
    ASSERT_EQ(CommandServer::Counters().Store(blob), 0);
    const std::vector<std::string> lines =
        Run({"stop:TcpDaemon", "stop:tcpdaemon", "statistic", "runupdate:-antispam,-now", "runupdate:"});
    // Reading the last two results: two arguments in format 2 give 0x22, and an empty argument
    // text gives no arguments at all, hence 0x02.
    EXPECT_EQ(Without(lines, "REPLY "), (std::vector<std::string>{
                                            "AGREED 2",
                                            "RESULT 101 0x00000000",
                                            "RESULT 101 0xe0010002",
                                            "RESULT 105 0x00000000",
                                            "BLOB " + Hex(blob.GetBuffer(), blob.GetLength()),
                                            "RESULT 123 0x00000022",
                                            "RESULT 123 0x00000002",
                                        }));
}

TEST_F(KivCommandProtocolTest, HelloVersionsAndIds)
{
    struct Case {
        unsigned short serverVersion;
        std::vector<std::string> arguments;
        std::vector<std::string> expected;
    };
    // A version that is too high is refused and the client tries one lower, whereas a wrong id
    // ends the attempt without a second offer. After an unknown keyword, with or without
    // parameters, the connection closes and the stop command behind it gets no result.
    const std::vector<Case> cases = {
        {2, {"--version", "3", "runupdate:-a,-b"}, {"REFUSED 3 0xe001018d", "AGREED 2", "RESULT 123 0x00000022"}},
        {1, {"runupdate:-a,-b"}, {"REFUSED 2 0xe001018d", "AGREED 1", "RESULT 123 0x00000011"}},
        {2, {"--version", "1", "stop:TcpDaemon"}, {"AGREED 1", "RESULT 101 0x00000000"}},
        {2, {"--id", "KIVCOM", "stop:TcpDaemon"}, {"REFUSED 2 0xe001018c"}},
        {2, {"raw:102:0000000000000000", "stop:TcpDaemon"}, {"AGREED 2", "CLOSED"}},
        {2, {"raw:99", "stop:TcpDaemon"}, {"AGREED 2", "CLOSED"}},
    };
    for (const Case& c : cases) {
        Start(c.serverVersion);
        EXPECT_EQ(Without(Run(c.arguments), "REPLY "), c.expected) << c.arguments[0];
        // Every case uses the same pipe name, so the old server has to be gone before the next
        // Start.
        server->Stop();
        server.reset();
    }
}

}  // namespace
