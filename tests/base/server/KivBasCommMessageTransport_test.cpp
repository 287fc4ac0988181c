// Framing of pipe-protocol messages: the asynchronous sender's chunks, the
// asynchronous receiver fed chunk by chunk (blocks in any order, empty blocks,
// unknown types, the unframed byte-by-byte read), and the blocking form on a
// socket pair with descriptors.
#include <gtest/gtest.h>

#include "KivBasPipeTestSupport.h"
#include "base/KivBasStreamUnixSocket.h"
#include "base/KivBasUnixFdTransport.h"
#include "base/server/KivBasSrvRequest.h"

namespace {

using detail::KivBasCommAsyncMessageReceiver;
using detail::KivBasCommAsyncMessageSender;
using detail::KivBasCommFrame;
using detail::KivBasCommMessageStorage;
using detail::KivBasCommSyncMessageTransport;
using kivtest::Bytes;
using kivtest::Hex;
using kivtest::StorageBytes;

// Each call opens a new descriptor, which the caller must close or hand to an owner; the tests
// count open descriptors to find any left over.
int NullFile() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(KivBasCommAsyncMessageSender, ChunksOfAFrameWithAndWithoutDescriptors)
{
    const std::string large(5000, '\x11');
    struct Case {
        std::string message;
        unsigned int descriptors;
        std::vector<std::string> chunks;
    };
    // A frame starts with the number of further blocks, then the block type (00 data, 01
    // descriptors) and the size in 8 bytes, lowest first: 5000 is 0x1388, so 88 13. Small data
    // joins the header in one chunk, while 5000 bytes get a chunk of their own. With two
    // descriptors the header goes alone, and the data is joined with the header of the descriptor
    // block, which has no count byte in front.
    const std::vector<Case> cases = {
        {Bytes("0102030405"), 0, {"00000500000000000000" "0102030405"}},
        {Bytes("0102030405"), 2, {"01000500000000000000", "0102030405" "010200000000000000"}},
        {large, 0, {"00008813000000000000", Hex(large)}},
    };
    for (const Case& item : cases) {
        const unsigned int descriptors = item.descriptors;
        SCOPED_TRACE(item.message.size() + descriptors);
        KivBasCommMessageStorage storage;
        ASSERT_EQ(storage.Write(reinterpret_cast<const unsigned char*>(item.message.data()),
                                static_cast<unsigned int>(item.message.size())),
                  0);
        const int file = NullFile();
        for (unsigned int i = 0; i < descriptors; ++i)
            ASSERT_EQ(storage.WriteDescriptor(file, nullptr), 0);
        // The storage has duplicated the file for each WriteDescriptor, so the original can go
        // before anything is sent.
        close(file);
        KivBasCommAsyncMessageSender sender(storage);
        // Framing must be asked for, and before StartSending; the sender in the next test leaves
        // this out and sends bare bytes.
        sender.SetUnframed(false);
        sender.StartSending();
        std::vector<std::string> chunks;
        unsigned int descriptorWrites = 0;
        while (sender.HaveDataToSend()) {
            KivBasSrvRequest request;
            ASSERT_EQ(sender.SendChunk(request), 0);
            // Descriptors get requests of their own, apart from the byte chunks. They are counted
            // separately, so the chunk lists hold bytes only.
            if (request.GetType() == KivBasSrvRequest::RequestWriteDescriptor) {
                EXPECT_EQ(fcntl(static_cast<int>(request.GetDescriptorValue()), F_GETFD), FD_CLOEXEC);
                ++descriptorWrites;
            } else {
                chunks.push_back(Hex(request.GetBuffer(), request.GetLength()));
            }
        }
        EXPECT_EQ(chunks, item.chunks);
        EXPECT_EQ(descriptorWrites, descriptors);
    }
}

TEST(KivBasCommAsyncMessageSender, UnframedMessagesGoOutAsTheirBytes)
{
    KivBasCommMessageStorage storage;
    const unsigned char message[3] = {9, 8, 7};
    ASSERT_EQ(storage.Write(message, 3), 0);
    KivBasCommAsyncMessageSender sender(storage);
    sender.StartSending();
    KivBasSrvRequest request;
    // All three bytes go out in a single chunk without the 10-byte header, and nothing is left to
    // send afterwards.
    ASSERT_EQ(sender.SendChunk(request), 0);
    EXPECT_EQ(Hex(request.GetBuffer(), request.GetLength()), "090807");
    EXPECT_FALSE(sender.HaveDataToSend());
}

// Feeds a framed receiver: every read gets the next bytes of wire, every
// descriptor read a fresh descriptor. The receiver's result, the reads made.
struct Feeder {
    // Plays the part of the transport: PrepareRead says what is wanted, the request is filled
    // completely, and ProcessChunk then takes it in. The three steps must alternate in this order
    // until the message is complete, and the first failure ends the run.
    int Run(KivBasCommAsyncMessageReceiver& receiver, const std::string& wire)
    {
        size_t offset = 0;
        receiver.StartReceiving();
        while (!receiver.IsMessageComplete()) {
            KivBasSrvRequest request;
            int result = receiver.PrepareRead(request);
            if (KIV_FAILED(result))
                return result;
            // The descriptor opened here passes to the receiver through the slot; nothing in the
            // feeder closes it.
            if (request.GetType() == KivBasSrvRequest::RequestReadDescriptor) {
                *request.GetDescriptorSlot() = static_cast<unsigned long long>(NullFile());
                ++descriptorReads;
            } else {
                // A request for more than the wire still holds ends the run, so a receiver that
                // asks for too much fails the case instead of reading past the string.
                if (offset + request.GetLength() > wire.size())
                    return KIV_E_END_OF_STREAM;
                std::memcpy(request.GetBuffer(), wire.data() + offset, request.GetLength());
                offset += request.GetLength();
                ++reads;
            }
            result = receiver.ProcessChunk();
            if (KIV_FAILED(result))
                return result;
        }
        return KIV_OK;
    }
    unsigned int reads = 0;
    unsigned int descriptorReads = 0;
};

TEST(KivBasCommAsyncMessageReceiver, FramesFedChunkByChunk)
{
    // The data is compared only when the frame is accepted, but the descriptor count is checked
    // for refused frames too.
    struct Case {
        const char* name;
        std::string wire;
        int expected;
        const char* data;
        unsigned int descriptors;
    };
    // In "descriptors first", 01 01 means one further block after a descriptor block. An empty
    // block of type 7 is skipped, while one byte of that type is malformed. The size 01000000
    // 01000000 is 0x100000001, too large for 32 bits; 01000004 is 0x04000001, which fits but
    // exceeds the limit. Hex 11 is 17 descriptors, one too many. In the last case 16 (hex 10) are
    // taken in before the further one is refused, so 16 remain in the storage.
    const std::vector<Case> cases = {
        {"plain", Bytes("0000 0500000000000000 0102030405"), 0, "0102030405", 0},
        {"two descriptors", Bytes("0100 0500000000000000 0102030405 010200000000000000"), 0, "0102030405", 2},
        {"two descriptor blocks", Bytes("0200 0100000000000000 aa 010100000000000000 010100000000000000"), 0, "aa", 2},
        {"descriptors first", Bytes("0101 0100000000000000 000100000000000000 bb"), 0, "bb", 1},
        {"a later data block replaces", Bytes("0100 0100000000000000 aa 000100000000000000 cc"), 0, "cc", 0},
        {"empty block of any type", Bytes("0100 0100000000000000 aa 070000000000000000"), 0, "aa", 0},
        {"unknown type", Bytes("0100 0100000000000000 aa 070100000000000000"), KIV_E_MALFORMED_INPUT, "", 0},
        {"size with upper half", Bytes("0000 0100000001000000"), KIV_E_VALUE_OVERFLOW, "", 0},
        {"size beyond the limit", Bytes("0000 0100000400000000"), KIV_E_INVALID_DATA, "", 0},
        {"descriptor flood", Bytes("0100 0100000000000000 aa 011100000000000000"), KIV_E_INVALID_DATA, "", 0},
        {"flood over two blocks", Bytes("0200 0100000000000000 aa 011000000000000000 010100000000000000"),
         KIV_E_INVALID_DATA, "", 16},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        const int before = kivtest::OpenDescriptorCount();
        {
            KivBasCommMessageStorage storage;
            KivBasCommAsyncMessageReceiver receiver(storage);
            receiver.SetUnframed(false);
            Feeder feeder;
            EXPECT_EQ(feeder.Run(receiver, item.wire), item.expected);
            EXPECT_EQ(storage.GetDescriptorCount(), item.descriptors);
            if (item.expected == 0) {
                EXPECT_EQ(Hex(StorageBytes(storage)), item.data);
                EXPECT_EQ(feeder.descriptorReads, item.descriptors);
            }
        }
        // The storage has left its scope by now, so the count shows that accepted and refused
        // frames alike leave no descriptor open.
        EXPECT_EQ(kivtest::OpenDescriptorCount(), before);
    }
}

// Unframed, a message is parsed again only once the bytes its last parse
// ran short of are there: a 266-byte key message takes its keyword, the
// key's count, then the key, in three reads and three parses, however the
// bytes trickle in; and a count beyond any message is refused unread.
TEST(KivBasCommAsyncMessageReceiver, AnUnframedMessageIsParsedOnceForEachFieldItWaitsFor)
{
    struct Case {
        const char* name;
        std::string wire;
        std::vector<unsigned int> reads;
        int expected;
    };
    kivtest::KivcomProtocol::SendXK1Message key;
    std::string keyBytes(256, '\x33');
    ASSERT_EQ(key.SetKey(reinterpret_cast<const unsigned char*>(keyBytes.data()), 256), 0);
    KivBasCommMessageStorage sent;
    ASSERT_EQ(key.StoreMessage(sent, 3), 0);
    // The first message is 2 bytes of keyword, 8 of count and 256 of key. The second announces
    // 0x1001 = 4097 key bytes but its wire ends after the count, so a third read would fail the
    // length check in the loop.
    const std::vector<Case> cases = {
        {"key message", StorageBytes(sent), {2, 8, 256}, KIV_OK},
        // The key limit is checked before anything of the key is awaited.
        {"key beyond its limit", Bytes("0500 0110000000000000"), {2, 8}, KIV_E_INVALID_DATA},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        KivBasCommMessageStorage storage;
        KivBasCommAsyncMessageReceiver receiver(storage);
        kivtest::KivcomProtocol::KivBasCommMessageLoader loader(storage);
        receiver.StartReceiving();
        size_t offset = 0;
        std::vector<unsigned int> lengths;
        unsigned int parses = 0;
        // Starting as incomplete gets the loop going; any other result, success or error, ends it.
        int parsed = KIV_E_MESSAGE_INCOMPLETE;
        while (parsed == KIV_E_MESSAGE_INCOMPLETE) {
            KivBasSrvRequest request;
            ASSERT_EQ(receiver.PrepareRead(request), 0);
            ASSERT_LE(offset + request.GetLength(), item.wire.size());
            std::memcpy(request.GetBuffer(), item.wire.data() + offset, request.GetLength());
            offset += request.GetLength();
            lengths.push_back(request.GetLength());
            ASSERT_EQ(receiver.ProcessChunk(), 0);
            // A read need not complete what the receiver waits for. Parsing is put off until it
            // does, which keeps the number of parses equal to the number of fields.
            if (!receiver.IsMessageComplete())
                continue;
            ++parses;
            // Every parse starts again at the keyword, as the previous one stopped somewhere
            // inside the message.
            storage.ResetPositions();
            unsigned short keyword = 0;
            kivtest::KivcomProtocol::SendXK1Message loaded;
            parsed = loader.LoadStoredKeyword(keyword);
            if (parsed == 0)
                parsed = loader.LoadParameters(keyword, loaded);
        }
        EXPECT_EQ(parsed, item.expected);
        EXPECT_EQ(lengths, item.reads);
        // Each read completed one awaited field: three parses for the whole message, two for the
        // refused one.
        EXPECT_EQ(parses, item.reads.size());
    }

    // A count that no message may hold: the receiver refuses to wait for it.
    KivBasCommMessageStorage storage;
    KivBasCommAsyncMessageReceiver receiver(storage);
    receiver.StartReceiving();
    // The count bytes 00000005 stand for 0x05000000, or 83886080. The parse allows counts up to
    // 0xFFFFFFFF, so it merely runs short, and the refusal has to come from the receiver.
    const std::string huge = Bytes("7b00 0000000500000000");
    const auto parse = [&storage] {
        storage.ResetPositions();
        unsigned short keyword = 0;
        unsigned int count = 0;
        int result = KivBasPersistent::LoadWordValue(storage, keyword);
        if (KIV_SUCCEEDED(result))
            result = KivBasPersistent::LoadBoundedSizeValue(storage, count, 0xFFFFFFFFu, 1);
        return result;
    };
    size_t offset = 0;
    // The first parse gets the keyword and lacks the count, which makes the receiver ask for 8
    // bytes. The second has the count and lacks the data it announces.
    for (unsigned int expected : {2u, 8u}) {
        KivBasSrvRequest request;
        ASSERT_EQ(receiver.PrepareRead(request), 0);
        ASSERT_EQ(request.GetLength(), expected);
        std::memcpy(request.GetBuffer(), huge.data() + offset, expected);
        offset += expected;
        ASSERT_EQ(receiver.ProcessChunk(), 0);
        ASSERT_TRUE(receiver.IsMessageComplete());
        EXPECT_EQ(parse(), KIV_E_END_OF_STREAM);
    }
    KivBasSrvRequest next;
    // The shortfall of the last parse decides the size of the next read, so the refusal comes
    // here, before any buffer is offered for it.
    EXPECT_EQ(receiver.PrepareRead(next), KIV_E_INVALID_DATA);
}

TEST(KivBasCommSyncMessageTransport, AFrameWithTwoDescriptorsOnASocket)
{
    kivtest::SocketPair pair;
    ASSERT_TRUE(pair.Ok());
    KivBasStreamUnixSocket local(pair.local);
    KivBasStreamUnixSocket remote(pair.remote);
    // The two stream objects hold the sockets now; -1 keeps the pair from closing them as well.
    pair.local = pair.remote = -1;
    // Counted after the sockets are open, so that only message descriptors can change the number.
    const int before = kivtest::OpenDescriptorCount();
    {
        KivBasCommMessageStorage outgoing;
        const unsigned char message[5] = {1, 2, 3, 4, 5};
        ASSERT_EQ(outgoing.Write(message, 5), 0);
        const int file = NullFile();
        ASSERT_EQ(outgoing.WriteDescriptor(file, nullptr), 0);
        ASSERT_EQ(outgoing.WriteDescriptor(file, nullptr), 0);
        close(file);
        ASSERT_EQ(KivBasCommSyncMessageTransport::SendMsg(local, outgoing), 0);

        unsigned char wire[24] = {};
        // 10 bytes of frame header, 5 of data and 9 of descriptor block header. The two
        // descriptors follow the bytes and are received one at a time.
        ASSERT_EQ(remote.Read(wire, 24), 0);
        EXPECT_EQ(Hex(wire, 24), "01000500000000000000" "0102030405" "010200000000000000");
        for (int i = 0; i < 2; ++i) {
            unsigned long long received = 0;
            ASSERT_EQ(KivBasUnixFdTransport::ReadDescriptor(remote.GetDescriptor(), received), 0);
            close(static_cast<int>(received));
        }
    }
    EXPECT_EQ(kivtest::OpenDescriptorCount(), before);

    // Two further blocks, each with one descriptor.
    const std::string frame = Bytes("0200 0200000000000000 abcd 010100000000000000");
    // The 02 announces two further blocks, and the header of the first is already part of this
    // write. Its descriptor must follow directly, before the header of the second block, because
    // the receiver takes a block's descriptors right after its header.
    ASSERT_EQ(remote.Write(reinterpret_cast<const unsigned char*>(frame.data()), static_cast<unsigned int>(frame.size())), 0);
    const int file = NullFile();
    ASSERT_EQ(KivBasUnixFdTransport::WriteDescriptor(remote.GetDescriptor(), file), 0);
    const std::string second = Bytes("010100000000000000");
    ASSERT_EQ(remote.Write(reinterpret_cast<const unsigned char*>(second.data()), 9), 0);
    ASSERT_EQ(KivBasUnixFdTransport::WriteDescriptor(remote.GetDescriptor(), file), 0);
    // The descriptors on their way in the socket stay valid without the original, so it can be
    // closed before ReceiveMsg runs.
    close(file);
    KivBasCommMessageStorage incoming;
    ASSERT_EQ(KivBasCommSyncMessageTransport::ReceiveMsg(local, incoming), 0);
    EXPECT_EQ(Hex(StorageBytes(incoming)), "abcd");
    EXPECT_EQ(incoming.GetDescriptorCount(), 2u);
    // Both received descriptors were still owned by the storage, and clearing it brings the count
    // back to where it was.
    incoming.Clear();
    EXPECT_EQ(kivtest::OpenDescriptorCount(), before);
}


// The blocking receiver adds up the descriptors of all blocks of a frame: a
// block of 16 and then one of 1 is refused like a single block of 17, and no
// descriptor that came with the refused frame stays open here.
TEST(KivBasCommSyncMessageTransport, DescriptorBlocksAddUpAgainstTheLimit)
{
    struct Case {
        const char* name;
        std::vector<unsigned int> blocks;
        int expected;
    };
    const std::vector<Case> cases = {
        {"one block at the limit", {16}, KIV_OK},
        {"one block beyond it", {17}, KIV_E_INVALID_DATA},
        {"16 and then 1", {16, 1}, KIV_E_INVALID_DATA},
        {"8 and 8", {8, 8}, KIV_OK},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        const int before = kivtest::OpenDescriptorCount();
        {
            kivtest::SocketPair pair;
            ASSERT_TRUE(pair.Ok());
            KivBasStreamUnixSocket local(pair.local);
            // Only the local end moves to a stream object. The remote end stays with the pair, and
            // the test writes to it directly.
            pair.local = -1;
            const auto send = [&](const std::string& bytes) {
                ASSERT_EQ(write(pair.remote, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            };
            unsigned char first[KivBasCommFrame::HEADER_SIZE];
            // Counts only the blocks after the data block: {16, 1} gives 2. The size field starts
            // at offset 2 here.
            first[0] = static_cast<unsigned char>(item.blocks.size());
            first[1] = KivBasCommFrame::BLOCK_DATA;
            KivBasCommFrame::EncodeSize(first + 2, 1);
            send(std::string(reinterpret_cast<const char*>(first), sizeof(first)) + "a");
            const int file = NullFile();
            for (unsigned int count : item.blocks) {
                unsigned char block[KivBasCommFrame::BLOCK_HEADER_SIZE];
                block[0] = KivBasCommFrame::BLOCK_DESCRIPTORS;
                // A further block has no count byte, so its size starts at offset 1, right after
                // the type.
                KivBasCommFrame::EncodeSize(block + 1, count);
                send(std::string(reinterpret_cast<const char*>(block), sizeof(block)));
                for (unsigned int i = 0; i < count; ++i)
                    ASSERT_EQ(KivBasUnixFdTransport::WriteDescriptor(pair.remote, file), 0);
            }
            close(file);
            KivBasCommMessageStorage incoming;
            // The whole frame already waits in the socket, so sending and receiving can share one
            // thread. For {16, 1} each block is within the limit and only the sum of 17 is not.
            EXPECT_EQ(KivBasCommSyncMessageTransport::ReceiveMsg(local, incoming), item.expected);
            if (item.expected == KIV_OK) {
                unsigned int total = 0;
                for (unsigned int count : item.blocks)
                    total += count;
                EXPECT_EQ(incoming.GetDescriptorCount(), total);
            }
        }
        // Checked after storage and sockets are gone. Descriptors still queued in the socket when
        // a frame is refused are released with it.
        EXPECT_EQ(kivtest::OpenDescriptorCount(), before);
    }
}

}  // namespace
