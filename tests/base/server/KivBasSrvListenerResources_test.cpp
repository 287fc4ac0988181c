// A listener under pressure: a flood of silent clients pauses accepting while
// the process still has its reserve of descriptors, the connections it holds
// go on, and it accepts again once the flood is gone; a connection that the
// server manager refuses gives its slot in the connection limiter back.
#include "KivBasSrvConnectionTestSupport.h"

#include "base/daemon/KivBasSrvConnectionLimiter.h"
#include "support/KivTestChild.h"

#include <fcntl.h>

#include <atomic>

namespace {

using kivtest::Client;

// Low enough that a python3 peer fills it in a moment, high enough above the
// descriptors the test program itself holds.
constexpr rlim_t kSoftLimit = 400;
// Far more than fit under kSoftLimit.
constexpr unsigned int kFloodCount = 1000;

// Lowers the soft descriptor limit for the scope.
class SoftLimitScope {
public:
    explicit SoftLimitScope(rlim_t soft)
    {
        m_ok = getrlimit(RLIMIT_NOFILE, &m_saved) == 0;
        rlimit lowered = m_saved;
        lowered.rlim_cur = soft;
        m_ok = m_ok && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~SoftLimitScope()
    {
        if (m_ok)
            setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    bool Ok() const { return m_ok; }

private:
    rlimit m_saved{};
    bool m_ok = false;
};

// How many descriptors this process can still open, up to want.
unsigned int FreeDescriptors(unsigned int want)
{
    std::vector<int> opened;
    while (opened.size() < want) {
        const int descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (descriptor == -1)
            break;
        opened.push_back(descriptor);
    }
    for (int descriptor : opened)
        close(descriptor);
    return static_cast<unsigned int>(opened.size());
}

bool Echoes(const Client& client, const std::string& text)
{
    return client.Send(text) && client.Receive(text.size()) == text;
}

TEST(ListenerResources, AFloodPausesAcceptingAboveTheReserveAndAcceptingResumesAfterIt)
{
    kivtest::InstallationFolder installation;
    KivBasSrvCommunicationInstance instance;
    kivtest::TestServer server;
    KivBasSrvPipeListener listener;
    ASSERT_EQ(kivtest::ServePipe(server, instance, listener, "flooded"), KIV_OK);
    const std::string path = kivtest::PipePath("flooded");
    Client early;
    ASSERT_TRUE(early.ConnectUnix(path));
    ASSERT_TRUE(Echoes(early, "a"));

    // Started before the limit goes down, so the peer may hold its thousand.
    kivtest::Program peer({KIV_PYTHON3, KIV_FLOOD_PEER});
    ASSERT_TRUE(peer.Started());
    {
        SoftLimitScope limit(kSoftLimit);
        ASSERT_TRUE(limit.Ok());
        ASSERT_TRUE(peer.WriteLine("flood " + path + " " + std::to_string(kFloodCount)));
        const std::string held = peer.ReadLine();
        ASSERT_EQ(held.rfind("HELD ", 0), 0u) << held;
        EXPECT_LT(std::stoul(held.substr(5)), kFloodCount) << "the listener never paused";
        // The listener stopped while the reserve was still free, and the
        // connection it held before the flood is served.
        EXPECT_GE(FreeDescriptors(KivBasSrvSocketListener::DEFAULT_DESCRIPTOR_RESERVE / 2),
                  KivBasSrvSocketListener::DEFAULT_DESCRIPTOR_RESERVE / 2);
        EXPECT_TRUE(Echoes(early, "b"));

        ASSERT_TRUE(peer.WriteLine("close"));
        ASSERT_EQ(peer.ReadLine(), "CLOSED");
        Client late;
        ASSERT_TRUE(late.ConnectUnix(path));
        EXPECT_TRUE(Echoes(late, "c")) << "no accepting after the flood";
    }
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_EQ(server.Stop(), KIV_OK);
}

// A server manager that refuses every connection (no handler) while told to.
class RefusingServer : public kivtest::TestServer {
public:
    std::atomic<bool> refusing{true};
    int GetProtocolHandler(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int tag) override
    {
        return refusing ? KIV_E_OUT_OF_MEMORY : kivtest::TestServer::GetProtocolHandler(handler, tag);
    }
};

TEST(ListenerResources, ARefusedConnectionGivesItsLimiterSlotBack)
{
    constexpr unsigned int kMaximum = 2;
    constexpr unsigned int kRefused = 3 * kMaximum;
    kivtest::InstallationFolder installation;
    KivBasSrvCommunicationInstance instance;
    RefusingServer server;
    KivBasSrvConnectionLimiter limiter;
    ASSERT_EQ(limiter.Initialize(kMaximum, kMaximum), KIV_OK);
    KivBasSrvPipeListener listener;
    listener.SetConnectionLimiter(&limiter);
    ASSERT_EQ(kivtest::ServePipe(server, instance, listener, "refusing"), KIV_OK);
    const std::string path = kivtest::PipePath("refusing");
    for (unsigned int i = 0; i < kRefused; ++i) {
        Client refused;
        ASSERT_TRUE(refused.ConnectUnix(path));
        EXPECT_TRUE(refused.SeesClose()) << "client " << i;
    }
    unsigned int counted = kRefused;
    ASSERT_TRUE(kivtest::RunOnLoop(instance.GetEventManager(), [&] { counted = limiter.GetCount(); }));
    EXPECT_EQ(counted, 0u);

    server.refusing = false;
    Client served;
    ASSERT_TRUE(served.ConnectUnix(path));
    EXPECT_TRUE(Echoes(served, "x")) << "the limiter still counts the refused connections";
    EXPECT_EQ(server.Stop(), KIV_OK);
}

}  // namespace
