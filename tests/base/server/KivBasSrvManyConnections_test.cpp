// One loop holds a thousand idle pipe connections and a thousand idle TCP
// connections at once and still echoes on every one of them.
#include "KivBasSrvConnectionTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

// Also sets the TCP backlog and the split between pipe and TCP clients, so a change here moves
// them together.
constexpr unsigned int kPerKind = 1000;
// Both ends of every connection live in this process, plus some spare.
constexpr rlim_t kDescriptorsNeeded = 4 * kPerKind + 256;

// Two thousand connections with two ends each take 4000 descriptors, and the spare makes it 4256;
// the limit is raised before anything is opened.
TEST(ManyConnectionsTest, OneLoopServesAThousandPipeAndAThousandTcpConnections)
{
    ASSERT_TRUE(kivtest::RaiseDescriptorLimit(kDescriptorsNeeded));
    kivtest::InstallationFolder installation;
    KivBasSrvCommunicationInstance instance;
    kivtest::TestServer server;
    ASSERT_EQ(server.Initialize(&instance), 0);

    KivBasSrvPipeListener pipeListener;
    KivBasSrvPipeParameters parameters;
    ASSERT_EQ(parameters.Initialize("many", nullptr, kPerKind, 0, false, {}, {}, {}, 8192, 8192, 0), 0);
    ASSERT_EQ(pipeListener.SetParameters(parameters), 0);
    ASSERT_EQ(server.RegisterListener(&pipeListener), 0);

    KivBasSrvSocketListener tcpListener;
    sockaddr_in loopback{};
    // The port stays zero, so the system picks a free one, which is read back from the listener's
    // socket after the start.
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    KivBasSocketAddress address;
    ASSERT_GE(address.Assign(reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback)), 0);
    ASSERT_GE(address.SetType(KivBasSocketAddress::TypeStream), 0);
    ASSERT_EQ(tcpListener.SetListeningAddress(address), 0);
    // Lets a burst of clients queue while the loop catches up; the system may cap the value.
    tcpListener.SetListenBacklog(kPerKind);
    ASSERT_EQ(server.RegisterListener(&tcpListener), 0);
    ASSERT_EQ(server.Start(), 0);
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    ASSERT_EQ(getsockname(tcpListener.GetFd(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    // The same object now carries the real port, and the TCP clients below connect to it.
    ASSERT_GE(address.Assign(reinterpret_cast<sockaddr*>(&bound), length), 0);

    const std::string path = kivtest::PipePath("many");
    std::vector<std::unique_ptr<kivtest::Client>> clients;
    // Clients 0 to 999 use the pipe, 1000 to 1999 use TCP.
    for (unsigned int i = 0; i < 2 * kPerKind; ++i) {
        clients.push_back(std::make_unique<kivtest::Client>());
        const bool connected = i < kPerKind ? clients.back()->ConnectUnix(path) : clients.back()->ConnectAddress(address);
        ASSERT_TRUE(connected) << "client " << i << " errno " << errno;
    }
    // A client's connect can succeed before the loop has accepted it, so the count is polled, and
    // read on the loop itself. The bound on attempts turns a lost connection into a failed check
    // instead of a hang.
    unsigned int held = 0;
    for (unsigned int attempt = 0; attempt < 1000000 && held < 2 * kPerKind; ++attempt)
        ASSERT_TRUE(kivtest::RunOnLoop(instance.GetEventManager(), [&] { held = server.GetConnectionCount(); }));
    EXPECT_EQ(held, 2 * kPerKind);

    // Everybody speaks before anybody listens for the answer.
    for (unsigned int i = 0; i < clients.size(); ++i)
        ASSERT_TRUE(clients[i]->Send(std::to_string(i % 10)));
    // Client 1234 expects a 4, so an answer that went to its neighbour is not counted.
    unsigned int echoed = 0;
    for (unsigned int i = 0; i < clients.size(); ++i)
        echoed += clients[i]->Receive(1) == std::to_string(i % 10) ? 1 : 0;
    EXPECT_EQ(echoed, 2 * kPerKind);
    // The clients are still connected here, so stopping has to cope with all the open connections.
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
