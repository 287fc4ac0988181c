// A store client as the tests use it: a registry of pipe connections under its
// own client mutex, one recording user, and a stream connection on one path
// that is told of the connection the registry hands out.
#pragma once

#include "KivBasCommTestServer.h"

#include "base/comm/KivBasCommStreamConnection.h"

namespace kivtest {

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

}  // namespace kivtest
