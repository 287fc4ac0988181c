// The registry of pipe connections against scripted python3 store servers:
// one connection per pipe, a server that is down at first is reached by the
// worker thread, and a killed and restarted root server is reconnected, also
// while other users of the root's pipe leave during the replacement.
#include "KivBasCommClientFixture.h"

#include <chrono>
#include <future>
#include <vector>

namespace {

using kivtest::ScriptServer;
using kivtest::StoreClient;
using kivtest::InstallationFolder;
using Type = detail::KivBasCommElementType;
using State = detail::KivBasCommPhysicalConnectionBase::ConnectionState;

const char kPipe[] = "store-pipe";
constexpr int kReplaced = -1;

TEST(KivBasCommPhysicalConnections, OnlyPipesAreSupported)
{
    KivBasSyncMutex mutex;
    ASSERT_EQ(mutex.Create(false), KIV_OK);
    detail::KivBasCommPhysicalConnections registry(mutex);
    ASSERT_EQ(registry.Initialize(nullptr), KIV_OK);
    KivBasCommConnectionParameters socketParameters;
    ASSERT_EQ(socketParameters.SetSocketConnection(), KIV_OK);
    KivBasSmartPointer<detail::KivBasCommPhysicalConnectionBase> connection;
    EXPECT_EQ(registry.CreateConnection(socketParameters, connection), KIV_E_NO_PIPE_NAME);
    EXPECT_TRUE(connection.IsEmpty());
}

TEST(KivBasCommPhysicalConnections, OnePipeOneConnection)
{
    InstallationFolder installation;
    ScriptServer server(installation, kPipe);
    server.Start(4);
    StoreClient client(kPipe);
    ASSERT_EQ(client.Connect("/K", Type::Key), KIV_OK);
    EXPECT_EQ(server.NextLine(), "CONNECTED 4");

    // A second user of the same pipe name gets the same object, without a
    // connect attempt: the next thing the server sees is the command.
    kivtest::RecordingUser second;
    KivBasCommConnectionParameters same;
    ASSERT_EQ(same.SetPipeConnection(kPipe), KIV_OK);
    StoreClient::Connection shared;
    ASSERT_EQ(client.clientMutex.Acquire(-1), KIV_OK);
    EXPECT_EQ(client.registry.GetOrCreateConnection(same, &second, shared, false), KIV_OK);
    client.clientMutex.Release();
    EXPECT_EQ(shared.Get(), client.connection.Get());
    long long size = 0;
    EXPECT_EQ(client.stream.GetValueDataSize(size), KIV_OK);
    EXPECT_EQ(server.NextLine().substr(0, 7), "CMD 117");

    ASSERT_EQ(client.clientMutex.Acquire(-1), KIV_OK);
    client.registry.ReleaseConnection(same, &second);
    client.clientMutex.Release();
}

TEST(KivBasCommPhysicalConnections, ServerDownAtFirstIsReachedLater)
{
    InstallationFolder installation;
    StoreClient client(kPipe);
    // No pipe yet: the connection is handed out before it is up.
    ASSERT_EQ(client.Connect("/K", Type::Key), KIV_OK);
    EXPECT_EQ(client.connection->GetState(), detail::KivBasCommPhysicalConnectionBase::NotConnected);
    EXPECT_FALSE(client.stream.IsOnline());
    ScriptServer server(installation, kPipe);
    server.Start(4);
    const std::vector<int> reports = client.user.WaitForReports(1);
    EXPECT_EQ(reports[0], detail::KivBasCommPhysicalConnectionBase::Connected);
    EXPECT_EQ(client.connection->GetState(), detail::KivBasCommPhysicalConnectionBase::Connected);
}

// The scripted server and a client that uses its pipe as the store root's.
struct RootSession {
    InstallationFolder installation;
    ScriptServer server{installation, kPipe};
    StoreClient client{kPipe};

    RootSession()
    {
        server.Start(4);
        EXPECT_EQ(client.Connect("/K", Type::Key, true), KIV_OK);
    }
};

TEST(KivBasCommPhysicalConnections, KilledRootServerIsReconnected)
{
    RootSession session;
    StoreClient& client = session.client;
    ScriptServer& server = session.server;
    ASSERT_EQ(client.connection->GetState(), detail::KivBasCommPhysicalConnectionBase::Connected);

    server.Kill();
    long long size = 0;
    // The peer is gone: the command fails and the connection is marked closed.
    EXPECT_TRUE(KIV_FAILED(client.stream.GetValueDataSize(size)));
    EXPECT_EQ(client.connection->GetState(), detail::KivBasCommPhysicalConnectionBase::Closed);
    server.Start(4);
    const std::vector<int> reports = client.user.WaitForReports(2);
    EXPECT_EQ(reports[0], kReplaced);
    EXPECT_EQ(reports[1], detail::KivBasCommPhysicalConnectionBase::Connected);

    // The replacement carries commands again.
    StoreClient::Connection replacement = client.user.Replacement();
    ASSERT_FALSE(replacement.IsEmpty());
    EXPECT_NE(replacement.Get(), client.connection.Get());
    client.stream.ConnectionEstablished(replacement);
    EXPECT_EQ(client.stream.GetValueDataSize(size), KIV_OK);
}

// A server that took the command and never answers holds the client only
// until the socket's deadline (shortened here) has passed: the command fails
// and the connection is marked closed, to be rebuilt.
TEST(KivBasCommPhysicalConnections, AServerThatNeverAnswersFailsTheCommandAtTheDeadline)
{
    constexpr int kShortDeadlineMs = 300;
    // Far beyond the deadline: only a client that waits without end gets here.
    constexpr auto kBound = std::chrono::seconds(60);
    struct DeadlineScope {
        DeadlineScope() { detail::KivBasCommSetSocketDeadline(kShortDeadlineMs); }
        ~DeadlineScope() { detail::KivBasCommSetSocketDeadline(detail::KIV_COMM_SOCKET_DEADLINE_MS); }
    } deadline;
    InstallationFolder installation;
    ScriptServer server(installation, kPipe);
    server.Start(4, {"hang=117"});
    StoreClient client(kPipe);
    ASSERT_EQ(client.Connect("/K", Type::Key), KIV_OK);
    ASSERT_EQ(server.NextLine(), "CONNECTED 4");

    std::future<int> command = std::async(std::launch::async, [&client] {
        long long size = 0;
        return client.stream.GetValueDataSize(size);
    });
    EXPECT_EQ(server.NextCommand().substr(0, 3), "117");
    const bool ended = command.wait_for(kBound) == std::future_status::ready;
    // A client still blocked is freed by the server's end, so the test ends.
    if (!ended)
        server.Kill();
    EXPECT_TRUE(ended) << "the command still waits for an answer";
    EXPECT_TRUE(KIV_FAILED(command.get()));
    EXPECT_EQ(client.connection->GetState(), detail::KivBasCommPhysicalConnectionBase::Closed);
}

// A user on the root's pipe that, like a path entry whose release also
// releases the paths below it, makes every user of the group leave when it is
// told of a replacement.
class LeavingUser : public kivtest::RecordingUser {
public:
    LeavingUser(detail::KivBasCommPhysicalConnections& registry, const KivBasCommConnectionParameters& parameters,
                std::vector<LeavingUser*>& group)
        : m_registry(registry), m_parameters(parameters), m_group(group)
    {
    }
    void ReplaceClosedRootConnection(const Connection& connection) override
    {
        RecordingUser::ReplaceClosedRootConnection(connection);
        for (LeavingUser* user : m_group)
            m_registry.ReleaseConnection(m_parameters, user);
    }

private:
    detail::KivBasCommPhysicalConnections& m_registry;
    const KivBasCommConnectionParameters& m_parameters;
    std::vector<LeavingUser*>& m_group;
};

TEST(KivBasCommPhysicalConnections, UsersLeavingDuringARootReplacementAreToldNoMore)
{
    RootSession session;
    StoreClient& client = session.client;
    ScriptServer& server = session.server;
    std::vector<LeavingUser*> group;
    LeavingUser first(client.registry, client.parameters, group);
    LeavingUser second(client.registry, client.parameters, group);
    group = {&first, &second};
    StoreClient::Connection held;
    ASSERT_EQ(client.clientMutex.Acquire(-1), KIV_OK);
    for (LeavingUser* user : group)
        EXPECT_EQ(client.registry.GetOrCreateConnection(client.parameters, user, held, false), KIV_OK);
    client.clientMutex.Release();

    server.Kill();
    long long size = 0;
    EXPECT_TRUE(KIV_FAILED(client.stream.GetValueDataSize(size)));
    server.Start(4);
    const std::vector<int> reports = client.user.WaitForReports(2);
    EXPECT_EQ(reports[0], kReplaced);
    EXPECT_EQ(reports[1], State::Connected);
    // Whichever came first took the whole group with it; the other was gone
    // when its turn came, and neither hears of the new connection.
    EXPECT_NE(first.Replacement().IsEmpty(), second.Replacement().IsEmpty());
    EXPECT_EQ(first.Reports().size() + second.Reports().size(), 1u);
}

}  // namespace
