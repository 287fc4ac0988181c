// The registry of pipe connections against scripted python3 store servers:
// one connection per pipe, a server that is down at first is reached by the
// worker thread, and a killed and restarted root server is reconnected.
#include "KivBasCommClientFixture.h"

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

TEST(KivBasCommPhysicalConnections, KilledRootServerIsReconnected)
{
    InstallationFolder installation;
    ScriptServer server(installation, kPipe);
    server.Start(4);
    StoreClient client(kPipe);
    ASSERT_EQ(client.Connect("/K", Type::Key, true), KIV_OK);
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

}  // namespace
