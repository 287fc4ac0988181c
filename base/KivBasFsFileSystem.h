// File-system operations of the base runtime: existence tests, attributes, times
// and sizes of paths; copying, moving and deleting files and directories (singly
// or by name mask); directory enumeration; the current directory.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include "base/KivBasAutoPointer.h"
#include "base/KivBasEnumerator.h"
#include "base/KivBasFlags.h"
#include "base/KivBasFsFileAttributes.h"
#include "base/KivBasFsFileSystemItem.h"
#include "base/KivBasStringBase.h"

class KivBasSecurityDescriptor;

// Every member is static and reports a result code; a failing system call gives
// its errno code (a missing path KIV_E_FILE_NOT_FOUND). Symbolic links are never followed
// when something is deleted.
class KivBasFsFileSystem {
public:
    enum FileOverwriteParamters : unsigned int {
        OverwriteExisting = 0,  // an existing target is replaced
        FailIfExists = 1,       // an existing target makes the operation fail
    };

    // Kinds of directory entries an enumeration reports; 255 reports everything.
    // Entries of any other file type are always reported.
    enum DirectoryEnumerationFlagItems : unsigned int {
        EnumerateParentEntry = 1,   // ".." (with EnumerateDirectories)
        EnumerateCurrentEntry = 2,  // "." (with EnumerateDirectories)
        EnumerateDirectories = 4,
        EnumerateFiles = 8,
        EnumerateLinks = 16,  // symbolic links, not followed
        EnumerateSockets = 32,
        EnumerateFifos = 64,
        EnumerateDevices = 128,
        EnumerateAll = 255,
    };

    using EnumerationFlags = KivBasFlags<DirectoryEnumerationFlagItems>;
    using ItemPointer = KivBasAutoPointer<KivBasFsFileSystemItem>;
    using ItemEnumerator = KivBasEnumerator<ItemPointer>;
    using ItemEnumeratorPointer = KivBasAutoPointer<ItemEnumerator>;

    // The mask of an enumeration that was given none.
    static constexpr const char* defaultMask = "*";

    // Reads one directory: the entries whose names match a shell-style mask and
    // whose kinds the flags ask for, each with its lstat record. The directory
    // stream stays open from Initialize until the end, an error or Release.
    class DirectoryEnumerator : public ItemEnumerator {
    public:
        DirectoryEnumerator() = default;
        ~DirectoryEnumerator() override;
        DirectoryEnumerator(const DirectoryEnumerator&) = delete;
        DirectoryEnumerator& operator=(const DirectoryEnumerator&) = delete;

        // 0 with the first reported entry current, KIV_I_NO_MORE_ITEMS when none matched,
        // KIV_E_INVALID_ARG for a null or empty directory, or the opendir failure.
        int Initialize(const char* directory, const char* mask, EnumerationFlags flags);
        // A new item for the current entry; KIV_E_NO_CURRENT_ITEM without one.
        int GetValue(ItemPointer& item) override;
        // The next reported entry; KIV_I_NO_MORE_ITEMS at the end (the stream is closed).
        // Entries that vanish before their lstat are skipped.
        int MoveNext() override;
        // Right after Initialize its result without re-reading; otherwise the
        // directory is opened again and read from the start.
        int Reset() override;
        // Closes the directory stream; nothing is current afterwards. Always 0.
        int Release();

    private:
        int Open();
        void CloseStream();
        bool IsReported(const struct stat& status, const char* name) const;
        bool MayBeReported(unsigned char type, const char* name) const;

        KivBasStringBase<char> m_directory;
        KivBasStringBase<char> m_mask;
        struct stat m_status {};
        KivBasStringBase<char> m_currentPath;
        bool m_hasCurrent = false;
        bool m_atFirst = false;
        int m_firstResult = 0;
        EnumerationFlags m_flags;
        DIR* m_stream = nullptr;
    };

    virtual ~KivBasFsFileSystem() = default;

    // stat (links followed); the mode goes into attributes.
    static int GetAttributes(const char* path, KivBasFsFileAttributes& attributes);
    // Not available here: KIV_E_NOT_SUPPORTED.
    static int SetAttributes(const char* path, const KivBasFsFileAttributes& attributes);

    // 0 for a regular file, KIV_E_FILE_NOT_FOUND for anything else or a missing path.
    static int FileExists(const char* path);
    // 0 for a directory, KIV_E_DIRECTORY_NOT_FOUND for anything else,
    // KIV_E_FILE_NOT_FOUND when missing.
    static int DirectoryExists(const char* path);

    // unlink; a null path gives KIV_E_INVALID_ARG. A symbolic link itself is removed.
    static int Delete(const char* path);

    // Copies a regular file. FailIfExists refuses an existing target with the
    // code of EEXIST. OverwriteExisting refuses copying a file onto itself
    // (KIV_E_INVALID_ARG) and replaces an existing target only once the copy is
    // complete: the bytes go to a private temporary file beside it that is
    // then renamed over it, so a failed copy leaves the old target intact.
    static int Copy(const char* source, const char* target, FileOverwriteParamters overwrite);
    // Renames a regular file (copy and delete across file systems). FailIfExists
    // answers an existing target with KIV_E_FAILED, unless it is the source itself.
    static int Move(const char* source, const char* target, FileOverwriteParamters overwrite);

    // mkdir with the descriptor's permission bits, or 0777 without one; the
    // process's file-creation mask applies.
    static int CreateDir(const char* path, KivBasSecurityDescriptor* descriptor);
    // Renames a directory on the same file system; an existing target: KIV_E_FAILED.
    static int MoveDir(const char* from, const char* to);
    // rmdir, or with recursive the whole tree first. Links inside are removed,
    // never followed. The first failure stops the removal and is returned.
    static int DeleteDir(const char* path, bool recursive);

    // The regular files of a directory matching mask. Each stops at its first
    // failure; count (when not null) receives how many files were handled.
    static int DeleteFiles(const char* directory, const char* mask, unsigned int* count);
    static int MoveFiles(const char* sourceDirectory, const char* targetDirectory, const char* mask,
                         FileOverwriteParamters overwrite, unsigned int* count);
    static int CopyFiles(const char* sourceDirectory, const char* targetDirectory, const char* mask,
                         FileOverwriteParamters overwrite, unsigned int* count);

    // Times are product time values; all 64 bits set leaves a time as it is. The
    // creation (status-change) time cannot be set; the flag has no effect here.
    static int SetFileTimes(const char* path, const unsigned long long& creation, const unsigned long long& write,
                            const unsigned long long& access, bool flag);
    static int SetFileAccessTime(const char* path, const unsigned long long& time, bool flag);
    static int SetFileWriteTime(const char* path, const unsigned long long& time, bool flag);
    static int SetFileCreationTime(const char* path, const unsigned long long& time, bool flag);
    // creation is the status-change time.
    static int GetFileTimes(const char* path, unsigned long long& creation, unsigned long long& write,
                            unsigned long long& access);
    static int GetFileCreationTime(const char* path, unsigned long long& time);
    static int GetFileWriteTime(const char* path, unsigned long long& time);
    static int GetFileAccessTime(const char* path, unsigned long long& time);
    static int GetFileSize(const char* path, long long& size);

    // getcwd into a growing buffer (256 bytes, doubled while too small): 0, the
    // errno code, or KIV_E_OUT_OF_MEMORY when no buffer can be had. path is set
    // only on success.
    static int GetCurrentDirectoryPath(KivBasStringBase<char>& path);
    // chdir: 0 or the errno code. Changes the current directory of the whole
    // process, for every thread.
    static int SetCurrentDirectoryPath(const char* path);
    static int SetCurrentDirectoryPath(const KivBasStringBase<char>& path);

    // True when the path lies on the process or the system file system (/proc,
    // /sys); false for any other file system and when statfs fails.
    static bool IsOnSpecialFileSystem(const char* path);

    // Creates an enumerator over directory (mask null: "*") and hands it to the
    // caller unless Initialize failed; returns Initialize's result.
    static int GetDirectoryEnumerator(ItemEnumeratorPointer& enumerator, const char* directory, const char* mask,
                                      EnumerationFlags flags);
    // The item for one path, looked up by its exact name in its directory ("."
    // when the path has none); KIV_E_NO_CURRENT_ITEM when there is no such entry.
    static int GetDirectoryItem(ItemPointer& item, const char* path);
};
