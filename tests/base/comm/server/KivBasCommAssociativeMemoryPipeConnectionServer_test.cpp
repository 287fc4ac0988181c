// The store server against an independent python3 client on real sockets:
// registries, the two pipes and their access classes, the handshake, store
// commands, watcher registration through the client's notification pipe,
// change notifications, the cleanup when a client goes, locks, and hostile
// messages that end only their own connection; and the connection limit.
#include "base/comm/server/KivBasCommAssociativeMemoryPipeConnectionServer.h"

#include "KivBasCommServerTestSupport.h"
#include "KivBasCommStoreClientSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <sched.h>

namespace kivtest {

// Waits for a state of the server that no event announces; bounded, never a
// measurement.
inline bool WaitUntil(const std::function<bool()>& condition)
{
    const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientWaitMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > bound)
            return false;
        sched_yield();
    }
    return true;
}

// The python3 store peer as a child process: its lines are read one at a
// time, each wait bounded.
class StorePeer {
public:
    StorePeer() = default;
    StorePeer(const StorePeer&) = delete;
    StorePeer& operator=(const StorePeer&) = delete;
    ~StorePeer()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            Finish();
        }
    }

    bool Start(const std::string& runFolder, const std::vector<std::string>& arguments)
    {
        int output[2];
        if (pipe2(output, O_CLOEXEC) != 0)
            return false;
        int input[2];
        if (pipe2(input, O_CLOEXEC) != 0)
            return false;
        // The peer's helpers come from the pipe-protocol and store-message tests.
        std::vector<std::string> words = {
            "env", std::string("PYTHONPATH=") + KIV_PIPE_PROTOCOL_PEER_DIR + ":" + KIV_COMM_MESSAGE_CHECK_DIR,
            KIV_PYTHON3, KIV_STORE_PEER, runFolder, kTestPipe};
        words.insert(words.end(), arguments.begin(), arguments.end());
        m_pid = fork();
        if (m_pid == 0) {
            dup2(output[1], 1);
            dup2(input[0], 0);
            std::vector<char*> argv;
            for (std::string& word : words)
                argv.push_back(word.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(output[1]);
        close(input[0]);
        m_output = output[0];
        m_input = input[1];
        return m_pid > 0;
    }

    // True once a line waits to be read.
    bool HasOutput()
    {
        if (m_buffer.find('\n') != std::string::npos)
            return true;
        pollfd entry{m_output, POLLIN, 0};
        return poll(&entry, 1, 0) == 1;
    }

    bool WriteLine(const std::string& line)
    {
        const std::string text = line + "\n";
        return write(m_input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // The next line, or "" when the peer ended or the bound passed.
    std::string ReadLine()
    {
        for (;;) {
            const size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            pollfd entry{m_output, POLLIN, 0};
            if (poll(&entry, 1, kClientWaitMs) <= 0)
                return "";
            char chunk[4096];
            const ssize_t got = read(m_output, chunk, sizeof(chunk));
            if (got <= 0)
                return "";
            m_buffer.append(chunk, static_cast<size_t>(got));
        }
    }

    // The remaining lines; the exit status in exitStatus.
    std::vector<std::string> Finish()
    {
        std::vector<std::string> lines;
        for (std::string line = ReadLine(); !line.empty(); line = ReadLine())
            lines.push_back(line);
        close(m_output);
        close(m_input);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return lines;
    }

    int exitStatus = -1;

private:
    pid_t m_pid = -1;
    int m_output = -1;
    int m_input = -1;
    std::string m_buffer;
};

}  // namespace kivtest

namespace {

using kivtest::Client;
using kivtest::GrantingLock;
using kivtest::Item;
using kivtest::Names;
using kivtest::RecordingForwarder;
using kivtest::ServedKey;
using kivtest::StoreClient;
using kivtest::StorePeer;
using Server = KivBasCommAssociativeMemoryPipeConnectionServer;

// Runs the peer to its end and compares all its lines.
void ExpectPeer(ServedKey& served, const std::vector<std::string>& arguments, const std::vector<std::string>& lines)
{
    StorePeer peer;
    ASSERT_TRUE(peer.Start(served.installation.RunFolder(), arguments));
    EXPECT_EQ(peer.Finish(), lines);
    EXPECT_EQ(peer.exitStatus, 0);
}

TEST(KivBasCommAssociativeMemoryPipeConnectionServer, RegistriesAreSeparateAndReplace)
{
    Server server;
    KivBasCommAssociativeMemoryRamKeyCreator first, second;
    ASSERT_EQ(first.Initialize("/K", 010, 0), KIV_OK);
    ASSERT_EQ(second.Initialize("/K", 010, 0), KIV_OK);
    GrantingLock lock("/K");
    EXPECT_EQ(server.RegisterKeyCreator("/K", &first), KIV_OK);
    EXPECT_EQ(server.RegisterKeyCreator("/K", &second), KIV_I_KEY_REPLACED);
    EXPECT_EQ(server.GetKeyCreator("/K"), &second);
    EXPECT_EQ(server.GetKeyCreator("/k"), nullptr);
    EXPECT_EQ(server.GetKeyCreator("/K/"), nullptr);
    EXPECT_EQ(server.GetValueCreator("/K"), nullptr);
    EXPECT_EQ(server.GetLockCreator("/K"), nullptr);
    EXPECT_EQ(server.RegisterLockCreator("/K", &lock), KIV_OK);
    EXPECT_EQ(server.GetLockCreator("/K"), &lock);
    EXPECT_EQ(server.UnregisterKeyCreator("/K"), KIV_OK);
    EXPECT_EQ(server.GetKeyCreator("/K"), nullptr);
    EXPECT_EQ(server.GetLockCreator("/K"), &lock);
    EXPECT_EQ(server.UnregisterLockCreator("/K"), KIV_OK);
    EXPECT_EQ(server.Stop(), KIV_OK);
}

TEST(KivBasCommAssociativeMemoryPipeConnectionServer, TwoPipesWithTheirModes)
{
    ServedKey served;
    ASSERT_EQ(served.Start(), KIV_OK);
    EXPECT_TRUE(served.server.IsRunning());
    struct stat mainPipe {};
    struct stat secondPipe {};
    ASSERT_EQ(stat(served.PipePath().c_str(), &mainPipe), 0);
    ASSERT_EQ(stat((served.PipePath() + "1").c_str(), &secondPipe), 0);
    EXPECT_TRUE(S_ISSOCK(mainPipe.st_mode));
    EXPECT_EQ(mainPipe.st_mode & 07777, 0770u);
    EXPECT_EQ(secondPipe.st_mode & 07777, 0777u);
    EXPECT_EQ(served.server.Stop(), KIV_OK);
    EXPECT_FALSE(served.server.IsRunning());
    EXPECT_EQ(served.server.Stop(), KIV_OK);
}

TEST(KivBasCommAssociativeMemoryPipeConnectionServer, CommandsOfBothAccessClasses)
{
    ServedKey served;
    ASSERT_EQ(served.Start(), KIV_OK);
    ExpectPeer(served, {"basic"},
               {"KEY 00000000 1 -", "UNKNOWN e0010124", "HELLO5 02008d0101e0", "HELLO4 0100",
                "GUEST-READ 00000000", "GUEST-ADD e0010134", "COMPONENT-ADD e0010134", "ADD 00000000",
                "ADD-AGAIN e0010129", "FOREIGN-REMOVE e0010124", "WRONG-KIND-REMOVE e0010124",
                "OPEN 00000000 2 State", "REMOVE 00000000", "DONE"});
    EXPECT_TRUE(Names(served.open, &KivBasCommAssociativeMemoryKeyParameters::GetValues).empty());
}

// The watcher command is answered only after the client's notification
// server answered the server's name; a change made in this process then
// reaches the pipe, and the client's end closes the notification connection.
TEST(KivBasCommAssociativeMemoryPipeConnectionServer, WatcherHearsAnInProcessChange)
{
    ServedKey served;
    ASSERT_EQ(served.Start(), KIV_OK);
    StorePeer peer;
    ASSERT_TRUE(peer.Start(served.installation.RunFolder(), {"watch", "kivtest-notify"}));
    const std::vector<std::string> handshake = {"NOTIFY-HELLO 4 KIVNOT 4",
                                                std::string("SERVER-NAME 105 ") + kivtest::kTestPipe,
                                                "ANSWER-BEFORE-NAME False",
                                                "REGISTERED 128 00000000",
                                                "AGAIN 00000000",
                                                "SECOND-CONNECTION False",
                                                "WATCHING"};
    for (const std::string& expected : handshake)
        ASSERT_EQ(peer.ReadLine(), expected);
    ASSERT_EQ(served.key.AddValue(Item("State")), KIV_OK);
    EXPECT_EQ(peer.Finish(), (std::vector<std::string>{"NOTIFY 101 /Components/Test 2 State", "NOTIFY-CLOSED True",
                                                       "DONE"}));
    EXPECT_EQ(peer.exitStatus, 0);
}

// Reads the peer's lines up to and including `last`, comparing each.
void ExpectLines(StorePeer& peer, const std::vector<std::string>& lines)
{
    for (const std::string& expected : lines)
        ASSERT_EQ(peer.ReadLine(), expected);
}

// A second client naming the same new pipe shares the forwarder that is still
// connecting: it is answered at once, and one connection carries one message
// per change to both.
TEST(KivBasCommAssociativeMemoryPipeConnectionServer, ClientsNamingOnePipeShareItsConnection)
{
    ServedKey served;
    ASSERT_EQ(served.Start(), KIV_OK);
    StorePeer peer;
    ASSERT_TRUE(peer.Start(served.installation.RunFolder(), {"shared-pipe", "kivtest-notify"}));
    ExpectLines(peer, {"NOTIFY-HELLO 4 KIVNOT 4", "SECOND 00000000",
                       std::string("SERVER-NAME 105 ") + kivtest::kTestPipe, "FIRST 128 00000000",
                       "SECOND-CONNECTION False", "WATCHING"});
    ASSERT_EQ(served.key.AddValue(Item("State")), KIV_OK);
    EXPECT_EQ(peer.Finish(), (std::vector<std::string>{"NOTIFY 101 /Components/Test 2 State", "NOTIFY-CLOSED True",
                                                       "DONE"}));
    EXPECT_EQ(peer.exitStatus, 0);
}

// A broken notification connection is not the end of the client's watch: a
// later change connects afresh and arrives.
TEST(KivBasCommAssociativeMemoryPipeConnectionServer, BrokenNotificationPipeIsConnectedAgain)
{
    ServedKey served;
    ASSERT_EQ(served.Start(), KIV_OK);
    StorePeer peer;
    ASSERT_TRUE(peer.Start(served.installation.RunFolder(), {"dropped-pipe", "kivtest-notify"}));
    ExpectLines(peer, {"NOTIFY-HELLO 4 KIVNOT 4", std::string("SERVER-NAME 105 ") + kivtest::kTestPipe,
                       "REGISTERED 128 00000000", "DROPPED"});
    // The first change finds the connection gone (or, once the server saw the
    // hang-up, already connects afresh).
    ASSERT_EQ(served.key.AddValue(Item("A")), KIV_OK);
    KivBasConnectionManager& notifications = served.server.GetConnectionManager();
    ASSERT_TRUE(kivtest::WaitUntil([&] { return notifications.GetClientCount() == 0 || peer.HasOutput(); }));
    ASSERT_EQ(served.key.AddValue(Item("B")), KIV_OK);
    EXPECT_EQ(peer.Finish(),
              (std::vector<std::string>{"NOTIFY-HELLO 4 KIVNOT 4", std::string("SERVER-NAME 105 ") + kivtest::kTestPipe,
                                        "NOTIFY 101 /Components/Test 3 A,B", "NOTIFY-CLOSED True", "DONE"}));
    EXPECT_EQ(peer.exitStatus, 0);
}

// Below version 3 no server name is exchanged: the watcher command is
// answered right after the handshake, and changes carry only the name.
TEST(KivBasCommAssociativeMemoryPipeConnectionServer, OldNotificationServerWithoutServerName)
{
    ServedKey served;
    ASSERT_EQ(served.Start(), KIV_OK);
    StorePeer peer;
    ASSERT_TRUE(peer.Start(served.installation.RunFolder(), {"old-pipe", "kivtest-notify"}));
    ExpectLines(peer, {"NOTIFY-HELLO 4 KIVNOT 4", "NOTIFY-HELLO 4 KIVNOT 3", "NOTIFY-HELLO 4 KIVNOT 2",
                       "REGISTERED 128 00000000", "WATCHING"});
    ASSERT_EQ(served.key.AddValue(Item("State")), KIV_OK);
    EXPECT_EQ(peer.Finish(), (std::vector<std::string>{"NOTIFY 101 /Components/Test", "NOTIFY-CLOSED True", "DONE"}));
    EXPECT_EQ(peer.exitStatus, 0);
}

TEST(KivBasCommAssociativeMemoryPipeConnectionServer, WrongAnswerToTheServerNameFailsTheWatcher)
{
    ServedKey served;
    ASSERT_EQ(served.Start(), KIV_OK);
    ExpectPeer(served, {"wrong-answer", "kivtest-notify"},
               {"NOTIFY-HELLO 4 KIVNOT 4", std::string("SERVER-NAME 105 ") + kivtest::kTestPipe,
                "REGISTERED 128 e001018e", "NOTIFY-CLOSED True", "DONE"});
}

// A client whose notification server stops reading cannot make the daemon
// hold every change: past the queue's cap its connection is ended.
TEST(KivBasCommAssociativeMemoryPipeConnectionServer, StuckNotificationPipeIsCutOff)
{
    constexpr int kChanges = 20000;
    static_assert(kChanges > 4 * Server::NotificationPipeForwarder::MAX_QUEUED_MESSAGES);
    ServedKey served;
    ASSERT_EQ(served.Start(), KIV_OK);
    StorePeer peer;
    ASSERT_TRUE(peer.Start(served.installation.RunFolder(),
                           {"stuck-pipe", "kivtest-notify", std::to_string(kChanges)}));
    ExpectLines(peer, {"NOTIFY-HELLO 4 KIVNOT 4", std::string("SERVER-NAME 105 ") + kivtest::kTestPipe,
                       "REGISTERED 128 00000000", "STUCK"});
    for (int i = 0; i < kChanges / 2; ++i) {
        ASSERT_EQ(served.key.AddValue(Item("X")), KIV_OK);
        ASSERT_EQ(served.key.RemoveValue("X"), KIV_OK);
    }
    ASSERT_TRUE(peer.WriteLine("go"));
    EXPECT_EQ(peer.Finish(), (std::vector<std::string>{"RECEIVED-FEWER True", "DONE"}));
    EXPECT_EQ(peer.exitStatus, 0);
}

TEST(KivBasCommAssociativeMemoryPipeConnectionServer, NotificationPipeMustExistAndBeAPipeName)
{
    ServedKey served;
    ASSERT_EQ(served.Start(), KIV_OK);
    // A missing socket file: the connect error, here the own code for ENOENT.
    ExpectPeer(served, {"missing-pipe"}, {"MISSING e001003d", "PATH e0010002", "DONE"});
}

// A client's sub-items go with its connection; a watcher in this process sees
// each removal.
TEST(KivBasCommAssociativeMemoryPipeConnectionServer, DisconnectRemovesTheClientsItems)
{
    ServedKey served;
    ASSERT_EQ(served.Start(), KIV_OK);
    RecordingForwarder watcher;
    ASSERT_EQ(served.open.RegisterWatcher(&watcher), KIV_OK);
    ExpectPeer(served, {"leave"}, {"ADDED 00000000 00000000 00000000", "DONE"});
    ASSERT_TRUE(watcher.received.WaitFor(6));
    for (kivtest::KeyMap map : {&KivBasCommAssociativeMemoryKeyParameters::GetValues,
                                &KivBasCommAssociativeMemoryKeyParameters::GetLocks,
                                &KivBasCommAssociativeMemoryKeyParameters::GetSubKeys})
        EXPECT_TRUE(Names(served.open, map).empty());
    EXPECT_EQ(served.open.GetContentStateId().GetValue(), 7u);
    EXPECT_EQ(served.open.UnregisterWatcher(&watcher), KIV_OK);
}

// Only a holder releases; a client that goes gives back every level it held.
TEST(KivBasCommAssociativeMemoryPipeConnectionServer, LocksOfAClient)
{
    ServedKey served;
    GrantingLock lock("/Components/Test/Lock");
    ASSERT_EQ(served.server.RegisterLockCreator("/Components/Test/Lock", &lock), KIV_OK);
    ASSERT_EQ(served.Start(), KIV_OK);
    ExpectPeer(served, {"locks", "/Components/Test/Lock"},
               {"RELEASE-UNHELD e0010124", "ACQUIRE 00000000 00000000 00000000", "RELEASE 00000000", "DONE"});
    ASSERT_TRUE(lock.releases.WaitFor(3));
    EXPECT_EQ(lock.acquired, 3);
    EXPECT_EQ(lock.released, 3);
    served.server.Stop();
    served.server.UnregisterLockCreator("/Components/Test/Lock");
}

// Each broken message ends its own connection without an answer; the server
// goes on serving.
// A client that goes while it waits for a lock never keeps it: a waiting
// connection is not read, so the lock may still pass to it, and its end then
// gives the lock back.
TEST(KivBasCommAssociativeMemoryPipeConnectionServer, LockWaiterThatGoesNeverKeepsTheLock)
{
    struct Holder : LockRequestor {
        void OnLockAcquired(int, KivBasCommAssociativeMemoryLockCreatorBase*, LockRequestor*) override {}
    } holder;
    kivtest::QueueingLock queue;
    ServedKey served;
    const char* name = queue.GetName().GetValue();
    ASSERT_EQ(served.server.RegisterLockCreator(name, &queue), KIV_OK);
    ASSERT_EQ(served.Start(), KIV_OK);
    ASSERT_EQ(queue.AcquireForRequestor(&holder), KIV_OK);
    StorePeer peer;
    ASSERT_TRUE(peer.Start(served.installation.RunFolder(), {"acquire-and-leave", name}));
    ASSERT_EQ(peer.ReadLine(), "ASKED");
    ASSERT_TRUE(queue.queued.WaitFor(1));
    ASSERT_TRUE(peer.WriteLine("go"));
    EXPECT_EQ(peer.Finish(), std::vector<std::string>{"DONE"});
    EXPECT_EQ(queue.ReleaseForRequestor(&holder), KIV_OK);
    ASSERT_TRUE(queue.released.WaitFor(2) || queue.removed.WaitFor(1));
    EXPECT_TRUE(queue.Free());
    served.server.Stop();
    served.server.UnregisterLockCreator(name);
}

TEST(KivBasCommAssociativeMemoryPipeConnectionServer, HostileMessagesEndOnlyTheirConnection)
{
    ServedKey served;
    ASSERT_EQ(served.Start(), KIV_OK);
    ExpectPeer(served, {"hostile"},
               {"CLOSED cut-string True", "CLOSED huge-count True", "CLOSED keyword-100 True",
                "CLOSED keyword-102 True", "CLOSED keyword-142 True", "CLOSED keyword-143 True",
                "CLOSED keyword-50 True", "CLOSED missing-field True", "CLOSED nul-in-key-path True",
                "CLOSED nul-in-removed-name True", "CLOSED nul-in-value-name True",
                "CLOSED nul-in-watcher-pipe True", "CLOSED upper-half True",
                "CLOSED wrong-type True", "STILL-SERVING 00000000", "DONE"});
}

// A client that never finishes its handshake is cut off.
TEST(KivBasCommAssociativeMemoryPipeConnectionServer, SilentClientIsCutOff)
{
    ServedKey served;
    served.server.SetHandshakeTimeout(50);
    ASSERT_EQ(served.Start(), KIV_OK);
    Client silent;
    ASSERT_TRUE(silent.ConnectUnix(served.PipePath()));
    pollfd entry{silent.fd, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, kivtest::kClientWaitMs), 1);
    char byte = 0;
    EXPECT_EQ(recv(silent.fd, &byte, 1, 0), 0);
}

// A store client's round trip: the key's parameters, read over its own
// connection.
bool Served(StoreClient& client)
{
    KivBasCommAssociativeMemoryKeyParameters parameters;
    return client.stream.GetKeyParameters(parameters) == KIV_OK;
}

// A connection left in the listener's queue without the server's accept: the
// kernel refuses a non-blocking connect with EAGAIN once the queue is full.
// -1 when connected, 0 when refused so, -2 on any other failure.
int QueueConnection(const std::string& path, std::vector<std::unique_ptr<Client>>& queued)
{
    auto client = std::make_unique<Client>();
    client->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (client->fd < 0)
        return -2;
    if (connect(client->fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        queued.push_back(std::move(client));
        return -1;
    }
    return errno == EAGAIN ? 0 : -2;
}

// At the connection limit the server stops accepting, so the listener's queue
// fills up, yet it keeps serving the clients it holds; once enough of them
// have gone it accepts again, first the queued connections, then a new client.
TEST(KivBasCommAssociativeMemoryPipeConnectionServer, ConnectionLimitPausesAndResumesAccepting)
{
    constexpr unsigned int kMaximum = 4;
    constexpr unsigned int kResume = 2;
    // Far above any listen queue the server sets; only a server that goes on
    // accepting gets this far.
    constexpr int kQueueBound = 200;
    constexpr int kSilentCutMs = 500;
    ServedKey served;
    served.server.SetConnectionLimits(kMaximum, kResume);
    // Long beside a store client's handshake, which is in the server's buffer
    // when the server accepts it.
    served.server.SetHandshakeTimeout(kSilentCutMs);
    ASSERT_EQ(served.Start(), KIV_OK);
    std::vector<std::unique_ptr<StoreClient>> held;
    for (unsigned int i = 0; i < kMaximum; ++i) {
        held.push_back(std::make_unique<StoreClient>(kivtest::kTestKey, detail::KivBasCommElementType::Key));
        ASSERT_TRUE(Served(*held.back()));
    }

    std::vector<std::unique_ptr<Client>> queued;
    int refused = -1;
    for (int i = 0; i < kQueueBound && refused == -1; ++i)
        refused = QueueConnection(served.PipePath(), queued);
    ASSERT_EQ(refused, 0) << "the server went on accepting past " << kMaximum << " connections";
    // The held clients are served; a server that accepted meanwhile would have
    // taken queued connections in the same turns of its loop and made room.
    for (auto& client : held)
        EXPECT_TRUE(Served(*client));
    EXPECT_EQ(QueueConnection(served.PipePath(), queued), 0) << "a queued connection was accepted at the limit";

    // Below kResume the listeners resume: each queued connection is accepted
    // and, silent, cut off at the handshake deadline, which frees its slot for
    // the next one.
    while (held.size() >= kResume)
        held.pop_back();
    for (auto& client : queued)
        ASSERT_TRUE(client->SeesClose()) << "a queued connection was not accepted below the resume mark";
    StoreClient late(kivtest::kTestKey, detail::KivBasCommElementType::Key);
    ASSERT_EQ(late.connection->GetState(), detail::KivBasCommPhysicalConnectionBase::Connected)
        << "the server did not accept again below " << kResume << " connections";
    EXPECT_TRUE(Served(late));
    EXPECT_TRUE(Served(*held.front()));
}

}  // namespace
