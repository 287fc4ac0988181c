// Descriptor passing over Unix-domain stream sockets: the round trip to a
// socket pair, rejected messages that must leave no descriptor open, a
// closed peer, and an outside peer written with python's send_fds/recv_fds.
#include "base/KivBasUnixFdTransport.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Passes open descriptors through a connected socket pair and looks at what the receiving side
// ends up owning. WriteDescriptor and ReadDescriptor are tested against each other, then
// ReadDescriptor against messages built by SendRaw, and finally both against a separate python
// process. Temporary files with known text serve as the descriptors, and ReadFromStart shows that
// the right file arrived. The fixture owns both socket ends; a test that closes one itself must
// set its entry to -1.
extern char** environ;

namespace {

// Builds the expected code for an errno value, for comparison with the transport's results.
int Errno(int value)
{
    return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, value);
}

// The descriptor that opendir itself uses is counted too. It adds one to each call, so compare two
// results and do not rely on a single number.
int OpenDescriptorCount()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

// An unlinked temporary file holding text, positioned at its start.
int TempFileWith(const std::string& text)
{
    char name[] = "/tmp/kivfdXXXXXX";
    const int fd = mkostemp(name, O_CLOEXEC);
    if (fd == -1)
        return -1;
    // The file lives on without a name until its last descriptor is closed, so nothing has to be
    // deleted later. The caller owns the returned descriptor.
    unlink(name);
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return -1;
    // Writing moved the position to the end; a peer that reads in the normal way would otherwise
    // find nothing.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// Uses pread with its own offset because sender and receiver share one file position, which a
// plain read would move. A read error ends the loop just like the end of the file.
std::string ReadFromStart(int fd)
{
    std::string text;
    char buffer[256];
    ssize_t n;
    off_t offset = 0;
    while ((n = pread(fd, buffer, sizeof(buffer), offset)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return text;
}

// Sends data with the given descriptors in one SCM_RIGHTS message.
void SendRaw(int socket, const std::string& data, const std::vector<int>& fds)
{
    iovec io{const_cast<char*>(data.data()), data.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    // CMSG_SPACE includes the padding after the data, while CMSG_LEN below leaves it out. On
    // 64-bit Linux one descriptor needs 24 bytes of buffer but has a length of 20.
    std::vector<unsigned char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    if (!fds.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        // msg_control and msg_controllen must be set before this, since CMSG_FIRSTHDR works from
        // them.
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    }
    ASSERT_EQ(static_cast<ssize_t>(data.size()), sendmsg(socket, &message, MSG_NOSIGNAL));
}

class KivBasUnixFdTransportTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends)); }
    void TearDown() override
    {
        for (int fd : ends)
            if (fd != -1)
                ::close(fd);
    }
    // Starting at -1 lets TearDown skip both entries when socketpair fails.
    int ends[2] = {-1, -1};
};

TEST_F(KivBasUnixFdTransportTest, RoundTripGivesANewDescriptorForTheSameFile)
{
    const int file = TempFileWith("mail body");
    ASSERT_NE(-1, file);
    ASSERT_EQ(KIV_OK, KivBasUnixFdTransport::WriteDescriptor(ends[0], static_cast<unsigned long long>(file)));
    unsigned long long received = 0;
    ASSERT_EQ(KIV_OK, KivBasUnixFdTransport::ReadDescriptor(ends[1], received));
    // The descriptor arrives in a 64-bit value whose upper half must be clear, so the cast to int
    // loses nothing.
    EXPECT_EQ(0u, received >> 32);
    const int fd = static_cast<int>(received);
    EXPECT_NE(file, fd);
    // The received descriptor must be closed on exec, so that it does not leak into programs
    // started later.
    EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ("mail body", ReadFromStart(fd));
    // One open file: a position moved through one descriptor shows on the other.
    lseek(fd, 5, SEEK_SET);
    EXPECT_EQ(5, lseek(file, 0, SEEK_CUR));
    ::close(fd);
    // The sender keeps its own descriptor.
    EXPECT_NE(-1, fcntl(file, F_GETFD));
    ::close(file);
}

TEST_F(KivBasUnixFdTransportTest, RejectedMessagesCloseEverythingThatArrived)
{
    const int file = TempFileWith("x");
    ASSERT_NE(-1, file);
    struct Case {
        const char* name;
        std::string data;
        unsigned int descriptors;
    };
    // Each row departs from the accepted form, two data bytes with exactly one descriptor. In the
    // last row the control data exceeds the receiver's buffer: the kernel cuts it, but the
    // descriptors that did fit are already open and have to be closed. The rows share one socket
    // pair, so a message left partly unread would disturb the next.
    const Case cases[] = {
        {"two descriptors", std::string(2, '\0'), 2},
        {"one data byte", std::string(1, '\0'), 1},
        {"no descriptor", std::string(2, '\0'), 0},
        {"more than the room, cut", std::string(2, '\0'), KivBasUnixFdTransport::RECEIVE_DESCRIPTOR_ROOM + 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = OpenDescriptorCount();
        // Repeating one file is enough, because the kernel opens a new descriptor for each entry.
        SendRaw(ends[0], c.data, std::vector<int>(c.descriptors, file));
        unsigned long long received = 12345;
        EXPECT_EQ(KIV_E_END_OF_STREAM, KivBasUnixFdTransport::ReadDescriptor(ends[1], received));
        EXPECT_EQ(12345u, received);
        EXPECT_EQ(before, OpenDescriptorCount());
    }
    ::close(file);
}

TEST_F(KivBasUnixFdTransportTest, ClosedPeer)
{
    ::close(ends[0]);
    // Keeps TearDown from closing this number again, when it may already belong to another
    // descriptor.
    ends[0] = -1;
    unsigned long long received = 0;
    EXPECT_EQ(KIV_E_END_OF_STREAM, KivBasUnixFdTransport::ReadDescriptor(ends[1], received));
    // Writing to a closed peer is EPIPE, without a SIGPIPE.
    EXPECT_EQ(Errno(EPIPE), KivBasUnixFdTransport::WriteDescriptor(ends[1], 0));
}

TEST_F(KivBasUnixFdTransportTest, BadDescriptorsAreErrnoCodes)
{
    // Fits in an int but is far above any number normally in use, so it stands for a descriptor
    // that is not open.
    EXPECT_EQ(KIV_E_INVALID_HANDLE, KivBasUnixFdTransport::WriteDescriptor(ends[0], 0x7FFFFFF0ull));
    unsigned long long received = 0;
    const int file = TempFileWith("y");
    EXPECT_EQ(Errno(ENOTSOCK), KivBasUnixFdTransport::ReadDescriptor(file, received));
    ::close(file);
}

TEST_F(KivBasUnixFdTransportTest, OutsidePeerWithPythonSendFdsAndRecvFds)
{
    const int file = TempFileWith("sent from the base library");
    ASSERT_NE(-1, file);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears the close-on-exec flag on the copy, so the child keeps its socket as descriptor
    // 3 while the original socket ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
    const char* argv[] = {KIV_PYTHON3, KIV_FD_TRANSPORT_PY_PEER, "written by the python peer", nullptr};
    pid_t child = -1;
    ASSERT_EQ(0, posix_spawnp(&child, KIV_PYTHON3, &actions, nullptr, const_cast<char**>(argv), environ));
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    // With the parent's copy of the peer end closed, a peer that dies ends the recv calls below
    // instead of leaving them blocked.
    ends[1] = -1;

    ASSERT_EQ(KIV_OK, KivBasUnixFdTransport::WriteDescriptor(ends[0], static_cast<unsigned long long>(file)));
    unsigned char size[8];
    ASSERT_EQ(8, recv(ends[0], size, 8, MSG_WAITALL));
    uint64_t length = 0;
    // The length comes with its lowest byte first, so the loop starts at the highest. The 26
    // characters sent here arrive as 26 followed by seven zero bytes.
    for (int i = 7; i >= 0; --i)
        length = (length << 8) | size[i];
    std::string echoed(length, '\0');
    ASSERT_EQ(static_cast<ssize_t>(length), recv(ends[0], &echoed[0], length, MSG_WAITALL));
    EXPECT_EQ("sent from the base library", echoed);

    // Now the other direction: the peer sends a descriptor of its own, for a file holding the text
    // given on its command line.
    unsigned long long received = 0;
    ASSERT_EQ(KIV_OK, KivBasUnixFdTransport::ReadDescriptor(ends[0], received));
    EXPECT_EQ("written by the python peer", ReadFromStart(static_cast<int>(received)));
    ::close(static_cast<int>(received));
    // Sent before waitpid, since a peer still waiting for this byte would not exit.
    ASSERT_EQ(1, send(ends[0], "k", 1, MSG_NOSIGNAL));

    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // The exit status is meaningful only if the child ended normally and not by a signal.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    ::close(file);
}

}  // namespace
