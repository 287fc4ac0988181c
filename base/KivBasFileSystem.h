// File-system class of the base runtime. Path handling needs the process's current
// directory, so its two current-directory members live here.
#pragma once

#include "base/KivBasStringBase.h"

class KivBasFsFileSystem {
public:
    // getcwd into a growing buffer (256 bytes, doubled while too small): 0, the
    // errno code, or 0xE0010001 when no buffer can be had. path is set only on success.
    static int GetCurrentDirectoryPath(KivBasStringBase<char>& path);

    // chdir: 0 or the errno code. Changes the current directory of the whole
    // process, for every thread.
    static int SetCurrentDirectoryPath(const char* path);
    static int SetCurrentDirectoryPath(const KivBasStringBase<char>& path);
};
