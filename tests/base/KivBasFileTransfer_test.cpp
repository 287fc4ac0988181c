// Tests of the state record through which an open file is handed to another
// process: its bytes, and the checks and failures on the receiving side.
#include "base/KivBasFile.h"
#include "base/KivBasMemoryStream.h"
#include "base/KivBasPersistent.h"
#include "base/KivBasDescriptorTransport.h"
#include "support/KivTestTempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
using SD = KivBasSecurityDescriptor;
using Rights = KivBasFlags<SD::Right>;

// A memory stream stands in for the channel and FakeTransport for the passing of descriptors, so
// both directions of the hand-over run inside one process. On the sending side, WriteIdAndState is
// judged by the bytes in the stream and the descriptors the transport recorded. On the receiving
// side, WriteState prepares and rewinds a record, and ReadStateAndReconstruct rebuilds a file from
// it and the descriptor the transport hands out. Real descriptors are used where ownership
// matters, so that closing can be observed.
const Rights kRead(SD::RightRead);
const Rights kReadWrite(static_cast<unsigned int>(SD::RightRead | SD::RightWrite));

// Records sent descriptors and hands out a prepared one.
class FakeTransport : public KivBasDescriptorTransport {
public:
    // The call is counted even when it fails, and on failure the caller's descriptor variable is
    // left untouched.
    int ReadDescriptor(unsigned long long& descriptor, KivBasAsyncStreamOperationContext* context) override
    {
        contextSeen = context;
        ++reads;
        if (KIV_FAILED(readResult))
            return readResult;
        descriptor = toHandOut;
        return KIV_OK;
    }
    int WriteDescriptor(unsigned long long descriptor, KivBasAsyncStreamOperationContext* context) override
    {
        contextSeen = context;
        // The descriptor is recorded before the prepared result is returned, so a failing write is
        // recorded too.
        written.push_back(descriptor);
        return writeResult;
    }
    bool IsDescriptorTransportAllowed() override { return true; }

    std::vector<unsigned long long> written;
    unsigned long long toHandOut = 0;
    int readResult = KIV_OK;
    int writeResult = KIV_OK;
    int reads = 0;
    // The start value is a non-null marker that is not dereferenced. A test that later finds
    // nullptr here knows that the transport was called, and called without a context.
    KivBasAsyncStreamOperationContext* contextSeen = reinterpret_cast<KivBasAsyncStreamOperationContext*>(1);
};

class InspectableFile : public KivBasFile {
public:
    // Gives the tests the raw descriptor number, which they compare with what was sent or
    // received.
    int Descriptor() const { return m_descriptor; }
};

bool IsOpenDescriptor(int fd)
{
    // F_GETFD changes nothing and fails for a number that is not open, which makes it a plain test
    // for closure.
    return fcntl(fd, F_GETFD) >= 0;
}

class KivBasFileTransferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.Ok());
        m_dir = m_folder.Path();
        m_path = m_dir + "/mail";
    }
    void TearDown() override { ASSERT_TRUE(m_folder.Remove()); }
    std::vector<unsigned char> Bytes(KivBasMemoryStream& stream)
    {
        // Copies the whole content from its start, whatever the current stream position is.
        return std::vector<unsigned char>(stream.GetBuffer(), stream.GetBuffer() + stream.GetLength());
    }
    // A state record after the identifier, as WriteIdAndState would write it.
    void WriteState(KivBasMemoryStream& stream, bool open, unsigned char rights, long long value1 = 0,
                    long long value2 = 0, bool asynchronous = false)
    {
        // The order must match what the reader expects: open flag, rights, two file sizes,
        // asynchronous flag. The descriptor is not among them, because it travels through the
        // transport.
        ASSERT_EQ(KivBasPersistent::StoreBoolValue(stream, open), KIV_OK);
        ASSERT_EQ(KivBasPersistent::StoreByteValue(stream, rights), KIV_OK);
        ASSERT_EQ(KivBasPersistent::StoreFileSizeValue(stream, value1), KIV_OK);
        ASSERT_EQ(KivBasPersistent::StoreFileSizeValue(stream, value2), KIV_OK);
        ASSERT_EQ(KivBasPersistent::StoreBoolValue(stream, asynchronous), KIV_OK);
        // Without the rewind the reader would start at the end of the record and find no data.
        ASSERT_EQ(stream.Seek(0, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
    }
    kivtest::TempFolder m_folder;
    std::string m_dir;
    std::string m_path;
};

TEST_F(KivBasFileTransferTest, OpenFileStateRecordBytes)
{
    InspectableFile file;
    ASSERT_EQ(file.Open(m_path.c_str(), KivBasFile::OpenModeCreateNew, kReadWrite), KIV_OK);
    EXPECT_TRUE(file.CanBeSentToOtherProcess());
    KivBasMemoryStream target;
    FakeTransport transport;
    ASSERT_EQ(file.WriteIdAndState(target, transport), KIV_OK);
    // 4, 0 is the stream identifier with its low byte first, 1 marks the file as open and 3 is
    // read plus write. The two sizes and the asynchronous flag are zero here.
    const std::vector<unsigned char> expected = {4, 0, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(target), expected);
    ASSERT_EQ(transport.written.size(), 1u);
    EXPECT_EQ(transport.written[0], static_cast<unsigned long long>(file.Descriptor()));
    EXPECT_EQ(transport.contextSeen, nullptr);
    // The sender keeps its own descriptor.
    EXPECT_TRUE(file.Initialized());
}

TEST_F(KivBasFileTransferTest, ClosedFileSendsNoDescriptor)
{
    KivBasFile file;
    // Write-only rights make the rights byte 2, which shows below that the rights outlive Close
    // while the open flag drops to 0.
    ASSERT_EQ(file.Open(m_path.c_str(), KivBasFile::OpenModeCreateNew, Rights(SD::RightWrite)), KIV_OK);
    ASSERT_EQ(file.Close(), KIV_OK);
    KivBasMemoryStream target;
    FakeTransport transport;
    ASSERT_EQ(file.WriteIdAndState(target, transport), KIV_OK);
    const std::vector<unsigned char> expected = {4, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(target), expected);
    EXPECT_TRUE(transport.written.empty());
}

TEST_F(KivBasFileTransferTest, TransportFailureEndsTheWrite)
{
    KivBasFile file;
    ASSERT_EQ(file.Open(m_path.c_str(), KivBasFile::OpenModeCreateNew, kRead), KIV_OK);
    KivBasMemoryStream target;
    FakeTransport transport;
    transport.writeResult = KIV_E_NOT_SUPPORTED;
    EXPECT_EQ(file.WriteIdAndState(target, transport), KIV_E_NOT_SUPPORTED);
    // Three bytes are the two of the identifier and the open flag. The descriptor is therefore
    // sent after the flag and before the rights, and nothing more is written once the transport
    // fails.
    EXPECT_EQ(target.GetLength(), 3u);
}

TEST_F(KivBasFileTransferTest, RebuildsWithTheSentRightsAndPositionZero)
{
    {
        KivBasFile writer;
        ASSERT_EQ(writer.Open(m_path.c_str(), KivBasFile::OpenModeCreateNew, kReadWrite), KIV_OK);
        ASSERT_EQ(writer.Write(reinterpret_cast<const unsigned char*>("content"), 7), KIV_OK);
    }
    // Only the two lowest bits count. 0xFD has bit 0 set and bit 1 clear, so it means read without
    // write, and its higher bits are ignored.
    const struct {
        unsigned char byte;
        bool canRead;
        bool canWrite;
    } cases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}, {0xFD, true, false}};
    for (const auto& c : cases) {
        // Each round needs a fresh descriptor, because the rebuilt file takes it over and closes
        // it at the end of the round. It is opened for both directions, so differences in CanRead
        // and CanWrite come from the record alone.
        const int fd = open(m_path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        KivBasMemoryStream source;
        WriteState(source, true, c.byte, 0, 0, true);
        FakeTransport transport;
        transport.toHandOut = static_cast<unsigned long long>(fd);
        InspectableFile file;
        ASSERT_EQ(file.ReadStateAndReconstruct(source, transport), KIV_OK);
        // The same number shows that the descriptor is adopted and not duplicated.
        EXPECT_EQ(file.Descriptor(), fd);
        EXPECT_EQ(transport.contextSeen, nullptr);
        EXPECT_EQ(file.CanRead(), c.canRead) << int(c.byte);
        EXPECT_EQ(file.CanWrite(), c.canWrite) << int(c.byte);
        EXPECT_TRUE(file.GetAsynchronousModeAllowed());
        long long position = -1;
        EXPECT_EQ(file.GetCurrentPosition(position), KIV_OK);
        EXPECT_EQ(position, 0);
        unsigned char buffer[7];
        // The read succeeds in each round, also for 0 and 2 where CanRead is false: CanRead
        // reports the rights that were sent, while the read depends on the descriptor.
        EXPECT_EQ(file.Read(buffer, 7), KIV_OK);
        EXPECT_EQ(std::memcmp(buffer, "content", 7), 0);
    }
}

TEST_F(KivBasFileTransferTest, ClosedStateAsksForNoDescriptor)
{
    KivBasMemoryStream source;
    // Rights of 3 are sent with a closed file to show that they are restored even though no
    // descriptor is requested.
    WriteState(source, false, 3);
    FakeTransport transport;
    KivBasFile file;
    ASSERT_EQ(file.ReadStateAndReconstruct(source, transport), KIV_OK);
    EXPECT_EQ(transport.reads, 0);
    EXPECT_FALSE(file.Initialized());
    EXPECT_EQ(file.GetRights(), kReadWrite);
}

TEST_F(KivBasFileTransferTest, DescriptorValuesOutOfRangeAreRefused)
{
    // The range check has to see the full 64-bit value. Cut to 32 bits, 0x100000005 would become
    // 5, a plausible descriptor, and 0xFFFFFFFF would become -1; 0x80000000 is one above the
    // largest int.
    for (const unsigned long long value : {0x100000005ULL, 0xFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL, 0x80000000ULL}) {
        KivBasMemoryStream source;
        WriteState(source, true, 3);
        FakeTransport transport;
        transport.toHandOut = value;
        KivBasFile file;
        EXPECT_EQ(file.ReadStateAndReconstruct(source, transport), KIV_E_VALUE_OVERFLOW) << std::hex << value;
        EXPECT_FALSE(file.Initialized());
    }
}

TEST_F(KivBasFileTransferTest, FailuresAreReturnedAndAReceivedDescriptorIsNotLeaked)
{
    {
        // A bad boolean stops before the transport is asked.
        KivBasMemoryStream source;
        // A stored boolean is 0 or 1, so 2 is rejected as invalid data.
        const unsigned char bad[] = {2};
        ASSERT_EQ(source.Write(bad, 1), KIV_OK);
        ASSERT_EQ(source.Seek(0, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
        FakeTransport transport;
        KivBasFile file;
        EXPECT_EQ(file.ReadStateAndReconstruct(source, transport), KIV_E_INVALID_DATA);
        EXPECT_EQ(transport.reads, 0);
    }
    {
        KivBasMemoryStream source;
        WriteState(source, true, 3);
        FakeTransport transport;
        // The transport's own error is passed through unchanged, and the file stays closed.
        transport.readResult = KIV_E_END_OF_STREAM;
        KivBasFile file;
        EXPECT_EQ(file.ReadStateAndReconstruct(source, transport), KIV_E_END_OF_STREAM);
        EXPECT_FALSE(file.Initialized());
    }
    {
        // The state stops after the descriptor: the object owns what arrived
        // and closes it when it goes.
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        KivBasMemoryStream source;
        ASSERT_EQ(KivBasPersistent::StoreBoolValue(source, true), KIV_OK);
        ASSERT_EQ(KivBasPersistent::StoreByteValue(source, 1), KIV_OK);
        // Four bytes stand where the first eight-byte size is expected, so loading it runs into
        // the end of the stream.
        ASSERT_EQ(KivBasPersistent::StoreInt32Value(source, 7), KIV_OK);
        ASSERT_EQ(source.Seek(0, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
        FakeTransport transport;
        transport.toHandOut = static_cast<unsigned long long>(fd);
        {
            KivBasFile file;
            EXPECT_EQ(file.ReadStateAndReconstruct(source, transport), KIV_E_END_OF_STREAM);
            // The call failed, yet the object is open and has its rights. A caller must not take
            // an error to mean that no descriptor was received.
            EXPECT_TRUE(file.Initialized());
            EXPECT_TRUE(file.CanRead());
        }
        // This check has to follow the inner scope, since it is the destructor of the file that
        // closes the descriptor.
        EXPECT_FALSE(IsOpenDescriptor(fd));
    }
}

TEST_F(KivBasFileTransferTest, RebuildingOverAnOpenFileClosesIt)
{
    InspectableFile file;
    ASSERT_EQ(file.Open(m_path.c_str(), KivBasFile::OpenModeCreateNew, kReadWrite), KIV_OK);
    // The number is saved now because the file gives it up during the rebuild. Nothing may open
    // another descriptor before the last check, as the system could reuse the number and make it
    // look open.
    const int old = file.Descriptor();
    KivBasMemoryStream source;
    // A closed state is enough to show the effect: the old file is let go even when no new
    // descriptor replaces it.
    WriteState(source, false, 0);
    FakeTransport transport;
    ASSERT_EQ(file.ReadStateAndReconstruct(source, transport), KIV_OK);
    EXPECT_FALSE(file.Initialized());
    EXPECT_FALSE(IsOpenDescriptor(old));
}

}  // namespace
