// Channels as Unix-domain sockets in $KIV8INSTDIR/var/run: path limits and
// open failures, and a whole conversation with a second process that opens
// the channel, answers masked records and trades open descriptors.
#include "base/KivBasStreamUnixSocket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "KivBasStreamUnixSocket_peer.h"
#include "base/KivBasAsyncStreamOperationContext.h"
#include "base/KivBasGuid.h"
#include "base/KivBasXorStream.h"
#include "support/KivTestTempFolder.h"

using namespace kiv_channel_test;

namespace {

// The name is the text of a newly created GUID, so tests do not share a channel. The characters
// are copied out by length, since the string that holds them dies on return.
std::string NewChannelName()
{
    KivBasGuid guid;
    KivBasGuid::Create(guid);
    KivBasStringBase<char> text;
    guid.GetString(text);
    return std::string(text.GetValue(), text.GetSizeInElements());
}

// Run in a child process (it sets KIV8INSTDIR): opens the channel blocking,
// non-blocking and asynchronously, and passes the listener's descriptor over
// each connection. 0 when all went well, else the failing step.
int OpenInEveryMode(const std::string& install, const std::string& name, int listener)
{
    setenv("KIV8INSTDIR", install.c_str(), 1);
    // Mode 0 opens blocking, 1 non-blocking and 2 non-blocking with a context. Apart from 20, the
    // exit codes include the mode: 32 means that sending the descriptor failed in the asynchronous
    // round.
    for (int mode = 0; mode < 3; ++mode) {
        KivBasAsyncStreamOperationContext context;
        KivBasStreamUnixSocket socket;
        int r = socket.Open(name.c_str(), mode != 0, mode == 2 ? &context : nullptr);
        // A pending open is settled here: the context delivers the final result, which replaces r,
        // so the check below treats the three modes alike.
        if (r == KIV_I_PENDING) {
            int result = -1;
            unsigned int transferred = 0;
            context.GetAsyncOperationResult(result, transferred);
            r = result;
        }
        if (r != KIV_OK)
            return 10 + mode;
        // The listener's backlog lets the connection complete before it is accepted, so one thread
        // can play both ends. Accepting before the open would block.
        KivBasStreamUnixSocket accepted(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!socket.IsDescriptorTransportAllowed())
            return 20;
        KivBasDescriptorTransport& transport = socket;
        if (transport.WriteDescriptor(static_cast<unsigned long long>(listener), nullptr) != KIV_OK)
            return 30 + mode;
        unsigned long long received = 0;
        if (accepted.ReadDescriptor(received, nullptr) != KIV_OK)
            return 40 + mode;
        // A passed descriptor gets a number of its own but refers to the same open file, so the
        // inodes are compared, not the numbers.
        struct stat original;
        struct stat passed;
        fstat(listener, &original);
        fstat(static_cast<int>(received), &passed);
        close(static_cast<int>(received));
        if (original.st_ino != passed.st_ino)
            return 50 + mode;
    }
    return 0;
}

// A short installation folder with var/run, removed at the end.
class KivBasStreamUnixSocketTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.Ok());
        install = folder.Path();
        run = install + "/var/run";
        ASSERT_EQ(0, mkdir((install + "/var").c_str(), 0700));
        ASSERT_EQ(0, mkdir(run.c_str(), 0700));
    }
    // Closing a listener leaves its socket file in the run folder, so the removal has to cope with
    // that leftover.
    void TearDown() override { ASSERT_TRUE(folder.Remove()); }

    // Listens on the channel name in the run folder.
    int Listen(const std::string& name)
    {
        // The caller owns the returned descriptor and closes it; -1 means that bind or listen
        // failed.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = run + "/" + name;
        // copy() writes no terminator; the zeroed address and the byte held back provide it.
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    kivtest::TempFolder folder;
    std::string install;
    std::string run;
};

TEST_F(KivBasStreamUnixSocketTest, OpenFailures)
{
    const std::string name = NewChannelName();
    // The child keeps its changed environment to itself. With a run folder of 40 characters,
    // tooLong has 63, which makes a path of 40 + 1 + 63 = 104 and fails on length; longest has 62,
    // so its path of 103 passes that check and fails because nobody listens there.
    EXPECT_EXIT(
        {
            setenv("KIV8INSTDIR", install.c_str(), 1);
            KivBasStreamUnixSocket socket;
            bool ok = socket.Open(name.c_str(), false, nullptr) == KIV_E_FILE_NOT_FOUND && !socket.Initialized();
            // The run-folder path has 104 characters or more.
            const std::string tooLong(104 - run.size() - 1, 'n');
            ok = ok && socket.Open(tooLong.c_str(), false, nullptr) == KIV_E_BUFFER_TOO_SMALL &&
                 !socket.Initialized();
            const std::string longest(103 - run.size() - 1, 'n');
            ok = ok && socket.Open(longest.c_str(), false, nullptr) == KIV_E_FILE_NOT_FOUND;
            ok = ok && socket.Open(nullptr, false, nullptr) == KIV_E_INVALID_ARG;
            unsigned int peerId = 0;
            ok = ok && socket.TransportOperations()->GetRemoteProcessId(peerId) == KIV_E_INVALID_HANDLE;
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Run in a child process: as an ordinary user (the superuser passes every
// permission check) opens a channel whose socket file refuses everyone.
int OpenRefusedChannel(const std::string& install, const std::string& name)
{
    setenv("KIV8INSTDIR", install.c_str(), 1);
    // The group is changed first, because the process may no longer do so once it has given up the
    // superuser's id. Exit code 2 tells a failed change from a wrong open result, which is 1.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
        return 2;
    KivBasStreamUnixSocket socket;
    return socket.Open(name.c_str(), false, nullptr) == KIV_E_ACCESS_DENIED && !socket.Initialized() ? 0 : 1;
}

TEST_F(KivBasStreamUnixSocketTest, RefusedSocketFileIsAccessDenied)
{
    const std::string name = NewChannelName();
    const int listener = Listen(name);
    ASSERT_NE(-1, listener);
    // SetUp made the folders with mode 0700. They must be passable for the ordinary user, or the
    // refusal would come from a folder instead of the socket file.
    for (const std::string& dir : {install, install + "/var", run})
        ASSERT_EQ(0, chmod(dir.c_str(), 0755));
    ASSERT_EQ(0, chmod((run + "/" + name).c_str(), 0));
    // The child gives up its rights for good; the test process keeps its own and can still remove
    // the folder.
    EXPECT_EXIT(_exit(OpenRefusedChannel(install, name)), testing::ExitedWithCode(0), "");
    close(listener);
}

TEST_F(KivBasStreamUnixSocketTest, OpenInEveryModeAndPassADescriptor)
{
    const std::string name = NewChannelName();
    const int listener = Listen(name);
    ASSERT_NE(-1, listener);
    EXPECT_EXIT(_exit(OpenInEveryMode(install, name, listener)), testing::ExitedWithCode(0), "");
    close(listener);
}

TEST_F(KivBasStreamUnixSocketTest, ConversationWithAnotherProcess)
{
    const std::string name = NewChannelName();
    const int listener = Listen(name);
    ASSERT_NE(-1, listener);

    // envp points into this string, so it has to live until the spawn. It is the peer's whole
    // environment.
    const std::string environment = "KIV8INSTDIR=" + install;
    char* envp[] = {const_cast<char*>(environment.c_str()), nullptr};
    // The peer insists on two arguments: the channel name and the words it puts into its own file.
    const char* argv[] = {KIV_STREAM_UNIX_SOCKET_PEER, name.c_str(), "the test", nullptr};
    pid_t child = -1;
    ASSERT_EQ(0, posix_spawn(&child, KIV_STREAM_UNIX_SOCKET_PEER, nullptr, nullptr, const_cast<char**>(argv), envp));

    // Blocks until the peer has connected; the stream then works on the accepted descriptor.
    KivBasStreamUnixSocket socket(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(socket.Initialized());
    // The kernel names the peer; the stream's transport operations pass it on.
    unsigned int peerId = 0;
    ASSERT_EQ(KIV_OK, socket.TransportOperations()->GetRemoteProcessId(peerId));
    EXPECT_EQ(static_cast<unsigned int>(child), peerId);
    EXPECT_EQ(KIV_E_NOT_AVAILABLE, socket.TransportOperations()->WinImpersonateRemoteProcess());
    // Records go through the mask, while descriptors are passed on the socket itself. The peer
    // wraps its end with the same key.
    KivBasXorStream masked;
    masked.target = &socket;
    masked.enabled = true;
    ASSERT_EQ(KIV_OK, masked.SetKey(XOR_KEY, sizeof(XOR_KEY)));

    // Records of sizes around the key length and the write chunk keep both
    // ends' phases in step only if every byte is masked alike.
    std::vector<std::string> records = {"hello", "", std::string(7, 'k'), std::string(16384, 'c'),
                                        std::string(40000, 'z'), "last"};
    // Index 4 is the 40000-byte record. As 31 is odd, i * 31 runs through all 256 byte values,
    // zero included.
    for (size_t i = 0; i < records[4].size(); ++i)
        records[4][i] = static_cast<char>(i * 31);
    for (const std::string& record : records) {
        ASSERT_EQ(KIV_OK, WriteRecord(masked, record));
        std::string answer;
        ASSERT_EQ(KIV_OK, ReadRecord(masked, answer));
        // A plain truth check prints just the record's size on failure, not its bytes.
        EXPECT_TRUE(answer == "ack:" + record) << record.size();
    }

    char fileName[] = "/tmp/kivmailXXXXXX";
    const int file = mkostemp(fileName, O_CLOEXEC);
    ASSERT_NE(-1, file);
    // Without a name the file can be reached through its descriptor alone, so the peer's answer
    // proves that the descriptor arrived.
    unlink(fileName);
    const std::string mail = "From: a@example.org\r\n\r\nbody\r\n";
    ASSERT_EQ(static_cast<ssize_t>(mail.size()), write(file, mail.data(), mail.size()));
    // This word ends the peer's answering loop and gets no "ack:" reply. It has to come before the
    // descriptor, which the peer reads next.
    ASSERT_EQ(KIV_OK, WriteRecord(masked, "descriptor"));
    ASSERT_EQ(KIV_OK, socket.WriteDescriptor(static_cast<unsigned long long>(file), nullptr));
    // The passed descriptor keeps the file alive. It shares the file offset, now at the end, so
    // the peer reads with explicit offsets.
    close(file);
    std::string answer;
    ASSERT_EQ(KIV_OK, ReadRecord(masked, answer));
    EXPECT_EQ(mail, answer);

    ASSERT_EQ(KIV_OK, ReadRecord(masked, answer));
    EXPECT_EQ("sending", answer);
    unsigned long long received = 0;
    ASSERT_EQ(KIV_OK, socket.ReadDescriptor(received, nullptr));
    char buffer[64] = {};
    // "peer file of " has 13 characters and "the test" 8, which makes 21. The zeroed buffer
    // terminates the text for the next check.
    EXPECT_EQ(21, pread(static_cast<int>(received), buffer, sizeof(buffer), 0));
    EXPECT_STREQ("peer file of the test", buffer);
    close(static_cast<int>(received));
    // The peer waits for this record before it exits with 0; without it the status would be 10.
    ASSERT_EQ(KIV_OK, WriteRecord(masked, "done"));

    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    close(listener);
}

}  // namespace
