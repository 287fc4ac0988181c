// The identity of a file (device and inode), so that two paths can be
// recognised as the same file.
#pragma once

#include "base/KivBasGuid.h"

class KivBasFileId {
public:
    // Each field carries its number as 8 little-endian bytes followed by 8
    // zero bytes: inode and device numbers are 64-bit here.
    KivBasGuid volumeId;
    KivBasGuid fileId;

    // stat of path (links followed); the errno code when it fails.
    static int GetId(KivBasFileId& id, const char* path);

    bool Equal(const KivBasFileId& other) const
    {
        return volumeId.Equal(other.volumeId) && fileId.Equal(other.fileId);
    }
};
