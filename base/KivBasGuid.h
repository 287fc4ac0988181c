// GUIDs: 16-byte identifiers of interfaces, pipes and log sources, stored in
// the order of their text form (lower-case 8-4-4-4-12), independent of the
// machine's byte order. New ones are random, version 4, from the kernel.
#pragma once

#include "base/KivBasResult.h"
#include "base/KivBasStringBase.h"

// Length of the text form, without braces or terminator.
constexpr unsigned int KIV_GUID_TEXT_LENGTH = 36;

class KivBasGuid {
public:
    static constexpr unsigned int kSize = 16;

    KivBasGuid();
    // The 16 bytes in stored order.
    explicit KivBasGuid(const unsigned char* bytes);
    // The 32-bit and 16-bit parts are stored most significant byte first.
    KivBasGuid(unsigned int data1, unsigned short data2, unsigned short data3, unsigned char b0,
               unsigned char b1, unsigned char b2, unsigned char b3, unsigned char b4, unsigned char b5,
               unsigned char b6, unsigned char b7);

    int Assign(const KivBasGuid& other);
    int Assign(const unsigned char* bytes);
    void Swap(KivBasGuid& other);

    // A random GUID of version 4 with the RFC 4122 variant. Returns 0.
    static int Create(KivBasGuid& guid);

    // The 36-character lower-case text form; the formatter's result.
    int GetString(KivBasStringBase<char>& text) const;
    // Reads the text form (either case). KIV_E_BAD_GUID when the text is not
    // 36 characters with "-" at 8, 13, 18 and 23; a field that begins with "-"
    // gives KIV_E_INVALID_ARG. The GUID is unchanged on failure.
    int Parse(const char* text);

    // Unsigned bytes in stored order, like memcmp: -1, 0 or 1.
    int Compare(const KivBasGuid& other) const;
    bool Less(const KivBasGuid& other) const { return Compare(other) < 0; }
    bool Equal(const KivBasGuid& other) const { return Compare(other) == 0; }

    const unsigned char* GetBytes() const { return m_bytes; }

private:
    unsigned char m_bytes[kSize];
};

static_assert(sizeof(KivBasGuid) == KivBasGuid::kSize, "a GUID is exactly 16 bytes");
