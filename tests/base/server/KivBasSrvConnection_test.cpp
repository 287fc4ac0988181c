// Socket and pipe connections on a real loop: the order of reads, writes and
// descriptors, the end of a connection, timers and event waits, connecting
// with and without retries, pipe names, and hand-overs that fail.
#include "KivBasSrvConnectionTestSupport.h"
#include "base/KivBasUnixFdTransport.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cstring>

using kivtest::HandlerCall;
using kivtest::RecordingHandler;

namespace {

// Wraps an errno value in the framework's error-severity code, so a test can compare it with what
// a connection reports. The pipe test below expects ErrnoCode(ENOENT), for example, and not the
// bare errno number.
int ErrnoCode(int value) { return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, value); }

// The test body runs on the test thread and the handler's reactions run on the manager's loop
// thread. A test therefore sets its reactions first, then registers the connection, and reads what
// the loop wrote only after waiting on one of the handler's signals.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // From here the smart pointer keeps the handler alive for the whole test. That is why a
        // test may still ask the raw pointer for its calls after the manager has dropped the
        // connection.
        ASSERT_GE(handlerReference.Attach(handler), 0);
        ASSERT_GE(manager.Initialize(&instance), 0);
        ASSERT_GE(manager.Start(), 0);
    }
    void TearDown() override
    {
        // The manager stops before the peer is closed. Closing the peer with the loop still
        // running would hand a pending read back to the handler, whose reactions may refer to
        // locals of a test body that has already returned.
        manager.Stop();
        if (peer >= 0)
            close(peer);
    }

    // A connection on one end of a socket pair, registered with the manager;
    // the test keeps the other end as peer.
    void RegisterSocketPair(bool descriptorTransport)
    {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        peer = ends[1];
        // The connection takes over ends[0] and closes it, so the test closes only ends[1],
        // through peer.
        KivBasSrvSocketConnection* made = new KivBasSrvSocketConnection(ends[0], descriptorTransport);
        ASSERT_GE(made->SetNonBlocking(true), 0);
        Register(made);
    }
    // The start call can reach the handler on the loop thread before RegisterClient returns.
    // Whatever onStart and onBack need must be in place before this is called.
    void Register(KivBasSrvConnection* made)
    {
        ASSERT_GE(connection.Attach(made), 0);
        ASSERT_GE(manager.RegisterClient(connection, handlerReference), 0);
    }
    std::string Text(const unsigned char* data, unsigned int count) { return std::string(data, data + count); }

    // Members are destroyed in reverse order, so the manager, which was given a pointer to the
    // instance, goes before the instance does.
    KivBasSrvCommunicationInstance instance;
    KivBasConnectionManager manager;
    // Requests outlive the connection that may still point at them.
    KivBasSrvRequest first;
    KivBasSrvRequest second;
    KivBasSrvRequest third;
    KivBasSrvRequest fourth;
    unsigned char bufferA[64] = {};
    unsigned char bufferB[64] = {};
    // Owned by handlerReference once SetUp has attached it; nothing deletes this pointer directly.
    RecordingHandler* handler = new RecordingHandler;
    KivBasSmartPointer<KivBasSrvConnection> connection;
    KivBasSmartPointer<KivBasSrvProtocolHandler> handlerReference;
    // The test's end of the socket pair, or -1 when there is none. A test that closes it early
    // must set it back to -1, or TearDown would close the same number again, which may by then
    // belong to another descriptor.
    int peer = -1;
};

// Schedules two writes and two reads in one go from the start call and checks that they come back
// in that order. The two reads differ in their last argument: the first is content with whatever
// has arrived, the second waits for its full count.
TEST_F(ConnectionTest, WritesLeaveAndReadsArriveInSchedulingOrder)
{
    // The write requests point at these arrays and run after onStart has returned, so the data
    // must not live on the lambda's stack. The counts 5 and 6 leave out the terminating null.
    static const unsigned char hello[] = "hello";
    static const unsigned char world[] = " world";
    handler->onStart = [&](RecordingHandler& self, KivBasSrvRequest*) {
        first.CreateWriteRequest(hello, 5, false);
        second.CreateWriteRequest(world, 6, false);
        third.CreateReadRequest(bufferA, sizeof(bufferA), true);
        fourth.CreateReadRequest(bufferB, 6, false);
        for (KivBasSrvRequest* request : {&first, &second, &third, &fourth})
            EXPECT_EQ(self.Connection()->ScheduleRequest(request), 0);
    };
    RegisterSocketPair(false);
    // Borrows the peer descriptor for its bounded receive and send. It has to give it up again
    // before the test ends, because both the client's destructor and TearDown would otherwise
    // close it.
    kivtest::Client peerClient;
    peerClient.fd = peer;
    EXPECT_EQ(peerClient.Receive(11), "hello world");
    ASSERT_TRUE(peerClient.Send("abc"));
    // Waiting here before sending more keeps the messages apart. If "def" were sent earlier, the
    // partial read with its 64-byte buffer could return "abcdef" and leave the last read short.
    ASSERT_TRUE(handler->calls.WaitFor(4));  // start, two writes, the partial read
    ASSERT_TRUE(peerClient.Send("def"));
    ASSERT_TRUE(peerClient.Send("ghi"));
    // The count is a total since the start: one start call and four returned requests. The last
    // read asked for 6 bytes, so "def" alone does not complete it and it comes back only after
    // "ghi".
    ASSERT_TRUE(handler->calls.WaitFor(5));
    peerClient.fd = -1;

    std::vector<KivBasSrvRequest*> order;
    for (const HandlerCall& call : handler->Calls())
        if (call.kind == HandlerCall::Back) {
            order.push_back(call.request);
            EXPECT_EQ(call.code, 0);
        }
    EXPECT_EQ(order, (std::vector<KivBasSrvRequest*>{&first, &second, &third, &fourth}));
    EXPECT_EQ(Text(bufferA, third.GetPartialOperationCount()), "abc");
    EXPECT_EQ(Text(bufferB, fourth.GetPartialOperationCount()), "defghi");
}

// The peer closes while a read for 64 bytes is pending and no data was sent. The request comes
// back first, then the handler gets its destruction call with the same code, and finally the
// manager's client count falls to zero.
TEST_F(ConnectionTest, PeerCloseHandsThePendingReadBackAndTheManagerDropsTheConnection)
{
    handler->onStart = [&](RecordingHandler& self, KivBasSrvRequest*) {
        first.CreateReadRequest(bufferA, sizeof(bufferA), false);
        EXPECT_EQ(self.Connection()->ScheduleRequest(&first), 0);
    };
    RegisterSocketPair(false);
    // The recorder notifies after onStart has run, so the read is known to be scheduled before the
    // peer closes.
    ASSERT_TRUE(handler->calls.WaitFor(1));
    close(peer);
    peer = -1;
    ASSERT_TRUE(handler->destroyed.WaitFor());
    EXPECT_EQ(handler->ResultsOf(&first), std::vector<int>{KIV_E_CONNECTION_CLOSED});
    EXPECT_EQ(handler->DestructionCode(), KIV_E_CONNECTION_CLOSED);
    EXPECT_FALSE(first.IsScheduled());
    // The manager drops the connection at the end of the same event.
    ASSERT_TRUE(kivtest::RunOnLoop(instance.GetEventManager(), [] {}));
    // The empty function gets its turn on the loop only after the event that closed the connection
    // has ended, so the count no longer races with the removal.
    EXPECT_EQ(manager.GetClientCount(), 0u);
}

// Two closes in a row from the same reaction: the destruction call carries the EIO code of the
// first and ignores the second. The pending read does not get that code; it comes back with
// KIV_E_CONNECTION_CLOSED.
TEST_F(ConnectionTest, CloseKeepsTheFirstCode)
{
    const int firstCode = ErrnoCode(EIO);
    handler->onStart = [&](RecordingHandler& self, KivBasSrvRequest*) {
        first.CreateReadRequest(bufferA, sizeof(bufferA), false);
        EXPECT_EQ(self.Connection()->ScheduleRequest(&first), 0);
        self.Connection()->Close(firstCode);
        self.Connection()->Close(KIV_E_FAILED);
    };
    RegisterSocketPair(false);
    ASSERT_TRUE(handler->destroyed.WaitFor());
    EXPECT_EQ(handler->DestructionCode(), firstCode);
    EXPECT_EQ(handler->ResultsOf(&first), std::vector<int>{KIV_E_CONNECTION_CLOSED});
}

TEST_F(ConnectionTest, AHandlerThatSchedulesAgainWhileTheConnectionClosesCannotKeepItOpen)
{
    std::vector<int> rescheduled;
    handler->onStart = [&](RecordingHandler& self, KivBasSrvRequest*) {
        first.CreateReadRequest(bufferA, sizeof(bufferA), false);
        EXPECT_EQ(self.Connection()->ScheduleRequest(&first), 0);
    };
    // Runs while the connection is closing and tries to put the same read back. The refusal is the
    // return value of ScheduleRequest and does not lead to another Schedule call, so both lists
    // checked at the end hold exactly one entry.
    handler->onBack = [&](RecordingHandler& self, KivBasSrvRequest* request) {
        first.CreateReadRequest(bufferA, sizeof(bufferA), false);
        rescheduled.push_back(self.Connection()->ScheduleRequest(request));
    };
    RegisterSocketPair(false);
    ASSERT_TRUE(handler->calls.WaitFor(1));
    close(peer);
    peer = -1;
    ASSERT_TRUE(handler->destroyed.WaitFor());
    EXPECT_EQ(rescheduled, std::vector<int>{KIV_E_CONNECTION_CLOSED});
    EXPECT_EQ(handler->ResultsOf(&first), std::vector<int>{KIV_E_CONNECTION_CLOSED});
}

TEST_F(ConnectionTest, ATimerComesBackOnceWithZeroAndAWithdrawnOneNever)
{
    // The starting values differ from the expected results, so a reaction that did not run cannot
    // pass for a correct answer.
    int readWithdrawal = 0;
    int absentWithdrawal = 0;
    int withdrawal = 1;
    handler->onStart = [&](RecordingHandler& self, KivBasSrvRequest*) {
        first.CreateTimerRequest(1);
        // Ten minutes, so the timer cannot expire during the test and its absence from the calls
        // is due to the withdrawal.
        second.CreateTimerRequest(600000);
        third.CreateReadRequest(bufferA, 1, false);
        fourth.CreateTimerRequest(5);
        // Only timers are withdrawn in this test. A read is refused by its kind with
        // KIV_E_NOT_SUPPORTED, even though it is not scheduled yet, while a timer that was not
        // scheduled gives KIV_E_NOT_ACTIVE.
        readWithdrawal = self.Connection()->UnscheduleRequest(&third);
        absentWithdrawal = self.Connection()->UnscheduleRequest(&fourth);
        EXPECT_EQ(self.Connection()->ScheduleRequest(&first), 0);
        EXPECT_EQ(self.Connection()->ScheduleRequest(&second), 0);
        withdrawal = self.Connection()->UnscheduleRequest(&second);
        EXPECT_EQ(self.Connection()->ScheduleRequest(&third), 0);
    };
    RegisterSocketPair(false);
    // The start call and the return of the 1 ms timer. The read is still pending at this point and
    // comes back when the peer closes.
    ASSERT_TRUE(handler->calls.WaitFor(2));
    close(peer);
    peer = -1;
    ASSERT_TRUE(handler->destroyed.WaitFor());
    EXPECT_EQ(readWithdrawal, KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(absentWithdrawal, KIV_E_NOT_ACTIVE);
    EXPECT_EQ(withdrawal, 0);
    EXPECT_EQ(handler->ResultsOf(&first), std::vector<int>{0});
    EXPECT_TRUE(handler->ResultsOf(&second).empty());
    EXPECT_FALSE(second.IsScheduled());
}

// An event that is already set ends the request with 0, with or without a timeout. One that is not
// set ends it with KIV_W_TIMEOUT after 1 ms, which is a warning and not an error.
TEST_F(ConnectionTest, AnEventRequestEndsWithTheEventOrItsTimeout)
{
    struct Case {
        bool set;
        int timeoutMs;
        int result;
    } cases[] = {{true, -1, 0}, {true, 600000, 0}, {false, 1, KIV_W_TIMEOUT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "set " << c.set << " timeout " << c.timeoutMs);
        KivBasSrvSyncEvent event;
        ASSERT_GE(event.Create(KivBasSyncEvent::ManualReset, c.set), 0);
        // Declared ahead of the connection pointer, so that on leaving the pass the connection
        // goes first and does not outlive a request it may point at.
        KivBasSrvRequest request;
        RecordingHandler* waiter = new RecordingHandler;
        waiter->onStart = [&](RecordingHandler& self, KivBasSrvRequest*) {
            request.CreateEventRequest(&event, c.timeoutMs);
            EXPECT_EQ(self.Connection()->ScheduleRequest(&request), 0);
        };
        // Closing from the reaction leads to the destruction call that the test thread waits for;
        // the socket pair itself carries no data here.
        waiter->onBack = [](RecordingHandler& self, KivBasSrvRequest*) { self.Connection()->Close(0); };
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        KivBasSmartPointer<KivBasSrvConnection> held;
        KivBasSmartPointer<KivBasSrvProtocolHandler> heldHandler;
        ASSERT_GE(held.Attach(new KivBasSrvSocketConnection(ends[0], false)), 0);
        ASSERT_GE(heldHandler.Attach(waiter), 0);
        ASSERT_GE(manager.RegisterClient(held, heldHandler), 0);
        ASSERT_TRUE(waiter->destroyed.WaitFor());
        close(ends[1]);
        // One call back per request, with the result from the table. The zero-wait check that
        // follows gives 0 for the set event because a manual-reset event stays set after a wait.
        EXPECT_EQ(waiter->ResultsOf(&request), std::vector<int>{c.result});
        // The connection leaves the synchronisation event as it found it.
        EXPECT_EQ(event.Wait(0), c.set ? 0 : KIV_W_TIMEOUT);
    }
}

TEST_F(ConnectionTest, ADataReadStopsInFrontOfADescriptorThatFollowsTheData)
{
    kivtest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    const std::string file = folder / "passed";
    {
        FILE* out = fopen(file.c_str(), "w");
        ASSERT_NE(out, nullptr);
        fputs("content of the passed file", out);
        fclose(out);
    }
    // Starts as the "none" value, so the later check proves that the second request stored a
    // descriptor.
    unsigned long long received = KivBasSrvRequest::NO_DESCRIPTOR;
    handler->onStart = [&](RecordingHandler& self, KivBasSrvRequest*) {
        // Room for far more than the data ahead of the descriptor.
        first.CreateReadRequest(bufferA, sizeof(bufferA), true);
        second.CreateReadDescriptorRequest(&received);
        third.CreateReadRequest(bufferB, 3, false);
        for (KivBasSrvRequest* request : {&first, &second, &third})
            EXPECT_EQ(self.Connection()->ScheduleRequest(request), 0);
    };
    // The third read is the last in the queue, so closing on its return leaves no request pending.
    handler->onBack = [&](RecordingHandler& self, KivBasSrvRequest* request) {
        if (request == &third)
            self.Connection()->Close(0);
    };
    // Everything is on its way before the connection reads anything.
    int ends[2];
    // Built by hand because RegisterSocketPair would register the connection before anything was
    // sent. With "abc", the descriptor and "xyz" already queued, a read that ran past the boundary
    // would show up in the first result.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    peer = ends[1];
    const int passed = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(passed, 0);
    ASSERT_EQ(send(peer, "abc", 3, 0), 3);
    ASSERT_EQ(KivBasUnixFdTransport::WriteDescriptor(peer, static_cast<unsigned long long>(passed)), 0);
    ASSERT_EQ(send(peer, "xyz", 3, 0), 3);
    // A descriptor in transit over a Unix socket refers to the open file itself, so the sender may
    // close its own number at once.
    close(passed);
    Register(new KivBasSrvSocketConnection(ends[0], true));
    ASSERT_TRUE(handler->destroyed.WaitFor());

    EXPECT_EQ(handler->ResultsOf(&first), std::vector<int>{0});
    EXPECT_EQ(Text(bufferA, first.GetPartialOperationCount()), "abc");
    EXPECT_EQ(handler->ResultsOf(&second), std::vector<int>{0});
    EXPECT_EQ(Text(bufferB, third.GetPartialOperationCount()), "xyz");
    ASSERT_NE(received, KivBasSrvRequest::NO_DESCRIPTOR);
    char content[64] = {};
    // pread uses its own offset of 0 and leaves the last byte of the zeroed array untouched, so
    // the content ends in a null for the string comparison.
    EXPECT_GT(pread(static_cast<int>(received), content, sizeof(content) - 1, 0), 0);
    EXPECT_STREQ(content, "content of the passed file");
    // The close-on-exec flag belongs to a descriptor number, not to the open file, so the flag set
    // on the sender's side says nothing about the received one. The number is the test's to close.
    EXPECT_NE(fcntl(static_cast<int>(received), F_GETFD) & FD_CLOEXEC, 0);
    close(static_cast<int>(received));
}

// One read takes what the socket holds, not just what the first request asks
// for: the next request is served from it, without another system call, also
// on a connection that passes descriptors.
TEST_F(ConnectionTest, AReadTakesWhatTheSocketHoldsForTheNextRequests)
{
    int leftInSocket = -1;
    handler->onStart = [&](RecordingHandler& self, KivBasSrvRequest*) {
        first.CreateReadRequest(bufferA, 3, false);
        second.CreateReadRequest(bufferB, 3, false);
        for (KivBasSrvRequest* request : {&first, &second})
            EXPECT_EQ(self.Connection()->ScheduleRequest(request), 0);
    };
    // When the first request returns, only "abc" has been handed out. FIONREAD gives the bytes
    // still in the kernel, and 0 shows that "def" was fetched by the same read and waits in the
    // connection.
    handler->onBack = [&](RecordingHandler& self, KivBasSrvRequest* request) {
        if (request == &first)
            EXPECT_EQ(ioctl(self.Connection()->GetFd(), FIONREAD, &leftInSocket), 0);
        else
            self.Connection()->Close(0);
    };
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    peer = ends[1];
    ASSERT_EQ(send(peer, "abcdef", 6, 0), 6);
    Register(new KivBasSrvSocketConnection(ends[0], true));
    ASSERT_TRUE(handler->destroyed.WaitFor());
    EXPECT_EQ(leftInSocket, 0);
    EXPECT_EQ(handler->ResultsOf(&second), std::vector<int>{0});
    EXPECT_EQ(Text(bufferA, first.GetPartialOperationCount()), "abc");
    EXPECT_EQ(Text(bufferB, second.GetPartialOperationCount()), "def");
}

// The descriptor arrives while a data read is at the head of the queue. The connection closes with
// KIV_E_MALFORMED_INPUT, but the waiting read is told only that the connection is closed.
TEST_F(ConnectionTest, ADescriptorWhereDataIsExpectedClosesTheConnection)
{
    handler->onStart = [&](RecordingHandler& self, KivBasSrvRequest*) {
        first.CreateReadRequest(bufferA, sizeof(bufferA), true);
        EXPECT_EQ(self.Connection()->ScheduleRequest(&first), 0);
    };
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    peer = ends[1];
    ASSERT_EQ(KivBasUnixFdTransport::WriteDescriptor(peer, 0), 0);
    Register(new KivBasSrvSocketConnection(ends[0], true));
    ASSERT_TRUE(handler->destroyed.WaitFor());
    EXPECT_EQ(handler->DestructionCode(), KIV_E_MALFORMED_INPUT);
    EXPECT_EQ(handler->ResultsOf(&first), std::vector<int>{KIV_E_CONNECTION_CLOSED});
}

class PipeConnectionTest : public ConnectionTest {
protected:
    // As a member it is built before SetUp runs and destroyed after TearDown, so KIV8INSTDIR is
    // set for as long as the manager's loop runs.
    kivtest::InstallationFolder installation;
};

TEST_F(PipeConnectionTest, PipeNamesAreOneSafePathComponent)
{
    // Tests both sides of the limit: a name of exactly KIV_SRV_PIPE_NAME_MAX characters is
    // accepted and one more is refused.
    const std::string longest(KIV_SRV_PIPE_NAME_MAX, 'a');
    struct Case {
        std::string name;
        int result;
    } cases[] = {
        {"18BDADB7-190D-4251-869F-1A05CD133BC2", 0},
        {"name_1.sock", 0},
        {longest, 0},
        {longest + "a", KIV_E_INVALID_ITEM_PATH},
        {"", KIV_E_INVALID_ITEM_PATH},
        {".", KIV_E_INVALID_ITEM_PATH},
        {"..", KIV_E_INVALID_ITEM_PATH},
        {"../escape", KIV_E_INVALID_ITEM_PATH},
        {"sub/name", KIV_E_INVALID_ITEM_PATH},
        {"/tmp/abs", KIV_E_INVALID_ITEM_PATH},
        {"with blank", KIV_E_INVALID_ITEM_PATH},
        {"new\nline", KIV_E_INVALID_ITEM_PATH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Open checks the name and builds the remote address, and it succeeds although nothing
        // listens there. The connection attempt comes only with a connect request.
        KivBasSrvPipeConnection pipe(-1);
        EXPECT_EQ(pipe.Open(c.name.c_str()), c.result);
        if (c.result == 0) {
            KivBasStringBase<char> path;
            ASSERT_GE(pipe.GetRemoteAddress().ToString(path, false), 0);
            EXPECT_EQ(std::string(path.GetValue()), installation.RunFolder() + "/" + c.name);
        }
    }
    // A run folder so deep that the socket path cannot be addressed.
    const std::string deep = installation.folder.Path() + "/" + std::string(90, 'd');
    // The added folder, its slash and "/var/run/name" make 1 + 90 + 13 = 104 characters before the
    // temporary folder's own path is counted, and Linux has 108 bytes for a socket path. The
    // fixture's destructor unsets the variable again.
    setenv("KIV8INSTDIR", deep.c_str(), 1);
    KivBasSrvPipeConnection pipe(-1);
    EXPECT_EQ(pipe.Open("name"), KIV_E_BUFFER_TOO_SMALL);
}

TEST_F(PipeConnectionTest, ConnectWithoutAListenerAndWithoutRetryFailsAtOnceAndLeavesNoTimer)
{
    int scheduled = 0;
    bool timersLeft = true;
    bool stillScheduled = true;
    handler->onStart = [&](RecordingHandler& self, KivBasSrvRequest*) {
        first.CreateConnectRequest(60000, false);
        // No socket file exists, so the attempt fails with ENOENT inside this call. The error is
        // the return value and the request does not come back through Schedule as well, so a
        // caller has to handle it here.
        scheduled = self.Connection()->ScheduleRequest(&first);
        // Asked on the loop thread right after the failure: the 60-second timeout of the connect
        // request must not stay armed for a request that is no longer scheduled.
        timersLeft = instance.GetEventManager().HasTimers();
        stillScheduled = first.IsScheduled();
        self.Connection()->Close(0);
    };
    KivBasSrvPipeConnection* pipe = new KivBasSrvPipeConnection(-1);
    ASSERT_EQ(pipe->Open("nobody-listens"), 0);
    Register(pipe);
    ASSERT_TRUE(handler->destroyed.WaitFor());
    EXPECT_EQ(scheduled, ErrnoCode(ENOENT));
    EXPECT_FALSE(timersLeft);
    EXPECT_FALSE(stillScheduled);
    EXPECT_TRUE(handler->ResultsOf(&first).empty());
}

// With retry, a missing listener is no error yet: scheduling gives 0 and the request comes back
// with KIV_W_TIMEOUT after its second. A second connect while the first is pending is refused
// directly and does not disturb it.
TEST_F(PipeConnectionTest, ConnectWithRetryEndsWithTheTimeoutAndRefusesASecondConnect)
{
    int secondConnect = 0;
    handler->onStart = [&](RecordingHandler& self, KivBasSrvRequest*) {
        first.CreateConnectRequest(1000, true);
        second.CreateConnectRequest(1000, true);
        EXPECT_EQ(self.Connection()->ScheduleRequest(&first), 0);
        secondConnect = self.Connection()->ScheduleRequest(&second);
    };
    handler->onBack = [](RecordingHandler& self, KivBasSrvRequest*) { self.Connection()->Close(0); };
    KivBasSrvPipeConnection* pipe = new KivBasSrvPipeConnection(-1);
    ASSERT_EQ(pipe->Open("nobody-listens"), 0);
    Register(pipe);
    ASSERT_TRUE(handler->destroyed.WaitFor());
    EXPECT_EQ(secondConnect, KIV_E_INVALID_ARG);
    EXPECT_EQ(handler->ResultsOf(&first), std::vector<int>{KIV_W_TIMEOUT});
    EXPECT_TRUE(handler->ResultsOf(&second).empty());
}

TEST_F(PipeConnectionTest, ConnectWithRetryReachesAServerStartedAfterTheFirstAttempt)
{
    kivtest::Signal waiting;
    handler->onStart = [&](RecordingHandler& self, KivBasSrvRequest*) {
        first.CreateConnectRequest(-1, true);
        EXPECT_EQ(self.Connection()->ScheduleRequest(&first), 0);
        // Sent after ScheduleRequest has returned, so the server is started only once the connect
        // request is pending without a listener.
        waiting.Notify();
    };
    static const unsigned char ping[] = "ping";
    // The successful connect starts the exchange: a 4-byte write, then a read for the 4 bytes the
    // echo server sends back. The return of the write needs no action, and the return of the read
    // closes the connection.
    handler->onBack = [&](RecordingHandler& self, KivBasSrvRequest* request) {
        if (request == &first && request->GetResult() == 0) {
            second.CreateWriteRequest(ping, 4, false);
            third.CreateReadRequest(bufferA, 4, false);
            self.Connection()->ScheduleRequest(&second);
            self.Connection()->ScheduleRequest(&third);
        } else if (request == &third) {
            self.Connection()->Close(0);
        }
    };
    KivBasSrvPipeConnection* pipe = new KivBasSrvPipeConnection(-1);
    ASSERT_EQ(pipe->Open("starts-later"), 0);
    Register(pipe);
    ASSERT_TRUE(waiting.WaitFor());

    KivBasSrvCommunicationInstance serverInstance;
    kivtest::TestServer server;
    KivBasSrvPipeListener listener;
    KivBasSrvPipeParameters parameters;
    ASSERT_EQ(parameters.Initialize("starts-later", nullptr, 10, 0, false, {}, {}, {}, 8192, 8192, 0), 0);
    ASSERT_EQ(listener.SetParameters(parameters), 0);
    ASSERT_EQ(server.Initialize(&serverInstance), 0);
    ASSERT_EQ(server.RegisterListener(&listener), 0);
    ASSERT_EQ(server.Start(), 0);
    ASSERT_TRUE(handler->destroyed.WaitFor());
    EXPECT_EQ(handler->ResultsOf(&first), std::vector<int>{0});
    EXPECT_EQ(handler->ResultsOf(&third), std::vector<int>{0});
    EXPECT_EQ(Text(bufferA, 4), "ping");
    // The raw pointer is still valid because the fixture's connection member holds a reference,
    // although the manager has dropped the connection.
    EXPECT_TRUE(pipe->IsDescriptorTransportAllowed());
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(ConnectionTest, AHandOverToAServerManagerIsRefusedAndClosesTheConnection)
{
    kivtest::TestServer server;
    KivBasSrvCommunicationInstance serverInstance;
    ASSERT_EQ(server.Initialize(&serverInstance), 0);
    handler->onStart = [&](RecordingHandler& self, KivBasSrvRequest*) {
        // The call itself reports 0. The refusal comes afterwards, as the close code
        // KIV_E_NOT_SUPPORTED in the destruction call, so a caller cannot tell from the return
        // value that the hand-over worked.
        EXPECT_EQ(self.Connection()->ChangeConnectionManager(&server), 0);
    };
    RegisterSocketPair(false);
    ASSERT_TRUE(handler->destroyed.WaitFor());
    EXPECT_EQ(handler->DestructionCode(), KIV_E_NOT_SUPPORTED);
    ASSERT_TRUE(kivtest::RunOnLoop(instance.GetEventManager(), [] {}));
    EXPECT_EQ(manager.GetClientCount(), 0u);
    kivtest::Client peerClient;
    peerClient.fd = peer;
    // Shows that the refused connection's socket is really closed and not left open between the
    // two managers.
    EXPECT_TRUE(peerClient.SeesClose());
    peerClient.fd = -1;
}

}  // namespace
