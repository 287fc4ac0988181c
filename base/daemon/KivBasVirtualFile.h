// The spool file of a mail: a read-write file stream on a private temporary
// file ("kiv-" and six random characters) that is deleted on close unless it
// was moved to a permanent path first or was received from another process.
#pragma once

#include "base/KivBasFileImplementation.h"
#include "base/KivBasStringBase.h"

// The process-wide folder name is longer than the 259 characters it may hold.
constexpr int KIV_E_PATH_TOO_LONG = detail::KivOwn(0xE0010049u);
// The file exists and overwriting it was not asked for.
constexpr int KIV_E_FILE_EXISTS = detail::KivOwn(0xE001004Fu);
// The file was passed to or from another process; its path is no longer ours.
constexpr int KIV_E_FILE_SHARED = detail::KivOwn(0xE0010052u);

class KivBasVirtualFile : public KivBasFileImplementation {
public:
    // Room of the process-wide folder, terminating NUL included.
    static constexpr unsigned int FOLDER_CAPACITY = 260;
    // Name of a temporary file in its folder; mkostemp fills in the X's.
    static constexpr const char* NAME_TEMPLATE = "kiv-XXXXXX";

    KivBasVirtualFile();
    ~KivBasVirtualFile() override;

    // Sets (or with null clears) the folder of later temporary files; it must
    // be an existing directory.
    static int SetVirtualFileFolder(const char* folder);

    // Closes (and so deletes) a previous file, then creates a new one of
    // initialSize bytes, mode 0600, created exclusively.
    int Create(long long initialSize);
    // Makes the file permanent under path. Across file systems the whole file
    // is copied and synced before the temporary file goes, so a crash in
    // between leaves the mail in one place or both, never in none.
    int MoveTo(const char* path, bool overwrite);
    // The temporary file's path; the code of EINVAL after a move or before Create.
    int GetFilePath(KivBasStringBase<char>& path) const;
    int ReopenReadOnly();

    int Resize(long long size) override { return KivBasFileImplementation::Resize(size); }
    int Close() override;

    bool CanBeSentToOtherProcess() override { return true; }
    int WriteIdAndState(KivBasStream& target, KivBasDescriptorTransport& transport) override;
    // Reads the state after the kind word. The object never deletes a file it
    // received, whether or not the rest of the record could be read.
    int ReadStateAndReconstruct(KivBasStream& source, KivBasDescriptorTransport& transport) override;

private:
    int CopyAcrossFileSystems(const char* path, bool overwrite);
    int OpenReadOnly(const char* path);
    int ReadFileState(KivBasStream& source, KivBasDescriptorTransport& transport);

    KivBasStringBase<char> m_path;
    bool m_moved = false;
    bool m_shared = false;
    bool m_received = false;
};
