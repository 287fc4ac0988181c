// Typed serialisation: the exact bytes of every typed value, the loaders'
// answers to truncated, oversized and malformed input, stream failures passed
// through, and all-or-nothing loads under allocation failure.
#include "base/KivBasPersistent.h"

#include "base/KivBasMemoryStream.h"
#include "support/KivTestAllocFailure.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using P = KivBasPersistent;

// Copies the stored bytes from the start of the buffer whatever the current position is, and does
// not move that position.
Bytes Contents(const KivBasMemoryStream& stream)
{
    return Bytes(stream.GetBuffer(), stream.GetBuffer() + stream.GetLength());
}

// A memory stream holding the bytes, positioned at their start.
void Fill(KivBasMemoryStream& stream, const Bytes& bytes)
{
    // One test fills the same stream several times with inputs of different length, so Create has
    // to drop the earlier contents; leftover bytes would count as payload there.
    ASSERT_EQ(stream.Create(0), KIV_OK);
    ASSERT_EQ(stream.Seek(0, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
    // An empty vector may return a null data pointer, so the write is skipped rather than passed
    // null.
    if (!bytes.empty()) {
        ASSERT_EQ(stream.Write(bytes.data(), static_cast<unsigned int>(bytes.size())), KIV_OK);
    }
    // The write left the position at the end, where a load would find nothing.
    ASSERT_EQ(stream.Seek(0, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
}

long long Position(KivBasMemoryStream& stream)
{
    // The preset -1 matches no real position, so a call that does not set it fails the comparison
    // in the test.
    long long position = -1;
    EXPECT_EQ(stream.GetCurrentPosition(position), KIV_OK);
    return position;
}

// A non-seekable stream that serves bytes and then answers reads with a fixed
// result, and fails writes after a number of bytes.
class ScriptedStream : public KivBasStream {
public:
    // Bytes handed out by Read, starting at inputPosition. A test that swaps the input must also
    // reset the position, which is not tied to the vector.
    Bytes input;
    size_t inputPosition = 0;
    int readFailure = KIV_E_END_OF_STREAM;  // returned once the input is used up
    bool shortReadReportsInformation = false;  // partial reads answer KIV_I_END_OF_STREAM
    Bytes output;
    // The largest size_t means no limit.
    size_t writeLimit = static_cast<size_t>(-1);
    int writeFailure = KIV_E_CONNECTION_CLOSED;

    bool Initialized() const override { return true; }
    bool GetAsynchronousModeAllowed() const override { return false; }
    int Read(unsigned char* buffer, unsigned int size, unsigned int*, KivBasAsyncStreamOperationContext*) override
    {
        // Three outcomes: a request that fits is served in full, a short one is either served in
        // part with the information code or refused with readFailure. The refusal copies nothing
        // and keeps the position, so the remaining bytes can still be read by a smaller request.
        // The count parameter is ignored, so a loader has just the return code to judge by.
        const size_t rest = input.size() - inputPosition;
        if (rest >= size) {
            // A zero-sized read may come with a null buffer, which memcpy must not get even for no
            // bytes.
            if (size != 0) {
                std::memcpy(buffer, input.data() + inputPosition, size);
            }
            inputPosition += size;
            return KIV_OK;
        }
        if (shortReadReportsInformation) {
            if (rest != 0) {
                std::memcpy(buffer, input.data() + inputPosition, rest);
            }
            // The partial read uses up the rest, so a further read of one or more bytes gets the
            // information code with no data.
            inputPosition = input.size();
            return KIV_I_END_OF_STREAM;
        }
        return readFailure;
    }
    int Write(const unsigned char* buffer, unsigned int size, unsigned int*,
              KivBasAsyncStreamOperationContext*) override
    {
        // A write that would cross the limit is refused whole, so output holds complete writes and
        // shows where a compound store broke off. Reaching the limit exactly is still allowed.
        if (output.size() + size > writeLimit) {
            return writeFailure;
        }
        output.insert(output.end(), buffer, buffer + size);
        return KIV_OK;
    }
};

// ---- byte tables of the stores, each loaded back

struct StoreCase {
    const char* name;
    std::function<int(KivBasStream&)> store;
    Bytes bytes;
    std::function<bool(KivBasStream&)> loadsBack;  // loads and compares with the stored value
};

// Wraps a loader of signature int(stream, T&) as a check for KIV_OK and an equal value. The
// explicit T at the call site also selects the overload where a loader name has several.
template <class T>
std::function<bool(KivBasStream&)> LoadsAs(int (*load)(KivBasStream&, T&), T expected)
{
    return [load, expected](KivBasStream& s) {
        T value{};
        return load(s, value) == KIV_OK && value == expected;
    };
}

std::vector<StoreCase> StoreCases()
{
    // Multi-byte values are stored low byte first. Sizes take eight bytes although they are 32-bit
    // in memory, so the upper four are zero. A tchar is one byte in memory but a 16-bit unit in
    // the stream. Values whose loading needs more than KIV_OK and an equality test bring their own
    // lambda instead of LoadsAs.
    return {
        {"int8 -2", [](KivBasStream& s) { return P::StoreInt8Value(s, -2); }, {0xFE},
         LoadsAs<signed char>(&P::LoadInt8Value, -2)},
        {"byte 0xAB", [](KivBasStream& s) { return P::StoreByteValue(s, 0xAB); }, {0xAB},
         LoadsAs<unsigned char>(&P::LoadByteValue, 0xAB)},
        {"mbchar 0xE4 unchanged", [](KivBasStream& s) { return P::StoreMbCharValue(s, '\xE4'); }, {0xE4},
         LoadsAs<char>(&P::LoadMbCharValue, '\xE4')},
        {"bool true", [](KivBasStream& s) { return P::StoreBoolValue(s, true); }, {0x01},
         LoadsAs<bool>(&P::LoadBoolValue, true)},
        {"bool false", [](KivBasStream& s) { return P::StoreBoolValue(s, false); }, {0x00},
         LoadsAs<bool>(&P::LoadBoolValue, false)},
        {"int16 -2", [](KivBasStream& s) { return P::StoreInt16Value(s, -2); }, {0xFE, 0xFF},
         LoadsAs<short>(&P::LoadInt16Value, -2)},
        {"word 0x1234", [](KivBasStream& s) { return P::StoreWordValue(s, 0x1234); }, {0x34, 0x12},
         LoadsAs<unsigned short>(&P::LoadWordValue, 0x1234)},
        {"wchar U+20AC", [](KivBasStream& s) { return P::StoreWCharValue(s, 0x20AC); }, {0xAC, 0x20},
         LoadsAs<unsigned short>(&P::LoadWCharValue, 0x20AC)},
        {"tchar A", [](KivBasStream& s) { return P::StoreTCharValue(s, 'A'); }, {0x41, 0x00},
         LoadsAs<char>(&P::LoadTCharValue, 'A')},
        {"int32 -2", [](KivBasStream& s) { return P::StoreInt32Value(s, -2); }, {0xFE, 0xFF, 0xFF, 0xFF},
         LoadsAs<int>(&P::LoadInt32Value, -2)},
        {"dword 0x12345678", [](KivBasStream& s) { return P::StoreDWordValue(s, 0x12345678u); },
         {0x78, 0x56, 0x34, 0x12}, LoadsAs<unsigned int>(&P::LoadDWordValue, 0x12345678u)},
        {"error code 0xE001004A", [](KivBasStream& s) { return P::StoreErrorCodeValue(s, KIV_E_INVALID_DATA); },
         {0x4A, 0x00, 0x01, 0xE0}, LoadsAs<int>(&P::LoadErrorCodeValue, KIV_E_INVALID_DATA)},
        {"int64 -2", [](KivBasStream& s) { return P::StoreInt64Value(s, -2); },
         {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, LoadsAs<long long>(&P::LoadInt64Value, -2)},
        {"qword", [](KivBasStream& s) { return P::StoreQWordValue(s, 0x0102030405060708ull); },
         {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01},
         LoadsAs<unsigned long long>(&P::LoadQWordValue, 0x0102030405060708ull)},
        {"file size 2^32+1", [](KivBasStream& s) { return P::StoreFileSizeValue(s, 0x100000001LL); },
         {0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, LoadsAs<long long>(&P::LoadFileSizeValue, 0x100000001LL)},
        {"time value", [](KivBasStream& s) { return P::StoreTimeValue(s, KIV_TIME_UNIX_EPOCH); },
         {0x00, 0x80, 0x3E, 0xD5, 0xDE, 0xB1, 0x9D, 0x01},
         [](KivBasStream& s) {
             // The struct row below expects the same eight bytes, so the integer and the struct
             // form of a time share one format.
             unsigned long long v = 0;
             return P::LoadTimeValue(s, v) == KIV_OK && v == KIV_TIME_UNIX_EPOCH;
         }},
        {"time struct 1970-01-01", [](KivBasStream& s) { return P::StoreTimeValue(s, KivTimeStruct()); },
         {0x00, 0x80, 0x3E, 0xD5, 0xDE, 0xB1, 0x9D, 0x01},
         [](KivBasStream& s) {
             // Starts from a date that differs in its fields from the stored one, so a load that
             // left a field unset would not compare equal.
             KivTimeStruct t(2000, KIV_MAY, 5, KIV_FRIDAY, 1, 2, 3, 4, 5, 6);
             return P::LoadTimeValue(s, t) == KIV_OK && t.Equal(KivTimeStruct(), KivTimeStruct::ResolutionNanosecond);
         }},
        {"undefined time struct", [](KivBasStream& s) { return P::StoreTimeValue(s, KIV_UNDEFINED_TIME_STRUCT); },
         Bytes(8, 0xFF),
         [](KivBasStream& s) {
             // The undefined time is written as eight 0xFF bytes and answers the load with an
             // information code instead of KIV_OK. A caller that accepts KIV_OK alone would take
             // it for an error, although the target has been set.
             KivTimeStruct t;
             return P::LoadTimeValue(s, t) == KIV_I_UNDEFINED_TIME &&
                    t.Equal(KIV_UNDEFINED_TIME_STRUCT, KivTimeStruct::ResolutionNanosecond);
         }},
        {"size 5", [](KivBasStream& s) { return P::StoreSizeValue(s, 5); }, {5, 0, 0, 0, 0, 0, 0, 0},
         LoadsAs<unsigned int>(&P::LoadSizeValue, 5u)},
        {"size 0xFFFFFFFF", [](KivBasStream& s) { return P::StoreSizeValue(s, 0xFFFFFFFFu); },
         {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, LoadsAs<unsigned int>(&P::LoadSizeValue, 0xFFFFFFFFu)},
        {"byte array",
         [](KivBasStream& s) {
             // Arrays go out without a size in front, so the reader has to know the count.
             // StoreBufferValue below is the form that carries its own size.
             const unsigned char b[3] = {1, 2, 3};
             return P::StoreByteArray(s, b, 3);
         },
         {1, 2, 3},
         [](KivBasStream& s) {
             unsigned char b[3] = {};
             return P::LoadByteArray(s, b, 3) == KIV_OK && b[0] == 1 && b[1] == 2 && b[2] == 3;
         }},
        {"mbchar array", [](KivBasStream& s) { return P::StoreMbCharArray(s, "xy", 2); }, {'x', 'y'},
         [](KivBasStream& s) {
             char b[2] = {};
             return P::LoadMbCharArray(s, b, 2) == KIV_OK && b[0] == 'x' && b[1] == 'y';
         }},
        {"wchar array",
         [](KivBasStream& s) {
             // 0xD83D is half of a surrogate pair. Unit arrays are copied without conversion, so
             // it passes here, while loading a string with a lone surrogate is refused.
             const unsigned short u[2] = {0x0061, 0xD83D};
             return P::StoreWCharArray(s, u, 2);
         },
         {0x61, 0x00, 0x3D, 0xD8},
         [](KivBasStream& s) {
             unsigned short u[2] = {};
             return P::LoadWCharArray(s, u, 2) == KIV_OK && u[0] == 0x61 && u[1] == 0xD83D;
         }},
        {"empty wchar array", [](KivBasStream& s) { return P::StoreWCharArray(s, nullptr, 0); }, {},
         [](KivBasStream& s) { return P::LoadWCharArray(s, nullptr, 0) == KIV_OK; }},
        {"buffer of 3",
         [](KivBasStream& s) {
             const unsigned char b[3] = {9, 8, 7};
             return P::StoreBufferValue(s, b, 3);
         },
         {3, 0, 0, 0, 0, 0, 0, 0, 9, 8, 7},
         [](KivBasStream& s) {
             // Eight bytes of size come first, then the data, eleven in all for a buffer of three.
             P::LoadedBufferValue v;
             return P::LoadBufferValue(s, v) == KIV_OK && v.GetSize() == 3 && v.GetData()[0] == 9 &&
                    v.GetData()[2] == 7;
         }},
        {"empty buffer", [](KivBasStream& s) { return P::StoreBufferValue(s, nullptr, 0); }, Bytes(8, 0),
         [](KivBasStream& s) {
             // An empty buffer is a size of zero and nothing more, and it loads as a null data
             // pointer, so callers must go by the size before they touch the data.
             P::LoadedBufferValue v;
             return P::LoadBufferValue(s, v) == KIV_OK && v.GetSize() == 0 && v.GetData() == nullptr;
         }},
        {"string ab", [](KivBasStream& s) { return P::StoreStringValue(s, "ab"); },
         {2, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x00, 0x62, 0x00},
         [](KivBasStream& s) {
             KivBasStringBase<char> t;
             return P::LoadStringValue(s, t) == KIV_OK && t == "ab";
         }},
        {"empty string", [](KivBasStream& s) { return P::StoreStringValue(s, ""); }, Bytes(8, 0),
         [](KivBasStream& s) {
             KivBasStringBase<char> t;
             // Old text shows that loading an empty string clears the target. EXPECT_EQ is used
             // because ASSERT_EQ cannot stand in a lambda that returns a value.
             EXPECT_EQ(t.Assign("old"), KIV_OK);
             return P::LoadStringValue(s, t) == KIV_OK && t.IsEmpty();
         }},
        {"string with length", [](KivBasStream& s) { return P::StoreStringValue(s, "abc", 1); },
         {1, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x00},
         [](KivBasStream& s) {
             // The explicit length cuts abc to its first character, and the size in the stream is
             // 1 accordingly.
             KivBasStringBase<char> t;
             return P::LoadStringValue(s, t) == KIV_OK && t == "a";
         }},
        {"utf-8 string as utf-16", [](KivBasStream& s) { return P::StoreStringValue(s, "\xC3\xA4\xF0\x9F\x98\x80"); },
         {3, 0, 0, 0, 0, 0, 0, 0, 0xE4, 0x00, 0x3D, 0xD8, 0x00, 0xDE},
         [](KivBasStream& s) {
             // The size counts UTF-16 units, not bytes or characters: the first character takes
             // one unit and the second a surrogate pair, so six UTF-8 bytes give a size of 3 and
             // six bytes of units.
             KivBasStringBase<char> t;
             return P::LoadStringValue(s, t) == KIV_OK && t == "\xC3\xA4\xF0\x9F\x98\x80";
         }},
        {"persistent string",
         [](KivBasStream& s) {
             // The string class writes the same bytes as StoreStringValue does for the same text,
             // so either side can read the other's output.
             KivBasPersistentString t;
             EXPECT_EQ(t.Assign("ab"), KIV_OK);
             return t.Store(s);
         },
         {2, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x00, 0x62, 0x00},
         [](KivBasStream& s) {
             KivBasPersistentString t;
             return t.Load(s) == KIV_OK && t == "ab";
         }},
    };
}

TEST(KivBasPersistent, StoresTheExactBytesAndLoadsThemBack)
{
    for (const StoreCase& c : StoreCases()) {
        SCOPED_TRACE(c.name);
        KivBasMemoryStream stream;
        ASSERT_EQ(c.store(stream), KIV_OK);
        // Compared before the load, so a wrong layout is reported on its own even if the loader
        // would accept it.
        EXPECT_EQ(Contents(stream), c.bytes);
        ASSERT_EQ(stream.Seek(0, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
        EXPECT_TRUE(c.loadsBack(stream));
        EXPECT_EQ(Position(stream), static_cast<long long>(c.bytes.size()));  // consumed exactly its bytes
    }
}

TEST(KivBasPersistent, LongStringNeedsTheLargerBufferButLooksTheSame)
{
    // The lengths lie just below, on and just above 256, plus one far beyond it, since an error of
    // one at a buffer's edge shows only there.
    for (unsigned int length : {255u, 256u, 257u, 1000u}) {
        SCOPED_TRACE(length);
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            text.push_back(static_cast<char>('a' + i % 26));
        }
        KivBasMemoryStream stream;
        ASSERT_EQ(P::StoreStringValue(stream, text.c_str()), KIV_OK);
        // Two size bytes are enough for these lengths: 1000 is 0x03E8 and gives E8 03, and 257
        // gives 01 01. The other six stay zero.
        Bytes expected = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8), 0, 0, 0, 0, 0, 0};
        for (char c : text) {
            // An ASCII character becomes a unit with the character as its low byte and zero above
            // it.
            expected.push_back(static_cast<unsigned char>(c));
            expected.push_back(0);
        }
        EXPECT_EQ(Contents(stream), expected);
        ASSERT_EQ(stream.Seek(0, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
        KivBasStringBase<char> loaded;
        ASSERT_EQ(P::LoadStringValue(stream, loaded), KIV_OK);
        EXPECT_EQ(std::string(loaded.GetValue(), loaded.GetSizeInElements()), text);
    }
}

TEST(KivBasPersistent, TCharLoadKeepsTheLowByte)
{
    KivBasMemoryStream stream;
    // The two bytes form the unit 0x20E4. The load drops the upper 0x20 without an error, so a
    // tchar outside one byte does not survive; strings go through a real conversion instead.
    Fill(stream, {0xE4, 0x20});
    char c = 0;
    EXPECT_EQ(P::LoadTCharValue(stream, c), KIV_OK);
    EXPECT_EQ(c, '\xE4');
}

// Units that are ASCII are narrowed directly, every other one takes the
// converter: a unit whose low byte alone looks like ASCII must not pass, nor
// may a text beyond the stack buffer lose its units on the way.
TEST(KivBasPersistent, LoadedTextsNarrowOnlyPlainAscii)
{
    struct Case {
        const char* name;
        std::vector<unsigned short> units;
        std::string text;
    };
    // 300 units are meant to pass the stack buffer, so the same narrowing is also checked on the
    // path for long texts.
    const std::vector<unsigned short> longAscii(300, 0x61);
    std::vector<unsigned short> longUmlauts(300, 0xE4);
    std::string umlauts;
    // Each unit 0xE4 becomes two bytes, so the result has 600 bytes for 300 units; space counted
    // in units would be too small.
    for (int i = 0; i < 300; ++i) {
        umlauts += "\xC3\xA4";
    }
    std::vector<unsigned short> longMixed = longAscii;
    // The one wide unit comes last, after 300 that could be narrowed directly. A loader that
    // decides from the first units would get this row wrong.
    longMixed.push_back(0x0141);
    // 0x7F and 0x80 are the two sides of the ASCII limit: the first stays one byte, the second
    // becomes C2 80. The low byte of 0x0141 is 0x41, the letter A, so a test of that byte alone
    // would turn it into A instead of C5 81. A zero unit is ordinary content and must not end the
    // text, which is why that expected string is built with its length.
    const Case cases[] = {
        {"ascii", {0x61, 0x7F}, "a\x7F"},
        {"latin-1 unit", {0x61, 0x80, 0xE4}, "a\xC2\x80\xC3\xA4"},
        {"ascii low byte, high byte set", {0x0141, 0x2061}, "\xC5\x81\xE2\x81\xA1"},
        {"a zero unit", {0x61, 0x0000, 0x62}, std::string("a\0b", 3)},
        {"long ascii", longAscii, std::string(300, 'a')},
        {"long non-ascii", longUmlauts, umlauts},
        {"long ascii ending in a non-ascii unit", longMixed, std::string(300, 'a') + "\xC5\x81"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned int count = static_cast<unsigned int>(c.units.size());
        // The size is the number of units, not of bytes: the longest row has 301 units, 0x012D,
        // and starts with 2D 01.
        Bytes wire = {static_cast<unsigned char>(count), static_cast<unsigned char>(count >> 8), 0, 0, 0, 0, 0, 0};
        for (unsigned short unit : c.units) {
            wire.push_back(static_cast<unsigned char>(unit));
            wire.push_back(static_cast<unsigned char>(unit >> 8));
        }
        KivBasMemoryStream stream;
        Fill(stream, wire);
        KivBasStringBase<char> text;
        ASSERT_EQ(P::LoadStringValue(stream, text), KIV_OK);
        // The result is taken with its size, as a comparison up to the terminator would miss what
        // follows the zero unit.
        EXPECT_EQ(std::string(text.GetValue(), text.GetSizeInElements()), c.text);
        EXPECT_EQ(Position(stream), static_cast<long long>(wire.size()));
    }
}

TEST(KivBasPersistent, StoresThatCannotConvertWriteNothing)
{
    KivBasMemoryStream stream;
    // The literal is split because b is a hexadecimal digit and would otherwise become part of the
    // escape. The byte 0xFF cannot occur in UTF-8, so the text fails to convert.
    EXPECT_LT(P::StoreStringValue(stream, "a\xFF" "b"), 0);
    EXPECT_LT(P::StoreTCharValue(stream, '\xC3'), 0);  // a lone lead byte is no character
    // February has no 30th day and a day no hour 25, so there is no time value to store.
    const KivTimeStruct bad(2001, KIV_FEBRUARY, 30, KIV_MONDAY, 25, 0, 0, 0, 0, 0);
    EXPECT_LT(P::StoreTimeValue(stream, bad), 0);
    // The length is checked after all three refusals: conversion comes before the first write, so
    // not even a size field may be in the stream.
    EXPECT_EQ(stream.GetLength(), 0u);
}

// ---- bad input for every loader

struct LoadCase {
    const char* name;
    Bytes input;
    int expected;
    std::function<int(KivBasStream&)> load;  // loads and checks that the target is unchanged
};

// Runs load on a target preset to `initial`; fails the case when a failed load changed it.
template <class T>
std::function<int(KivBasStream&)> Untouched(int (*load)(KivBasStream&, T&), T initial)
{
    return [load, initial](KivBasStream& s) {
        T value = initial;
        const int r = load(s, value);
        // The target is compared after failures alone, so the wrapper also fits loads that
        // succeed. The result goes back to the caller, which compares the code.
        if (KIV_FAILED(r)) {
            EXPECT_EQ(value, initial);
        }
        return r;
    };
}

std::function<int(KivBasStream&)> StringUntouched()
{
    return [](KivBasStream& s) {
        // The preset text differs from what the bad inputs contain, so a loader that stored a
        // partial result before failing is noticed.
        KivBasStringBase<char> t;
        EXPECT_EQ(t.Assign("keep"), KIV_OK);
        const int r = P::LoadStringValue(s, t);
        if (KIV_FAILED(r)) {
            EXPECT_TRUE(t == "keep");
        }
        return r;
    };
}

std::function<int(KivBasStream&)> BufferUntouched()
{
    return [](KivBasStream& s) {
        P::LoadedBufferValue v;
        // The buffer is first given contents by loading a good value of two bytes from a second
        // stream, so that a later failed load has something to lose.
        KivBasMemoryStream prime;
        const unsigned char b[2] = {5, 6};
        EXPECT_EQ(P::StoreBufferValue(prime, b, 2), KIV_OK);
        EXPECT_EQ(prime.Seek(0, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
        EXPECT_EQ(P::LoadBufferValue(prime, v), KIV_OK);
        const int r = P::LoadBufferValue(s, v);
        if (KIV_FAILED(r)) {
            // Both the size and the last byte are checked, so neither an emptied nor a
            // half-replaced buffer passes.
            EXPECT_EQ(v.GetSize(), 2u);
            EXPECT_EQ(v.GetData()[1], 6);
        }
        return r;
    };
}

Bytes Concat(Bytes a, const Bytes& b)
{
    // The first argument is a copy, so the caller's bytes stay as they were while this one grows
    // and is returned.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<LoadCase> LoadCases()
{
    // The value is 2^32 + 1. Cut to 32 bits it would look like a valid size of 1, so a loader has
    // to test the upper half before it narrows.
    const Bytes sizeTooBig = {1, 0, 0, 0, 1, 0, 0, 0};
    // The code tells where an input broke. A field cut short gives KIV_E_END_OF_STREAM, while a
    // complete size that promises more than the stream still holds gives KIV_E_INVALID_DATA, which
    // the memory stream's known length makes possible. The string of 2^31 units is the critical
    // count: at two bytes each it comes to 2^32 bytes, which a 32-bit product would turn into 0
    // and let through.
    return {
        {"int8 from nothing", {}, KIV_E_END_OF_STREAM, Untouched<signed char>(&P::LoadInt8Value, 7)},
        {"byte from nothing", {}, KIV_E_END_OF_STREAM, Untouched<unsigned char>(&P::LoadByteValue, 7)},
        {"mbchar from nothing", {}, KIV_E_END_OF_STREAM, Untouched<char>(&P::LoadMbCharValue, 'k')},
        {"bool 2", {2}, KIV_E_INVALID_DATA, Untouched<bool>(&P::LoadBoolValue, true)},
        {"bool 0xFF", {0xFF}, KIV_E_INVALID_DATA, Untouched<bool>(&P::LoadBoolValue, false)},
        {"bool from nothing", {}, KIV_E_END_OF_STREAM, Untouched<bool>(&P::LoadBoolValue, true)},
        {"int16 truncated", {1}, KIV_E_END_OF_STREAM, Untouched<short>(&P::LoadInt16Value, 7)},
        {"word truncated", {1}, KIV_E_END_OF_STREAM, Untouched<unsigned short>(&P::LoadWordValue, 7)},
        {"wchar truncated", {1}, KIV_E_END_OF_STREAM, Untouched<unsigned short>(&P::LoadWCharValue, 7)},
        {"tchar truncated", {1}, KIV_E_END_OF_STREAM, Untouched<char>(&P::LoadTCharValue, 'k')},
        {"int32 truncated", {1, 2, 3}, KIV_E_END_OF_STREAM, Untouched<int>(&P::LoadInt32Value, 7)},
        {"dword truncated", {1, 2, 3}, KIV_E_END_OF_STREAM, Untouched<unsigned int>(&P::LoadDWordValue, 7u)},
        {"error code truncated", {1}, KIV_E_END_OF_STREAM, Untouched<int>(&P::LoadErrorCodeValue, 7)},
        {"int64 truncated", {1, 2, 3, 4, 5, 6, 7}, KIV_E_END_OF_STREAM,
         Untouched<long long>(&P::LoadInt64Value, 7)},
        {"qword truncated", {1, 2, 3, 4, 5, 6, 7}, KIV_E_END_OF_STREAM,
         Untouched<unsigned long long>(&P::LoadQWordValue, 7)},
        {"file size truncated", {1}, KIV_E_END_OF_STREAM, Untouched<long long>(&P::LoadFileSizeValue, 7)},
        {"time truncated", {1, 2, 3, 4}, KIV_E_END_OF_STREAM,
         Untouched<unsigned long long>(&P::LoadTimeValue, 7)},
        {"time struct before the epoch", Bytes(8, 0), KIV_E_TIME_NOT_REPRESENTABLE,
         [](KivBasStream& s) {
             // A valid time of its own, compared again after the refusal: the stored zero cannot
             // be represented in the struct and must not leave it half filled.
             KivTimeStruct t(2000, KIV_MAY, 5, KIV_FRIDAY, 1, 2, 3, 4, 5, 6);
             const int r = P::LoadTimeValue(s, t);
             EXPECT_TRUE(t.Equal(KivTimeStruct(2000, KIV_MAY, 5, KIV_FRIDAY, 1, 2, 3, 4, 5, 6),
                                 KivTimeStruct::ResolutionNanosecond));
             return r;
         }},
        {"size truncated", {5, 0, 0, 0}, KIV_E_END_OF_STREAM, Untouched<unsigned int>(&P::LoadSizeValue, 7u)},
        {"size with upper half", sizeTooBig, KIV_E_VALUE_OVERFLOW, Untouched<unsigned int>(&P::LoadSizeValue, 7u)},
        {"size 2^63", {0, 0, 0, 0, 0, 0, 0, 0x80}, KIV_E_VALUE_OVERFLOW,
         Untouched<unsigned int>(&P::LoadSizeValue, 7u)},
        {"byte array truncated", {1, 2},
         KIV_E_END_OF_STREAM,
         [](KivBasStream& s) {
             // For raw arrays just the return code is checked; the row makes no statement about
             // what the array holds after a failed load.
             unsigned char b[3] = {};
             return P::LoadByteArray(s, b, 3);
         }},
        {"wchar array truncated", {1, 0, 2},
         KIV_E_END_OF_STREAM,
         [](KivBasStream& s) {
             unsigned short u[2] = {};
             return P::LoadWCharArray(s, u, 2);
         }},
        {"buffer size truncated", {3, 0, 0}, KIV_E_END_OF_STREAM, BufferUntouched()},
        {"buffer size with upper half", sizeTooBig, KIV_E_VALUE_OVERFLOW, BufferUntouched()},
        {"buffer longer than the message", {3, 0, 0, 0, 0, 0, 0, 0, 1, 2}, KIV_E_INVALID_DATA, BufferUntouched()},
        {"buffer of 4 GiB - 1", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 1}, KIV_E_INVALID_DATA, BufferUntouched()},
        {"string size truncated", {2, 0, 0, 0, 0, 0, 0}, KIV_E_END_OF_STREAM, StringUntouched()},
        {"string size with upper half", sizeTooBig, KIV_E_VALUE_OVERFLOW, StringUntouched()},
        {"string longer than the message", {2, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x00, 0x62}, KIV_E_INVALID_DATA,
         StringUntouched()},
        {"string of 2^31 units", {0, 0, 0, 0x80, 0, 0, 0, 0, 0x61, 0x00}, KIV_E_INVALID_DATA, StringUntouched()},
        {"string with a lone surrogate", {1, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xD8}, KIV_E_MALFORMED_INPUT,
         StringUntouched()},
    };
}

TEST(KivBasPersistent, LoadersRefuseBadInputAndKeepTheirTarget)
{
    for (const LoadCase& c : LoadCases()) {
        SCOPED_TRACE(c.name);
        KivBasMemoryStream stream;
        Fill(stream, c.input);
        // The row's function makes its own check of the target while it runs, so this line covers
        // the result and the untouched target together.
        EXPECT_EQ(c.load(stream), c.expected);
    }
}

TEST(KivBasPersistent, NamedMaximaHoldOnStreamsOfUnknownLength)
{
    // A peer's socket cannot say how much follows: the named maxima alone bound
    // what a load allocates.
    const unsigned int units = KivBasPersistent::MAX_STRING_UNITS + 1;
    ScriptedStream stream;
    // The size field is one above the maximum, written by hand low byte first, and no data follows
    // it. Without the check against the maximum the load would go on and end in
    // KIV_E_END_OF_STREAM, so the expected code shows which test refused it.
    stream.input = {static_cast<unsigned char>(units), static_cast<unsigned char>(units >> 8),
                    static_cast<unsigned char>(units >> 16), static_cast<unsigned char>(units >> 24), 0, 0, 0, 0};
    KivBasStringBase<char> text;
    EXPECT_EQ(P::LoadStringValue(stream, text), KIV_E_INVALID_DATA);

    const unsigned int bytes = KivBasPersistent::MAX_BUFFER_SIZE + 1;
    stream.input = {static_cast<unsigned char>(bytes), static_cast<unsigned char>(bytes >> 8),
                    static_cast<unsigned char>(bytes >> 16), static_cast<unsigned char>(bytes >> 24), 0, 0, 0, 0};
    // The first load used up the eight size bytes, so the new input has to be read from the start
    // again.
    stream.inputPosition = 0;
    P::LoadedBufferValue buffer;
    EXPECT_EQ(P::LoadBufferValue(stream, buffer), KIV_E_INVALID_DATA);
    EXPECT_EQ(buffer.GetSize(), 0u);

    // Within the maxima the load goes on and meets the end of the stream.
    stream.input = {4, 0, 0, 0, 0, 0, 0, 0, 1, 2};
    stream.inputPosition = 0;
    // Four bytes are announced and two are there. This stream has no known length, so the shortage
    // appears in the read itself; a memory stream would answer KIV_E_INVALID_DATA before that.
    EXPECT_EQ(P::LoadBufferValue(stream, buffer), KIV_E_END_OF_STREAM);
}

TEST(KivBasPersistent, BoundedSizeCountsTheBytesOfEachItem)
{
    KivBasMemoryStream stream;
    // The last two arguments are the largest count, 10, and the least number of bytes per item, 9.
    // Two items need 2 * 9 = 18 bytes after the size, which is exactly what follows here; the next
    // input is one byte short.
    Fill(stream, Concat({2, 0, 0, 0, 0, 0, 0, 0}, Bytes(18, 0)));
    unsigned int size = 7;
    EXPECT_EQ(P::LoadBoundedSizeValue(stream, size, 10, 9), KIV_OK);
    EXPECT_EQ(size, 2u);
    Fill(stream, Concat({2, 0, 0, 0, 0, 0, 0, 0}, Bytes(17, 0)));
    size = 7;
    EXPECT_EQ(P::LoadBoundedSizeValue(stream, size, 10, 9), KIV_E_INVALID_DATA);
    EXPECT_EQ(size, 7u);
    // Eleven items of one byte are all present, so it is the count above 10 that gets this one
    // refused.
    Fill(stream, Concat({11, 0, 0, 0, 0, 0, 0, 0}, Bytes(11, 0)));
    EXPECT_EQ(P::LoadBoundedSizeValue(stream, size, 10, 1), KIV_E_INVALID_DATA);
    EXPECT_EQ(size, 7u);
}

TEST(KivBasPersistent, ShortTransfersAreMalformedInput)
{
    // A stream that hands over part of a field with an information code has not
    // delivered the field: every load turns that into KIV_E_INVALID_DATA.
    struct Case {
        const char* name;
        // Fewer bytes than the field needs, down to none for the one-byte fields. The size row
        // stops after four of its eight bytes, although those four would make a complete 32-bit
        // number.
        Bytes partial;
        std::function<int(KivBasStream&)> load;
    };
    const Case cases[] = {
        {"byte", {}, [](KivBasStream& s) { unsigned char v; return P::LoadByteValue(s, v); }},
        {"bool", {}, [](KivBasStream& s) { bool v; return P::LoadBoolValue(s, v); }},
        {"word", {1}, [](KivBasStream& s) { unsigned short v; return P::LoadWordValue(s, v); }},
        {"dword", {1, 2}, [](KivBasStream& s) { unsigned int v; return P::LoadDWordValue(s, v); }},
        {"qword", {1, 2, 3}, [](KivBasStream& s) { unsigned long long v; return P::LoadQWordValue(s, v); }},
        {"size", {5, 0, 0, 0}, [](KivBasStream& s) { unsigned int v; return P::LoadSizeValue(s, v); }},
        {"byte array", {1}, [](KivBasStream& s) { unsigned char b[4]; return P::LoadByteArray(s, b, 4); }},
        {"wchar array", {1, 0, 2}, [](KivBasStream& s) { unsigned short u[4]; return P::LoadWCharArray(s, u, 4); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStream stream;
        // Makes the short read hand over its bytes with KIV_I_END_OF_STREAM instead of failing.
        stream.shortReadReportsInformation = true;
        stream.input = c.partial;
        EXPECT_EQ(c.load(stream), KIV_E_INVALID_DATA);
    }
    // The string load ends on the short units without touching its target.
    ScriptedStream stream;
    stream.shortReadReportsInformation = true;
    // The size field is complete and asks for two units, four bytes, of which three follow. The
    // failure therefore comes in the second read, after the size has been accepted.
    stream.input = {2, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x00, 0x62};
    KivBasStringBase<char> text;
    ASSERT_EQ(text.Assign("keep"), KIV_OK);
    EXPECT_EQ(P::LoadStringValue(stream, text), KIV_E_INVALID_DATA);
    EXPECT_TRUE(text == "keep");
}

TEST(KivBasPersistent, StreamFailuresPassThroughUnchanged)
{
    ScriptedStream stream;
    // A code other than the default end of stream, so a loader that replaced the stream's error
    // with one of its own would be caught.
    stream.readFailure = KIV_E_CONNECTION_CLOSED;
    unsigned int v = 0;
    EXPECT_EQ(P::LoadDWordValue(stream, v), KIV_E_CONNECTION_CLOSED);
    unsigned char b = 0;
    EXPECT_EQ(P::LoadByteValue(stream, b), KIV_E_CONNECTION_CLOSED);

    // A write failing in the middle of a compound value keeps what was written.
    stream.writeLimit = 9;
    EXPECT_EQ(P::StoreStringValue(stream, "ab"), KIV_E_CONNECTION_CLOSED);
    EXPECT_EQ(stream.output, Bytes({2, 0, 0, 0, 0, 0, 0, 0}));
    stream.output.clear();
    // With no room at all even the size is refused, and nothing may be left in the output.
    stream.writeLimit = 0;
    EXPECT_EQ(P::StoreSizeValue(stream, 1), KIV_E_CONNECTION_CLOSED);
    EXPECT_TRUE(stream.output.empty());
}

// ---- allocation failures

TEST(KivBasPersistent, StringLoadIsAllOrNothingUnderAllocationFailure)
{
    const std::string text(300, 'x');  // beyond every inline buffer
    KivBasMemoryStream source;
    ASSERT_EQ(P::StoreStringValue(source, text.c_str()), KIV_OK);
    // Repeats the load with the failure placed at allocation i. The lambda's return value says
    // whether that allocation was reached; a run in which it was not is a normal load and must
    // deliver the full text.
    const unsigned int runs = KivTestForEachAllocationFailure([&](unsigned int i) {
        // The stream is shared by the runs, and the run before has moved its position.
        EXPECT_EQ(source.Seek(0, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
        KivBasStringBase<char> target;
        EXPECT_EQ(target.Assign("keep"), KIV_OK);
        // Armed after the target has its text, so the allocations counted are those of the load
        // itself.
        KivTestAllocFailure failure(i);
        const int r = P::LoadStringValue(source, target);
        if (failure.Fired()) {
            EXPECT_EQ(r, KIV_E_OUT_OF_MEMORY);
            EXPECT_TRUE(target == "keep");
        } else {
            EXPECT_EQ(r, KIV_OK);
            EXPECT_EQ(std::string(target.GetValue(), target.GetSizeInElements()), text);
        }
        return failure.Fired();
    });
    EXPECT_GE(runs, 2u);  // the UTF-16 string and the narrow one
}

TEST(KivBasPersistent, StringStoreReportsAllocationFailure)
{
    const std::string text(300, 'y');  // needs the larger conversion buffer
    const unsigned int runs = KivTestForEachAllocationFailure([&](unsigned int i) {
        // A new stream for each run, so the output size checked below belongs to this store alone.
        ScriptedStream stream;
        KivTestAllocFailure failure(i);
        const int r = P::StoreStringValue(stream, text.c_str());
        if (failure.Fired()) {
            EXPECT_EQ(r, KIV_E_OUT_OF_MEMORY);
            // The conversion buffer fails before anything is written; the
            // units' temporary array fails after the size went out.
            EXPECT_TRUE(stream.output.empty() || stream.output.size() == 8);
        } else {
            EXPECT_EQ(r, KIV_OK);
            // Eight bytes of size and 300 units of two bytes.
            EXPECT_EQ(stream.output.size(), 8u + 600u);
        }
        return failure.Fired();
    });
    // The two allocations named above must each have been failed once; a smaller number would mean
    // the text no longer reaches one of them.
    EXPECT_GE(runs, 2u);
}

TEST(KivBasPersistent, BufferLoadIsAllOrNothingUnderAllocationFailure)
{
    KivBasMemoryStream source;
    const unsigned char b[4] = {1, 2, 3, 4};
    ASSERT_EQ(P::StoreBufferValue(source, b, 4), KIV_OK);
    ASSERT_EQ(source.Seek(0, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
    P::LoadedBufferValue value;
    {
        // The block ends the injected failure before the final checks, which then run with normal
        // allocation.
        KivTestAllocFailure failure(1);
        EXPECT_EQ(P::LoadBufferValue(source, value), KIV_E_OUT_OF_MEMORY);
        EXPECT_TRUE(failure.Fired());
    }
    // A buffer that was empty before the failed load stays empty, with no size that speaks of data
    // it does not have.
    EXPECT_EQ(value.GetSize(), 0u);
    EXPECT_EQ(value.GetData(), nullptr);
}

}  // namespace
