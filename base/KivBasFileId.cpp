// File identities from stat: device and inode numbers laid into GUID-sized
// fields, least significant byte first.
#include "base/KivBasFileId.h"

#include <sys/stat.h>

namespace {
void Lay(unsigned char (&bytes)[KivBasGuid::kSize], unsigned long long number)
{
    // 0x1234 becomes the bytes 34 12 followed by zeros; the size test also stops the shift before
    // it reaches the number's full width, which would be undefined.
    for (unsigned int i = 0; i < KivBasGuid::kSize; ++i)
        bytes[i] = i < sizeof(number) ? static_cast<unsigned char>(number >> (8 * i)) : 0;
}
}  // namespace

int KivBasFileId::GetId(KivBasFileId& id, const char* path)
{
    if (path == nullptr)
        return KIV_E_INVALID_ARG;
    struct stat status;
    // stat follows symbolic links, so a link and its target get the same identity.
    if (stat(path, &status) == -1)
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
    unsigned char bytes[KivBasGuid::kSize];
    Lay(bytes, static_cast<unsigned long long>(status.st_ino));
    int r = id.fileId.Assign(bytes);
    if (KIV_FAILED(r))
        return r;
    // Inode numbers are unique only within one device. A failure here leaves fileId already
    // assigned.
    Lay(bytes, static_cast<unsigned long long>(status.st_dev));
    return id.volumeId.Assign(bytes);
}
