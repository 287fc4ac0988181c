// Access classes of store clients: the pipe a client reached decides which
// Unix permission bits of an item's rights word let its commands through.
#pragma once

#include "base/comm/server/KivBasCommServerResult.h"

// A 64-bit rights word or mask in Unix permission bits: octal 0100/0200/0400
// owner execute/write/read, 0010/0020/0040 group, 0001/0002/0004 others.
using KivBasCommAccessRights = unsigned long long;

enum KivBasCommAccessClass : int {
    // The server's main pipe (socket mode 0770): owner, group and others rights.
    KivBasCommAccessClassMainPipe = 1,
    // The second pipe (mode 0777): owner and group rights only.
    KivBasCommAccessClassSecondPipe = 2,
    // Owner rights only; no listener hands it out.
    KivBasCommAccessClassOwner = 3,
};

// The three masks a client handler checks: execute by the reading commands,
// write by the adding and writing ones, read by lock acquisition.
struct KivBasCommAccessMasks {
    KivBasCommAccessRights execute = 0;
    KivBasCommAccessRights write = 0;
    KivBasCommAccessRights read = 0;
};

// The masks of a class; any other class gets empty masks, which refuse every
// checked command rather than granting anything.
constexpr KivBasCommAccessMasks KivBasCommGetAccessMasks(int accessClass)
{
    switch (accessClass) {
    case KivBasCommAccessClassMainPipe:
        return {0111, 0222, 0444};
    case KivBasCommAccessClassSecondPipe:
        return {0110, 0220, 0440};
    case KivBasCommAccessClassOwner:
        return {0100, 0200, 0400};
    default:
        return {};
    }
}

// The rights word of a creator from its two 32-bit halves, low word first.
constexpr KivBasCommAccessRights KivBasCommMakeAccessRights(unsigned int low, unsigned int high)
{
    return (static_cast<KivBasCommAccessRights>(high) << 32) | low;
}

// 0 when the rights and the mask share a bit, else KIV_E_STORE_ACCESS_REFUSED.
constexpr int KivBasCommCheckAccess(KivBasCommAccessRights rights, KivBasCommAccessRights mask)
{
    return (rights & mask) != 0 ? KIV_OK : KIV_E_STORE_ACCESS_REFUSED;
}
