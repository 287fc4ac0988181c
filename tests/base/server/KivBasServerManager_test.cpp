// Server managers with real listeners: an echo server reached by socat,
// python3 and a second process, socket files and their modes, descriptors
// passed between processes, start and stop failures, TCP listeners with a
// connection limiter, hand-overs, and accepting through a lack of descriptors.
#include "KivBasSrvConnectionTestSupport.h"
#include "base/KivBasUnixFdTransport.h"
#include "base/daemon/KivBasSrvConnectionLimiter.h"
#include "support/KivTestChild.h"
#include "support/KivTestPython.h"
#include "support/KivTestSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/wait.h>

#include <cstdio>

using kivtest::Client;
using kivtest::RecordingHandler;
using kivtest::TestServer;
using HandlerCallKind = decltype(kivtest::HandlerCall::kind);

namespace {

// Turns an errno value into the code that a failed Start returns, so that a test can name the
// exact system error it expects, such as ENOENT from a bind.
int ErrnoCode(int value) { return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, value); }

// Runs a shell command and returns its standard output.
std::string Output(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    // Without a pipe the result stays empty, which fails the caller's comparison with the expected
    // text.
    if (pipe == nullptr)
        return output;
    char chunk[256];
    size_t got;
    // Reads until end of file before pclose, so the command can write all it has and is not cut
    // off by a closed pipe. Chunks are appended by length, so zero bytes survive.
    while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0)
        output.append(chunk, got);
    // The status is that of the shell, which for a pipeline is the status of its last command. In
    // "printf ... | socat ..." it is socat that has to exit with 0.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return output;
}

// The order of the members matters. They are destroyed in reverse, so the server goes before the
// communication instance it was initialized with, and the folder with the socket files goes last.
// Listeners are locals of the tests and die before this server, which is why a test that got it
// running stops it before returning.
class ServerManagerTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test works without its folder.
    void SetUp() override { ASSERT_TRUE(installation.folder.Ok()); }

    // A pipe listener of the name with default parameters (or the given
    // security descriptor) registered with the server.
    static void AddPipeListener(KivBasServerManager& target, KivBasSrvPipeListener& listener, const char* name,
                                const KivBasSecurityDescriptor* descriptor = nullptr)
    {
        // A failed ASSERT leaves only this helper, not the test that called it; the test goes on
        // and fails at a later step. The parameters are set before the listener is registered, and
        // registration comes before the server's Start in every test.
        KivBasSrvPipeParameters parameters;
        ASSERT_EQ(parameters.Initialize(name, descriptor, 10, 0, true, {}, {}, {}, 8192, 8192, 10000), 0);
        ASSERT_EQ(listener.SetParameters(parameters), 0);
        ASSERT_EQ(target.RegisterListener(&listener), 0);
    }
    void AddPipeListener(KivBasSrvPipeListener& listener, const char* name) { AddPipeListener(server, listener, name); }
    void Initialize() { ASSERT_EQ(server.Initialize(&instance), 0); }

    kivtest::InstallationFolder installation;
    KivBasSrvCommunicationInstance instance;
    TestServer server;
};

TEST_F(ServerManagerTest, EchoesToSocatPython3AndAnotherProcessOnASocketFileOfMode0666)
{
    Initialize();
    KivBasSrvPipeListener listener;
    AddPipeListener(listener, "echo");
    // A pipe listener may carry descriptors; the TCP listeners further down are checked for the
    // opposite.
    EXPECT_TRUE(listener.IsDescriptorTransportAllowed());
    ASSERT_EQ(server.Start(), 0);
    const std::string path = kivtest::PipePath("echo");
    ASSERT_EQ(path, installation.RunFolder() + "/echo");
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // The mask 07777 drops the file type and keeps the permission bits together with setuid,
    // setgid and sticky, so a stray special bit would fail the comparison too. No security
    // descriptor was given, so this is the default mode.
    EXPECT_EQ(status.st_mode & 07777, 0666u);

    // printf closes its end at once. With -t 30 socat waits up to 30 seconds for the other
    // direction after that, so a slow echo is not lost to its short default.
    EXPECT_EQ(Output("printf 'through socat' | socat -t 30 - UNIX-CONNECT:" + path), "through socat");

    // Sends 256 * 64 = 16384 bytes that contain every byte value, so text conversion or a lost
    // part would show. A stream may deliver the echo in pieces of any size, hence the loop until
    // the length is reached or the server closes. On a difference the script prints how many bytes
    // came back.
    const std::vector<std::string> python = kivtest::RunPython(
        "import socket, sys\n"
        "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
        "s.settimeout(60)\n"
        "s.connect(sys.argv[1] if len(sys.argv) > 1 else input())\n"
        "data = bytes(range(256)) * 64\n"
        "s.sendall(data)\n"
        "got = b''\n"
        "while len(got) < len(data):\n"
        "    chunk = s.recv(65536)\n"
        "    if not chunk: break\n"
        "    got += chunk\n"
        "print('same' if got == data else 'differs %d' % len(got))\n",
        {path});
    EXPECT_EQ(python, std::vector<std::string>{"same"});

    // The exit status tells which step failed: 1 for connecting or sending, 2 for a wrong echo.
    // The text is 20 bytes long, the number asked of Receive.
    const int status2 = kivtest::ChildExitStatus([&] {
        Client client;
        if (!client.ConnectUnix(path) || !client.Send("from another process"))
            return 1;
        return client.Receive(20) == "from another process" ? 0 : 2;
    });
    EXPECT_EQ(status2, 0);

    EXPECT_EQ(server.Stop(), 0);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket file outlived the server";
}

TEST_F(ServerManagerTest, TheSocketFileTakesTheModeOfItsSecurityDescriptor)
{
    // Each case grants reading and writing to one entity. Rights for the owner alone give 0600;
    // rights for the group give 0660, so the owner keeps access along with the group.
    struct Case {
        KivBasSecurityDescriptor::Entity entity;
        unsigned int rights;
        mode_t mode;
    } cases[] = {
        {KivBasSecurityDescriptor::EntityOwner, KivBasSecurityDescriptor::RightRead | KivBasSecurityDescriptor::RightWrite,
         0600},
        {KivBasSecurityDescriptor::EntityGroup, KivBasSecurityDescriptor::RightRead | KivBasSecurityDescriptor::RightWrite,
         0660},
    };
    Initialize();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        KivBasSecurityDescriptor::AccessControlEntry entry;
        entry.entity = c.entity;
        entry.rights = KivBasFlags<KivBasSecurityDescriptor::Right>(c.rights);
        KivBasSecurityDescriptor descriptor;
        ASSERT_GE(descriptor.Initialize(&entry, 1), 0);
        KivBasSrvPipeListener listener;
        // Each case has its own server and listener, because both use the same pipe name: the Stop
        // at the end of one round frees the name for the next. Declared after the listener, the
        // server is destroyed before it.
        TestServer own;
        ASSERT_EQ(own.Initialize(&instance), 0);
        AddPipeListener(own, listener, "moded", &descriptor);
        ASSERT_EQ(own.Start(), 0);
        struct stat status;
        ASSERT_EQ(stat(kivtest::PipePath("moded").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, c.mode);
        EXPECT_EQ(own.Stop(), 0);
    }
}

TEST_F(ServerManagerTest, AStaleSocketFileOfAKilledProcessIsReplaced)
{
    const std::string path = kivtest::PipePath("stale");
    // A process that listens on the pipe and is killed leaves its file.
    kivtest::Pipe ready;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child works with plain system calls and leaves through _exit, so neither the fixture's
    // destructors nor the test framework's exit code run a second time in it.
    if (child == 0) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // copy writes no terminating zero; the zeroed address supplies it. The path therefore has
        // to be shorter than sun_path.
        path.copy(address.sun_path, path.size());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 1) != 0)
            _exit(1);
        // Written only after bind and listen, so the parent's read returns when the socket file is
        // certain to exist and the kill cannot come too early.
        ready.WriteByte();
        pause();
        _exit(0);
    }
    char byte;
    ASSERT_EQ(read(ready.readEnd, &byte, 1), 1);
    // SIGKILL cannot be handled, so nothing in the child gets to remove the file.
    kill(child, SIGKILL);
    // Waiting for the end of the child makes sure that its listening socket is closed. From here
    // on the file exists but nobody listens behind it, which is what makes it stale.
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    // Checks the starting condition: without a left-over file the rest would pass without testing
    // a replacement.
    ASSERT_EQ(access(path.c_str(), F_OK), 0);

    Initialize();
    KivBasSrvPipeListener listener;
    AddPipeListener(listener, "stale");
    ASSERT_EQ(server.Start(), 0);
    Client client;
    // The echo through the same path shows that the name now leads to the new listener and not
    // just that Start reported success.
    ASSERT_TRUE(client.ConnectUnix(path));
    ASSERT_TRUE(client.Send("fresh"));
    EXPECT_EQ(client.Receive(5), "fresh");
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(ServerManagerTest, AFileThatIsNoSocketIsNeverRemovedForAListener)
{
    const std::string path = kivtest::PipePath("data");
    {
        FILE* out = fopen(path.c_str(), "w");
        ASSERT_NE(out, nullptr);
        fputs("keep me", out);
        fclose(out);
    }
    Initialize();
    KivBasSrvPipeListener listener;
    AddPipeListener(listener, "data");
    // The regular file occupies the name, so the bind error comes through as the result of Start,
    // and the file has to be there afterwards.
    EXPECT_EQ(server.Start(), ErrnoCode(EADDRINUSE));
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
}

TEST_F(ServerManagerTest, AnUnsafePipeNameIsRefusedBeforeAnyFileIsTouched)
{
    // A socket file outside the run folder that the name would reach.
    const std::string outside = installation.folder / "var/victim";
    FILE* out = fopen(outside.c_str(), "w");
    ASSERT_NE(out, nullptr);
    fclose(out);
    // The names stand for a step out of the folder, the parent folder itself, a path with a
    // subfolder, and no name at all.
    for (const char* name : {"../victim", "..", "a/b", ""}) {
        SCOPED_TRACE(name);
        KivBasSrvPipeParameters parameters;
        // The parameters take any of these names without complaint; it is SetParameters of the
        // listener that refuses them.
        ASSERT_EQ(parameters.Initialize(name, nullptr, 10, 0, false, {}, {}, {}, 8192, 8192, 0), 0);
        KivBasSrvPipeListener listener;
        EXPECT_EQ(listener.SetParameters(parameters), KIV_E_INVALID_ITEM_PATH);
        // After a refusal the listener has no address, so there is nothing it could bind later.
        EXPECT_EQ(listener.GetListeningAddress().GetFamily(), KivBasSocketAddress::FamilyUnspecified);
    }
    EXPECT_EQ(access(outside.c_str(), F_OK), 0);
}

TEST_F(ServerManagerTest, ADescriptorPassesFromAnotherProcessAndTheServerReadsTheFileThroughIt)
{
    // The server's handler takes a descriptor, reads the file through it and
    // sends the content back.
    struct FileReader : KivBasSrvProtocolHandler {
        // Runs in three steps: the first call has no request and schedules the taking of a
        // descriptor; when that request returns with result 0, the file is read and the answer
        // scheduled; the return of the answer matches neither branch and ends the exchange. A
        // failed take is not answered.
        int Schedule(KivBasSrvRequest* request) override
        {
            if (request == nullptr) {
                take.CreateReadDescriptorRequest(&descriptor);
                GetConnection()->ScheduleRequest(&take);
            } else if (request == &take && request->GetResult() == 0) {
                // A passed descriptor shares its file offset with the sender's, and the sender's
                // write left that offset at 32. A plain read would find the end of the file; pread
                // at 0 gets the content without regard to the offset.
                const ssize_t got = pread(static_cast<int>(descriptor), content, sizeof(content), 0);
                // The received descriptor is the server's own copy, so closing it here does not
                // touch the one in the child.
                close(static_cast<int>(descriptor));
                answer.CreateWriteRequest(content, got > 0 ? static_cast<unsigned int>(got) : 0, false);
                GetConnection()->ScheduleRequest(&answer);
            }
            return KIV_OK;
        }
        // The requests and the buffer are members because they are used after Schedule has
        // returned: a scheduled request is finished later.
        KivBasSrvRequest take;
        KivBasSrvRequest answer;
        unsigned long long descriptor = KivBasSrvRequest::NO_DESCRIPTOR;
        unsigned char content[64];
    };
    TestServer reader([](KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int) {
        return handler.Attach(new (std::nothrow) FileReader);
    });
    ASSERT_EQ(reader.Initialize(&instance), 0);
    KivBasSrvPipeListener listener;
    AddPipeListener(reader, listener, "files");
    ASSERT_EQ(reader.Start(), 0);
    const std::string path = kivtest::PipePath("files");
    const std::string file = installation.folder / "private";

    // Exit status 1 means the file could not be prepared, 2 that connecting or passing the
    // descriptor failed, 3 that the wrong content came back. The text is 32 bytes long.
    const int status = kivtest::ChildExitStatus([&] {
        // The file is the child's own; only the descriptor travels.
        const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || write(fd, "read through a passed descriptor", 32) != 32)
            return 1;
        // The name is gone before the descriptor is sent, so the server cannot have opened the
        // file by its path. The content lives on as long as a descriptor refers to it.
        unlink(file.c_str());
        Client client;
        if (!client.ConnectUnix(path) || KivBasUnixFdTransport::WriteDescriptor(client.fd, fd) != 0)
            return 2;
        return client.Receive(32) == "read through a passed descriptor" ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(reader.Stop(), 0);
}

TEST_F(ServerManagerTest, StartFailsWithTheBindErrorAndStopsWhatItStarted)
{
    Initialize();
    KivBasSrvPipeListener good;
    // Registered ahead of the listener that fails, so that there is something already started to
    // be taken back.
    AddPipeListener(good, "first");
    KivBasSrvSocketListener unbindable;
    KivBasSocketAddress address;
    // The folder "missing" does not exist, so binding a socket in it fails with ENOENT.
    const std::string missing = installation.folder / "missing/socket";
    ASSERT_GE(address.SetUnixSocketAddress(missing.c_str()), 0);
    ASSERT_EQ(unbindable.SetListeningAddress(address), 0);
    ASSERT_EQ(server.RegisterListener(&unbindable), 0);

    EXPECT_EQ(server.Start(), ErrnoCode(ENOENT));
    EXPECT_NE(access(kivtest::PipePath("first").c_str(), F_OK), 0) << "the first listener was not stopped";
    EXPECT_EQ(good.GetFd(), -1);
    // The failed start must also give back its use of the instance, or the count would stay above
    // 0.
    EXPECT_EQ(instance.GetStartCount(), 0);
    // Stopping after a failed start is allowed and does not repeat the start's error.
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(ServerManagerTest, StopHandsPendingRequestsBackAndTellsEveryHandlerWhy)
{
    // Holds a reference to each handler, so that the recorded calls can still be read after Stop
    // has ended the connections.
    std::vector<KivBasSmartPointer<KivBasSrvProtocolHandler>> kept;
    std::mutex keptMutex;
    kivtest::Signal started;
    struct Reading : RecordingHandler {
        KivBasSrvRequest read;
        unsigned char buffer[8];
    };
    TestServer recording([&](KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int) {
        Reading* made = new (std::nothrow) Reading;
        made->onStart = [made, &started](RecordingHandler& self, KivBasSrvRequest*) {
            // The clients send nothing, so this read stays pending until Stop hands it back.
            made->read.CreateReadRequest(made->buffer, sizeof(made->buffer), false);
            self.Connection()->ScheduleRequest(&made->read);
            started.Notify();
        };
        const int result = handler.Attach(made);
        // Guards the list while handlers are being added; the loop at the end reads it after Stop,
        // without the lock.
        std::lock_guard<std::mutex> guard(keptMutex);
        kept.push_back(handler);
        return result;
    });
    ASSERT_EQ(recording.Initialize(&instance), 0);
    KivBasSrvPipeListener listener;
    AddPipeListener(recording, listener, "closing");
    ASSERT_EQ(recording.Start(), 0);
    Client one;
    Client two;
    ASSERT_TRUE(one.ConnectUnix(kivtest::PipePath("closing")));
    ASSERT_TRUE(two.ConnectUnix(kivtest::PipePath("closing")));
    // A successful connect only means that the kernel queued the connection. Waiting for two
    // starts makes sure that both handlers exist and have a read pending before Stop.
    ASSERT_TRUE(started.WaitFor(2));
    EXPECT_EQ(recording.Stop(), 0);
    for (auto& held : kept) {
        Reading* reading = static_cast<Reading*>(held.Get());
        // The read comes back exactly once and says only that the connection is closed; the
        // reason, the shutdown, is told to the handler on its destruction.
        EXPECT_EQ(reading->ResultsOf(&reading->read), std::vector<int>{KIV_E_CONNECTION_CLOSED});
        EXPECT_EQ(reading->DestructionCode(), KIV_E_SHUTTING_DOWN);
    }
    EXPECT_TRUE(one.SeesClose());
    EXPECT_TRUE(two.SeesClose());
    EXPECT_EQ(recording.Stop(), 0);
}

// A stop that lets connections finish: a handler that asks to and writes
// its last words is closed by itself once they are out; one that does not
// ask, every one of a stop without time, and one that does not finish in
// time are closed by the server, without a byte more.
constexpr char kLastWords[] = "bye\n";

TEST_F(ServerManagerTest, StopLetsAConnectionFinishItsLastWriteWithinTheTimeGiven)
{
    // WRITES asks for time and uses it, DOES_NOT_ASK declines, and STALLS asks but does nothing,
    // so only the time limit ends it.
    enum Finish { WRITES, DOES_NOT_ASK, STALLS };
    struct Case {
        const char* name;
        Finish finish;
        int finishMs;
        std::string read;
        int destructionCode;
    } cases[] = {
        {"WritesItsLastWords", WRITES, 10000, kLastWords, KIV_OK},
        {"DoesNotAsk", DOES_NOT_ASK, 10000, "", KIV_E_SHUTTING_DOWN},
        {"StopWithoutTime", WRITES, 0, "", KIV_E_SHUTTING_DOWN},
        {"DoesNotFinishInTime", STALLS, 200, "", KIV_E_SHUTTING_DOWN},
    };
    struct Finishing : RecordingHandler {
        // Returning true asks the server to wait for this connection. WRITES schedules its last
        // words first and declines if that fails, since no returning request would then close the
        // connection. STALLS gets true without a write, so its connection stays open until the 200
        // ms are over.
        bool FinishBeforeStop() override
        {
            if (finish == WRITES) {
                // The size less one leaves out the terminating zero: 4 bytes of the 5 in the array
                // are sent.
                write.CreateWriteRequest(reinterpret_cast<const unsigned char*>(kLastWords), sizeof kLastWords - 1,
                                         false);
                if (Connection()->ScheduleRequest(&write) != KIV_OK)
                    return false;
            }
            return finish != DOES_NOT_ASK;
        }
        Finish finish = WRITES;
        KivBasSrvRequest read;
        KivBasSrvRequest write;
        unsigned char buffer[8];
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KivBasSmartPointer<KivBasSrvProtocolHandler> kept;
        kivtest::Signal started;
        // Hides the fixture's server: each case needs a fresh one with its own factory. It is
        // declared after the signal and the kept handler, which its callbacks use, and so is
        // destroyed before them.
        TestServer server([&](KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int) {
            Finishing* made = new (std::nothrow) Finishing;
            made->finish = c.finish;
            made->onStart = [made, &started](RecordingHandler& self, KivBasSrvRequest*) {
                made->read.CreateReadRequest(made->buffer, sizeof(made->buffer), false);
                self.Connection()->ScheduleRequest(&made->read);
                started.Notify();
            };
            made->onBack = [made](RecordingHandler& self, KivBasSrvRequest* request) {
                // Closes only when the write has come back with success, so the last words are out
                // by then. The code given to Close is the one the handler sees on destruction,
                // which is why the first case expects KIV_OK.
                if (request == &made->write && request->GetResult() == KIV_OK)
                    self.Connection()->Close(KIV_OK);
            };
            const int result = handler.Attach(made);
            kept = handler;
            return result;
        });
        ASSERT_EQ(server.Initialize(&instance), 0);
        KivBasSrvPipeListener listener;
        AddPipeListener(server, listener, "finishing");
        ASSERT_EQ(server.Start(), 0);
        Client client;
        ASSERT_TRUE(client.ConnectUnix(kivtest::PipePath("finishing")));
        // Without this wait, Stop could come before the handler exists and there would be nobody
        // to ask.
        ASSERT_TRUE(started.WaitFor());
        EXPECT_EQ(server.Stop(c.finishMs), 0);
        EXPECT_EQ(static_cast<Finishing*>(kept.Get())->DestructionCode(), c.destructionCode);
        // Asks for 5 bytes where at most 4 are expected, so that a byte too many would show.
        EXPECT_EQ(client.Receive(sizeof kLastWords), c.read);
    }
}

TEST_F(ServerManagerTest, AConnectionWithoutAHandlerIsClosedAndTheServerKeepsAccepting)
{
    // Counts the calls of the factory: the first one fails, the later ones get an echo handler.
    int asked = 0;
    TestServer picky([&](KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int tag) {
        EXPECT_EQ(tag, 7u);
        if (asked++ == 0)
            return KIV_E_FAILED;
        return handler.Attach(new (std::nothrow) kivtest::EchoHandler);
    });
    ASSERT_EQ(picky.Initialize(&instance), 0);
    KivBasSrvPipeListener listener;
    AddPipeListener(picky, listener, "picky");
    // Set before Start, so that every connection of this listener brings the tag 7 to the factory.
    listener.SetTag(7);
    ASSERT_EQ(picky.Start(), 0);
    Client refused;
    ASSERT_TRUE(refused.ConnectUnix(kivtest::PipePath("picky")));
    EXPECT_TRUE(refused.SeesClose());
    Client served;
    ASSERT_TRUE(served.ConnectUnix(kivtest::PipePath("picky")));
    ASSERT_TRUE(served.Send("still"));
    EXPECT_EQ(served.Receive(5), "still");
    EXPECT_EQ(picky.Stop(), 0);
    KivBasSmartPointer<KivBasSrvConnection> connection;
    KivBasSmartPointer<KivBasSrvProtocolHandler> handler;
    // A server manager makes its clients through its listeners and refuses one registered from
    // outside.
    EXPECT_EQ(picky.RegisterClient(connection, handler), KIV_E_NOT_SUPPORTED);
}

// Counts like a limiter but fails to register, as a limiter out of memory.
struct FailingLimiter : KivBasSrvConnectionLimiterBase {
    // The first connection accepted meets this error, which is the one Stop has to return in the
    // test below.
    int RegisterConnection(KivBasSrvResumableListener*, bool&) override { return KIV_E_OUT_OF_MEMORY; }
    void UnregisterWaiting(KivBasSrvResumableListener*) override {}
    void ReleaseConnection() override {}
};

TEST_F(ServerManagerTest, AListeningFailureStopsTheServerAndStopReturnsItsCode)
{
    Initialize();
    FailingLimiter limiter;
    KivBasSrvPipeListener listener;
    listener.SetConnectionLimiter(&limiter);
    AddPipeListener(listener, "failing");
    ASSERT_EQ(server.Start(), 0);
    Client client;
    ASSERT_TRUE(client.ConnectUnix(kivtest::PipePath("failing")));
    // The failure happens on the server's side after the connect has succeeded, so the client
    // learns of it by the close. Waiting for that also makes sure that the failure came before
    // Stop.
    EXPECT_TRUE(client.SeesClose());
    EXPECT_EQ(server.Stop(), KIV_E_OUT_OF_MEMORY);
    // The code is handed out once; a second Stop finds nothing left to report.
    EXPECT_EQ(server.Stop(), 0);
}

TEST_F(ServerManagerTest, TcpListenersOnBothLoopbacksPauseAtTheLimitAndResumeBelowTheThreshold)
{
    Initialize();
    KivBasSrvConnectionLimiter limiter;
    // Maximum and threshold are both 2. A listener pauses when its accept brings the count to 2 or
    // more, and paused listeners resume when the count falls below 2, that is to 1.
    ASSERT_EQ(limiter.Initialize(2, 2), 0);
    KivBasSrvSocketListener listeners[2];
    KivBasSocketAddress addresses[2];
    const char* hosts[2] = {"127.0.0.1", "::1"};
    for (int i = 0; i < 2; ++i) {
        // The zeroed storage leaves the port at 0, which lets the kernel choose a free one for
        // each address.
        sockaddr_storage storage{};
        socklen_t length;
        if (i == 0) {
            sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&storage);
            v4->sin_family = AF_INET;
            inet_pton(AF_INET, hosts[i], &v4->sin_addr);
            length = sizeof(sockaddr_in);
        } else {
            sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
            v6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, hosts[i], &v6->sin6_addr);
            length = sizeof(sockaddr_in6);
        }
        ASSERT_GE(addresses[i].Assign(reinterpret_cast<sockaddr*>(&storage), length), 0);
        ASSERT_GE(addresses[i].SetType(KivBasSocketAddress::TypeStream), 0);
        ASSERT_EQ(listeners[i].SetListeningAddress(addresses[i]), 0);
        EXPECT_FALSE(listeners[i].IsDescriptorTransportAllowed());
        listeners[i].SetConnectionLimiter(&limiter);
        ASSERT_EQ(server.RegisterListener(&listeners[i]), 0);
    }
    ASSERT_EQ(server.Start(), 0);
    for (int i = 0; i < 2; ++i) {
        // The kernel chose the ports; the clients need them.
        sockaddr_storage bound{};
        socklen_t length = sizeof(bound);
        ASSERT_EQ(getsockname(listeners[i].GetFd(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
        // Replaces the address with port 0 by the bound one, which the clients connect to from
        // here on.
        ASSERT_GE(addresses[i].Assign(reinterpret_cast<sockaddr*>(&bound), length), 0);
    }
    Client first;
    Client second;
    ASSERT_TRUE(first.ConnectAddress(addresses[0]));
    ASSERT_TRUE(second.ConnectAddress(addresses[1]));
    ASSERT_TRUE(first.Send("1"));
    ASSERT_TRUE(second.Send("2"));
    // The answers show that both connections were accepted and not just queued, so the count is
    // settled before it is looked at.
    EXPECT_EQ(first.Receive(1), "1");
    EXPECT_EQ(second.Receive(1), "2");
    // The accepted ends answer small requests without waiting for an ACK.
    for (const KivBasSocketAddress& address : addresses) {
        const std::vector<int> accepted = kivtest::ConnectedSocketsOfPort(address.GetPort(), kivtest::PortSide::Local);
        // One connection per port at this point, so the single socket found on the local side is
        // the server's accepted end.
        ASSERT_EQ(accepted.size(), 1u);
        EXPECT_TRUE(kivtest::SendsWithoutDelay(accepted[0]));
    }

    // The second accept reached the maximum: its listener waits; the other
    // one still accepts, and its next accept pauses it too.
    bool paused[2] = {};
    unsigned int count = 0;
    // The state is read on the loop, where accepting takes place, so the values belong together;
    // the test looks at them after the call has returned.
    ASSERT_TRUE(kivtest::RunOnLoop(instance.GetEventManager(), [&] {
        paused[0] = !listeners[0].IsAccepting();
        paused[1] = !listeners[1].IsAccepting();
        count = limiter.GetCount();
    }));
    EXPECT_EQ(count, 2u);
    // Which of the two connections was accepted second is not fixed, so the test counts the paused
    // listeners instead of naming one.
    EXPECT_EQ(paused[0] + paused[1], 1);
    Client third;
    Client fourth;
    // Goes to the listener that still accepts. Its accept raises the count to 3, above the
    // maximum, because a listener pauses only after an accept of its own.
    ASSERT_TRUE(third.ConnectAddress(addresses[paused[0] ? 1 : 0]));
    ASSERT_TRUE(third.Send("3"));
    EXPECT_EQ(third.Receive(1), "3");
    ASSERT_TRUE(fourth.ConnectAddress(addresses[0]));  // waits in the backlog
    // The kernel completes the connection and keeps the data while the listener is paused, so
    // connecting and sending succeed although nobody has accepted yet.
    ASSERT_TRUE(fourth.Send("4"));
    unsigned int waiting = 0;
    ASSERT_TRUE(kivtest::RunOnLoop(instance.GetEventManager(), [&] {
        paused[0] = !listeners[0].IsAccepting();
        paused[1] = !listeners[1].IsAccepting();
        count = limiter.GetCount();
        waiting = limiter.GetWaitingCount();
    }));
    EXPECT_TRUE(paused[0] && paused[1]);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(waiting, 2u);

    // Down to 2: not below the threshold; down to 1: both resume.
    first.Close();
    second.Close();
    // This answer can only come once the first listener has resumed and taken the connection out
    // of its backlog.
    EXPECT_EQ(fourth.Receive(1), "4");
    EXPECT_EQ(server.Stop(), 0);
    // The fourth connection raised the count from 1 to 2 again, so its listener may be waiting
    // once more when Stop is called; Stop has to take it off the limiter's list.
    EXPECT_EQ(limiter.GetWaitingCount(), 0u);
}

TEST_F(ServerManagerTest, AHandOverToAConnectionManagerContinuesThereWithoutASecondStart)
{
    KivBasConnectionManager clients;
    KivBasSrvCommunicationInstance clientInstance;
    ASSERT_EQ(clients.Initialize(&clientInstance), 0);
    ASSERT_EQ(clients.Start(), 0);
    KivBasSmartPointer<KivBasSrvProtocolHandler> kept;
    // The plain pointer is for setting callbacks and reading results; the reference in kept is
    // what holds the handler alive to the end of the test.
    RecordingHandler* moving = new RecordingHandler;
    ASSERT_GE(kept.Attach(moving), 0);
    moving->onStart = [&](RecordingHandler& self, KivBasSrvRequest*) {
        EXPECT_EQ(self.Connection()->ChangeConnectionManager(&clients), 0);
    };
    KivBasSrvRequest read;
    KivBasSrvRequest untilClosed;
    unsigned char buffer[4];
    unsigned char more[4];
    // Reading begins only after the change, so the data and the close are handled under the new
    // manager.
    moving->onManagerChanged = [&](RecordingHandler& self, KivBasSrvRequest*) {
        read.CreateReadRequest(buffer, sizeof(buffer), false);
        self.Connection()->ScheduleRequest(&read);
    };
    moving->onBack = [&](RecordingHandler& self, KivBasSrvRequest* request) {
        // The first read returns with the 4 bytes, and a second is scheduled that ends only with
        // the client's close. When that one returns, nothing more is scheduled.
        if (request == &read) {
            untilClosed.CreateReadRequest(more, sizeof(more), false);
            self.Connection()->ScheduleRequest(&untilClosed);
        }
    };
    // Hands out the same handler on every call, so the test may open only one connection to this
    // server.
    TestServer handingOver([&](KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int) {
        handler = kept;
        return KIV_OK;
    });
    ASSERT_EQ(handingOver.Initialize(&instance), 0);
    KivBasSrvPipeListener listener;
    AddPipeListener(handingOver, listener, "moving");
    ASSERT_EQ(handingOver.Start(), 0);

    Client client;
    ASSERT_TRUE(client.ConnectUnix(kivtest::PipePath("moving")));
    // The two calls are the start and the change of manager; after them the connection counts as a
    // client of the second manager.
    ASSERT_TRUE(moving->calls.WaitFor(2));
    EXPECT_EQ(clients.GetClientCount(), 1u);
    ASSERT_TRUE(client.Send("done"));
    client.Close();
    ASSERT_TRUE(moving->destroyed.WaitFor());
    // The manager drops the connection at the end of the same event.
    ASSERT_TRUE(kivtest::RunOnLoop(clientInstance.GetEventManager(), [] {}));
    EXPECT_EQ(clients.GetClientCount(), 0u);
    std::vector<HandlerCallKind> kinds;
    for (const kivtest::HandlerCall& call : moving->Calls())
        kinds.push_back(call.kind);
    // The exact sequence shows a single start, on the first server, then the change, the two
    // returned reads and the destruction.
    EXPECT_EQ(kinds, (std::vector<HandlerCallKind>{kivtest::HandlerCall::Start, kivtest::HandlerCall::ManagerChanged,
                                                   kivtest::HandlerCall::Back, kivtest::HandlerCall::Back,
                                                   kivtest::HandlerCall::Destruction}));
    EXPECT_EQ(moving->ResultsOf(&untilClosed), std::vector<int>{KIV_E_CONNECTION_CLOSED});
    // The buffer has no terminating zero, so the string is built from its 4 bytes.
    EXPECT_EQ(std::string(buffer, buffer + 4), "done");
    EXPECT_EQ(handingOver.Stop(), 0);
    EXPECT_EQ(clients.Stop(), 0);
}

TEST_F(ServerManagerTest, AcceptingPausesWhileDescriptorsRunOutAndTheServerKeepsServing)
{
    // In a child: the limit on descriptors is the test's to lower.
    kivtest::RunInChild([&] {
        // Everything of the child's own ends in it, its loop thread joined.
        KivBasSrvCommunicationInstance own;
        TestServer scarce;
        ASSERT_EQ(scarce.Initialize(&own), 0);
        KivBasSrvPipeListener listener;
        AddPipeListener(scarce, listener, "scarce");
        ASSERT_EQ(scarce.Start(), 0);
        Client client;
        // The client's socket is opened while descriptors can still be had; connecting it later
        // needs no new one on this side.
        client.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(client.fd, 0);
        // Sanitizers check a call's target type through a pipe of their own
        // the first time they meet it, so every call the loop makes while
        // descriptors are out is made once before: an accepted connection,
        // the resume timer's call (a no-op while accepting) and the probe.
        Client first;
        ASSERT_TRUE(first.ConnectUnix(kivtest::PipePath("scarce")));
        ASSERT_TRUE(first.Send("warm"));
        ASSERT_EQ(first.Receive(4), "warm");
        bool paused = false;
        auto probe = [&] { paused = !listener.IsAccepting(); };
        ASSERT_TRUE(kivtest::RunOnLoop(own.GetEventManager(), [&] {
            static_cast<KivBasTimerExpirationHandler&>(listener).OnTimerExpired(nullptr);
        }));
        ASSERT_TRUE(kivtest::RunOnLoop(own.GetEventManager(), probe));
        // The limit drops to the lowest free descriptor number: every number
        // below it is in use, so the server's accept fails with EMFILE until
        // the limit is raised again.
        rlimit original;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
        // Duplicating with a minimum of 0 yields the lowest free number, and closing it makes it
        // free again. Were it 12, the numbers 0 to 11 would all be in use.
        const int lowestFree = fcntl(0, F_DUPFD_CLOEXEC, 0);
        ASSERT_GE(lowestFree, 0);
        close(lowestFree);
        rlimit lowered = original;
        // The limit is one above the highest number allowed: with 12, only 0 to 11 may be used and
        // all of them are taken. Only the soft limit is lowered, so the process may raise it again
        // without privileges.
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        const std::string path = kivtest::PipePath("scarce");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, path.size());
        // Succeeds although the server cannot accept, because the kernel queues the connection and
        // the data sent on it.
        ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_TRUE(client.Send("wait"));
        // Asks the loop again and again until the failed accept has paused the listener. The bound
        // on the attempts makes the test fail instead of running forever if that does not happen.
        for (int attempt = 0; attempt < 1000000 && !paused; ++attempt)
            ASSERT_TRUE(kivtest::RunOnLoop(own.GetEventManager(), probe));
        EXPECT_TRUE(paused) << "accept never ran out of descriptors";
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
        // No new connection arrives after the limit is restored, so the answer shows that the
        // listener resumed by itself and accepted the one still queued.
        EXPECT_EQ(client.Receive(4), "wait");
        EXPECT_EQ(scarce.Stop(), 0);
    });
}

}  // namespace
