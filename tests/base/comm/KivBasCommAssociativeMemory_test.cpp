// The store client's root object against real store servers in other
// processes under a temporary installation: a root server and subtree
// servers that are killed and restarted, python3 notification peers that
// send what a server would (or should not), and the registrations that the
// root refuses.
#include "KivBasCommTestServer.h"
#include "KivBasCommWatcherRecorder.h"

#include "base/comm/KivBasCommAssociativeMemory.h"
#include "support/KivTestChild.h"
#include "support/KivTestTempFolder.h"

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using kivtest::EventLog;
using kivtest::InstallationFolder;
using kivtest::Program;
using kivtest::RecordingElement;
using kivtest::RecordingKeyWatcher;
using kivtest::RecordingValueWatcher;
using Type = detail::KivBasCommElementType;
using Lines = std::vector<std::string>;

// Used both for the server and for the client's connection. A root that is killed and started
// again under this name can be found without telling the client anything.
const char kRootPipe[] = "kiv-root";
// The user "nobody": a local user other than the client's.
constexpr unsigned int kOtherUser = 65534;
// The system's interpreter, which that user can run (the build's may live in
// a folder of the client's user).
const char kSystemPython3[] = "/usr/bin/python3";
const char kSub[] = "/Components/Sub";
const char kSubValue[] = "/Components/Sub/Value";

// A path as the string form of the root's operations takes it.
class Text {
public:
    // A constructor cannot use the ASSERT macros, so a failed copy is recorded and the test
    // continues.
    explicit Text(const char* text) { EXPECT_EQ(m_text.Assign(text), KIV_OK); }
    operator const KivBasStringBase<char>&() const { return m_text; }

private:
    KivBasStringBase<char> m_text;
};

// Each test gets its own temporary installation, log and client. Servers, elements and watchers
// are local to the test body and are gone before the fixture is torn down, so a test unregisters
// what it registered before it returns.
class StoreClientTest : public ::testing::Test {
protected:
    // Destroys the client while the log and the installation folder still exist.
    ~StoreClientTest() override { client.Destroy(); }

    // A tree server: "root", or the path of a subtree.
    std::unique_ptr<Program> StartServer(const char* pipe, const char* mode)
    {
        auto server = std::make_unique<Program>(std::vector<std::string>{KIV_COMM_STORE_TREE_SERVER, pipe, mode});
        EXPECT_TRUE(server->Started());
        // Waits for the server's own word that it is ready, so that a client or a command sent
        // afterwards does not race with its start. EXPECT is used because the function has to
        // return the program in any case.
        EXPECT_EQ(server->ReadLine(), "READY");
        return server;
    }
    static void Command(Program& server, const std::string& line)
    {
        ASSERT_TRUE(server.WriteLine(line));
        // The answer is awaited before the test goes on, so commands to different servers take
        // effect in the order in which the test gives them. A failed assertion leaves this helper,
        // not the test.
        ASSERT_EQ(server.ReadLine(), "OK") << line;
    }
    static void Kill(std::unique_ptr<Program>& server)
    {
        // SIGKILL gives the server no chance to sign off, so the client has to notice the loss by
        // itself. Wait then collects the process before the pointer is emptied for a successor.
        server->Signal(SIGKILL);
        server->Wait();
        server.reset();
    }
    // The root, the server of /Components/Sub listed there, and the client.
    void StartTree(std::unique_ptr<Program>& root, std::unique_ptr<Program>& sub)
    {
        root = StartServer(kRootPipe, "root");
        sub = StartServer("kiv-sub1", kSub);
        // Both servers run before the subtree is listed, and it is listed before the client
        // connects. The client's first lookup therefore finds a complete tree.
        Command(*root, "add /Components Sub kiv-sub1");
        Connect();
    }
    void Connect(const char* rootPipe = kRootPipe)
    {
        KivBasCommConnectionParameters root;
        ASSERT_EQ(root.SetPipeConnection(rootPipe), KIV_OK);
        // Succeeds without a running root server too; several tests rely on that and connect
        // first. It also has to come before Notifier, which asks the client for the name of its
        // notification pipe.
        ASSERT_EQ(client.Initialize(root), KIV_OK);
    }
    // A notification connection to the client, speaking the version and
    // sending the steps of kiv_notification_peer.py.
    std::unique_ptr<Program> Notifier(int version, const std::vector<std::string>& steps, bool otherUser = false)
    {
        std::vector<std::string> words;
        std::string pythonPath = KIV_PIPE_PROTOCOL_PEER_DIR ":" KIV_COMM_MESSAGE_CHECK_DIR;
        std::string peerScript = KIV_NOTIFICATION_PEER;
        if (otherUser) {
            // The command line starts with setpriv, which changes user and group, drops the
            // supplementary groups and then runs the rest of the words.
            words = {"setpriv", "--reuid=" + std::to_string(kOtherUser), "--regid=" + std::to_string(kOtherUser),
                     "--clear-groups"};
            // The checkout may be closed to that user.
            EXPECT_TRUE(kivtest::CopyForEveryone(
                sharedScripts, {{KIV_NOTIFICATION_PEER, "kiv_notification_peer.py"},
                                {KIV_PIPE_PROTOCOL_PEER_DIR "/KivBasPipeProtocol_peer.py", "KivBasPipeProtocol_peer.py"},
                                {KIV_COMM_MESSAGE_CHECK_DIR "/kiv_comm_message_check.py", "kiv_comm_message_check.py"}}));
            pythonPath = sharedScripts.Path();
            peerScript = sharedScripts / "kiv_notification_peer.py";
        }
        // The module path is set through env as part of the command, so it reaches the peer
        // without changing the environment of the test process. The socket's path is put together
        // from the run folder and the client's pipe name.
        words.insert(words.end(), {"/usr/bin/env", "PYTHONPATH=" + pythonPath, otherUser ? kSystemPython3 : KIV_PYTHON3,
                                   peerScript,
                                   installation.RunFolder() + "/" + client.GetNotificationPipeName().GetValue(),
                                   std::to_string(version)});
        words.insert(words.end(), steps.begin(), steps.end());
        auto peer = std::make_unique<Program>(words);
        EXPECT_TRUE(peer->Started());
        return peer;
    }

    // Declared first, so it is constructed before the client and destroyed after it.
    InstallationFolder installation;
    EventLog log;
    KivBasCommAssociativeMemory client;
    kivtest::TempFolder sharedScripts;
};

TEST_F(StoreClientTest, SubtreeServerFoundLostAndFoundAgain)
{
    std::unique_ptr<Program> root;
    std::unique_ptr<Program> sub;
    StartTree(root, sub);
    RecordingElement element(log, "element");
    RecordingKeyWatcher key(log, "key");
    RecordingValueWatcher value(log, "value");
    // An element, a key watcher and a value watcher share one subtree server, so its loss and its
    // return have to be told to all three.
    ASSERT_EQ(client.RegisterElement(Text(kSub), element, Type::Key), KIV_OK);
    ASSERT_EQ(client.RegisterKeyWatcher(kSub, key), KIV_OK);
    ASSERT_EQ(client.RegisterValueWatcher(kSubValue, value), KIV_OK);
    EXPECT_TRUE(log.Await("element established"));
    EXPECT_TRUE(log.Await("key connected /Components/Sub -"));
    EXPECT_TRUE(log.Await("value connected /Components/Sub/Value []"));

    // Changes come on the watch server's own thread.
    Command(*sub, "add /Components/Sub Child kiv-child");
    ASSERT_TRUE(log.Await("key changed /Components/Sub Child"));
    EXPECT_NE(log.ThreadOf("key changed /Components/Sub Child"), std::this_thread::get_id());
    Command(*sub, "write hello");
    EXPECT_TRUE(log.Await("value changed /Components/Sub/Value [hello]"));

    // A second element of a served path is told inside its registration.
    RecordingElement second(log, "second");
    ASSERT_EQ(client.RegisterElement(Text(kSub), second, Type::Key), KIV_OK);
    // Read without waiting: the line has to be there when RegisterElement returns. Had it come
    // later from another thread, this check would fail.
    EXPECT_EQ(log.Lines().back(), "second established");

    Kill(sub);
    EXPECT_TRUE(log.Await("key disconnected /Components/Sub"));
    EXPECT_TRUE(log.Await("value disconnected /Components/Sub/Value"));
    // The element registered last is awaited before the log is copied. Both searches then run over
    // one unchanging list, and if "element closed" were missing, its search would give the end and
    // the comparison would fail.
    ASSERT_TRUE(log.Await("second closed"));
    const Lines lines = log.Lines();
    EXPECT_LT(std::find(lines.begin(), lines.end(), "element closed"),
              std::find(lines.begin(), lines.end(), "second closed"));  // in the order of registration
    // The second element leaves here, so the reconnection below concerns the first element and the
    // two watchers.
    EXPECT_EQ(client.UnregisterElement(Text(kSub), second, Type::Key), KIV_OK);

    // A restarted component takes a new pipe and lists itself anew.
    sub = StartServer("kiv-sub2", kSub);
    // The new server already runs when the listing changes from kiv-sub1 to kiv-sub2. A client
    // that looks the path up right after the add finds someone answering.
    Command(*root, "remove /Components Sub");
    Command(*root, "add /Components Sub kiv-sub2");
    // The log still holds the lines of the first connection, so the wait is for the second
    // occurrence of each.
    EXPECT_TRUE(log.Await("element established", 2));
    EXPECT_TRUE(log.Await("key connected /Components/Sub -", 2));
    EXPECT_TRUE(log.Await("value connected /Components/Sub/Value []", 2));
    // Being connected again is not enough: this change arrives only if the value's watch was
    // registered anew at the new server.
    Command(*sub, "write again");
    EXPECT_TRUE(log.Await("value changed /Components/Sub/Value [again]"));

    EXPECT_EQ(client.UnregisterValueWatcher(kSubValue, value), KIV_OK);
    EXPECT_EQ(client.UnregisterKeyWatcher(kSub, key), KIV_OK);
    EXPECT_EQ(client.UnregisterElement(Text(kSub), element, Type::Key), KIV_OK);
    // The watchers are locals of the test. A count of zero shows that no registration of them is
    // left when they are destroyed.
    EXPECT_EQ(key.GetRegistrationCount(), 0);
    EXPECT_EQ(value.GetRegistrationCount(), 0);
}

TEST_F(StoreClientTest, RestartedRootIsReconnected)
{
    auto root = StartServer(kRootPipe, "root");
    Connect();
    RecordingElement element(log, "root");
    RecordingKeyWatcher components(log, "components");
    // The empty path is the root itself; "/" would be refused as malformed.
    ASSERT_EQ(client.RegisterElement(Text(""), element, Type::Key), KIV_OK);
    ASSERT_EQ(client.RegisterKeyWatcher("/Components", components), KIV_OK);
    EXPECT_TRUE(log.Await("root established"));
    EXPECT_TRUE(log.Await("components connected /Components -"));

    Kill(root);
    EXPECT_TRUE(log.Await("root closed"));
    EXPECT_TRUE(log.Await("components disconnected /Components"));
    // Same pipe name, new process. Nothing in the test tells the client of it, so both the element
    // and the watcher depend on the client trying again by itself.
    root = StartServer(kRootPipe, "root");
    EXPECT_TRUE(log.Await("root established", 2));
    EXPECT_TRUE(log.Await("components connected /Components -", 2));

    EXPECT_EQ(client.UnregisterKeyWatcher("/Components", components), KIV_OK);
    EXPECT_EQ(client.UnregisterElement(Text(""), element, Type::Key), KIV_OK);
}

// The root's process also serves a subtree on its own pipe. A request that
// fails on the socket closes the shared connection, also before the watches'
// loss is seen; killed and restarted, the process is found again for both.
TEST_F(StoreClientTest, SubtreeOnTheRootsPipeIsReconnectedWithTheRoot)
{
    auto root = StartServer(kRootPipe, "root");
    // The subtree is listed with the root's own pipe name, so one process answers for both.
    const std::string listTest = std::string("add /Components Test ") + kRootPipe;
    Command(*root, listTest);
    Connect();
    RecordingElement element(log, "test");
    ASSERT_EQ(client.RegisterElement(Text("/Components/Test"), element, Type::Key), KIV_OK);
    ASSERT_TRUE(log.Await("test established"));

    // Two rounds, because the first must leave the client able to recover once more. The log is
    // not cleared: round 1 waits for the first "closed" and the second "established", round 2 for
    // the second and the third.
    for (int restart = 1; restart <= 2; ++restart) {
        SCOPED_TRACE(restart);
        Kill(root);
        // Closes the client's end of the shared connection right after the kill, as a request
        // failing on the socket would. Whether this or the loss of the watches is noticed first,
        // the element has to be told once per round.
        element.LastConnection()->Disconnect();
        EXPECT_TRUE(log.Await("test closed", restart));
        root = StartServer(kRootPipe, "root");
        // The listing was given to the process that was killed, so it is repeated for the new one
        // before the subtree can be found.
        Command(*root, listTest);
        EXPECT_TRUE(log.Await("test established", restart + 1));
    }
    EXPECT_EQ(client.UnregisterElement(Text("/Components/Test"), element, Type::Key), KIV_OK);
}

TEST_F(StoreClientTest, ElementOfAnUnreachableRootIsToldLater)
{
    Connect();
    RecordingElement element(log, "element");
    ASSERT_EQ(client.RegisterElement(Text("/Components"), element, Type::Key), KIV_OK);
    // The registration is accepted but nothing is told yet, not even a "closed": the element has
    // not been connected before.
    EXPECT_TRUE(log.Lines().empty());
    // The server appears after the registration. The element is told without a further call to the
    // client.
    auto root = StartServer(kRootPipe, "root");
    EXPECT_TRUE(log.Await("element established"));
    EXPECT_EQ(client.UnregisterElement(Text("/Components"), element, Type::Key), KIV_OK);
}

TEST_F(StoreClientTest, StaleNotificationsAreDropped)
{
    std::unique_ptr<Program> root;
    std::unique_ptr<Program> sub;
    StartTree(root, sub);
    RecordingKeyWatcher key(log, "key");
    ASSERT_EQ(client.RegisterKeyWatcher(kSub, key), KIV_OK);
    ASSERT_TRUE(log.Await("key connected /Components/Sub -"));

    // A connection that names itself as the subtree's server becomes its
    // current one; the key's state id from the server is small.
    auto peer = Notifier(4, {"name:kiv-sub1", "key:/Components/Sub:1:OLD", "dummy:103",
                             "key:/Components/Sub:1000:NEW", "key:/Components/Sub:1000:DUP",
                             "key:/Components/Sub:999:OLDER", "dummy:104", "key:/Components/Sub:0:ZERO"});
    EXPECT_EQ(peer->ReadLine(), "NAMED 00000000");
    EXPECT_EQ(peer->ReadLine(), "SENT");
    // ZERO is the last step the peer sends. Once it has arrived, the earlier ones have been dealt
    // with, and the log can be compared as a whole.
    ASSERT_TRUE(log.Await("key changed /Components/Sub ZERO"));
    // Id 1 is not newer than what the server reported, so OLD is dropped. NEW with 1000 passes,
    // DUP has the same id and OLDER has 999, so both are dropped. ZERO passes although 0 is below
    // 1000, because an id of zero is not compared.
    EXPECT_EQ(log.Lines(), (Lines{"key connected /Components/Sub -", "key changed /Components/Sub NEW",
                                  "key changed /Components/Sub ZERO"}));

    EXPECT_EQ(client.UnregisterKeyWatcher(kSub, key), KIV_OK);
    peer->Wait();
}

TEST_F(StoreClientTest, UnnamedServerMakesTheClientReadAgain)
{
    auto root = StartServer(kRootPipe, "root");
    kivtest::ScriptServer script(installation, "kiv-script");
    script.Start(2);
    Command(*root, "add /Components Script kiv-script");
    Connect();
    RecordingKeyWatcher key(log, "key");
    ASSERT_EQ(client.RegisterKeyWatcher("/Components/Script", key), KIV_OK);
    ASSERT_TRUE(log.Await("key connected /Components/Script child"));
    // The client first registers for notifications (127) and then reads the key (101). In the
    // other order a change between the two requests would be missed. The trailing space in the
    // comparison makes sure that the whole number is matched.
    EXPECT_EQ(script.NextCommand().substr(0, 4), "127 ");
    EXPECT_EQ(script.NextCommand().substr(0, 4), "101 ");

    // A version-2 notification names only the item: the client reads it.
    auto peer = Notifier(2, {"key:/Components/Script:0:-"});
    EXPECT_EQ(peer->ReadLine(), "SENT");
    // The next command is a read and not another registration: the watch stays in place and just
    // the contents are fetched again.
    EXPECT_EQ(script.NextCommand().substr(0, 4), "101 ");
    // The notification carried no contents, so the name "child" in this line must come from the
    // read.
    EXPECT_TRUE(log.Await("key changed /Components/Script child"));

    EXPECT_EQ(client.UnregisterKeyWatcher("/Components/Script", key), KIV_OK);
    peer->Wait();
}

TEST_F(StoreClientTest, WatchRefusedOrUnreadableAtTheServer)
{
    // The option makes the scripted server answer one command with an error. result is what
    // registering the watcher returns, and closed tells whether the element loses its connection
    // through it.
    struct Case {
        const char* pipe;
        const char* option;
        int result;
        bool closed;
    };
    const Case cases[] = {
        // Refused: the path stays usable, only notifications are missing.
        {"kiv-refusing", "reply=127:E0010134", KIV_E_ITEM_EXISTS, false},
        // Registered but not readable: the path gives its connection up.
        {"kiv-unreadable", "reply=101:E0010002", KIV_OK, true},
    };
    auto root = StartServer(kRootPipe, "root");
    Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        // The cases expect the same texts, so lines of the previous case would spoil the
        // comparison.
        log.Clear();
        kivtest::ScriptServer script(installation, c.pipe);
        script.Start(4, {c.option});
        Command(*root, std::string("add /Components Script ") + c.pipe);
        RecordingElement element(log, "element");
        RecordingKeyWatcher key(log, "key");
        ASSERT_EQ(client.RegisterElement(Text("/Components/Script"), element, Type::Key), KIV_OK);
        // The connection must be established before the watcher is registered. What the log gains
        // afterwards is then the effect of that registration.
        ASSERT_TRUE(log.Await("element established"));
        EXPECT_EQ(client.RegisterKeyWatcher("/Components/Script", key), c.result);
        const Lines expected = c.closed ? Lines{"element established", "element closed"}
                                        : Lines{"element established"};
        // Compared without waiting, so in the unreadable case the "closed" has to be told before
        // RegisterKeyWatcher returns, even though that call reports KIV_OK.
        EXPECT_EQ(log.Lines(), expected);
        // A refused registration leaves nothing to undo: the count is zero in that case without an
        // unregistration.
        if (KIV_SUCCEEDED(c.result)) {
            EXPECT_EQ(client.UnregisterKeyWatcher("/Components/Script", key), KIV_OK);
        }
        EXPECT_EQ(key.GetRegistrationCount(), 0);
        EXPECT_EQ(client.UnregisterElement(Text("/Components/Script"), element, Type::Key), KIV_OK);
        // The next case lists the same name with a different pipe, so this listing has to go
        // first.
        Command(*root, "remove /Components Script");
    }
}

TEST_F(StoreClientTest, NotificationConnectionsThatBreakTheProtocolAreClosed)
{
    Connect();
    struct stat pipe {};
    // The notification pipe is a file in the run folder, so stat shows its access rights; the mask
    // below strips the file type from the mode.
    ASSERT_EQ(stat((installation.RunFolder() + "/" + client.GetNotificationPipeName().GetValue()).c_str(), &pipe), 0);
    EXPECT_EQ(pipe.st_mode & 0777, 0600u);  // only this user and root may notify

    // The steps are what the peer does, and output is what it prints in reply. In all cases the
    // peer must see its connection closed by the client.
    struct Case {
        const char* name;
        int version;
        std::vector<std::string> steps;
        Lines output;
    };
    const Case cases[] = {
        {"framework keyword", 4, {"raw:99", "closed"}, {"CLOSED", "SENT"}},
        {"unknown keyword", 4, {"raw:107", "closed"}, {"CLOSED", "SENT"}},
        {"change before the name", 4, {"key:/a:1:X", "closed"}, {"CLOSED", "SENT"}},
        {"second name", 4, {"name:kiv-x", "unanswered:kiv-x", "closed"}, {"NAMED 00000000", "CLOSED", "SENT"}},
        {"name at version 2", 2, {"unanswered:kiv-x", "closed"}, {"CLOSED", "SENT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case opens a new connection to the same client, so the client must go on accepting
        // after it has closed the earlier ones.
        auto peer = Notifier(c.version, c.steps);
        Lines output;
        for (size_t i = 0; i < c.output.size(); ++i)
            output.push_back(peer->ReadLine());
        EXPECT_EQ(output, c.output);
        // An exit code of zero means that the peer got through its steps as planned, including the
        // wait for the close.
        EXPECT_EQ(peer->Wait(), 0);
    }
}

TEST_F(StoreClientTest, NotificationPeerOfAnotherUserIsRefused)
{
    // Changing to another user needs root rights, and that user needs an interpreter it may run.
    // Without either the test is skipped, since a failure would say nothing about the client.
    if (geteuid() != 0 || access(kSystemPython3, X_OK) != 0)
        GTEST_SKIP() << "only root can run a peer as another user, with the system's python3";
    Connect();
    // Open the way to the socket file, so that only the kernel's word on
    // the peer's user stands in it.
    const std::string socket = installation.RunFolder() + "/" + client.GetNotificationPipeName().GetValue();
    // 0711 lets other users pass through a folder without listing it. All folders on the way need
    // it, because one closed folder would already stop the peer before it reached the socket.
    for (const std::string& path : {installation.folder.Path(), installation.folder / "var", installation.RunFolder()})
        ASSERT_EQ(chmod(path.c_str(), 0711), 0);
    // The client creates the socket file with 0600. Without this change the file's rights would
    // refuse the peer, and the client's own check would not be reached.
    ASSERT_EQ(chmod(socket.c_str(), 0666), 0);
    auto peer = Notifier(4, {"name:kiv-x"}, true);
    // Searching backwards from position 0 can match at the start alone, so this asks whether the
    // line begins with FAIL.
    EXPECT_EQ(peer->ReadLine().rfind("FAIL", 0), 0u);  // closed before the handshake
    EXPECT_NE(peer->Wait(), 0);
}

TEST_F(StoreClientTest, MalformedAndClashingPathsAreRefused)
{
    Connect();  // no root server: registrations stay pending
    RecordingElement element(log, "element");
    RecordingKeyWatcher key(log, "key");
    RecordingValueWatcher value(log, "value");
    // These two entries are what the later cases clash with: a value at /x and a key at /k.
    ASSERT_EQ(client.RegisterElement(Text("/x"), element, Type::Value), KIV_OK);
    ASSERT_EQ(client.RegisterElement(Text("/k"), element, Type::Key), KIV_OK);
    struct Case {
        const char* path;
        Type::Type type;
        int result;
    };
    // The order of the rows matters. The accepted "/a//b" stays registered as a lock, and the last
    // row is refused because of it. An empty name in the middle of a path is allowed; a missing
    // leading slash or a trailing one is not.
    const Case cases[] = {
        {"", Type::Key, KIV_OK},
        {"/a//b", Type::Lock, KIV_OK},
        {"a", Type::Key, KIV_E_INVALID_ITEM_PATH},
        {"a/b", Type::Key, KIV_E_INVALID_ITEM_PATH},
        {"/", Type::Key, KIV_E_INVALID_ITEM_PATH},
        {"/a/", Type::Channel, KIV_E_INVALID_ITEM_PATH},
        {"//", Type::Key, KIV_E_INVALID_ITEM_PATH},
        {"/x", Type::Key, KIV_E_INVALID_ITEM_PATH},    // a value is there
        {"/x/y", Type::Key, KIV_E_INVALID_ITEM_PATH},  // nothing lives under a value
        {"/k", Type::Channel, KIV_E_INVALID_ITEM_PATH},
        {"/a//b/c", Type::Value, KIV_E_INVALID_ITEM_PATH},  // under a lock
    };
    // A second element is used for the cases, so that the two entries registered above stay in
    // place whatever happens to this one.
    RecordingElement other(log, "other");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(client.RegisterElement(Text(c.path), other, c.type), c.result);
    }
    // Watchers meet the same entries.
    EXPECT_EQ(client.RegisterKeyWatcher("/x", key), KIV_E_INVALID_ITEM_PATH);
    // A watcher counts as a claim on the type of its path: a value watcher does not fit the key at
    // /k, just as a key watcher does not fit the value at /x.
    EXPECT_EQ(client.RegisterValueWatcher("/k", value), KIV_E_INVALID_ITEM_PATH);
    EXPECT_EQ(client.RegisterKeyWatcher("/k/", key), KIV_E_INVALID_ITEM_PATH);
    // The refused attempts must not be left in the watchers' counts, or the watchers would seem to
    // be in use.
    EXPECT_EQ(key.GetRegistrationCount(), 0);
    EXPECT_EQ(value.GetRegistrationCount(), 0);
    // Unregistering what is not registered does nothing.
    EXPECT_EQ(client.UnregisterElement(Text("/nowhere"), other, Type::Key), KIV_OK);
    // /k exists, but with a different element. Removing one that was not registered there succeeds
    // without effect, whereas the watcher call below reports KIV_E_NOT_REGISTERED.
    EXPECT_EQ(client.UnregisterElement(Text("/k"), other, Type::Key), KIV_OK);
    EXPECT_EQ(client.UnregisterKeyWatcher("/k", key), KIV_E_NOT_REGISTERED);
    for (const char* path : {"", "/a//b"})
        EXPECT_EQ(client.UnregisterElement(Text(path), other, Type::Key), KIV_OK);
    EXPECT_EQ(client.UnregisterElement(Text("/x"), element, Type::Value), KIV_OK);
    EXPECT_EQ(client.UnregisterElement(Text("/k"), element, Type::Key), KIV_OK);
    // With no server running there was no connection to tell of, and neither refusals nor
    // unregistrations produce a callback.
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(StoreClientTest, DoublyRegisteredWatcherNeedsTwoUnregistrations)
{
    Connect();
    RecordingKeyWatcher key(log, "key");
    EXPECT_EQ(client.RegisterKeyWatcher("/a", key), KIV_OK);
    // The path holds a watcher once; the root counts each registration.
    EXPECT_EQ(client.RegisterKeyWatcher("/a", key), KIV_E_ALREADY_REGISTERED);
    EXPECT_EQ(client.RegisterKeyWatcher("/b", key), KIV_OK);
    // Three calls but two registrations: the refused second one for /a is not counted, the one for
    // /b is.
    EXPECT_EQ(key.GetRegistrationCount(), 2);
    EXPECT_EQ(client.UnregisterKeyWatcher("/a", key), KIV_OK);
    EXPECT_EQ(key.GetRegistrationCount(), 1);
    // The path's single entry went with the first call. The second is refused and must leave the
    // count at 1, which belongs to /b.
    EXPECT_EQ(client.UnregisterKeyWatcher("/a", key), KIV_E_NOT_REGISTERED);
    EXPECT_EQ(key.GetRegistrationCount(), 1);
    EXPECT_EQ(client.UnregisterKeyWatcher("/b", key), KIV_OK);
    EXPECT_EQ(key.GetRegistrationCount(), 0);
}

TEST_F(StoreClientTest, InitializeAgainAfterDestroy)
{
    EXPECT_FALSE(client.Initialized());
    RecordingElement element(log, "element");
    // Before the first Initialize the client mutex does not exist.
    EXPECT_TRUE(KIV_FAILED(client.RegisterElement(Text("/a"), element, Type::Key)));
    Connect();
    EXPECT_TRUE(client.Initialized());
    // Copied into a string, because the client's own name does not have to outlast Destroy.
    const std::string firstPipe = client.GetNotificationPipeName().GetValue();
    EXPECT_EQ(client.Destroy(), KIV_OK);
    EXPECT_FALSE(client.Initialized());
    // Destroying twice is allowed and succeeds. The fixture's destructor depends on this in tests
    // that have already destroyed the client.
    EXPECT_EQ(client.Destroy(), KIV_OK);
    auto root = StartServer(kRootPipe, "root");
    Connect();
    // Comparing with a std::string compares the characters and not the pointers. The second life
    // of the client gets a pipe name of its own.
    EXPECT_NE(client.GetNotificationPipeName().GetValue(), firstPipe);
    // The same element whose registration failed before Initialize is accepted now, and the
    // callback shows that the client works fully after its restart.
    ASSERT_EQ(client.RegisterElement(Text("/Components"), element, Type::Key), KIV_OK);
    EXPECT_TRUE(log.Await("element established"));
    EXPECT_EQ(client.UnregisterElement(Text("/Components"), element, Type::Key), KIV_OK);
}

}  // namespace
