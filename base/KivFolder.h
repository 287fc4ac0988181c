// The product's folders: turns a folder type into an absolute path under the
// installation root (KIV8INSTDIR), the user's folder (HOME), the data folder
// (KIVVDBDIR) or the temporary folder (TMPDIR).
#pragma once

#include "base/KivBasPlatform.h"
#include "base/KivBasStringBase.h"

class KivFolder {
public:
    // Folder numbers 0 to 27; 8 and 9 name no folder on this platform.
    enum KivFolderType : int {
        FolderDataRoot = 0,            // data root, with a final "/"
        FolderData = 1,                // data root, with a final "/"
        FolderUserKiv = 2,             // HOME/.kiv9
        FolderUserHome = 3,            // HOME, with a final "/"
        FolderTemporary = 4,           // TMPDIR or /tmp
        FolderVirusData = 5,           // data root or KIV8INSTDIR/var/data
        FolderDocumentation = 6,       // KIV8INSTDIR/doc
        FolderTemporaryFiles = 7,      // TMPDIR or /tmp
        FolderWindowsOnly8 = 8,
        FolderWindowsOnly9 = 9,
        FolderBin = 10,                // KIV8INSTDIR/bin
        FolderEtc = 11,                // KIV8INSTDIR/etc
        FolderInitScripts = 12,        // KIV8INSTDIR/etc/init.d
        FolderLib = 13,                // KIV8INSTDIR/lib: the modules the factory loads
        FolderDoc = 14,                // KIV8INSTDIR/doc
        FolderMan = 15,                // KIV8INSTDIR/man
        FolderSrc = 16,                // KIV8INSTDIR/src
        FolderRun = 17,                // KIV8INSTDIR/var/run: the channels' sockets
        FolderUpdate = 18,             // KIV8INSTDIR/var/update
        FolderInstallationData = 19,   // KIV8INSTDIR/var/data
        FolderLog = 20,                // KIV8INSTDIR/log
        FolderUserLog = 21,            // HOME/.kiv9/log
        FolderConfiguration = 22,      // KIV8INSTDIR/cfg
        FolderUserConfiguration = 23,  // HOME/.kiv9/cfg
        FolderUserVault = 24,          // HOME/.kiv9/vault
        FolderUserResults = 25,        // HOME/.kiv9/results
        FolderAntispam = 26,           // KIV8INSTDIR/var/antispam: the anti-spam rules
        FolderAdvert = 27,             // KIV8INSTDIR/advert
    };

    // The special folder of the platform; a success that leaves path empty (the
    // variable is unset or empty) becomes KIV_E_FOLDER_VARIABLE_EMPTY.
    static int Initialize(const KivBasPlatform::FolderType& type, KivBasStringBase<char>& path);

    // The absolute path of a folder, followed by "/" and name when name is not
    // null. Unknown types (above 27, 8 and 9) give KIV_E_NO_SUCH_FOLDER; an unset or empty
    // KIV8INSTDIR or HOME gives KIV_E_FOLDER_VARIABLE_EMPTY for the types built on it. The
    // installation root and the user's folder are read once per process; later
    // changes of the environment are not seen. path is empty after a failure.
    static int GetKivFolder(KivFolderType type, KivBasStringBase<char>& path, const char* name = nullptr);
};
