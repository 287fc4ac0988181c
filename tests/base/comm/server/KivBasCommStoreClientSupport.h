// A store client of the tests: its own physical connection to the test
// server's pipe and a stream connection for one item over it.
#pragma once

#include "base/comm/KivBasCommStreamConnection.h"

#include "KivBasCommServerTestSupport.h"

namespace kivtest {

struct StoreClient {
    StoreClient(const char* item, detail::KivBasCommElementType::Type type)
    {
        EXPECT_EQ(mutex.Create(false), KIV_OK);
        EXPECT_EQ(connections.Initialize(nullptr), KIV_OK);
        KivBasCommConnectionParameters parameters;
        EXPECT_EQ(parameters.SetPipeConnection(kTestPipe), KIV_OK);
        EXPECT_EQ(connections.CreateConnection(parameters, connection), KIV_OK);
        EXPECT_EQ(connection->Connect(), KIV_OK);
        EXPECT_EQ(name.Assign(item), KIV_OK);
        EXPECT_EQ(stream.Initialize(name, type), KIV_OK);
        stream.ConnectionEstablished(connection);
    }
    ~StoreClient() { connection->Disconnect(); }

    KivBasSyncMutex mutex;
    detail::KivBasCommPhysicalConnections connections{mutex};
    KivBasSmartPointer<detail::KivBasCommPhysicalConnectionBase> connection;
    KivBasStringBase<char> name;
    detail::KivBasCommStreamConnection stream;
};

}  // namespace kivtest
