// Socket streams over TCP on the loopback address: blocking and bounded
// non-blocking connects, short and full reads, writes to a closed peer, and
// the asynchronous connect, read and write with their cancellation.
#include "base/KivBasSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/KivBasAsyncStreamOperationContext.h"

namespace {

// Turns an errno value into the library's error code, the form in which the tests below expect
// Connect and Write to report system failures.
int Errno(int value)
{
    return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, value);
}

// A listening TCP socket on 127.0.0.1 (or ::1) at a port the system picks.
class Listener {
public:
    // Failure at any step leaves the descriptor at -1 and is seen only through Ok(), since a
    // constructor returns nothing. Tests therefore check Ok() before they use the address.
    explicit Listener(int backlog = 16, int family = AF_INET)
    {
        m_fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd == -1)
            return;
        // Zeroed, so the port is 0 and the system picks a free one at bind. The type is large
        // enough for both families.
        sockaddr_storage storage{};
        socklen_t length;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(sockaddr_in);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_loopback;
            length = sizeof(sockaddr_in6);
        }
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(m_fd, backlog) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        // getsockname takes the room available through this variable and returns the real length
        // in it, so it must be set again after bind used it.
        length = sizeof(storage);
        // Needed to learn the port chosen by the system; without it the address would still say
        // port 0.
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&storage), &length);
        m_address.Assign(reinterpret_cast<sockaddr*>(&storage), length);
        // A sockaddr does not say what kind of socket it belongs to, so the stream type is added
        // here.
        m_address.SetType(KivBasSocketAddress::TypeStream);
    }
    ~Listener()
    {
        if (m_fd != -1)
            ::close(m_fd);
    }
    bool Ok() const { return m_fd != -1; }
    const KivBasSocketAddress& Address() const { return m_address; }
    // Blocks until a connection is queued. The caller owns the returned descriptor and has to
    // close it.
    int Accept() { return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int m_fd = -1;
    KivBasSocketAddress m_address;
};

// An address on 127.0.0.1 where nothing listens: a port that was just freed.
KivBasSocketAddress ClosedPort()
{
    // The copy outlives the listener, whose destructor closes the port on return.
    KivBasSocketAddress address;
    Listener listener;
    address = listener.Address();
    return address;
}

void SendAll(int fd, const std::string& data)
{
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the whole
    // test program. A failed ASSERT here leaves only this helper, not the calling test.
    ASSERT_EQ(static_cast<ssize_t>(data.size()), send(fd, data.data(), data.size(), MSG_NOSIGNAL));
}

std::string ReceiveExactly(int fd, size_t size)
{
    std::string data(size, '\0');
    size_t done = 0;
    // One recv may deliver only part of the data, so the loop goes on until the size is reached.
    // On end of stream or an error it stops, and the shorter string fails the caller's comparison.
    while (done < size) {
        const ssize_t n = recv(fd, &data[done], size - done, 0);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    data.resize(done);
    return data;
}

bool IsCloseOnExec(int fd)
{
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(KivBasSocket, BlockingConnectExchangesBytes)
{
    Listener listener;
    ASSERT_TRUE(listener.Ok());
    KivBasSocket socket;
    EXPECT_FALSE(socket.Initialized());
    ASSERT_EQ(KIV_OK, socket.Connect(listener.Address(), nullptr, false, nullptr));
    EXPECT_TRUE(socket.Initialized());
    EXPECT_TRUE(IsCloseOnExec(socket.GetDescriptor()));
    EXPECT_EQ(0, fcntl(socket.GetDescriptor(), F_GETFL) & O_NONBLOCK);

    // The system completes the handshake from the listen queue, so Connect can return before
    // anyone accepts, and one thread can play both sides.
    const int peer = listener.Accept();
    ASSERT_NE(-1, peer);
    ASSERT_EQ(KIV_OK, socket.Write(reinterpret_cast<const unsigned char*>("request"), 7));
    EXPECT_EQ("request", ReceiveExactly(peer, 7));
    SendAll(peer, "answer");
    unsigned char buffer[6];
    // No count is passed, so the call succeeds only when all 6 bytes have arrived.
    ASSERT_EQ(KIV_OK, socket.Read(buffer, sizeof(buffer)));
    EXPECT_EQ("answer", std::string(reinterpret_cast<char*>(buffer), 6));
    ::close(peer);
    EXPECT_EQ(KIV_OK, socket.Close());
    EXPECT_FALSE(socket.Initialized());
    // Closing a socket that is already closed is not an error.
    EXPECT_EQ(KIV_OK, socket.Close());
}

TEST(KivBasSocket, ShortReadWithCountThenEndOfStream)
{
    Listener listener;
    ASSERT_TRUE(listener.Ok());
    for (bool nonBlocking : {false, true}) {
        SCOPED_TRACE(nonBlocking);
        KivBasSocket socket;
        ASSERT_EQ(KIV_OK, socket.Connect(listener.Address(), nullptr, nonBlocking, nullptr, 5000));
        const int peer = listener.Accept();
        // The peer closes right after sending; the 4 bytes stay readable and come before the end
        // of the stream.
        SendAll(peer, "abcd");
        ::close(peer);

        unsigned char buffer[10];
        // Starts at a value no read here can produce, so the checks show that Read sets it.
        unsigned int transferred = 99;
        // With a count to report through, fewer bytes than asked for are a success: 4 of 10. Only
        // the next call, which finds nothing left, reports the end, with a count of 0.
        ASSERT_EQ(KIV_OK, socket.Read(buffer, 10, &transferred));
        EXPECT_EQ(4u, transferred);
        EXPECT_EQ(KIV_I_END_OF_STREAM, socket.Read(buffer, 10, &transferred));
        EXPECT_EQ(0u, transferred);
    }
}

TEST(KivBasSocket, FullReadFailsWhenPeerClosesEarly)
{
    Listener listener;
    ASSERT_TRUE(listener.Ok());
    KivBasSocket socket;
    ASSERT_EQ(KIV_OK, socket.Connect(listener.Address(), nullptr, false, nullptr));
    const int peer = listener.Accept();
    SendAll(peer, "abcd");
    ::close(peer);
    unsigned char buffer[10];
    // The same 4 of 10 bytes as in the test above, but without a count the caller could not learn
    // of the shortage, so the end of the stream is an error.
    EXPECT_EQ(KIV_E_END_OF_STREAM, socket.Read(buffer, 10));
}

TEST(KivBasSocket, NonBlockingConnectWithTimeoutWaitsForData)
{
    Listener listener;
    ASSERT_TRUE(listener.Ok());
    KivBasSocket socket;
    // The peer sends nothing until it has read the request: a connect that
    // waited for readability would never return here.
    ASSERT_EQ(KIV_OK, socket.Connect(listener.Address(), nullptr, true, nullptr, 5000));
    EXPECT_NE(0, fcntl(socket.GetDescriptor(), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(KIV_OK, socket.GetConnectResult());
    const int peer = listener.Accept();
    // The repeating alphabet, unlike a constant fill, lets the reader notice bytes that are out of
    // place as well as missing ones.
    std::string big(300000, 'x');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    // A write larger than the socket buffers waits for the reader in between.
    std::thread reader([&] {
        // The peer answers only after it has received everything or the stream has ended, so the
        // verdict covers the whole transfer.
        const std::string got = ReceiveExactly(peer, big.size());
        send(peer, got == big ? "y" : "n", 1, MSG_NOSIGNAL);
    });
    ASSERT_EQ(KIV_OK, socket.Write(reinterpret_cast<const unsigned char*>(big.data()),
                                   static_cast<unsigned int>(big.size())));
    // Neither 'y' nor 'n', so a Read that reports success without storing a byte is caught below.
    unsigned char verdict = 0;
    EXPECT_EQ(KIV_OK, socket.Read(&verdict, 1));
    reader.join();
    EXPECT_EQ('y', verdict);
    ::close(peer);
}

// A write without a count sends everything even when the kernel takes only a
// part at a time: tiny socket buffers make every send a partial one. The peer
// reads to the end of the stream, so a write that stopped early shows as
// missing bytes, not as a hang.
TEST(KivBasSocket, WriteWithoutCountSendsEverythingThroughPartialSends)
{
    Listener listener;
    ASSERT_TRUE(listener.Ok());
    KivBasSocket socket;
    ASSERT_EQ(KIV_OK, socket.Connect(listener.Address(), nullptr, true, nullptr, 5000));
    const int peer = listener.Accept();
    ASSERT_NE(peer, -1);
    // Both ends are limited, because a large receive buffer at the peer could take in the data
    // even with a small send buffer. The system may round or raise the requested size; it only has
    // to stay well below the 65536 bytes sent.
    const int tiny = 4096;
    ASSERT_EQ(0, setsockopt(socket.GetDescriptor(), SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny));
    ASSERT_EQ(0, setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny));
    std::string big(1 << 16, '\0');
    // i * 131 alone repeats every 256 bytes. Adding i >> 12 shifts the pattern by one in each
    // 4096-byte block, so byte 0 is 0 and byte 4096 is 1, and a block that is lost or swapped
    // cannot go unnoticed.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 131 + (i >> 12));
    std::string got;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = recv(peer, buffer, sizeof buffer, 0)) > 0)
            got.append(buffer, static_cast<size_t>(n));
    });
    // The result is kept and checked after the join, because a failed write must not leave the
    // test while the reader thread is still running.
    const int written = socket.Write(reinterpret_cast<const unsigned char*>(big.data()),
                                     static_cast<unsigned int>(big.size()));
    // Ends the stream in this direction while buffered data is still delivered. Without it the
    // reader's recv would never return 0 and the join would hang.
    ASSERT_EQ(0, shutdown(socket.GetDescriptor(), SHUT_WR));
    reader.join();
    ::close(peer);
    EXPECT_EQ(KIV_OK, written);
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
}

TEST(KivBasSocket, ConnectRefusedLeavesNoSocket)
{
    const KivBasSocketAddress address = ClosedPort();
    for (bool nonBlocking : {false, true}) {
        SCOPED_TRACE(nonBlocking);
        KivBasSocket socket;
        // Both modes must give the same code, although in non-blocking mode the refusal may only
        // become known while Connect waits for the result.
        EXPECT_EQ(Errno(ECONNREFUSED), socket.Connect(address, nullptr, nonBlocking, nullptr, 5000));
        // A failed connect closes its descriptor, so the object is as empty as before the call.
        EXPECT_EQ(-1, socket.GetDescriptor());
    }
}

TEST(KivBasSocket, ConnectReplacesThePreviousSocket)
{
    Listener listener;
    ASSERT_TRUE(listener.Ok());
    KivBasSocket socket;
    ASSERT_EQ(KIV_OK, socket.Connect(listener.Address(), nullptr, false, nullptr));
    const int first = listener.Accept();
    ASSERT_EQ(KIV_OK, socket.Connect(listener.Address(), nullptr, false, nullptr));
    // The first connection was closed by the second Connect.
    char byte;
    // A return of 0 means that the other side closed in an orderly way. The second connection
    // stays in the listen queue, which is enough for Connect to succeed.
    EXPECT_EQ(0, recv(first, &byte, 1, 0));
    ::close(first);
}

TEST(KivBasSocket, NonBlockingConnectTimesOutWhenTheListenerIsFull)
{
    // With a backlog of 0 the first connection fills the accept queue and the
    // system drops further handshakes, so later connects stay in progress.
    Listener listener(0);
    ASSERT_TRUE(listener.Ok());
    KivBasSocket filler;
    ASSERT_EQ(KIV_OK, filler.Connect(listener.Address(), nullptr, true, nullptr, 5000));
    KivBasSocket socket;
    // Bounded much more tightly than the filler's connect, since here the bound is expected to run
    // out.
    const int r = socket.Connect(listener.Address(), nullptr, true, nullptr, 200);
    // How many connections are queued for a given backlog is up to the system, so an accepted one
    // means that the situation could not be set up, not that the socket failed.
    if (r == KIV_OK)
        GTEST_SKIP() << "the system accepted beyond the backlog";
    // Running out of time has its own code, apart from a refusal, and like a refusal it leaves no
    // open descriptor.
    EXPECT_EQ(KIV_W_TIMEOUT, r);
    EXPECT_EQ(-1, socket.GetDescriptor());
}

TEST(KivBasSocket, WriteToClosedPeerFailsWithoutSigpipe)
{
    Listener listener;
    ASSERT_TRUE(listener.Ok());
    // The statement runs in a child process, where SIGPIPE has its default, fatal action: a write
    // that raised it would kill the child, and the expected exit code 0 would not appear. Exit
    // code 2 means that the connect failed, 3 that the writes ended with another result. The loop
    // is needed because a write after the peer's close can still succeed, as the system only
    // buffers it; the error comes once the peer's reset has arrived.
    EXPECT_EXIT(
        {
            signal(SIGPIPE, SIG_DFL);
            KivBasSocket socket;
            if (socket.Connect(listener.Address(), nullptr, false, nullptr) != KIV_OK)
                _exit(2);
            ::close(listener.Accept());
            const unsigned char data[4096] = {};
            int r = KIV_OK;
            for (int i = 0; i < 1000 && r == KIV_OK; ++i)
                r = socket.Write(data, sizeof(data));
            _exit(r == Errno(EPIPE) || r == Errno(ECONNRESET) ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

TEST(KivBasSocket, AsynchronousRequestsRefusedOnPlainSocket)
{
    Listener listener;
    ASSERT_TRUE(listener.Ok());
    KivBasAsyncStreamOperationContext context;
    KivBasSocket socket;
    // An asynchronous connect is refused in blocking mode, and no descriptor is left behind. The
    // asynchronous tests below pass true for the same argument.
    EXPECT_EQ(KIV_E_ASYNC_NOT_ALLOWED, socket.Connect(listener.Address(), nullptr, false, &context));
    EXPECT_EQ(-1, socket.GetDescriptor());
    ASSERT_EQ(KIV_OK, socket.Connect(listener.Address(), nullptr, false, nullptr));
    unsigned char buffer[4] = {};
    // A connected plain socket still refuses asynchronous reads and writes; AsyncSocket below
    // overrides GetAsynchronousModeAllowed to permit them.
    EXPECT_EQ(KIV_E_ASYNC_NOT_ALLOWED, socket.Read(buffer, 4, nullptr, &context));
    EXPECT_EQ(KIV_E_ASYNC_NOT_ALLOWED, socket.Write(buffer, 4, nullptr, &context));
    // A refused request leaves nothing in the context, so waiting on it reports that no operation
    // is active.
    EXPECT_EQ(nullptr, context.GetInternalContext());
    EXPECT_EQ(KIV_E_NOT_ACTIVE, context.WaitForAsyncOperation(0));
}

TEST(KivBasSocket, Ipv6LoopbackConnect)
{
    Listener listener(16, AF_INET6);
    // A machine without IPv6 fails at socket or bind, which says nothing about the class, so the
    // test is skipped.
    if (!listener.Ok())
        GTEST_SKIP() << "no IPv6 loopback here";
    KivBasSocket socket;
    ASSERT_EQ(KIV_OK, socket.Connect(listener.Address(), nullptr, true, nullptr, 5000));
    const int peer = listener.Accept();
    ASSERT_NE(-1, peer);
    ASSERT_EQ(KIV_OK, socket.Write(reinterpret_cast<const unsigned char*>("v6"), 2));
    EXPECT_EQ("v6", ReceiveExactly(peer, 2));
    ::close(peer);
}

TEST(KivBasSocketAsync, ConnectCompletes)
{
    Listener listener;
    ASSERT_TRUE(listener.Ok());
    KivBasAsyncStreamOperationContext context;
    KivBasSocket socket;
    const int r = socket.Connect(listener.Address(), nullptr, true, &context);
    // On loopback the handshake may finish before Connect returns, so immediate success is as
    // valid as a pending operation. Only in the second case does the context have something to
    // collect.
    ASSERT_TRUE(r == KIV_OK || r == KIV_I_PENDING) << std::hex << r;
    if (r == KIV_I_PENDING) {
        ASSERT_EQ(KIV_OK, context.WaitForAsyncOperation(-1));
        int result = -1;
        // A connect moves no data, so the count must be overwritten with 0.
        unsigned int transferred = 7;
        ASSERT_EQ(KIV_OK, context.GetAsyncOperationResult(result, transferred));
        EXPECT_EQ(KIV_OK, result);
        EXPECT_EQ(0u, transferred);
    }
    const int peer = listener.Accept();
    ASSERT_EQ(KIV_OK, socket.Write(reinterpret_cast<const unsigned char*>("ok"), 2));
    EXPECT_EQ("ok", ReceiveExactly(peer, 2));
    ::close(peer);
}

TEST(KivBasSocketAsync, ConnectToClosedPortEndsWithConnectFailure)
{
    KivBasAsyncStreamOperationContext context;
    KivBasSocket socket;
    const int r = socket.Connect(ClosedPort(), nullptr, true, &context);
    // The refusal can come in two ways: at once, with the errno code and no descriptor left, or
    // later through the context, where it is reported as the general KIV_E_CONNECT_FAILED.
    if (r != KIV_I_PENDING) {
        EXPECT_EQ(Errno(ECONNREFUSED), r);
        EXPECT_EQ(-1, socket.GetDescriptor());
        return;
    }
    int result = 0;
    unsigned int transferred = 0;
    // Called without a wait before it, so it has to wait for the operation to end by itself.
    ASSERT_EQ(KIV_OK, context.GetAsyncOperationResult(result, transferred));
    EXPECT_EQ(KIV_E_CONNECT_FAILED, result);
}

TEST(KivBasSocketAsync, CancelledConnect)
{
    Listener listener(0);
    ASSERT_TRUE(listener.Ok());
    KivBasSocket filler;
    // Takes up the accept queue, so that the next connect stays in progress long enough to be
    // cancelled.
    ASSERT_EQ(KIV_OK, filler.Connect(listener.Address(), nullptr, true, nullptr, 5000));
    KivBasAsyncStreamOperationContext context;
    KivBasSocket socket;
    const int r = socket.Connect(listener.Address(), nullptr, true, &context);
    if (r == KIV_OK)
        GTEST_SKIP() << "the system accepted beyond the backlog";
    ASSERT_EQ(KIV_I_PENDING, r);
    // A wait of 0 returns KIV_OK although the connect is still running, so this result does not
    // mean that the operation has finished. A wait of -1 is used where the end has to be reached.
    EXPECT_EQ(KIV_OK, context.WaitForAsyncOperation(0));
    ASSERT_EQ(KIV_OK, context.CancelAsyncOperation());
    int result = 0;
    unsigned int transferred = 5;
    // A cancelled operation still has to be collected: fetching the result succeeds, and the
    // cancellation is the result.
    ASSERT_EQ(KIV_OK, context.GetAsyncOperationResult(result, transferred));
    EXPECT_EQ(KIV_W_CANCELLED, result);
    EXPECT_EQ(0u, transferred);
}

// A socket that lets reads and writes run asynchronously, to drive the
// helper thread's read and write procedures.
class AsyncSocket : public KivBasSocket {
public:
    using KivBasSocket::KivBasSocket;
    // The one difference from the base class: plain sockets refuse a context in Read and Write, as
    // tested above.
    bool GetAsynchronousModeAllowed() const override { return true; }
};

class KivBasSocketAsyncTransfer : public testing::Test {
protected:
    void SetUp() override
    {
        int ends[2];
        // A socket pair is connected from the start, so these tests need no listener. One end goes
        // to the AsyncSocket, the other stays a raw descriptor that plays the peer and is closed
        // by TearDown.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
        socket = std::make_unique<AsyncSocket>(ends[0]);
        peer = ends[1];
    }
    void TearDown() override
    {
        if (peer != -1)
            ::close(peer);
    }

    std::unique_ptr<AsyncSocket> socket;
    // -1 means already closed. A test that closes the peer itself must set this, or TearDown would
    // close the same number a second time.
    int peer = -1;
    // Declared after the socket and so destroyed before it: an operation still running ends with
    // its context while the socket exists.
    KivBasAsyncStreamOperationContext context;
};

TEST_F(KivBasSocketAsyncTransfer, ReadCompletesWhenAllBytesArrived)
{
    unsigned char buffer[10] = {};
    // Starting a read returns KIV_OK, unlike a connect, which reports KIV_I_PENDING. The buffer is
    // filled in the background and must stay alive until the operation has ended.
    ASSERT_EQ(KIV_OK, socket->Read(buffer, 10, nullptr, &context));
    // Sent in two parts, so an operation that finished with the first bytes to arrive would show 5
    // instead of 10.
    SendAll(peer, "01234");
    SendAll(peer, "56789");
    ASSERT_EQ(KIV_OK, context.WaitForAsyncOperation(-1));
    int result = -1;
    unsigned int transferred = 0;
    ASSERT_EQ(KIV_OK, context.GetAsyncOperationResult(result, transferred));
    EXPECT_EQ(KIV_OK, result);
    EXPECT_EQ(10u, transferred);
    EXPECT_EQ("0123456789", std::string(reinterpret_cast<char*>(buffer), 10));
}

TEST_F(KivBasSocketAsyncTransfer, ReadEndsWhenPeerCloses)
{
    unsigned char buffer[10] = {};
    ASSERT_EQ(KIV_OK, socket->Read(buffer, 10, nullptr, &context));
    SendAll(peer, "abcd");
    ::close(peer);
    peer = -1;
    int result = 0;
    unsigned int transferred = 0;
    ASSERT_EQ(KIV_OK, context.GetAsyncOperationResult(result, transferred));
    // The asynchronous read reports an early end as information together with the count, here 4 of
    // 10. The plain read without a count treats the same event as an error.
    EXPECT_EQ(KIV_I_END_OF_STREAM, result);
    EXPECT_EQ(4u, transferred);
}

TEST_F(KivBasSocketAsyncTransfer, CancelledReadMovesNothing)
{
    unsigned char buffer[10] = {};
    // The peer sends nothing, so the read cannot complete before it is cancelled.
    ASSERT_EQ(KIV_OK, socket->Read(buffer, 10, nullptr, &context));
    EXPECT_EQ(KIV_OK, context.WaitForAsyncOperation(0));
    ASSERT_EQ(KIV_OK, context.CancelAsyncOperation());
    int result = 0;
    unsigned int transferred = 9;
    ASSERT_EQ(KIV_OK, context.GetAsyncOperationResult(result, transferred));
    EXPECT_EQ(KIV_W_CANCELLED, result);
    EXPECT_EQ(0u, transferred);
}

TEST_F(KivBasSocketAsyncTransfer, LargeWriteWhileThePeerReads)
{
    // One megabyte is meant to exceed what the socket buffers hold, so the helper thread has to
    // keep writing while this thread reads. The data must not change or go away until the result
    // is collected.
    std::vector<unsigned char> data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(KIV_OK, socket->Write(data.data(), static_cast<unsigned int>(data.size()), nullptr, &context));
    // Reading before collecting matters: with the roles reversed, this thread would wait for a
    // write that cannot finish because nobody empties the buffers.
    const std::string got = ReceiveExactly(peer, data.size());
    ASSERT_EQ(data.size(), got.size());
    EXPECT_EQ(0, std::memcmp(data.data(), got.data(), data.size()));
    int result = -1;
    unsigned int transferred = 0;
    ASSERT_EQ(KIV_OK, context.GetAsyncOperationResult(result, transferred));
    EXPECT_EQ(KIV_OK, result);
    EXPECT_EQ(data.size(), transferred);
}

TEST_F(KivBasSocketAsyncTransfer, ContextDestroyedWhileOperationRuns)
{
    // Outside the inner block, so the buffer is still there while the context's destructor ends
    // the read.
    unsigned char buffer[10];
    {
        KivBasAsyncStreamOperationContext local;
        ASSERT_EQ(KIV_OK, socket->Read(buffer, 10, nullptr, &local));
    }
    // The helper ended with the context: the socket is free for a plain read.
    SendAll(peer, "x");
    unsigned char byte = 0;
    // A helper that was still reading could take the single byte "x", and this call would then
    // wait for data that never comes.
    ASSERT_EQ(KIV_OK, socket->Read(&byte, 1));
    EXPECT_EQ('x', byte);
}

TEST_F(KivBasSocketAsyncTransfer, NewOperationReplacesTheCollectedOne)
{
    unsigned char buffer[2];
    // The second round uses the same context, which is possible because the first result was
    // collected before the next Read.
    for (const char* text : {"ab", "cd"}) {
        ASSERT_EQ(KIV_OK, socket->Read(buffer, 2, nullptr, &context));
        SendAll(peer, text);
        int result = -1;
        unsigned int transferred = 0;
        ASSERT_EQ(KIV_OK, context.GetAsyncOperationResult(result, transferred));
        EXPECT_EQ(KIV_OK, result);
        EXPECT_EQ(std::string(text), std::string(reinterpret_cast<char*>(buffer), 2));
    }
}

}  // namespace
