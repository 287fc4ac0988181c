// A store client as the tests use it: a registry of pipe connections under its
// own client mutex, one recording user, and a stream connection on one path
// that is told of the connection the registry hands out; a scripted server
// session around one, and the hex of the fields the server prints.
#pragma once

#include "KivBasCommTestServer.h"

#include "base/comm/KivBasCommStreamConnection.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace kivtest {

// The hex of a string field, as the scripted server prints it.
inline std::string StringHex(const std::string& text)
{
    char head[17];
    std::snprintf(head, sizeof head, "%02zx00000000000000", text.size());
    std::string hex = head;
    for (char c : text) {
        char unit[5];
        std::snprintf(unit, sizeof unit, "%02x00", static_cast<unsigned char>(c));
        hex += unit;
    }
    return hex;
}

inline std::string QwordHex(unsigned long long value)
{
    std::string hex;
    for (int i = 0; i < 8; ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02llx", (value >> (8 * i)) & 0xFF);
        hex += byte;
    }
    return hex;
}

// A store client on one pipe.
class StoreClient {
public:
    using Connection = KivBasSmartPointer<detail::KivBasCommPhysicalConnectionBase>;

    explicit StoreClient(const char* pipe) : registry(clientMutex)
    {
        EXPECT_EQ(clientMutex.Create(false), KIV_OK);
        EXPECT_EQ(registry.Initialize(nullptr), KIV_OK);
        EXPECT_EQ(registry.Start(), KIV_OK);
        EXPECT_EQ(parameters.SetPipeConnection(pipe), KIV_OK);
    }
    ~StoreClient()
    {
        stream.Destroy();
        if (!connection.IsEmpty()) {
            connection = Connection();
            clientMutex.Acquire(-1);
            registry.ReleaseConnection(parameters, &user);
            clientMutex.Release();
        }
        registry.Stop();
    }

    // Gets the pipe's connection for the user (root or not); a connection that
    // is up at once is handed to the stream connection on path.
    int Connect(const char* path, detail::KivBasCommElementType::Type type, bool root = false)
    {
        KivBasStringBase<char> text;
        EXPECT_EQ(text.Assign(path), KIV_OK);
        EXPECT_EQ(stream.Initialize(text, type), KIV_OK);
        EXPECT_EQ(clientMutex.Acquire(-1), KIV_OK);
        const int result = registry.GetOrCreateConnection(parameters, &user, connection, root);
        if (KIV_SUCCEEDED(result) && connection->GetState() == detail::KivBasCommPhysicalConnectionBase::Connected)
            stream.ConnectionEstablished(connection);
        clientMutex.Release();
        return result;
    }

    KivBasSyncMutex clientMutex;
    detail::KivBasCommPhysicalConnections registry;
    KivBasCommConnectionParameters parameters;
    RecordingUser user;
    Connection connection;
    detail::KivBasCommStreamConnection stream;
};

// The scripted server on "store-pipe", started with the highest version it
// speaks and its options, and a client whose stream connection serves path.
struct ScriptSession {
    static constexpr const char* PIPE = "store-pipe";

    InstallationFolder installation;
    ScriptServer server{installation, PIPE};
    std::unique_ptr<StoreClient> client;

    ScriptSession(int version, const std::vector<std::string>& options, const char* path = "/K/v",
                  detail::KivBasCommElementType::Type type = detail::KivBasCommElementType::Value)
    {
        server.Start(version, options);
        client = std::make_unique<StoreClient>(PIPE);
        EXPECT_EQ(client->Connect(path, type), KIV_OK);
        EXPECT_TRUE(client->stream.IsOnline());
        EXPECT_EQ(server.NextLine(), "CONNECTED " + std::to_string(version));
    }
    detail::KivBasCommStreamConnection& Stream() { return client->stream; }
    KivBasSeekableStream& Value() { return client->stream.GetValueStream(); }
};

}  // namespace kivtest
