// The decoders and encoders of Latin-1, UTF-7, UTF-8 and UTF-16, the generic
// converter that joins one decoder to one encoder, and the constant table of
// converters that every code-page conversion goes through.
#include "base/KivCodePage.h"

#include <cstdint>
#include <cstring>

namespace detail {

namespace {

// Values for splitting and joining surrogate pairs. U+1F600 less 0x10000 is 0xF600; its upper ten
// bits, 0x3D, give the high unit 0xD83D, and its lower ten bits, 0x200, give the low unit 0xDE00.
// Decoding runs the same steps backwards.
constexpr unsigned KIV_MAX_BMP = 0xFFFFu;
constexpr unsigned KIV_SUPPLEMENTARY_BASE = 0x10000u;
constexpr unsigned KIV_HIGH_SURROGATE_FIRST = 0xD800u;
constexpr unsigned KIV_LOW_SURROGATE_FIRST = 0xDC00u;
constexpr unsigned KIV_SURROGATE_LAST = 0xDFFFu;
constexpr unsigned KIV_SURROGATE_PAYLOAD = 0x3FFu;

// The mask keeps the top six of 16 bits, so 0xD800 to 0xDBFF match. Bits above the sixteenth are
// dropped too, so the argument must be a single 16-bit unit and not a whole code point.
constexpr bool IsHighSurrogate(unsigned unit) { return (unit & 0xFC00u) == KIV_HIGH_SURROGATE_FIRST; }

}  // namespace

// Where the converter writes (or, with a null target, only counts) its output.
struct KivEncOutput {
    char* target;
    unsigned capacity;
    // Grows even when target is null, so a counting run and a writing run of the same source
    // arrive at the same length.
    unsigned written;

    // With a real target, written must not exceed capacity, or the unsigned difference would wrap
    // to a huge value. The encoders keep to this by asking Fits before they write. With capacity 4
    // and written 3, one byte fits and two do not.
    bool Fits(unsigned bytes) const { return target == nullptr || capacity - written >= bytes; }
    // Does not check for room; the caller must have asked Fits first.
    void Byte(unsigned value)
    {
        if (target != nullptr) {
            target[written] = static_cast<char>(value);
        }
        ++written;
    }
};

// Goes through memcpy because the char pointers may be odd addresses, where access through a
// uint16_t pointer would be undefined. Neither method checks bounds: the decoder guarantees two
// readable bytes, the encoder two writable ones.
struct KivEndNativeTraits {
    static unsigned Read(const char* at)
    {
        uint16_t unit;
        std::memcpy(&unit, at, sizeof unit);
        return unit;
    }
    static void Write(KivEncOutput& out, unsigned unit)
    {
        const uint16_t value = static_cast<uint16_t>(unit);
        if (out.target != nullptr) {
            std::memcpy(out.target + out.written, &value, sizeof value);
        }
        out.written += sizeof value;
    }
};

// Declared but not defined, so using a byte-order tag without a specialization fails to compile
// instead of picking some order silently.
template <class End>
struct KivEndTraits;
template <>
struct KivEndTraits<KivEndNative> : KivEndNativeTraits {
};

// Decoders: Next gives 1 with a code point, 0 at the end of the source, or
// KIV_E_MALFORMED_INPUT. Start checks the source as a whole before decoding.

struct KivLatin1Decoder {
    const unsigned char* at;
    const unsigned char* end;

    KivLatin1Decoder(const char* source, unsigned length)
        : at(reinterpret_cast<const unsigned char*>(source)), end(at + length)
    {
    }
    int Start() const { return KIV_OK; }
    // The byte order has no meaning for single bytes; the parameter exists so that the generic
    // converter can call Next in the same way on any decoder.
    template <class End>
    int Next(unsigned& codePoint)
    {
        if (at == end) {
            return 0;
        }
        // Latin-1 bytes have the same numbers as the first 256 code points, so no mapping is
        // needed and no input is malformed.
        codePoint = *at++;
        return 1;
    }
};

struct KivUtf16Decoder {
    const char* at;
    const char* end;
    unsigned length;

    KivUtf16Decoder(const char* source, unsigned sourceLength)
        : at(source), end(source + sourceLength), length(sourceLength)
    {
    }
    // An even length is what lets Next compare at with end by equality and read two bytes whenever
    // they differ. With an odd length the last read would run one byte past the source and at
    // would step over end.
    int Start() const { return (length % 2) != 0 ? KIV_E_MALFORMED_INPUT : KIV_OK; }
    template <class End>
    int Next(unsigned& codePoint)
    {
        if (at == end) {
            return 0;
        }
        const unsigned unit = KivEndTraits<End>::Read(at);
        at += 2;
        // Everything outside 0xD800 to 0xDFFF is a complete character by itself.
        if (unit < KIV_HIGH_SURROGATE_FIRST || unit > KIV_SURROGATE_LAST) {
            codePoint = unit;
            return 1;
        }
        // What is left is a surrogate: a low one cannot come first, and a high one needs another
        // unit behind it.
        if (unit >= KIV_LOW_SURROGATE_FIRST || at == end) {
            return KIV_E_MALFORMED_INPUT;
        }
        const unsigned low = KivEndTraits<End>::Read(at);
        if (low < KIV_LOW_SURROGATE_FIRST || low > KIV_SURROGATE_LAST) {
            return KIV_E_MALFORMED_INPUT;
        }
        at += 2;
        // For 0xD83D 0xDE00 the payloads are 0x3D and 0x200; joined they make 0xF600, and adding
        // 0x10000 gives 0x1F600.
        codePoint = KIV_SUPPLEMENTARY_BASE + (((unit & KIV_SURROGATE_PAYLOAD) << 10) | (low & KIV_SURROGATE_PAYLOAD));
        return 1;
    }
};

// Accepts surrogate values and values up to 0x1FFFFF as code points; skips
// continuation bytes met where a lead byte is expected.
struct KivUtf8Decoder {
    const unsigned char* at;
    const unsigned char* end;

    KivUtf8Decoder(const char* source, unsigned length)
        : at(reinterpret_cast<const unsigned char*>(source)), end(at + length)
    {
    }
    int Start() const { return KIV_OK; }
    template <class End>
    int Next(unsigned& codePoint)
    {
        // Loops only to get past skipped continuation bytes; any other byte leaves the function
        // with a result. A source that ends in skipped bytes therefore ends normally with 0.
        while (at != end) {
            const unsigned lead = *at++;
            if (lead < 0x80) {
                codePoint = lead;
                return 1;
            }
            if (lead < 0xC0) {
                continue;
            }
            // The lead byte fixes how many bytes follow, its own payload bits, and the smallest
            // value that needs this length.
            unsigned continuations;
            unsigned value;
            unsigned smallest;
            if (lead < 0xE0) {
                continuations = 1, value = lead & 0x1F, smallest = 0x80;
            } else if (lead < 0xF0) {
                continuations = 2, value = lead & 0x0F, smallest = 0x800;
            } else if (lead < 0xF8) {
                continuations = 3, value = lead & 0x07, smallest = 0x10000;
            } else {
                return KIV_E_MALFORMED_INPUT;
            }
            for (unsigned i = 0; i < continuations; ++i) {
                // The end is tested before the byte is read, so a sequence cut off by the end of
                // the source is malformed and nothing behind it is touched.
                if (at == end || (*at & 0xC0) != 0x80) {
                    return KIV_E_MALFORMED_INPUT;
                }
                value = (value << 6) | (*at++ & 0x3F);
            }
            // Refuses overlong forms, so that a character has one accepted spelling. 0xC0 0x80
            // yields 0, which is below 0x80 and would have fitted in one byte.
            if (value < smallest) {
                return KIV_E_MALFORMED_INPUT;
            }
            codePoint = value;
            return 1;
        }
        return 0;
    }
};

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse of the alphabet, built at compile time. The element type is signed char because plain
// char may be unsigned, and then -1 could not mark the bytes outside the alphabet.
struct KivBase64DecodeTable {
    signed char value[128];
    constexpr KivBase64DecodeTable() : value()
    {
        for (int i = 0; i < 128; ++i) {
            value[i] = -1;
        }
        // Stops at 64 so that the string's terminating zero is not entered as a digit.
        for (int i = 0; i < 64; ++i) {
            value[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<signed char>(i);
        }
    }
};
constexpr KivBase64DecodeTable kBase64Decode;

// The range test must come first: the table has 128 entries, and source bytes can be up to 255.
constexpr int Base64Value(unsigned byte) { return byte < 128 ? kBase64Decode.value[byte] : -1; }

// The ASCII characters that UTF-7 writes as themselves; the plus sign is
// direct but always followed by "-".
struct KivUtf7DirectTable {
    bool direct[128];
    constexpr KivUtf7DirectTable() : direct()
    {
        // NUL, tab, line feed, carriage return, space and question mark. The ranges below add the
        // apostrophe and parentheses, then plus to colon with the digits, then the letters.
        const int singles[] = {0, 9, 10, 13, 32, 63};
        for (int c : singles) {
            direct[c] = true;
        }
        for (int c = 39; c <= 41; ++c) {
            direct[c] = true;
        }
        for (int c = 43; c <= 58; ++c) {
            direct[c] = true;
        }
        for (int c = 65; c <= 90; ++c) {
            direct[c] = true;
            // ASCII lowercase letters lie 32 above their uppercase forms.
            direct[c + 32] = true;
        }
    }
};
constexpr KivUtf7DirectTable kUtf7Direct;

// Count must stay below the width of unsigned, since a wider shift is undefined. The callers pass
// the bits left over after whole units or digits, at most 4.
constexpr unsigned LowBits(unsigned count) { return (1u << count) - 1; }

}  // namespace

// State machine whose position inside a shift survives between calls of Next, because a 16-bit
// unit rarely ends on a 6-bit digit. For "+AOk-" the digits 0, 14 and 36 give 18 bits; the upper
// 16 are 0x00E9, and the two left over are dropped at the "-".
struct KivUtf7Decoder {
    enum State { Direct, AfterPlus, Shifted, AfterHighSurrogate };

    const unsigned char* at;
    const unsigned char* end;
    State state = Direct;
    // Holds up to 36 bits while a surrogate pair is collected, more than a 32-bit integer has room
    // for.
    uint64_t bits = 0;
    unsigned bitCount = 0;

    KivUtf7Decoder(const char* source, unsigned length)
        : at(reinterpret_cast<const unsigned char*>(source)), end(at + length)
    {
    }
    int Start() const { return KIV_OK; }
    template <class End>
    int Next(unsigned& codePoint)
    {
        while (at != end) {
            // Only looked at here; each state advances at when it uses the byte. This lets a state
            // change hand the same byte to the next state.
            const unsigned byte = *at;
            switch (state) {
            case Direct:
                ++at;
                if (byte == '+') {
                    state = AfterPlus;
                    bits = 0;
                    bitCount = 0;
                    continue;
                }
                codePoint = byte;
                return 1;
            case AfterPlus:
                if (byte == '-') {
                    ++at;
                    state = Direct;
                    codePoint = '+';
                    return 1;
                }
                // The byte is not consumed, so Shifted reads it as the first digit.
                state = Shifted;
                continue;
            case Shifted: {
                if (byte == '-') {
                    ++at;
                    state = Direct;
                    continue;
                }
                const int value = Base64Value(byte);
                if (value < 0) {
                    state = Direct;  // the byte is read again as a direct character
                    continue;
                }
                ++at;
                bits = (bits << 6) | static_cast<unsigned>(value);
                bitCount += 6;
                // A unit is complete at 16, 18 or 20 bits, depending on whether 4, 0 or 2 bits
                // were left over from the unit before.
                if (bitCount < 16) {
                    continue;
                }
                const unsigned unit = static_cast<unsigned>(bits >> (bitCount - 16)) & 0xFFFF;
                // The high unit stays in bits and bitCount is not lowered, because the next state
                // needs both halves of the pair together.
                if (IsHighSurrogate(unit)) {
                    state = AfterHighSurrogate;
                    continue;
                }
                bitCount -= 16;
                bits &= LowBits(bitCount);
                codePoint = unit;
                return 1;
            }
            // From here the shift may not end until the low unit is complete, so a "-", a byte
            // outside the alphabet or the end of the source is malformed.
            case AfterHighSurrogate: {
                const int value = byte == '-' ? -1 : Base64Value(byte);
                if (value < 0) {
                    return KIV_E_MALFORMED_INPUT;
                }
                ++at;
                bits = (bits << 6) | static_cast<unsigned>(value);
                bitCount += 6;
                if (bitCount < 32) {
                    continue;
                }
                // The pair sits on top of the leftover bits: with 36 bits collected, the high unit
                // starts at bit 20, the low unit at bit 4, and 4 bits remain for the next unit.
                const unsigned high = static_cast<unsigned>(bits >> (bitCount - 16)) & 0xFFFF;
                const unsigned low = static_cast<unsigned>(bits >> (bitCount - 32)) & 0xFFFF;
                if ((low & 0xFC00u) != KIV_LOW_SURROGATE_FIRST) {
                    return KIV_E_MALFORMED_INPUT;
                }
                bitCount -= 32;
                bits &= LowBits(bitCount);
                state = Shifted;
                codePoint = KIV_SUPPLEMENTARY_BASE +
                            (((high & KIV_SURROGATE_PAYLOAD) << 10) | (low & KIV_SURROGATE_PAYLOAD));
                return 1;
            }
            }
        }
        // The end of the source closes an open shift just as "-" does; only half a surrogate pair
        // is an error.
        return state == AfterHighSurrogate ? KIV_E_MALFORMED_INPUT : 0;
    }
};

// Encoders: Put writes one code point or fails with KIV_E_BUFFER_TOO_SMALL
// without writing it; Finish ends the output.

struct KivLatin1Encoder {
    template <class End>
    int Put(unsigned codePoint, KivEncOutput& out)
    {
        if (!out.Fits(1)) {
            return KIV_E_BUFFER_TOO_SMALL;
        }
        // Characters beyond Latin-1 become a question mark and the conversion still succeeds, so
        // the loss is not reported to the caller.
        out.Byte(codePoint < 256 ? codePoint : '?');
        return KIV_OK;
    }
    int Finish(KivEncOutput&) { return KIV_OK; }
};

struct KivUtf16Encoder {
    template <class End>
    int Put(unsigned codePoint, KivEncOutput& out)
    {
        if (codePoint <= KIV_MAX_BMP) {
            if (!out.Fits(2)) {
                return KIV_E_BUFFER_TOO_SMALL;
            }
            // Surrogate values coming from a lenient decoder are written as they stand.
            KivEndTraits<End>::Write(out, codePoint);
            return KIV_OK;
        }
        // Room for both units is tested at once, so that no half pair is left at the end of the
        // target.
        if (!out.Fits(4)) {
            return KIV_E_BUFFER_TOO_SMALL;
        }
        // The mask keeps values above 0x10FFFF inside the surrogate ranges.
        KivEndTraits<End>::Write(out, KIV_HIGH_SURROGATE_FIRST |
                                          (((codePoint - KIV_SUPPLEMENTARY_BASE) >> 10) & KIV_SURROGATE_PAYLOAD));
        // Needs no subtraction: 0x10000 has its lower ten bits clear, so taking it away would not
        // change them.
        KivEndTraits<End>::Write(out, KIV_LOW_SURROGATE_FIRST | (codePoint & KIV_SURROGATE_PAYLOAD));
        return KIV_OK;
    }
    int Finish(KivEncOutput&) { return KIV_OK; }
};

// The length follows from the code point's size, and room for the whole sequence is tested before
// its first byte. U+20AC takes three bytes: 0xE2, 0x82, 0xAC.
struct KivUtf8Encoder {
    template <class End>
    int Put(unsigned codePoint, KivEncOutput& out)
    {
        if (codePoint < 0x80) {
            if (!out.Fits(1)) {
                return KIV_E_BUFFER_TOO_SMALL;
            }
            out.Byte(codePoint);
        } else if (codePoint < 0x800) {
            if (!out.Fits(2)) {
                return KIV_E_BUFFER_TOO_SMALL;
            }
            out.Byte(0xC0 | (codePoint >> 6));
            out.Byte(0x80 | (codePoint & 0x3F));
        } else if (codePoint <= KIV_MAX_BMP) {
            if (!out.Fits(3)) {
                return KIV_E_BUFFER_TOO_SMALL;
            }
            out.Byte(0xE0 | (codePoint >> 12));
            out.Byte(0x80 | ((codePoint >> 6) & 0x3F));
            out.Byte(0x80 | (codePoint & 0x3F));
        } else {
            if (!out.Fits(4)) {
                return KIV_E_BUFFER_TOO_SMALL;
            }
            out.Byte(0xF0 | (codePoint >> 18));
            out.Byte(0x80 | ((codePoint >> 12) & 0x3F));
            out.Byte(0x80 | ((codePoint >> 6) & 0x3F));
            out.Byte(0x80 | (codePoint & 0x3F));
        }
        return KIV_OK;
    }
    int Finish(KivEncOutput&) { return KIV_OK; }
};

// UTF-7 as in RFC 2152, with every shift closed by "-" and the optional direct
// characters written in base64.
struct KivUtf7Encoder {
    bool shifted = false;
    // Bits of units already put that do not fill a base64 digit yet; they are written with the
    // next unit or, padded, by Close.
    unsigned pending = 0;
    unsigned pendingCount = 0;  // 0, 2 or 4

    template <class End>
    int Put(unsigned codePoint, KivEncOutput& out)
    {
        if (codePoint < 128 && kUtf7Direct.direct[codePoint]) {
            // An open shift must be closed before a direct character, or that character would be
            // read as base64, so the closing bytes count towards the room needed.
            if (!out.Fits(ClosingSize() + 1)) {
                return KIV_E_BUFFER_TOO_SMALL;
            }
            Close(out);
            out.Byte(codePoint);
            // A bare plus sign would open a shift, so "+-" stands for the character itself.
            if (codePoint == '+') {
                if (!out.Fits(1)) {
                    return KIV_E_BUFFER_TOO_SMALL;
                }
                out.Byte('-');
            }
            return KIV_OK;
        }
        if (codePoint <= KIV_MAX_BMP) {
            return PutUnit(codePoint, out);
        }
        const int result = PutUnit(KIV_HIGH_SURROGATE_FIRST |
                                       (((codePoint - KIV_SUPPLEMENTARY_BASE) >> 10) & KIV_SURROGATE_PAYLOAD),
                                   out);
        if (result < 0) {
            return result;
        }
        return PutUnit(KIV_LOW_SURROGATE_FIRST | (codePoint & KIV_SURROGATE_PAYLOAD), out);
    }

    int Finish(KivEncOutput& out)
    {
        if (!out.Fits(ClosingSize())) {
            return KIV_E_BUFFER_TOO_SMALL;
        }
        Close(out);
        return KIV_OK;
    }

private:
    // Must match what Close writes: the "-", and one more digit if bits are pending.
    unsigned ClosingSize() const { return shifted ? (pendingCount != 0 ? 2 : 1) : 0; }

    void Close(KivEncOutput& out)
    {
        if (!shifted) {
            return;
        }
        if (pendingCount != 0) {
            // Fills the last digit with zero bits on the right. For U+00E9 the digits "A" and "O"
            // are out and 1001 is pending; padded to 100100 it is 36, the digit "k", giving
            // "+AOk-".
            out.Byte(kBase64Alphabet[(pending << (6 - pendingCount)) & 0x3F]);
        }
        out.Byte('-');
        shifted = false;
        pending = 0;
        pendingCount = 0;
    }

    int PutUnit(unsigned unit, KivEncOutput& out)
    {
        // The digits completed by 16 more bits: 2 with nothing pending, 3 with 2 or 4 bits
        // pending. One more byte is needed for the "+" when no shift is open.
        const unsigned characters = (pendingCount + 16) / 6;
        if (!out.Fits(characters + (shifted ? 0 : 1))) {
            return KIV_E_BUFFER_TOO_SMALL;
        }
        if (!shifted) {
            out.Byte('+');
            shifted = true;
            pending = 0;
            pendingCount = 0;
        }
        // At most 4 pending bits plus 16 new ones, so 20 bits are in use and nothing is shifted
        // out.
        pending = (pending << 16) | unit;
        pendingCount += 16;
        while (pendingCount >= 6) {
            pendingCount -= 6;
            out.Byte(kBase64Alphabet[(pending >> pendingCount) & 0x3F]);
        }
        pending &= LowBits(pendingCount);
        return KIV_OK;
    }
};

// Pulls one code point at a time from the decoder and pushes it into the encoder until either
// reports a negative result or the source ends. No intermediate buffer is needed, and the counting
// form takes exactly the same path.
template <class Decoder, class Encoder, class SourceEnd, class TargetEnd>
int KivConverter<Decoder, Encoder, SourceEnd, TargetEnd>::Convert(const char* source, unsigned sourceLength,
                                                                   char* target, unsigned targetCapacity,
                                                                   unsigned* outLength)
{
    Decoder decoder(source, sourceLength);
    Encoder encoder;
    KivEncOutput out{target, target != nullptr ? targetCapacity : 0, 0};
    int result = decoder.Start();
    while (result >= 0) {
        unsigned codePoint = 0;
        const int step = decoder.template Next<SourceEnd>(codePoint);
        if (step < 0) {
            result = step;
        } else if (step == 0) {
            // Runs only at the regular end of the source; after an error, bits the encoder still
            // holds stay unwritten.
            result = encoder.Finish(out);
            break;
        } else {
            result = encoder.template Put<TargetEnd>(codePoint, out);
        }
    }
    if (outLength != nullptr) {
        *outLength = out.written;
    }
    return result;
}

int KivEncConvDirectCopy(const char* source, unsigned sourceLength, char* target, unsigned targetCapacity,
                         unsigned* outLength)
{
    if (target != nullptr) {
        // Tested only for a real target; the counting form just reports the source length.
        if (targetCapacity < sourceLength) {
            return KIV_E_BUFFER_TOO_SMALL;
        }
        // With length 0 the pointers may be null, which memmove does not allow. For other lengths
        // memmove, unlike memcpy, permits source and target to overlap.
        if (sourceLength != 0) {
            std::memmove(target, source, sourceLength);
        }
    }
    if (outLength != nullptr) {
        *outLength = sourceLength;
    }
    return KIV_OK;
}

namespace {
template <class Decoder, class Encoder>
constexpr KivEncConvFunction Cell = &KivConverter<Decoder, Encoder, KivEndNative, KivEndNative>::Convert;
}  // namespace

// Rows are source classes and columns target classes, in the order none, Latin-1, UTF-7, UTF-8,
// UTF-16. UTF-8 to UTF-16 is 3 * 5 + 4 = 19. A change to the class numbers has to reorder these
// entries as well.
const KivEncConvFunction encTable[KIV_ENC_CLASS_COUNT * KIV_ENC_CLASS_COUNT] = {
    nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr,
    KivEncConvDirectCopy,
    Cell<KivLatin1Decoder, KivUtf7Encoder>,
    Cell<KivLatin1Decoder, KivUtf8Encoder>,
    Cell<KivLatin1Decoder, KivUtf16Encoder>,
    nullptr,
    Cell<KivUtf7Decoder, KivLatin1Encoder>,
    KivEncConvDirectCopy,
    Cell<KivUtf7Decoder, KivUtf8Encoder>,
    Cell<KivUtf7Decoder, KivUtf16Encoder>,
    nullptr,
    Cell<KivUtf8Decoder, KivLatin1Encoder>,
    Cell<KivUtf8Decoder, KivUtf7Encoder>,
    KivEncConvDirectCopy,
    Cell<KivUtf8Decoder, KivUtf16Encoder>,
    nullptr,
    Cell<KivUtf16Decoder, KivLatin1Encoder>,
    Cell<KivUtf16Decoder, KivUtf7Encoder>,
    Cell<KivUtf16Decoder, KivUtf8Encoder>,
    KivEncConvDirectCopy,
};

namespace {
// The class function maps any unknown code page to 0, so the index stays within 0 to 24 and an
// unsupported page on either side finds a null entry.
KivEncConvFunction LookUp(KivCodePage sourceCodePage, KivCodePage targetCodePage)
{
    return encTable[KivCodePageClass(sourceCodePage) * KIV_ENC_CLASS_COUNT + KivCodePageClass(targetCodePage)];
}
}  // namespace

// Takes the target code page before the source, the reverse of KivEncConvConvert. Both have the
// same type, so the compiler does not notice swapped arguments.
int KivEncConvGetSize(const char* source, unsigned sourceLength, KivCodePage targetCodePage,
                      KivCodePage sourceCodePage, unsigned* outLength)
{
    const KivEncConvFunction convert = LookUp(sourceCodePage, targetCodePage);
    if (convert == nullptr) {
        return KIV_E_NOT_SUPPORTED;
    }
    return convert(source, sourceLength, nullptr, 0, outLength);
}

int KivEncConvConvert(const char* source, char* target, unsigned sourceLength, unsigned targetCapacity,
                      KivCodePage sourceCodePage, KivCodePage targetCodePage, unsigned* outLength)
{
    const KivEncConvFunction convert = LookUp(sourceCodePage, targetCodePage);
    if (convert == nullptr) {
        // outLength is left untouched on this path, unlike after a malformed source.
        return KIV_E_NOT_SUPPORTED;
    }
    return convert(source, sourceLength, target, targetCapacity, outLength);
}

}  // namespace detail
