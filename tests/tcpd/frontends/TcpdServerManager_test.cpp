// The line servers' manager: a session of the set kind for every connection,
// nothing for an unset kind, and no session left behind when making one fails
// at any allocation.
#include <gtest/gtest.h>

#include "TcpdLineServerOwner.h"
#include "server/KivBasSrvConnectionTestSupport.h"
#include "support/KivTestAllocFailure.h"
#include "tcpd/frontends/TcpdServerManager.h"
#include "tcpd/frontends/TcpdSmtpHandler.h"

namespace {

using Handler = KivBasSmartPointer<KivBasSrvProtocolHandler>;

// The three sessions are made while no connection exists, so the test ends them itself further
// down.
TEST(TcpdServerManager, MakesASessionOfItsKind)
{
    kivtest::RecordingLineServerOwner owner;
    TcpdServerManager manager(&owner);
    Handler first;
    Handler second;
    // A new manager has no kind yet, and 7 below is not one it knows. Both must give an error and
    // leave the handler pointer empty.
    EXPECT_EQ(manager.GetProtocolHandler(first, 0), KIV_E_TCPD_FAILURE);
    EXPECT_TRUE(first.IsEmpty());
    manager.SetKind(7);
    EXPECT_EQ(manager.GetProtocolHandler(first, 0), KIV_E_TCPD_FAILURE);
    EXPECT_TRUE(first.IsEmpty());

    // The same manager changes kind between two calls: the next session follows the new kind, and
    // the one already made stays as it was.
    manager.SetKind(TcpdServerManager::KIND_SMTP);
    ASSERT_EQ(manager.GetProtocolHandler(first, 0), KIV_OK);
    EXPECT_NE(dynamic_cast<TcpdSmtpHandler*>(first.Get()), nullptr);
    manager.SetKind(TcpdServerManager::KIND_SCAN_PORT);
    ASSERT_EQ(manager.GetProtocolHandler(second, 0), KIV_OK);
    ASSERT_NE(dynamic_cast<TcpdKivHandler*>(second.Get()), nullptr);
    // The kind is the same as for the second session, so a different pointer proves that sessions
    // are not shared between connections.
    Handler third;
    ASSERT_EQ(manager.GetProtocolHandler(third, 0), KIV_OK);
    EXPECT_NE(third.Get(), second.Get());

    // Each session holds itself until its connection ends.
    for (Handler* handler : {&first, &second, &third})
        (*handler)->BeforeDestruction(KIV_OK);
    // The calls are copied into one vector because begin and end must come from the same object.
    // Three ended sessions must leave three "remove" entries.
    const std::vector<std::string> calls = owner.Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "remove"), 3);

    Handler none;
    KivBasSmartPointer<KivBasSrvConnection> connection;
    EXPECT_EQ(manager.RegisterClient(connection, none), KIV_E_NOT_SUPPORTED);
}

TEST(TcpdServerManager, FailedSessionIsDestroyed)
{
    // Both kinds are tried, since each builds a session of its own type with its own allocations.
    for (int kind : {TcpdServerManager::KIND_SMTP, TcpdServerManager::KIND_SCAN_PORT}) {
        SCOPED_TRACE(kind);
        kivtest::RecordingLineServerOwner owner;
        TcpdServerManager manager(&owner);
        manager.SetKind(kind);
        KivTestForEachAllocationFailure([&](unsigned i) {
            Handler handler;
            int result = KIV_OK;
            bool fired = false;
            {
                // The inner block ends the forced failure before the checks below, which may
                // allocate memory themselves. Fired is read while the object still exists.
                KivTestAllocFailure failure(i);
                result = manager.GetProtocolHandler(handler, 0);
                fired = failure.Fired();
            }
            if (fired) {
                EXPECT_LT(result, 0);
                EXPECT_TRUE(handler.IsEmpty());
            } else {
                EXPECT_EQ(result, KIV_OK);
                // A finished session holds itself, so dropping the handler pointer alone would not
                // free it.
                handler->BeforeDestruction(KIV_OK);
            }
            // False means that allocation i was not reached and the session was made undisturbed.
            return fired;
        });
    }
}

// A connection that gets no session is closed without a word.
TEST(TcpdServerManager, UnsetKindRefusesConnections)
{
    kivtest::InstallationFolder folder;
    kivtest::RecordingLineServerOwner owner;
    KivBasSrvCommunicationInstance instance;
    KivBasSrvPipeListener listener;
    TcpdServerManager manager(&owner);
    ASSERT_EQ(kivtest::ServePipe(manager, instance, listener, "kiv-line-manager-test"), KIV_OK);
    // The connection itself succeeds; the refusal shows as a close right after it.
    kivtest::Client client;
    ASSERT_TRUE(client.ConnectUnix(kivtest::PipePath("kiv-line-manager-test")));
    EXPECT_TRUE(client.SeesClose());
    EXPECT_EQ(manager.Stop(), KIV_OK);
}

}  // namespace
