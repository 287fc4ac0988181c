// Streams passed to another process: spool files, files and file parts sent
// by a forked process over a framed pipe-protocol connection and read here,
// and a table of hostile records that must be refused without a leak.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "KivDaemonTestSupport.h"
#include "base/KivBasFile.h"
#include "base/KivBasMemoryStream.h"
#include "base/KivBasPersistent.h"
#include "base/KivBasStreamUnixSocket.h"
#include "base/daemon/KivBasFilePart.h"
#include "base/daemon/KivBasStreamToOtherProcess.h"
#include "base/daemon/KivBasVirtualFile.h"
#include "base/server/KivBasCommMessageStorage.h"
#include "base/server/KivBasCommMessageTransport.h"
#include "support/KivTestTempFolder.h"

namespace {

using detail::KivBasCommMessageStorage;
using detail::KivBasCommSyncMessageTransport;

// Checks how a stream is handed from one process to another: a forked child writes a record and a
// descriptor into one message, and the parent rebuilds a stream from them. The fixture supplies
// the socket pair, the spool folder and the storage that the message is received into. A second
// group of tests needs no child: it writes records field by field into a storage, rewinds it and
// reads them back through the same receiving function. Descriptors are counted before and after
// those reads, so one left open shows as a difference.
int OpenDescriptorCount()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    // The count includes the two dot entries and the descriptor of this very directory, so only
    // the difference between two calls has a meaning.
    while (readdir(dir) != nullptr) {
        ++count;
    }
    closedir(dir);
    return count;
}

std::string ReadWhole(KivBasSeekableStream& stream)
{
    long long size = 0;
    EXPECT_EQ(KIV_OK, stream.GetSize(size));
    // A size of 0, or a negative one after a failed GetSize, gives an empty text and no read at
    // all.
    std::string text(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (!text.empty()) {
        EXPECT_TRUE(KIV_SUCCEEDED(stream.Read(0, reinterpret_cast<unsigned char*>(text.data()), text.size())));
    }
    return text;
}

// The sending process: builds a stream with send, writes it into one framed
// message on its end of the connection and exits; it has closed (and so
// deleted) its spool file before the receiver looks at anything.
void SendFromChild(int socket, const std::function<int(KivBasCommMessageStorage&)>& send)
{
    // Empties the stdio buffers before the fork; output still pending would otherwise exist in
    // both processes and could be written twice.
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The exit status tells the parent where it went wrong: 10 if the callback failed, 11 if
        // the message could not be sent, 0 if all went well.
        int status = 10;
        {
            // The connection and the storage live in an inner block because _exit runs no
            // destructors; they have to be gone before it.
            KivBasStreamUnixSocket connection(socket);
            KivBasCommMessageStorage storage;
            storage.SetDescriptorTransportAllowed(true);
            const int result = send(storage);
            if (KIV_SUCCEEDED(result)) {
                status = KIV_SUCCEEDED(KivBasCommSyncMessageTransport::SendMsg(connection, storage)) ? 0 : 11;
            }
        }
        // _exit leaves without unwinding the test's stack or running exit handlers, so the child
        // does not clean up things the parent still uses, such as the temporary folder.
        _exit(status);
    }
    // The child has its own copy of this end. With the parent's copy closed too, a receiver that
    // wants more than was sent meets the end of the connection instead of waiting forever.
    close(socket);
    int status = 0;
    // Nobody reads until the child has ended, so the whole message must fit into the socket's
    // buffer. Sending far more data inline would leave both processes waiting for each other.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
}

// Owns the receiving end of the connection, while the sending end stays a bare descriptor that
// SendFromChild uses up. The spool folder is set before any fork, so the child works with the same
// one. A test that sends more than once must replace both ends.
class TwoProcesses : public ::testing::Test {
protected:
    void SetUp() override
    {
        int ends[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
        m_receiver = new KivBasStreamUnixSocket(ends[0]);
        m_senderEnd = ends[1];
        m_storage.SetDescriptorTransportAllowed(true);
        ASSERT_TRUE(m_folder.Ok());
        ASSERT_EQ(KIV_OK, KivBasVirtualFile::SetVirtualFileFolder(m_folder.Path().c_str()));
    }
    void TearDown() override
    {
        m_storage.Clear();
        delete m_receiver;
        // The folder setting is static and would outlive this fixture, whose temporary folder is
        // about to go.
        EXPECT_EQ(KIV_OK, KivBasVirtualFile::SetVirtualFileFolder(nullptr));
    }

    // Receives the one message the child sent and rebuilds its stream.
    KivBasSeekableStream* Receive()
    {
        EXPECT_EQ(KIV_OK, KivBasCommSyncMessageTransport::ReceiveMsg(*m_receiver, m_storage));
        KivBasSeekableStream* stream = nullptr;
        EXPECT_EQ(KIV_OK, KivBasReceiveStreamFromOtherProcess(stream, m_storage));
        // Holds only if the receiving function took exactly what the sender wrote, with nothing
        // left over.
        EXPECT_TRUE(m_storage.WasAllDataRead());
        // The caller owns the stream and deletes it; it is null if receiving failed.
        return stream;
    }

    bool FolderIsEmpty()
    {
        DIR* dir = opendir(m_folder.Path().c_str());
        int entries = 0;
        while (readdir(dir) != nullptr) {
            ++entries;
        }
        closedir(dir);
        // An empty directory still lists "." and "..".
        return entries == 2;
    }

    kivtest::TempFolder m_folder;
    // TearDown runs even when SetUp fails early; the null makes its delete harmless then.
    KivBasStreamUnixSocket* m_receiver = nullptr;
    int m_senderEnd = -1;
    KivBasCommMessageStorage m_storage;
    // Pseudo-random content makes a window that is shifted by even a few bytes fail the
    // comparison.
    const std::string m_mail = kivtest::PseudoRandomBytes(70000, 18);
};

// The sender's spool object is destroyed in the child, so the parent can reach the contents only
// through the descriptor that came with the message.
TEST_F(TwoProcesses, ASpoolFileTravelsWithItsDescriptorAndOutlivesTheSendersDeletion)
{
    SendFromChild(m_senderEnd, [&](KivBasCommMessageStorage& storage) {
        KivBasVirtualFile spool;
        int result = spool.Create(0);
        if (KIV_SUCCEEDED(result)) {
            result = spool.Write(reinterpret_cast<const unsigned char*>(m_mail.data()), m_mail.size());
        }
        if (KIV_SUCCEEDED(result)) {
            result = KivBasSendStreamToOtherProcess(spool, storage);
        }
        // A file that was sent is no longer ours to move.
        if (KIV_SUCCEEDED(result) && spool.MoveTo((m_folder / "moved").c_str(), true) != KIV_E_FILE_SHARED) {
            // An assertion in the child would not reach the parent's test result. A failure code
            // does, as exit status 10.
            result = KIV_E_FAILED;
        }
        return result;
    });
    // The name is already gone here, while the descriptor in the unread message keeps the contents
    // alive.
    EXPECT_TRUE(FolderIsEmpty());
    KivBasSeekableStream* stream = Receive();
    ASSERT_NE(stream, nullptr);
    auto* spool = dynamic_cast<KivBasVirtualFile*>(stream);
    ASSERT_NE(spool, nullptr);
    EXPECT_EQ(ReadWhole(*spool), m_mail);
    KivBasStringBase<char> path;
    ASSERT_EQ(KIV_OK, spool->GetFilePath(path));
    // The 5 characters after the folder are the slash and the four of "kiv-"; the rest of the name
    // is left open.
    EXPECT_EQ(std::string(path.GetValue()).substr(0, m_folder.Path().size() + 5), m_folder / "kiv-");
    // The receiving side treats the file as shared as well and refuses with the same code that the
    // sender got from MoveTo.
    EXPECT_EQ(KIV_E_FILE_SHARED, spool->ReopenReadOnly());
    // The receiver never deletes: a file of that name made now survives its close.
    int victim = open(path.GetValue(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(victim, 0);
    close(victim);
    EXPECT_EQ(KIV_OK, spool->Close());
    EXPECT_EQ(0, access(path.GetValue(), F_OK));
    delete stream;
}

// The window from 1000 to 61000 excludes its end and so holds 60000 bytes. It lies inside the
// 70000-byte file with data on both sides, so a wrong start or end changes what is read.
TEST_F(TwoProcesses, AFilePartArrivesWithItsWindowOverAFileOrASpoolFile)
{
    for (bool spoolFile : {true, false}) {
        SCOPED_TRACE(spoolFile ? "spool file" : "file");
        // The first round uses the fixture's connection. SendFromChild has closed that sending
        // end, so the second round needs a new pair.
        if (!spoolFile) {
            int ends[2];
            ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
            delete m_receiver;
            m_receiver = new KivBasStreamUnixSocket(ends[0]);
            m_senderEnd = ends[1];
        }
        SendFromChild(m_senderEnd, [&](KivBasCommMessageStorage& storage) {
            KivBasVirtualFile spool;
            KivBasFile file;
            // Both candidates are declared before the part that points at one of them, and so
            // outlive it.
            KivBasFileImplementation* under = &spool;
            int result = KIV_OK;
            if (spoolFile) {
                result = spool.Create(0);
            } else {
                under = &file;
                result = file.Open((m_folder / "plain").c_str(), KivBasFile::OpenModeCreateNew,
                                   KivBasFile::RightFlags(KivBasSecurityDescriptor::RightRead |
                                                          KivBasSecurityDescriptor::RightWrite));
            }
            if (KIV_SUCCEEDED(result)) {
                result = under->Write(reinterpret_cast<const unsigned char*>(m_mail.data()), m_mail.size());
            }
            KivBasFilePart part(under, 1000, 61000);
            long long size = 0;
            if (KIV_SUCCEEDED(result)) {
                result = part.GetSize(size);
            }
            if (KIV_SUCCEEDED(result)) {
                result = KivBasSendStreamToOtherProcess(part, storage);
            }
            return result;
        });
        KivBasSeekableStream* stream = Receive();
        ASSERT_NE(stream, nullptr);
        // The stream arrives as a different class from the one sent, so callers must not expect a
        // KivBasFilePart.
        EXPECT_NE(dynamic_cast<detail::KivBasClonedFilePart*>(stream), nullptr);
        EXPECT_TRUE(stream->Initialized());
        // CanRead is false although reads at a given offset work, as the next check shows.
        EXPECT_FALSE(stream->CanRead());
        EXPECT_EQ(ReadWhole(*stream), m_mail.substr(1000, 60000));
        unsigned char byte = 0;
        // Starts at 1 so that the 0 expected below has to be written by Read.
        unsigned int done = 1;
        // Offset 60000 is the first one past the window. The file itself goes on for another 9000
        // bytes, so this end comes from the window.
        EXPECT_EQ(KIV_E_END_OF_STREAM, stream->Read(60000, &byte, 1, &done));
        EXPECT_EQ(done, 0u);
        delete stream;
        // Empties the storage for the next round's message.
        m_storage.Clear();
    }
}

// Record fields written by hand, as a hostile peer would.
struct Record {
    // Each method appends its fields here, so the order of the calls is the layout of the record.
    KivBasCommMessageStorage& storage;

    void Word(unsigned short value) { EXPECT_EQ(KIV_OK, KivBasPersistent::StoreWordValue(storage, value)); }
    void Bool(bool value) { EXPECT_EQ(KIV_OK, KivBasPersistent::StoreBoolValue(storage, value)); }
    void Size(long long value) { EXPECT_EQ(KIV_OK, KivBasPersistent::StoreFileSizeValue(storage, value)); }
    void Descriptor(int descriptor)
    {
        // The storage gets a duplicate to keep and close, while the test's own descriptor stays
        // open for the cases that follow.
        EXPECT_EQ(KIV_OK, storage.PutReceivedDescriptor(static_cast<unsigned long long>(fcntl(
                              descriptor, F_DUPFD_CLOEXEC, 0))));
    }
    // A file's state after its kind word: open flag, descriptor, rights, two values.
    void FileState(int descriptor, bool open = true)
    {
        Bool(open);
        // A negative descriptor with open set gives a record that announces a descriptor and
        // brings none; with open false it announces none either.
        if (descriptor >= 0) {
            Descriptor(descriptor);
        }
        EXPECT_EQ(KIV_OK, KivBasPersistent::StoreByteValue(storage, 3));
        Size(0);
        Size(0);
    }
    // A file stream's record: kind 4, the file's state and its asynchronous flag.
    void File(int descriptor, bool open = true)
    {
        Word(4);
        FileState(descriptor, open);
        Bool(false);
    }
    // Completes a spool file's record after its kind word and FileState: the path, then one flag.
    void SpoolTail(const std::string& path)
    {
        EXPECT_EQ(KIV_OK, KivBasPersistent::StoreStringValue(storage, path.c_str()));
        Bool(false);
    }
    // Writes the five values that close a part's record, with the end given twice. Window(6, 2,
    // 10) stores 6, 2, 2, 10 and -4.
    void Window(long long start, long long end, long long size)
    {
        for (long long value : {start, end, end, size, end - start}) {
            Size(value);
        }
    }
};

// Each case must return its own error code, leave the stream pointer null, give back every
// descriptor and leave the victim file in place.
TEST(StreamRecords, HostileRecordsAreRefusedAndTheirDescriptorsClosed)
{
    kivtest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    const std::string filePath = folder / "file";
    const std::string fifoPath = folder / "fifo";
    const std::string victim = folder / "victim";
    {
        KivBasFile file;
        ASSERT_EQ(KIV_OK, file.Open(filePath.c_str(), KivBasFile::OpenModeCreateNew,
                                    KivBasFile::RightFlags(KivBasSecurityDescriptor::RightWrite)));
        ASSERT_EQ(KIV_OK, file.Write(reinterpret_cast<const unsigned char*>("0123456789"), 10));
    }
    ASSERT_EQ(0, mkfifo(fifoPath.c_str(), 0600));
    const int file = open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    // With O_RDWR, Linux opens a FIFO at once although nobody holds the other end.
    const int fifo = open(fifoPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(file, 0);
    ASSERT_GE(fifo, 0);

    struct Case {
        const char* name;
        // Writes the case's record; the loop below rewinds and receives it.
        std::function<void(Record&)> build;
        int expected;
    } const cases[] = {
        {"unknown kind", [](Record& r) { r.Word(5); }, KIV_E_UNKNOWN_STREAM_KIND},
        {"file without descriptor", [](Record& r) { r.File(-1, false); }, KIV_E_INVALID_DATA},
        {"spool file without descriptor", [](Record& r) { r.Word(6); r.FileState(-1, false); }, KIV_E_INVALID_DATA},
        {"descriptor announced, none sent", [](Record& r) { r.Word(6); r.FileState(-1); }, KIV_E_END_OF_STREAM},
        {"file on a FIFO", [&](Record& r) { r.File(fifo); }, KIV_E_INVALID_DATA},
        {"spool file on a FIFO", [&](Record& r) { r.Word(6); r.FileState(fifo); r.SpoolTail(fifoPath); },
         KIV_E_INVALID_DATA},
        {"part over a part", [&](Record& r) { r.Word(3); r.Word(3); }, KIV_E_UNKNOWN_STREAM_KIND},
        {"part over a FIFO", [&](Record& r) { r.Word(3); r.File(fifo); r.Window(0, 5, 10); },
         KIV_E_INVALID_DATA},
        {"part starting after its end", [&](Record& r) { r.Word(3); r.File(file); r.Window(6, 2, 10); },
         KIV_E_INVALID_DATA},
        {"part starting before 0", [&](Record& r) { r.Word(3); r.File(file); r.Window(-4, 2, 10); },
         KIV_E_INVALID_DATA},
        {"cut part", [&](Record& r) { r.Word(3); r.File(file); r.Size(0); }, KIV_E_END_OF_STREAM},
        // Broken off after naming a path: the half-built receiver must not delete it.
        {"cut spool record", [&](Record& r) { r.Word(6); r.FileState(file);
             // This is SpoolTail without its closing flag, so the reader runs out of data just
             // after it has taken the path.
             EXPECT_EQ(KIV_OK, KivBasPersistent::StoreStringValue(r.storage, victim.c_str())); },
         KIV_E_END_OF_STREAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew in each round if it is missing, so one case that deletes it does not make the
        // later ones fail too.
        int keep = open(victim.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(keep, 0);
        close(keep);
        // Taken before the storage exists and compared after it is destroyed, so descriptors that
        // the storage still held are closed by then.
        const int before = OpenDescriptorCount();
        {
            KivBasCommMessageStorage storage;
            storage.SetDescriptorTransportAllowed(true);
            Record record{storage};
            c.build(record);
            // The record was written through this storage and is read from it again, so reading
            // has to begin at its start.
            storage.ResetPositions();
            // A pointer that is not null and is never followed; the null check below passes only
            // if the failed call cleared it.
            KivBasSeekableStream* stream = reinterpret_cast<KivBasSeekableStream*>(&storage);
            EXPECT_EQ(c.expected, KivBasReceiveStreamFromOtherProcess(stream, storage));
            EXPECT_EQ(stream, nullptr);
        }
        EXPECT_EQ(before, OpenDescriptorCount());
        EXPECT_EQ(0, access(victim.c_str(), F_OK));
    }
    close(file);
    close(fifo);
}

TEST(StreamRecords, SizesOfAReceivedPartComeFromTheFileAndASpareDescriptorIsNotLeaked)
{
    kivtest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    const std::string filePath = folder / "file";
    {
        KivBasFile file;
        ASSERT_EQ(KIV_OK, file.Open(filePath.c_str(), KivBasFile::OpenModeCreateNew,
                                    KivBasFile::RightFlags(KivBasSecurityDescriptor::RightWrite)));
        ASSERT_EQ(KIV_OK, file.Write(reinterpret_cast<const unsigned char*>("0123456789"), 10));
    }
    const int file = open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    const int before = OpenDescriptorCount();
    {
        KivBasCommMessageStorage storage;
        storage.SetDescriptorTransportAllowed(true);
        Record record{storage};
        // The record claims a window of 1000 bytes of a 100000-byte file.
        record.Word(3);
        record.File(file);
        // Stores 2, 1002, 1002, 100000 and 1000, while the file has 10 bytes. From offset 2 only 8
        // can be read.
        record.Window(2, 1002, 100000);
        record.Descriptor(file);  // one descriptor more than the record takes
        storage.ResetPositions();
        KivBasSeekableStream* stream = nullptr;
        ASSERT_EQ(KIV_OK, KivBasReceiveStreamFromOtherProcess(stream, storage));
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(ReadWhole(*stream), "23456789");
        KivBasStreamMapContext::InternalContext* view = nullptr;
        const int mapped = stream->MapImpl(0, 0, view, true);
        ASSERT_TRUE(KIV_SUCCEEDED(mapped));
        // The mapped view obeys the real file size as well: 10 - 2 = 8 bytes, not the 1000
        // claimed.
        EXPECT_EQ(view->available, 8u);
        EXPECT_EQ(0, memcmp(view->WindowBegin(), "23456789", 8));
        // The view is the caller's: it is unmapped first and then deleted.
        EXPECT_EQ(KIV_OK, view->Unmap());
        delete view;
        // The record itself was used up; the spare descriptor still counts as unread. The storage
        // closes it at the end of this block, which the count below confirms.
        EXPECT_FALSE(storage.WasAllDataRead());
        delete stream;
    }
    EXPECT_EQ(before, OpenDescriptorCount());
    close(file);
}

TEST(StreamRecords, WithoutDescriptorTransportNothingIsSentOrReceived)
{
    kivtest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    ASSERT_EQ(KIV_OK, KivBasVirtualFile::SetVirtualFileFolder(folder.Path().c_str()));
    KivBasCommMessageStorage storage;
    KivBasVirtualFile spool;
    ASSERT_EQ(KIV_OK, spool.Create(4));
    KivBasMemoryStream memory;
    KivBasFilePart memoryPart(&memory, 0, 4);

    EXPECT_EQ(KIV_E_DESCRIPTOR_TRANSPORT_NOT_ALLOWED, KivBasSendStreamToOtherProcess(spool, storage));
    storage.SetDescriptorTransportAllowed(true);
    // With the transport allowed, the refusal now depends on the stream: memory has no descriptor
    // to pass on, and a part is only as sendable as what lies under it.
    EXPECT_EQ(KIV_E_STREAM_NOT_SENDABLE, KivBasSendStreamToOtherProcess(memory, storage));
    EXPECT_EQ(KIV_E_STREAM_NOT_SENDABLE, KivBasSendStreamToOtherProcess(memoryPart, storage));
    // The refused calls left nothing behind, not even a kind word.
    EXPECT_EQ(storage.GetDataSize(), 0u);

    // A kind that carries no descriptor is refused all the same.
    storage.SetDescriptorTransportAllowed(false);
    // Kind 5 is unknown and gives KIV_E_UNKNOWN_STREAM_KIND when the transport is allowed. The
    // code expected here shows that the permission is checked before the kind.
    ASSERT_EQ(KIV_OK, KivBasPersistent::StoreWordValue(storage, 5));
    storage.ResetPositions();
    KivBasStream* stream = nullptr;
    EXPECT_EQ(KIV_E_DESCRIPTOR_TRANSPORT_NOT_ALLOWED, KivBasReceiveStreamFromOtherProcess(stream, storage));
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(KIV_OK, KivBasVirtualFile::SetVirtualFileFolder(nullptr));
}

// Fixes the byte layout that sender and receiver must agree on; a change to it here means a change
// to both sides.
TEST(StreamRecords, AFilePartRecordIsItsKindTheFileRecordAndFiveValues)
{
    kivtest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    KivBasFile file;
    ASSERT_EQ(KIV_OK, file.Open((folder / "f").c_str(), KivBasFile::OpenModeCreateNew,
                                KivBasFile::RightFlags(KivBasSecurityDescriptor::RightRead |
                                                       KivBasSecurityDescriptor::RightWrite)));
    ASSERT_EQ(KIV_OK, file.Write(reinterpret_cast<const unsigned char*>("0123456789"), 10));
    // The window reaches past the 10 bytes of the file, so the requested end and the real one
    // differ in the record.
    KivBasFilePart part(&file, 3, 20);
    long long size = 0;
    ASSERT_EQ(KIV_OK, part.GetSize(size));
    KivBasCommMessageStorage storage;
    storage.SetDescriptorTransportAllowed(true);
    ASSERT_EQ(KIV_OK, KivBasSendStreamToOtherProcess(part, storage));
    const unsigned char* bytes = storage.GetDataBuffer();
    const unsigned int length = storage.GetDataSize();
    // Two kind words of 2 bytes and five values of 8 make 44; the file's own fields must come on
    // top.
    ASSERT_GT(length, 44u);
    // The kind words are stored low byte first: 3 for the part, then 4 for the file under it.
    EXPECT_EQ(bytes[0], 3);
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(bytes[2], 4);
    EXPECT_EQ(bytes[3], 0);
    // Start 3, requested end 20, end cut to the file at 10, file size 10, and length 10 - 3 = 7.
    const long long expected[] = {3, 20, 10, 10, 7};
    for (int i = 0; i < 5; ++i) {
        long long value = 0;
        for (int b = 7; b >= 0; --b) {
            // The values fill the last 40 bytes, so counting from the end works whatever the
            // length of the file's record. Each is built from its highest byte down, as it is
            // stored low byte first.
            value = (value << 8) | bytes[length - 40 + i * 8 + b];
        }
        EXPECT_EQ(value, expected[i]) << i;
    }
    EXPECT_EQ(storage.GetDescriptorCount(), 1u);
}

}  // namespace
