// The connection manager: starting and stopping with its communication
// instance, and the close of every client on stop.
#include "KivBasSrvConnectionTestSupport.h"

using kivtest::RecordingHandler;

namespace {

// Starts are not nested: two Start calls leave the instance's count at 1, and one Stop brings it
// back to 0. Stop also returns 0 before Initialize and before Start, without taking the count
// below 0.
TEST(ConnectionManagerTest, StartIsCountedOnceAndAStopWithoutStartDoesNothing)
{
    KivBasSrvCommunicationInstance instance;
    KivBasConnectionManager manager;
    EXPECT_FALSE(manager.IsInitialized());
    EXPECT_EQ(manager.Stop(), 0);
    ASSERT_EQ(manager.Initialize(&instance), 0);
    EXPECT_TRUE(manager.IsInitialized());
    EXPECT_EQ(manager.Stop(), 0);
    EXPECT_EQ(instance.GetStartCount(), 0);
    ASSERT_EQ(manager.Start(), 0);
    ASSERT_EQ(manager.Start(), 0);
    EXPECT_EQ(instance.GetStartCount(), 1);
    // Nothing registered: nothing to wait for.
    EXPECT_EQ(manager.Stop(), 0);
    EXPECT_EQ(instance.GetStartCount(), 0);
}

TEST(ConnectionManagerTest, StopClosesEveryClientAndHandsItsPendingRequestsBack)
{
    KivBasSrvCommunicationInstance instance;
    KivBasConnectionManager manager;
    ASSERT_EQ(manager.Initialize(&instance), 0);
    ASSERT_EQ(manager.Start(), 0);
    struct Client {
        KivBasSrvRequest read;
        unsigned char buffer[8];
        RecordingHandler* handler = new RecordingHandler;
        KivBasSmartPointer<KivBasSrvProtocolHandler> handlerReference;
        KivBasSmartPointer<KivBasSrvConnection> connection;
        int peer = -1;
        // Only the test's end is closed here, since ends[0] goes to the connection. The handler is
        // not deleted either, because handlerReference holds it.
        ~Client() { close(peer); }
    } clients[2];
    for (Client& client : clients) {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        client.peer = ends[1];
        // Nothing is ever written to the peer end, so this read stays pending until Stop has to
        // hand it back.
        client.handler->onStart = [&client](RecordingHandler& self, KivBasSrvRequest*) {
            client.read.CreateReadRequest(client.buffer, sizeof(client.buffer), false);
            EXPECT_EQ(self.Connection()->ScheduleRequest(&client.read), 0);
        };
        ASSERT_GE(client.handlerReference.Attach(client.handler), 0);
        ASSERT_GE(client.connection.Attach(new KivBasSrvSocketConnection(ends[0], false)), 0);
        ASSERT_EQ(manager.RegisterClient(client.connection, client.handlerReference), 0);
        // Without this wait Stop could run before the handler has started and scheduled its read.
        ASSERT_TRUE(client.handler->calls.WaitFor(1));
    }
    EXPECT_EQ(manager.GetClientCount(), 2u);
    EXPECT_EQ(manager.Stop(), 0);
    EXPECT_EQ(manager.GetClientCount(), 0u);
    for (Client& client : clients) {
        // Two codes are kept apart: the pending read comes back exactly once with
        // KIV_E_CONNECTION_CLOSED, while the handler itself ends with KIV_E_SHUTTING_DOWN.
        EXPECT_EQ(client.handler->ResultsOf(&client.read), std::vector<int>{KIV_E_CONNECTION_CLOSED});
        EXPECT_EQ(client.handler->DestructionCode(), KIV_E_SHUTTING_DOWN);
        // The test's own reference keeps the connection object alive after Stop, so its descriptor
        // can still be seen to be -1.
        EXPECT_EQ(client.connection->GetFd(), -1);
    }
}

TEST(ConnectionManagerTest, AnEmptyRegistrationIsRefused)
{
    KivBasSrvCommunicationInstance instance;
    KivBasConnectionManager manager;
    ASSERT_EQ(manager.Initialize(&instance), 0);
    KivBasSmartPointer<KivBasSrvConnection> connection;
    KivBasSmartPointer<KivBasSrvProtocolHandler> handler;
    EXPECT_EQ(manager.RegisterClient(connection, handler), KIV_E_INVALID_ARG);
    EXPECT_EQ(manager.GetClientCount(), 0u);
}

}  // namespace
