// The store client against the real store server in a second process under a
// temporary installation: a value's bytes read and written at any offset and
// in pieces through the value stream, and a killed and restarted server
// reconnected by the worker thread.
#include "KivBasCommClientFixture.h"

#include <cstring>

namespace {

using kivtest::ChildProgram;
using kivtest::StoreClient;
using kivtest::InstallationFolder;
using Type = detail::KivBasCommElementType;

const char kPipe[] = "kiv-e2e-store";
const char kValue[] = "/Components/Test/Value";

void StartServer(ChildProgram& server, const char* writeLimit = "0")
{
    server.Start({KIV_COMM_STORE_SERVER_PROCESS, kPipe, writeLimit});
    ASSERT_EQ(server.NextLine(), "READY");
}

TEST(KivBasCommStoreServer, ValueBytesAtAnyOffsetInPieces)
{
    InstallationFolder installation;
    ChildProgram server;
    StartServer(server, "4");
    StoreClient client(kPipe);
    ASSERT_EQ(client.Connect(kValue, Type::Value), KIV_OK);
    ASSERT_TRUE(client.stream.IsOnline());
    KivBasSeekableStream& value = client.stream.GetValueStream();

    const unsigned char text[] = "0123456789";
    // The server writes 4 bytes per command: the stream sends the rest.
    EXPECT_EQ(value.Write(3, text, 10), KIV_OK);
    long long size = 0;
    EXPECT_EQ(value.GetSize(size), KIV_OK);
    EXPECT_EQ(size, 13);
    unsigned char back[13];
    EXPECT_EQ(value.Read(0, back, 13), KIV_OK);
    EXPECT_EQ(std::memcmp(back, "\0\0\0" "0123456789", 13), 0);
    // One command with a count: the short answer at the end.
    unsigned int done = 0;
    EXPECT_EQ(value.Read(10, back, 8, &done), KIV_OK);
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(std::memcmp(back, "789", 3), 0);
    // Without a count a read past the end fails, whatever was read before.
    EXPECT_EQ(value.Read(10, back, 8), KIV_E_END_OF_STREAM);
    EXPECT_EQ(value.Resize(2), KIV_OK);
    EXPECT_EQ(value.GetSize(size), KIV_OK);
    EXPECT_EQ(size, 2);
    KivBasCommAssociativeMemoryValueParameters parameters;
    EXPECT_EQ(client.stream.GetValueParameters(parameters), KIV_OK);
    EXPECT_EQ(parameters.GetType(), 1);
}

TEST(KivBasCommStoreServer, KilledAndRestartedServerIsReconnected)
{
    InstallationFolder installation;
    ChildProgram server;
    StartServer(server);
    StoreClient client(kPipe);
    ASSERT_EQ(client.Connect("/Components/Test", Type::Key, true), KIV_OK);
    KivBasCommAssociativeMemoryKeyParameters key;
    ASSERT_EQ(client.stream.GetKeyParameters(key), KIV_OK);

    server.Kill();
    EXPECT_TRUE(KIV_FAILED(client.stream.GetKeyParameters(key)));
    StartServer(server);
    const std::vector<int> reports = client.user.WaitForReports(2);
    EXPECT_EQ(reports[0], -1);  // replaced
    EXPECT_EQ(reports[1], detail::KivBasCommPhysicalConnectionBase::Connected);
    client.stream.ConnectionEstablished(client.user.Replacement());
    EXPECT_EQ(client.stream.GetKeyParameters(key), KIV_OK);
}

}  // namespace
