// Tests of the XOR encoding layer and the message storage: one position for
// both directions, buffered decoding that decodes each byte once, reads past
// the end, descriptors owned until handed out, and the drop of undecoded
// bytes that keeps two ends in step.
#include <gtest/gtest.h>

#include "KivBasPipeTestSupport.h"
#include "base/KivBasMemoryStream.h"

namespace {

using detail::KivBasCommMessageStorage;
using detail::KivBasCommXorEncodingLayer;
using kivtest::Bytes;
using kivtest::Hex;
using kivtest::StorageBytes;

// The key bytes are distinct and non-zero, so encoding zero bytes prints the key itself and the
// hex text shows which key byte each position used.
const unsigned char kKey[] = {1, 2, 3};

TEST(KivBasCommXorEncodingLayer, PositionRunsOnAcrossDirections)
{
    KivBasCommXorEncodingLayer layer;
    ASSERT_EQ(layer.SetReadKey(kKey, 3), 0);
    ASSERT_EQ(layer.SetWriteKey(kKey, 3), 0);
    KivBasMemoryStream target;
    const unsigned char zeros[4] = {};
    // Zero bytes come out as the key bytes: 1, 2, 3, then 1 again because the key wraps after
    // three. The position is now 4.
    ASSERT_EQ(layer.Write(zeros, 4, target), 0);
    EXPECT_EQ(Hex(target.GetBuffer(), target.GetLength()), "01020301");

    KivBasMemoryStream source;
    source.Write(zeros, 2);
    source.Seek(0, KivBasSeekableStream::SEEK_FROM_START);
    unsigned char read[2] = {};
    unsigned int count = 0;
    // Reading continues at position 4, the one the write left behind. 4 mod 3 is 1, so two zeros
    // decode to 02 03; a separate position for reading would give 01 02.
    ASSERT_EQ(layer.Read(read, 2, source, &count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(Hex(read, 2), "0203");
    EXPECT_EQ(layer.GetPosition(), 6);
}

TEST(KivBasCommXorEncodingLayer, SettingAKeyRestartsThePositionAndAnEmptyKeyChangesNothing)
{
    KivBasCommXorEncodingLayer layer;
    KivBasMemoryStream target;
    const unsigned char plain[3] = {7, 7, 7};
    // Without a key the bytes pass through unchanged, yet the position still counts them and
    // reaches 3. Setting a key afterwards takes it back to 0, so a key has to be set before the
    // first byte it is meant for.
    ASSERT_EQ(layer.Write(plain, 3, target), 0);
    EXPECT_EQ(Hex(target.GetBuffer(), target.GetLength()), "070707");
    EXPECT_EQ(layer.GetPosition(), 3);
    ASSERT_EQ(layer.SetWriteKey(kKey, 3), 0);
    EXPECT_EQ(layer.GetPosition(), 0);
}

TEST(KivMemXor, CombinesByteByByte)
{
    // The result replaces the target: F0 ^ FF = 0F, 0F ^ FF = F0 and FF ^ 0F = F0.
    unsigned char target[3] = {0xF0, 0x0F, 0xFF};
    const unsigned char source[3] = {0xFF, 0xFF, 0x0F};
    KivMemXor(target, source, 3);
    EXPECT_EQ(Hex(target, 3), "0ff0f0");
}

// A storage holding bytes as a receiver gets them.
void Receive(KivBasCommMessageStorage& storage, const std::string& bytes)
{
    // The storage must be given its size before the copy, since PrepareReceivedData provides the
    // room that GetDataBuffer then points to. A failing ASSERT leaves only this helper, not the
    // test that called it.
    ASSERT_EQ(storage.PrepareReceivedData(static_cast<unsigned int>(bytes.size())), 0);
    std::memcpy(const_cast<unsigned char*>(storage.GetDataBuffer()), bytes.data(), bytes.size());
}

TEST(KivBasCommMessageStorage, ReadsPastTheEndFailWholeWithEndOfData)
{
    // The layer has no key, so both rounds expect the same plain bytes and differ only in the path
    // the read takes.
    KivBasCommXorEncodingLayer layer;
    for (bool withLayer : {false, true}) {
        SCOPED_TRACE(withLayer ? "with layer" : "without layer");
        KivBasCommMessageStorage storage;
        storage.SetTransportEncodingLayer(withLayer ? &layer : nullptr);
        Receive(storage, Bytes("01 02 03"));
        unsigned char buffer[4] = {};
        // Starts at 99 so that the 0 checked below must have been written by the failing read.
        unsigned int transferred = 99;
        EXPECT_EQ(storage.Read(buffer, 4, &transferred), KIV_E_END_OF_STREAM);
        EXPECT_EQ(transferred, 0u);
        // The refused read of 4 consumed nothing, so all three bytes are still there for a read of
        // exactly 3.
        EXPECT_EQ(storage.Read(buffer, 3, &transferred), 0);
        EXPECT_EQ(Hex(buffer, 3), "010203");
        // A further failing read at the end does not disturb the state: everything still counts as
        // read.
        EXPECT_EQ(storage.Read(buffer, 1), KIV_E_END_OF_STREAM);
        EXPECT_TRUE(storage.WasAllDataRead());
    }
}

TEST(KivBasCommMessageStorage, WritesAreEncodedThroughTheLayer)
{
    KivBasCommXorEncodingLayer layer;
    ASSERT_EQ(layer.SetWriteKey(kKey, 3), 0);
    KivBasCommMessageStorage storage;
    storage.SetTransportEncodingLayer(&layer);
    const unsigned char zeros[5] = {};
    ASSERT_EQ(storage.Write(zeros, 5), 0);
    EXPECT_EQ(Hex(StorageBytes(storage)), "0102030102");
    const unsigned char header[2] = {0xAA, 0xBB};
    // AppendPlain bypasses the layer. Had these two bytes been encoded at position 5, the key
    // bytes 3 and 1 would have turned aa bb into a9 ba.
    ASSERT_EQ(storage.AppendPlain(header, 2), 0);
    EXPECT_EQ(Hex(StorageBytes(storage)), "0102030102aabb");
}

TEST(KivBasCommMessageStorage, AMessageParsedTwiceDecodesEachByteOnce)
{
    KivBasCommXorEncodingLayer layer;
    ASSERT_EQ(layer.SetReadKey(kKey, 3), 0);
    KivBasCommMessageStorage storage;
    storage.SetTransportEncodingLayer(&layer);
    Receive(storage, Bytes("01 02 03 01"));
    unsigned char first[2] = {};
    ASSERT_EQ(storage.Read(first, 2), 0);
    // Rewinds the parse but not the layer. The next read takes its first two bytes as already
    // decoded and decodes just the other two, from position 2, so the layer ends at 4 and not at
    // 6. Decoding the first two again would garble them and shift all that follows.
    storage.ResetPositions();
    unsigned char again[4] = {};
    ASSERT_EQ(storage.Read(again, 4), 0);
    EXPECT_EQ(Hex(first, 2), "0000");
    EXPECT_EQ(Hex(again, 4), "00000000");
    EXPECT_EQ(layer.GetPosition(), 4);
}

// Byte i combined with key byte (phase + i) mod L, one byte at a time: the
// oracle of the layer's vector passes over long messages.
std::string XorByteByByte(const std::string& bytes, const unsigned char* key, unsigned int length, unsigned int phase)
{
    // With phase 1 and a key of 3 bytes, byte 0 would meet key byte 1 and byte 2 key byte 0. The
    // test below starts at phase 0.
    std::string out = bytes;
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(static_cast<unsigned char>(out[i]) ^ key[(phase + i) % length]);
    return out;
}

std::string PlainText(size_t size)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return text;
}

TEST(KivBasCommMessageStorage, LongMessagesAreCodedAsByteByByteInPiecesOfAnySize)
{
    const unsigned char key[] = {0x5A, 0x11, 0xC3, 0x07, 0x99, 0xE1, 0x42};
    const std::string plain = PlainText(5000);
    // Pieces around the vector width and the key pattern's length; a parse
    // that starts again in the middle.
    const unsigned int pieces[] = {1, 15, 16, 17, 511, 512, 513, 1000};
    KivBasCommXorEncodingLayer sender;
    ASSERT_EQ(sender.SetWriteKey(key, sizeof key), 0);
    KivBasCommMessageStorage sent;
    sent.SetTransportEncodingLayer(&sender);
    unsigned int at = 0;
    // The pieces start at offsets 0, 1, 16, 32, 49, 560, 1072 and 1585, which are key phases 0, 1,
    // 2, 4, 0, 0, 1 and 3. Each write has to pick up the key where the last one stopped.
    for (unsigned int piece : pieces) {
        ASSERT_EQ(sent.Write(reinterpret_cast<const unsigned char*>(plain.data()) + at, piece), 0);
        at += piece;
    }
    // The pieces add up to 2585 bytes, so this last write carries the remaining 2415 in one go.
    ASSERT_EQ(sent.Write(reinterpret_cast<const unsigned char*>(plain.data()) + at, 5000 - at), 0);
    const std::string wire = XorByteByByte(plain, key, sizeof key, 0);
    EXPECT_EQ(StorageBytes(sent), wire);

    KivBasCommXorEncodingLayer receiver;
    ASSERT_EQ(receiver.SetReadKey(key, sizeof key), 0);
    KivBasCommMessageStorage storage;
    storage.SetTransportEncodingLayer(&receiver);
    Receive(storage, wire);
    std::string loaded(5000, '\0');
    at = 0;
    for (unsigned int piece : pieces) {
        ASSERT_EQ(storage.Read(reinterpret_cast<unsigned char*>(loaded.data()) + at, piece), 0);
        at += piece;
    }
    EXPECT_EQ(loaded.substr(0, at), plain.substr(0, at));
    storage.ResetPositions();
    // This single read crosses from 2585 bytes that are already decoded to 2415 that are not. The
    // position ends at 5000; decoding the front again would make it 7585.
    ASSERT_EQ(storage.Read(reinterpret_cast<unsigned char*>(loaded.data()), 5000), 0);
    EXPECT_EQ(loaded, plain);
    EXPECT_EQ(receiver.GetPosition(), 5000);
}

TEST(KivBasCommMessageStorage, AShortDecodeKeepsTheBytesDecodedSoFar)
{
    KivBasCommXorEncodingLayer layer;
    ASSERT_EQ(layer.SetReadKey(kKey, 3), 0);
    KivBasCommMessageStorage storage;
    storage.SetTransportEncodingLayer(&layer);
    Receive(storage, Bytes("01 02"));
    unsigned char buffer[3] = {};
    // Two bytes cannot satisfy a read of three, but what was decoded on the way must stay decoded
    // for the next parse.
    EXPECT_EQ(storage.Read(buffer, 3), KIV_E_END_OF_STREAM);
    // One more byte arrives, as in an unframed receive; the parse restarts.
    unsigned char* added = nullptr;
    // The new byte is placed behind the two that are there, and added points to it. It stands at
    // position 2, so it is decoded with key byte 3 and gives 0.
    ASSERT_EQ(storage.GrowReceivedData(1, added), 0);
    *added = 0x03;
    storage.ResetPositions();
    ASSERT_EQ(storage.Read(buffer, 3), 0);
    EXPECT_EQ(Hex(buffer, 3), "000000");
    EXPECT_EQ(layer.GetPosition(), 3);
}

TEST(KivBasCommMessageStorage, ClearDecodesAndDropsWhatAReceivedMessageLeftUnread)
{
    // The sender encoded 4 bytes; the receiver reads 1 and gives up. The next
    // message must be decoded from where the sender's position is.
    KivBasCommXorEncodingLayer sender;
    KivBasCommXorEncodingLayer receiver;
    ASSERT_EQ(sender.SetWriteKey(kKey, 3), 0);
    ASSERT_EQ(receiver.SetReadKey(kKey, 3), 0);
    KivBasCommMessageStorage outgoing;
    KivBasCommMessageStorage incoming;
    outgoing.SetTransportEncodingLayer(&sender);
    incoming.SetTransportEncodingLayer(&receiver);
    const std::string plain = "abcd";
    for (int message = 0; message < 2; ++message) {
        outgoing.Clear();
        ASSERT_EQ(outgoing.Write(reinterpret_cast<const unsigned char*>(plain.data()), 4), 0);
        // Clear comes before the new bytes arrive. In the second round it decodes the three bytes
        // left unread, moving the receiver from position 1 to 4, which is where the sender began
        // its second message.
        incoming.Clear();
        Receive(incoming, StorageBytes(outgoing));
        unsigned char first = 0;
        ASSERT_EQ(incoming.Read(&first, 1), 0);
        EXPECT_EQ(first, 'a') << "message " << message;
        EXPECT_FALSE(incoming.WasAllDataRead());
    }
    // 4 bytes of the first message and 1 of the second. Clearing decodes the last three and brings
    // the receiver to the sender's 8.
    EXPECT_EQ(receiver.GetPosition(), 5);
    incoming.Clear();
    EXPECT_EQ(receiver.GetPosition(), 8);
    EXPECT_EQ(sender.GetPosition(), 8);
}

TEST(KivBasCommMessageStorage, ClearClosesExactlyTheDescriptorsNotHandedOut)
{
    const int before = kivtest::OpenDescriptorCount();
    KivBasCommMessageStorage storage;
    const int first = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int second = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(storage.PutReceivedDescriptor(first), 0);
    ASSERT_EQ(storage.PutReceivedDescriptor(second), 0);
    unsigned long long taken = 0;
    // Descriptors are handed out in the order they were put in, and each one handed out belongs to
    // the caller from then on.
    ASSERT_EQ(storage.ReadDescriptor(taken, nullptr), 0);
    EXPECT_EQ(static_cast<int>(taken), first);
    // The second descriptor is still inside, and it counts as unread data just as a byte would.
    EXPECT_FALSE(storage.WasAllDataRead());
    storage.Clear();
    EXPECT_EQ(fcntl(first, F_GETFD), FD_CLOEXEC) << "the taken descriptor is the caller's";
    EXPECT_EQ(fcntl(second, F_GETFD), -1);
    close(first);
    EXPECT_EQ(kivtest::OpenDescriptorCount(), before);
    EXPECT_EQ(storage.ReadDescriptor(taken, nullptr), KIV_E_END_OF_STREAM);
}

TEST(KivBasCommMessageStorage, DescriptorsToSendAreDuplicatesClosedByClear)
{
    const int before = kivtest::OpenDescriptorCount();
    const int mine = open("/dev/null", O_RDONLY | O_CLOEXEC);
    {
        KivBasCommMessageStorage storage;
        ASSERT_EQ(storage.WriteDescriptor(mine, nullptr), 0);
        ASSERT_EQ(storage.GetDescriptorCount(), 1u);
        // The storage holds its own duplicate with close-on-exec set, so the caller may close the
        // original whenever it likes. The duplicate still belongs to the storage and goes when the
        // storage leaves the scope, as the final count confirms.
        const int duplicate = static_cast<int>(storage.GetNextDescriptorForSend());
        EXPECT_NE(duplicate, mine);
        EXPECT_EQ(fcntl(duplicate, F_GETFD), FD_CLOEXEC);
        // 12345 is not an open descriptor, so it cannot be duplicated, and the error is reported
        // here and not when sending.
        EXPECT_EQ(storage.WriteDescriptor(12345, nullptr), KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, EBADF));
    }
    close(mine);
    EXPECT_EQ(kivtest::OpenDescriptorCount(), before);
}

}  // namespace
