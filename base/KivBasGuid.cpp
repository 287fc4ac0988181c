// GUID construction, random creation, text form and parsing.
#include "base/KivBasGuid.h"

#include <cstring>

#include "base/KivBasFormat.h"
#include "base/KivBasNumberText.h"
#include "base/KivBasRandom.h"

namespace {

// The 8-4-4-4-12 grouping fixes these offsets: eight digits put the first dash at 8, four more
// digits put the next at 8 + 1 + 4 = 13, and so on.
constexpr unsigned int kDashPositions[] = {8, 13, 18, 23};
// Start of each of the eight single-byte fields in the text form.
constexpr unsigned int kBytePositions[] = {19, 21, 24, 26, 28, 30, 32, 34};
constexpr int kHexBase = 16;

// Reads one hexadecimal field of the text; the first non-digit ends it.
template <typename T>
int ReadField(T& value, const char* text, unsigned int length)
{
    // The length keeps a field from running into the next one, since neighbouring byte fields have
    // no separator between them.
    return KivBasConvertString2Number<T>(KivCodePageDefault, value, text, length, kHexBase);
}

}  // namespace

KivBasGuid::KivBasGuid() { std::memset(m_bytes, 0, sizeof(m_bytes)); }

// The caller must supply 16 readable bytes; neither the pointer nor the length is checked.
KivBasGuid::KivBasGuid(const unsigned char* bytes) { std::memcpy(m_bytes, bytes, sizeof(m_bytes)); }

// Shifting instead of copying memory gives the same order on every machine: data1 0x12345678 is
// stored as 12 34 56 78.
KivBasGuid::KivBasGuid(unsigned int data1, unsigned short data2, unsigned short data3, unsigned char b0,
                       unsigned char b1, unsigned char b2, unsigned char b3, unsigned char b4,
                       unsigned char b5, unsigned char b6, unsigned char b7)
    : m_bytes{static_cast<unsigned char>(data1 >> 24),
              static_cast<unsigned char>(data1 >> 16),
              static_cast<unsigned char>(data1 >> 8),
              static_cast<unsigned char>(data1),
              static_cast<unsigned char>(data2 >> 8),
              static_cast<unsigned char>(data2),
              static_cast<unsigned char>(data3 >> 8),
              static_cast<unsigned char>(data3),
              b0, b1, b2, b3, b4, b5, b6, b7}
{
}

int KivBasGuid::Assign(const KivBasGuid& other)
{
    // memmove tolerates overlap, so assigning a GUID to itself is well defined.
    std::memmove(m_bytes, other.m_bytes, sizeof(m_bytes));
    return KIV_OK;
}

int KivBasGuid::Assign(const unsigned char* bytes)
{
    std::memmove(m_bytes, bytes, sizeof(m_bytes));
    return KIV_OK;
}

void KivBasGuid::Swap(KivBasGuid& other)
{
    unsigned char held[kSize];
    std::memcpy(held, m_bytes, sizeof(held));
    std::memcpy(m_bytes, other.m_bytes, sizeof(held));
    std::memcpy(other.m_bytes, held, sizeof(held));
}

int KivBasGuid::Create(KivBasGuid& guid)
{
    KivGenerateRandomBuffer(guid.m_bytes, sizeof(guid.m_bytes));
    // Only the high half of byte 6 is replaced, so 0xA7 becomes 0x47 and the low four bits stay
    // random.
    guid.m_bytes[6] = static_cast<unsigned char>((guid.m_bytes[6] & 0x0F) | 0x40);  // version 4
    // The top two bits become binary 10: 0xFF turns into 0xBF, and six bits stay random.
    guid.m_bytes[8] = static_cast<unsigned char>((guid.m_bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return KIV_OK;
}

int KivBasGuid::GetString(KivBasStringBase<char>& text) const
{
    static const char format[] = "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x";
    const unsigned char* b = m_bytes;
    // The size passed leaves out the literal's terminator.
    return KivBasFormat(text, format, sizeof(format) - 1, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7],
                        b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

int KivBasGuid::Parse(const char* text)
{
    // Looking at no more than 37 characters is enough to tell 36 from longer. The exact length
    // also keeps the fixed offsets below in bounds, as the last field ends at 34 + 2 = 36.
    if (text == nullptr || strnlen(text, KIV_GUID_TEXT_LENGTH + 1) != KIV_GUID_TEXT_LENGTH) {
        return KIV_E_BAD_GUID;
    }
    for (unsigned int position : kDashPositions) {
        if (text[position] != '-') {
            return KIV_E_BAD_GUID;
        }
    }
    // Fields are gathered in locals so that a failure part way leaves this GUID untouched.
    unsigned int data1 = 0;
    unsigned short data2 = 0;
    unsigned short data3 = 0;
    int result = ReadField(data1, text, 8);
    if (KIV_SUCCEEDED(result)) {
        result = ReadField(data2, text + 9, 4);
    }
    if (KIV_SUCCEEDED(result)) {
        result = ReadField(data3, text + 14, 4);
    }
    unsigned char bytes[8] = {};
    // Stops at the first failing field, whose code is then returned.
    for (unsigned int i = 0; i < 8 && KIV_SUCCEEDED(result); ++i) {
        result = ReadField(bytes[i], text + kBytePositions[i], 2);
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    *this = KivBasGuid(data1, data2, data3, bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5],
                       bytes[6], bytes[7]);
    return KIV_OK;
}

int KivBasGuid::Compare(const KivBasGuid& other) const
{
    const int order = std::memcmp(m_bytes, other.m_bytes, sizeof(m_bytes));
    // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}
