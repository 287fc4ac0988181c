// The hand-over of an open file to a second real program: the state and the
// descriptor travel over a Unix-domain socket, and the receiver reads, maps and
// writes the same open file with the rights it was sent.
#include "base/KivBasFile.h"
#include "base/KivBasPersistent.h"

#include "base/KivBasStreamUnixSocket.h"
#include "support/KivTestTempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
using SD = KivBasSecurityDescriptor;
using Rights = KivBasFlags<SD::Right>;

const Rights kRead(SD::RightRead);
const Rights kReadWrite(static_cast<unsigned int>(SD::RightRead | SD::RightWrite));

// Name of the channel in the run folder.
constexpr const char* CHANNEL_NAME = "FileHandOver";
// Bound on the wait for the receiver to connect, so a receiver that fails
// early ends the test instead of hanging it.
constexpr int CONNECT_WAIT_MS = 60000;

class KivBasFileHandOverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.Ok());
        m_dir = m_folder.Path();
        m_path = m_dir + "/mail";
        ASSERT_EQ(mkdir((m_dir + "/var").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((m_dir + "/var/run").c_str(), 0700), 0);
        ListenOnChannel();
    }
    void TearDown() override
    {
        if (m_listener >= 0)
            close(m_listener);
        ASSERT_TRUE(m_folder.Remove());
    }
    // Listens on the channel as a pipe listener does: the socket file gets an
    // owner-only mode before anyone may connect.
    void ListenOnChannel()
    {
        m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(m_listener, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = m_dir + "/var/run/" + CHANNEL_NAME;
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        ASSERT_EQ(bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        SD ownerOnly;
        SD::AccessControlEntry owner;
        owner.entity = SD::EntityOwner;
        owner.rights = Rights(SD::RightAll);
        ASSERT_EQ(ownerOnly.AddAccessControlEntry(owner), KIV_OK);
        ASSERT_EQ(ownerOnly.ApplyToPath(path.c_str()), KIV_OK);
        struct stat status {};
        ASSERT_EQ(lstat(path.c_str(), &status), 0);
        ASSERT_EQ(status.st_mode & 0777, 0700u);
        ASSERT_EQ(listen(m_listener, 1), 0);
    }
    int m_listener = -1;
    kivtest::TempFolder m_folder;
    std::string m_dir;
    std::string m_path;
};

// Starts the receiver program, which connects to the channel by its name;
// returns the receiver's pid and the accepted connection.
pid_t StartReceiver(const std::string& install, int listener, int& connection)
{
    const std::string environment = "KIV8INSTDIR=" + install;
    char* envp[] = {const_cast<char*>(environment.c_str()), nullptr};
    const char* argv[] = {KIV_FILE_RECEIVER, CHANNEL_NAME, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, KIV_FILE_RECEIVER, nullptr, nullptr, const_cast<char**>(argv), envp) != 0)
        return -1;
    pollfd waiting = {listener, POLLIN, 0};
    connection = poll(&waiting, 1, CONNECT_WAIT_MS) == 1 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    return pid;
}

struct ReceiverReport {
    int rebuilt = -1;
    long long position = -1;
    bool canRead = false;
    bool canWrite = false;
    int read = -1;
    std::string content;
    bool mappedEqual = false;
    int written = -1;
    int exitStatus = -1;
};

// Hands file to the receiver, asks it to append appendText, and collects its report.
ReceiverReport HandOver(const std::string& install, int listener, KivBasFile& file,
                        const std::string& appendText)
{
    ReceiverReport report;
    int connection = -1;
    const pid_t pid = StartReceiver(install, listener, connection);
    if (pid < 0)
        return report;
    KivBasStreamUnixSocket channel(connection);
    if (channel.Initialized() && KIV_SUCCEEDED(file.WriteIdAndState(channel, channel)) &&
        KIV_SUCCEEDED(KivBasPersistent::LoadErrorCodeValue(channel, report.rebuilt)) &&
        KIV_SUCCEEDED(report.rebuilt)) {
        KivBasPersistent::LoadedBufferValue content;
        if (KIV_SUCCEEDED(KivBasPersistent::LoadFileSizeValue(channel, report.position)) &&
            KIV_SUCCEEDED(KivBasPersistent::LoadBoolValue(channel, report.canRead)) &&
            KIV_SUCCEEDED(KivBasPersistent::LoadBoolValue(channel, report.canWrite)) &&
            KIV_SUCCEEDED(KivBasPersistent::LoadErrorCodeValue(channel, report.read)) &&
            KIV_SUCCEEDED(KivBasPersistent::LoadBufferValue(channel, content)) &&
            KIV_SUCCEEDED(KivBasPersistent::LoadBoolValue(channel, report.mappedEqual))) {
            report.content.assign(reinterpret_cast<const char*>(content.GetData()), content.GetSize());
            if (KIV_SUCCEEDED(KivBasPersistent::StoreBufferValue(
                    channel, reinterpret_cast<const unsigned char*>(appendText.data()),
                    static_cast<unsigned int>(appendText.size()))))
                KivBasPersistent::LoadErrorCodeValue(channel, report.written);
        }
    }
    channel.Close();
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        report.exitStatus = WEXITSTATUS(status);
    return report;
}

TEST_F(KivBasFileHandOverTest, SecondProcessReadsAndWritesTheSameOpenFile)
{
    SD ownerOnly;
    SD::AccessControlEntry owner;
    owner.entity = SD::EntityOwner;
    owner.rights = kReadWrite;
    ASSERT_EQ(ownerOnly.AddAccessControlEntry(owner), KIV_OK);
    KivBasFile file;
    ASSERT_EQ(file.Open(m_path.c_str(), KivBasFile::OpenModeCreateNew, kReadWrite, {}, {}, &ownerOnly), KIV_OK);
    const std::string text = "Subject: hand-over\r\n\r\nbody of the mail\r\n";
    ASSERT_EQ(file.Write(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned int>(text.size())),
              KIV_OK);
    // Change a few bytes through a mapped window, as the sender's last edit.
    KivBasStreamMapContext::InternalContext* window = nullptr;
    ASSERT_EQ(file.MapImpl(9, 4, window, false), KIV_OK);
    std::memcpy(window->WindowBegin(), "HAND", 4);
    ASSERT_EQ(window->Flush(), KIV_OK);
    ASSERT_EQ(window->Unmap(), KIV_OK);
    delete window;
    const std::string expected = "Subject: HAND-over\r\n\r\nbody of the mail\r\n";

    const ReceiverReport report = HandOver(m_dir, m_listener, file, "X-Checked: yes\r\n");
    EXPECT_EQ(report.exitStatus, 0);
    EXPECT_EQ(report.rebuilt, KIV_OK);
    EXPECT_EQ(report.position, 0);
    EXPECT_TRUE(report.canRead);
    EXPECT_TRUE(report.canWrite);
    EXPECT_EQ(report.read, KIV_OK);
    EXPECT_EQ(report.content, expected);
    EXPECT_TRUE(report.mappedEqual);
    EXPECT_EQ(report.written, KIV_OK);

    // The receiver's write went into the file this process still has open.
    long long size = 0;
    ASSERT_EQ(file.GetSize(size), KIV_OK);
    std::string after(static_cast<size_t>(size), '\0');
    ASSERT_EQ(file.Read(0, reinterpret_cast<unsigned char*>(after.data()), static_cast<unsigned int>(size)), KIV_OK);
    EXPECT_EQ(after, expected + "X-Checked: yes\r\n");
    struct stat status {};
    ASSERT_EQ(stat(m_path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(KivBasFileHandOverTest, ReadOnlyFileArrivesReadOnly)
{
    {
        KivBasFile writer;
        ASSERT_EQ(writer.Open(m_path.c_str(), KivBasFile::OpenModeCreateNew, kReadWrite), KIV_OK);
        ASSERT_EQ(writer.Write(reinterpret_cast<const unsigned char*>("read me"), 7), KIV_OK);
    }
    KivBasFile file;
    ASSERT_EQ(file.Open(m_path.c_str(), KivBasFile::OpenModeOpenExisting, kRead), KIV_OK);
    ASSERT_EQ(file.Seek(5, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
    const ReceiverReport report = HandOver(m_dir, m_listener, file, "nope");
    EXPECT_EQ(report.exitStatus, 0);
    EXPECT_EQ(report.rebuilt, KIV_OK);
    EXPECT_EQ(report.position, 0);
    EXPECT_TRUE(report.canRead);
    EXPECT_FALSE(report.canWrite);
    EXPECT_EQ(report.content, "read me");
    EXPECT_TRUE(report.mappedEqual);
    // The descriptor itself is read-only: the receiver's write is refused.
    EXPECT_EQ(report.written, KIV_E_INVALID_HANDLE);
    long long size = 0;
    ASSERT_EQ(file.GetSize(size), KIV_OK);
    EXPECT_EQ(size, 7);
}
}  // namespace
