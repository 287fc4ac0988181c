// Typed serialisation: the field operations of KivBasPersistent. Byte order is
// spelt out byte by byte, so the wire form does not depend on the host's.
#include "base/KivBasPersistent.h"

#include <cstddef>
#include <new>

#include "base/KivBasCodePageConversion.h"

namespace {

// Largest single transfer of the array operations; Read and Write take 32-bit
// sizes, and two bytes per code unit can exceed them.
constexpr unsigned int kMaxTransfer = 0x40000000u;

// A load that received fewer bytes than it asked for has not read its field;
// that is malformed input, never a success.
int ReadResult(int result)
{
    // This code has to be tested before KIV_FAILED, so that a short read is turned into an error
    // even where the code itself does not count as one. Other codes that are no failures become
    // plain KIV_OK.
    if (result == KIV_I_END_OF_STREAM) {
        return KIV_E_INVALID_DATA;
    }
    return KIV_FAILED(result) ? result : KIV_OK;
}

int WriteResult(int result)
{
    return KIV_FAILED(result) ? result : KIV_OK;
}

int ReadBytes(KivBasStream& stream, unsigned char* bytes, unsigned long long count)
{
    // Splits the transfer into chunks that fit the 32-bit size. The largest unit array, 2 *
    // 0xFFFFFFFF bytes, takes seven full chunks and one of 1073741822 bytes. With a count of 0 the
    // stream is not called and bytes may be null. A failure in a later chunk leaves the earlier
    // ones in bytes, so loaders that must keep their target intact read into a local first.
    while (count > 0) {
        const unsigned int chunk = count > kMaxTransfer ? kMaxTransfer : static_cast<unsigned int>(count);
        const int result = ReadResult(stream.Read(bytes, chunk));
        if (KIV_FAILED(result)) {
            return result;
        }
        bytes += chunk;
        count -= chunk;
    }
    return KIV_OK;
}

int WriteBytes(KivBasStream& stream, const unsigned char* bytes, unsigned long long count)
{
    while (count > 0) {
        const unsigned int chunk = count > kMaxTransfer ? kMaxTransfer : static_cast<unsigned int>(count);
        const int result = WriteResult(stream.Write(bytes, chunk));
        if (KIV_FAILED(result)) {
            return result;
        }
        bytes += chunk;
        count -= chunk;
    }
    return KIV_OK;
}

template <unsigned int N>
int StoreLittleEndian(KivBasStream& stream, unsigned long long value)
{
    unsigned char bytes[N];
    for (unsigned int i = 0; i < N; ++i) {
        // The shift picks bytes by value and not by memory layout, which makes the result the same
        // on every host: 0x0102 with N = 2 goes out as 02 01. Bits above N bytes are dropped. N
        // may be at most 8, since a larger shift would exceed the 64-bit value.
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    }
    return WriteBytes(stream, bytes, N);
}

template <unsigned int N>
int LoadLittleEndian(KivBasStream& stream, unsigned long long& value)
{
    unsigned char bytes[N];
    const int result = ReadBytes(stream, bytes, N);
    if (KIV_FAILED(result)) {
        return result;
    }
    unsigned long long v = 0;
    for (unsigned int i = 0; i < N; ++i) {
        // The byte is widened before the shift; as a promoted int it could not be shifted by 32 or
        // more for the upper half of an 8-byte field.
        v |= static_cast<unsigned long long>(bytes[i]) << (8 * i);
    }
    value = v;
    return KIV_OK;
}

// Loads an N-byte field into T; the target is written only on success.
template <unsigned int N, class T>
int LoadValue(KivBasStream& stream, T& value)
{
    unsigned long long v = 0;
    const int result = LoadLittleEndian<N>(stream, v);
    if (KIV_SUCCEEDED(result)) {
        // The N bytes arrive zero-extended, and the cast to T restores the sign: FE FF is read as
        // 0xFFFE and becomes -2 in a short. N should therefore match the width of T.
        value = static_cast<T>(v);
    }
    return result;
}

// Turns little-endian byte pairs into the host's code units, in place.
void UnitsFromWire(unsigned short* units, unsigned int count)
{
    // Reading through unsigned char is allowed for memory of any type. Unit i covers exactly bytes
    // 2i and 2i + 1, and both are read before it is written, so the pairs still to come are
    // intact. Must run only once per array, since on a big-endian host a second pass would swap
    // the bytes back.
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(units);
    for (unsigned int i = 0; i < count; ++i) {
        const unsigned char low = raw[2 * static_cast<std::size_t>(i)];
        const unsigned char high = raw[2 * static_cast<std::size_t>(i) + 1];
        units[i] = static_cast<unsigned short>(low | (high << 8));
    }
}

// Copies the low bytes of count little-endian code units into text; true when
// every unit was an ASCII character other than NUL, which every code page of
// the system spells as that one byte.
bool NarrowPlainAscii(const unsigned char* wire, unsigned int count, char* text)
{
    unsigned char high = 0;
    unsigned char zero = 1;
    // The loop collects its findings in two flags and does not stop early. high picks up any upper
    // byte and the top bit of any lower byte, so 0x0141 and 0x00E9 both make it non-zero; zero
    // drops to 0 at the first NUL. text is filled even when the answer is false, and the caller
    // must then discard it. A count of 0 gives true.
    for (unsigned int i = 0; i < count; ++i) {
        const unsigned char low = wire[2 * static_cast<std::size_t>(i)];
        high |= static_cast<unsigned char>(wire[2 * static_cast<std::size_t>(i) + 1] | (low & 0x80u));
        zero &= static_cast<unsigned char>(low != 0);
        text[i] = static_cast<char>(low);
    }
    return high == 0 && zero != 0;
}

// Owns an array from non-throwing new until released.
template <class T>
class ArrayHolder {
public:
    explicit ArrayHolder(T* data) : m_data(data) {}
    ~ArrayHolder() { delete[] m_data; }
    // Copying is ruled out because two holders would delete the same array.
    ArrayHolder(const ArrayHolder&) = delete;
    ArrayHolder& operator=(const ArrayHolder&) = delete;
    T* Get() const { return m_data; }
    // Frees the held array first, so data must not be the pointer already held.
    void Reset(T* data)
    {
        delete[] m_data;
        m_data = data;
    }

private:
    T* m_data;
};

}  // namespace

// ---- single values

int KivBasPersistent::StoreInt8Value(KivBasStream& stream, signed char value)
{
    // Going through unsigned char keeps a negative value to its own 8 bits: -1 is passed on as
    // 0xFF.
    return StoreLittleEndian<1>(stream, static_cast<unsigned char>(value));
}

int KivBasPersistent::LoadInt8Value(KivBasStream& stream, signed char& value)
{
    return LoadValue<1>(stream, value);
}

int KivBasPersistent::StoreByteValue(KivBasStream& stream, unsigned char value)
{
    return StoreLittleEndian<1>(stream, value);
}

int KivBasPersistent::LoadByteValue(KivBasStream& stream, unsigned char& value)
{
    return LoadValue<1>(stream, value);
}

int KivBasPersistent::StoreMbCharValue(KivBasStream& stream, char value)
{
    return StoreLittleEndian<1>(stream, static_cast<unsigned char>(value));
}

int KivBasPersistent::LoadMbCharValue(KivBasStream& stream, char& value)
{
    return LoadValue<1>(stream, value);
}

int KivBasPersistent::StoreBoolValue(KivBasStream& stream, bool value)
{
    return StoreLittleEndian<1>(stream, value ? 1u : 0u);
}

int KivBasPersistent::LoadBoolValue(KivBasStream& stream, bool& value)
{
    unsigned char byte = 0;
    const int result = LoadByteValue(stream, byte);
    if (KIV_FAILED(result)) {
        return result;
    }
    // Only 0 and 1 are accepted, so each bool has a single wire form. The byte is consumed by
    // then, and value keeps its old content.
    if (byte > 1) {
        return KIV_E_INVALID_DATA;
    }
    value = byte == 1;
    return KIV_OK;
}

int KivBasPersistent::StoreInt16Value(KivBasStream& stream, short value)
{
    return StoreLittleEndian<2>(stream, static_cast<unsigned short>(value));
}

int KivBasPersistent::LoadInt16Value(KivBasStream& stream, short& value)
{
    return LoadValue<2>(stream, value);
}

int KivBasPersistent::StoreWordValue(KivBasStream& stream, unsigned short value)
{
    return StoreLittleEndian<2>(stream, value);
}

int KivBasPersistent::LoadWordValue(KivBasStream& stream, unsigned short& value)
{
    return LoadValue<2>(stream, value);
}

int KivBasPersistent::StoreWCharValue(KivBasStream& stream, unsigned short value)
{
    return StoreLittleEndian<2>(stream, value);
}

int KivBasPersistent::LoadWCharValue(KivBasStream& stream, unsigned short& value)
{
    return LoadValue<2>(stream, value);
}

int KivBasPersistent::StoreTCharValue(KivBasStream& stream, char value)
{
    // One byte becomes at most two code units; room for the terminator too.
    unsigned short units[3] = {0, 0, 0};
    // value is a single character without a terminator, so the explicit length of 1 keeps the
    // conversion from reading past it.
    const int result = KivConvertMb2WString(units, 3, &value, KivCodePageDefault, nullptr, 1);
    if (KIV_FAILED(result)) {
        return result;
    }
    return StoreWCharValue(stream, units[0]);
}

int KivBasPersistent::LoadTCharValue(KivBasStream& stream, char& value)
{
    unsigned short unit = 0;
    const int result = LoadWCharValue(stream, unit);
    if (KIV_SUCCEEDED(result)) {
        // No code-page conversion takes place on the way back; a unit of 0x20AC, for instance, is
        // cut to 0xAC.
        value = static_cast<char>(unit & 0xFFu);
    }
    return result;
}

int KivBasPersistent::StoreInt32Value(KivBasStream& stream, int value)
{
    return StoreLittleEndian<4>(stream, static_cast<unsigned int>(value));
}

int KivBasPersistent::LoadInt32Value(KivBasStream& stream, int& value)
{
    unsigned int v = 0;
    const int result = LoadValue<4>(stream, v);
    if (KIV_SUCCEEDED(result)) {
        value = static_cast<int>(v);
    }
    return result;
}

int KivBasPersistent::StoreDWordValue(KivBasStream& stream, unsigned int value)
{
    return StoreLittleEndian<4>(stream, value);
}

int KivBasPersistent::LoadDWordValue(KivBasStream& stream, unsigned int& value)
{
    return LoadValue<4>(stream, value);
}

int KivBasPersistent::StoreInt64Value(KivBasStream& stream, long long value)
{
    return StoreLittleEndian<8>(stream, static_cast<unsigned long long>(value));
}

int KivBasPersistent::LoadInt64Value(KivBasStream& stream, long long& value)
{
    return LoadValue<8>(stream, value);
}

int KivBasPersistent::StoreQWordValue(KivBasStream& stream, unsigned long long value)
{
    return StoreLittleEndian<8>(stream, value);
}

int KivBasPersistent::LoadQWordValue(KivBasStream& stream, unsigned long long& value)
{
    return LoadValue<8>(stream, value);
}

int KivBasPersistent::StoreTimeValue(KivBasStream& stream, const KivTimeStruct& value)
{
    unsigned long long time = 0;
    const int result = KivConvertStructToKivTime(time, value);
    if (KIV_FAILED(result)) {
        return result;
    }
    return StoreQWordValue(stream, time);
}

int KivBasPersistent::LoadTimeValue(KivBasStream& stream, KivTimeStruct& value)
{
    unsigned long long time = 0;
    int result = LoadQWordValue(stream, time);
    if (KIV_FAILED(result)) {
        return result;
    }
    // The structure stays as it was on failure; KIV_I_UNDEFINED_TIME tells the
    // undefined time apart.
    return KivConvertKivTimeToStruct(value, time);
}

int KivBasPersistent::StoreSizeValue(KivBasStream& stream, unsigned int size)
{
    // Sizes take 8 bytes although they are 32-bit in memory, so the upper four are written as 0: a
    // size of 5 is 05 followed by seven zero bytes.
    return StoreLittleEndian<8>(stream, size);
}

int KivBasPersistent::LoadSizeValue(KivBasStream& stream, unsigned int& size)
{
    unsigned long long v = 0;
    const int result = LoadLittleEndian<8>(stream, v);
    if (KIV_FAILED(result)) {
        return result;
    }
    // Without this test the cast would cut a stored 0x100000000 to 0, and the bytes that follow
    // would be read as the wrong fields.
    if ((v >> 32) != 0) {
        return KIV_E_VALUE_OVERFLOW;
    }
    size = static_cast<unsigned int>(v);
    return KIV_OK;
}

int KivBasPersistent::LoadBoundedSizeValue(KivBasStream& stream, unsigned int& size, unsigned int maximum,
                                           unsigned int bytesPerItem)
{
    unsigned int loaded = 0;
    const int result = LoadSizeValue(stream, loaded);
    if (KIV_FAILED(result)) {
        return result;
    }
    if (loaded > maximum) {
        return KIV_E_INVALID_DATA;
    }
    unsigned long long remaining = 0;
    // The product is formed in 64 bits; in 32 bits 0x80000000 items of 2 bytes would wrap to 0 and
    // pass the test.
    const unsigned long long needed = static_cast<unsigned long long>(loaded) * bytesPerItem;
    // The size field has already been read, so remaining covers only what follows it: 10 items of
    // 2 bytes need 20, and 12 remaining bytes fail. A stream that cannot tell its remaining length
    // skips this test, and a shortage shows only when the items are read.
    if (stream.GetRemainingLength(remaining) && needed > remaining) {
        return stream.ReportShortLength(needed);
    }
    size = loaded;
    return KIV_OK;
}

// ---- arrays

int KivBasPersistent::StoreByteArray(KivBasStream& stream, const unsigned char* bytes, unsigned int count)
{
    return WriteBytes(stream, bytes, count);
}

int KivBasPersistent::LoadByteArray(KivBasStream& stream, unsigned char* bytes, unsigned int count)
{
    return ReadBytes(stream, bytes, count);
}

int KivBasPersistent::StoreMbCharArray(KivBasStream& stream, const char* chars, unsigned int count)
{
    return WriteBytes(stream, reinterpret_cast<const unsigned char*>(chars), count);
}

int KivBasPersistent::LoadMbCharArray(KivBasStream& stream, char* chars, unsigned int count)
{
    return ReadBytes(stream, reinterpret_cast<unsigned char*>(chars), count);
}

int KivBasPersistent::StoreWCharArray(KivBasStream& stream, const unsigned short* units, unsigned int count)
{
    if (count == 0) {
        return KIV_OK;
    }
    // The 64-bit factor matters, as doubling a 32-bit count could wrap and make the array too
    // small for the loop below.
    const unsigned long long bytes = 2ull * count;
    ArrayHolder<unsigned char> wire(new (std::nothrow) unsigned char[static_cast<std::size_t>(bytes)]);
    if (wire.Get() == nullptr) {
        return KIV_E_OUT_OF_MEMORY;
    }
    for (unsigned int i = 0; i < count; ++i) {
        // Low byte first, whatever the host's order: 0x20AC is stored as AC 20.
        wire.Get()[2 * static_cast<std::size_t>(i)] = static_cast<unsigned char>(units[i]);
        wire.Get()[2 * static_cast<std::size_t>(i) + 1] = static_cast<unsigned char>(units[i] >> 8);
    }
    return WriteBytes(stream, wire.Get(), bytes);
}

int KivBasPersistent::LoadWCharArray(KivBasStream& stream, unsigned short* units, unsigned int count)
{
    if (count == 0) {
        return KIV_OK;
    }
    unsigned char* raw = reinterpret_cast<unsigned char*>(units);
    // The bytes go straight into the caller's array to save a second buffer. After a failure units
    // may hold part of the raw input, so its content must not be used.
    const int result = ReadBytes(stream, raw, 2ull * count);
    if (KIV_FAILED(result)) {
        return result;
    }
    UnitsFromWire(units, count);
    return KIV_OK;
}

// ---- sized values

int KivBasPersistent::StoreBufferValue(KivBasStream& stream, const unsigned char* bytes, unsigned int size)
{
    // Once the size is written a failure of the bytes cannot take it back, so the stream is then
    // left in the middle of a field. bytes may be null when size is 0.
    const int result = StoreSizeValue(stream, size);
    if (KIV_FAILED(result)) {
        return result;
    }
    return StoreByteArray(stream, bytes, size);
}

int KivBasPersistent::LoadBufferValue(KivBasStream& stream, LoadedBufferValue& value)
{
    unsigned int size = 0;
    int result = LoadBoundedSizeValue(stream, size, MAX_BUFFER_SIZE, 1);
    if (KIV_FAILED(result)) {
        return result;
    }
    // The local object owns the array from the moment it is allocated, so each early return below
    // frees it. After the swap it holds the target's former bytes and frees those instead.
    LoadedBufferValue loaded;
    if (size > 0) {
        loaded.m_data = new (std::nothrow) unsigned char[size];
        if (loaded.m_data == nullptr) {
            return KIV_E_OUT_OF_MEMORY;
        }
        loaded.m_size = size;
        result = LoadByteArray(stream, loaded.m_data, size);
        if (KIV_FAILED(result)) {
            return result;
        }
    }
    value.Swap(loaded);
    return KIV_OK;
}

int KivBasPersistent::StoreStringValue(KivBasStream& stream, const char* text, unsigned int length)
{
    // Tested ahead of LENGTH_TO_NUL, so a null text counts as empty whatever length came with it.
    if (text == nullptr) {
        length = 0;
    } else if (length == LENGTH_TO_NUL) {
        length = KivGetStringSizeInElements(text);
    }
    unsigned short local[STRING_CONVERSION_UNITS];
    const unsigned short* converted = local;
    ArrayHolder<unsigned short> large(nullptr);
    unsigned int units = 0;
    // The first attempt uses the stack. Only KIV_E_BUFFER_TOO_SMALL leads to measuring and a
    // second conversion; any other failure falls through to the check after the block.
    int result = KivConvertMb2WString(local, STRING_CONVERSION_UNITS, text, KivCodePageDefault, &units, length);
    if (result == KIV_E_BUFFER_TOO_SMALL) {
        unsigned int needed = 0;
        result = KivGetMb2WStringSize(needed, text, KivCodePageDefault, length);
        if (KIV_FAILED(result)) {
            return result;
        }
        // One unit is added for the terminator below, and for this value the sum would wrap to 0.
        if (needed == 0xFFFFFFFFu) {
            return KIV_E_OUT_OF_MEMORY;
        }
        large.Reset(new (std::nothrow) unsigned short[needed + 1]);
        if (large.Get() == nullptr) {
            return KIV_E_OUT_OF_MEMORY;
        }
        result = KivConvertMb2WString(large.Get(), needed + 1, text, KivCodePageDefault, &units, length);
        // converted has to follow the text into the larger array; otherwise the incomplete stack
        // copy would be written.
        converted = large.Get();
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    // The stored size is the count of converted units, which can differ from length: in UTF-8, for
    // example, the two bytes of "é" become one unit.
    result = StoreSizeValue(stream, units);
    if (KIV_FAILED(result)) {
        return result;
    }
    return StoreWCharArray(stream, converted, units);
}

int KivBasPersistent::LoadStringValue(KivBasStream& stream, KivBasStringBase<char>& text)
{
    unsigned int units = 0;
    // With 2 bytes per unit the largest accepted string takes 0x02000000 bytes. The check comes
    // before either string below is sized from the stored number.
    int result = LoadBoundedSizeValue(stream, units, MAX_STRING_UNITS, 2);
    if (KIV_FAILED(result)) {
        return result;
    }
    // Short texts, the common case, are read into the stack.
    unsigned short local[STRING_CONVERSION_UNITS];
    unsigned short* wide = local;
    KivBasStringBase<unsigned short> large;
    // Exactly STRING_CONVERSION_UNITS units still fit on the stack, as the stored text has no
    // terminator. large is declared outside this block because wide points into it until the end.
    if (units > STRING_CONVERSION_UNITS) {
        result = large.ResizeElements(units);
        if (KIV_FAILED(result)) {
            return result;
        }
        wide = large.Begin();
    }
    // The units stay in their stored byte order until they are known to need
    // the converter: names and values are mostly ASCII, narrowed in one pass.
    result = units == 0 ? KIV_OK : ReadBytes(stream, reinterpret_cast<unsigned char*>(wide), 2ull * units);
    if (KIV_FAILED(result)) {
        return result;
    }
    KivBasStringBase<char> narrow;
    // One character per unit is the exact size for plain ASCII. For other text this string is only
    // scratch space and is replaced below.
    result = narrow.ResizeElements(units);
    if (KIV_FAILED(result)) {
        return result;
    }
    // The attempt only reads wide, so when it fails the stored bytes are still there to be put
    // into host order and converted in full.
    if (!NarrowPlainAscii(reinterpret_cast<const unsigned char*>(wide), units, narrow.Begin())) {
        UnitsFromWire(wide, units);
        KivBasStringBase<char> converted;
        // The count is passed along because wide has no terminator and may contain NUL units.
        result = KivBasConvertString(converted, wide, units);
        if (KIV_FAILED(result)) {
            return result;
        }
        narrow.Swap(converted);
    }
    // text is touched only here, after the last step that can fail; its former content is released
    // with narrow.
    text.Swap(narrow);
    return KIV_OK;
}
