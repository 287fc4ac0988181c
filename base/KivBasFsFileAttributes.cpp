// Changing the attribute value of a file-system item.
#include "base/KivBasFsFileAttributes.h"

void KivBasFsFileAttributes::SetAttribute(unsigned long long mask, bool on)
{
    const unsigned long long value = Load();
    if (value == UNSET) {
        Store(on ? mask : 0);
    } else if (on) {
        Store(value | mask);
    } else {
        Store(value & ~mask);
    }
}
