// The file-system class lives in KivBasFsFileSystem.h; this name stays for the
// path code that includes it.
#pragma once

#include "base/KivBasFsFileSystem.h"
