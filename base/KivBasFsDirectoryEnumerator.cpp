// Reading a directory as an enumeration of file-system items, filtered by a
// shell-style name mask and by the kinds of entries asked for.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <new>
#include <unistd.h>

#include "base/KivBasFsFileSystem.h"
#include "base/KivBasPath.h"
#include "base/KivBasResult.h"

namespace {

using Fs = KivBasFsFileSystem;

// Takes the value instead of reading errno, because callers save it before closing the stream,
// which may overwrite it.
int ErrnoCode(int value) { return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, value); }

// The flag that reports entries of a file type; 0 for types always reported.
unsigned int FlagForMode(mode_t mode)
{
    if (S_ISDIR(mode)) {
        return Fs::EnumerateDirectories;
    }
    if (S_ISREG(mode)) {
        return Fs::EnumerateFiles;
    }
    if (S_ISLNK(mode)) {
        return Fs::EnumerateLinks;
    }
    if (S_ISSOCK(mode)) {
        return Fs::EnumerateSockets;
    }
    if (S_ISFIFO(mode)) {
        return Fs::EnumerateFifos;
    }
    if (S_ISBLK(mode) || S_ISCHR(mode)) {
        return Fs::EnumerateDevices;
    }
    // With 0 the test in FlagsReport becomes (flags & 0) == 0, which holds for every set of flags.
    return 0;
}

// Directories named "." and ".." need their own bit besides EnumerateDirectories.
bool FlagsReport(unsigned int flags, unsigned int typeFlag, const char* name)
{
    if ((flags & typeFlag) != typeFlag) {
        return false;
    }
    if (typeFlag == Fs::EnumerateDirectories) {
        if (std::strcmp(name, ".") == 0) {
            return (flags & Fs::EnumerateCurrentEntry) != 0;
        }
        if (std::strcmp(name, "..") == 0) {
            return (flags & Fs::EnumerateParentEntry) != 0;
        }
    }
    return true;
}

// A mask that matches exactly name: every character fnmatch treats specially is
// escaped with a backslash.
int LiteralMask(KivBasStringBase<char>& mask, const KivBasStringBase<char>& name)
{
    // Built aside and swapped in at the end, so mask keeps its old text on failure.
    KivBasStringBase<char> built;
    // Each character becomes at most two.
    int result = built.Reserve(name.GetSizeInElements() * 2);
    if (KIV_FAILED(result)) {
        return result;
    }
    for (const char* p = name.GetValue(); *p != '\0'; ++p) {
        // The name a[1].txt becomes a\[1\].txt, which fnmatch matches only against that very name.
        if (std::strchr("*?[]\\", *p) != nullptr) {
            result = built.Append('\\');
            if (KIV_FAILED(result)) {
                return result;
            }
        }
        result = built.Append(*p);
        if (KIV_FAILED(result)) {
            return result;
        }
    }
    mask.Swap(built);
    return KIV_OK;
}

}  // namespace

Fs::DirectoryEnumerator::~DirectoryEnumerator() { Release(); }

int Fs::DirectoryEnumerator::Release()
{
    CloseStream();
    m_hasCurrent = false;
    return KIV_OK;
}

void Fs::DirectoryEnumerator::CloseStream()
{
    // closedir also closes the descriptor given to fdopendir. The null pointer makes a further
    // call harmless and tells MoveNext that the enumeration is over.
    if (m_stream != nullptr) {
        closedir(m_stream);
        m_stream = nullptr;
    }
}

// Both strings are copied before any member changes, so a bad argument or lack of memory leaves an
// earlier enumeration as it was.
int Fs::DirectoryEnumerator::Initialize(const char* directory, const char* mask, EnumerationFlags flags)
{
    if (directory == nullptr || *directory == '\0') {
        return KIV_E_INVALID_ARG;
    }
    KivBasStringBase<char> storedDirectory;
    int result = storedDirectory.Assign(directory);
    if (KIV_FAILED(result)) {
        return result;
    }
    KivBasStringBase<char> storedMask;
    result = storedMask.Assign(mask != nullptr ? mask : defaultMask);
    if (KIV_FAILED(result)) {
        return result;
    }
    m_flags = flags;
    m_directory.Swap(storedDirectory);
    m_mask.Swap(storedMask);
    // Open already moves to the first reported entry, so a caller reads with GetValue before its
    // first MoveNext.
    return Open();
}

int Fs::DirectoryEnumerator::Open()
{
    CloseStream();
    m_hasCurrent = false;
    m_atFirst = false;
    // Opened close-on-exec from the start, so no child started meanwhile inherits it.
    int fd;
    do {
        // O_DIRECTORY makes the open fail for anything that is not a directory.
        fd = open(m_directory.GetValue(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        m_stream = fdopendir(fd);
        if (m_stream == nullptr) {
            // The stream takes over the descriptor only on success, so it is closed here, and
            // errno is kept across that close for the code built below.
            const int error = errno;
            close(fd);
            errno = error;
        }
    }
    if (m_stream == nullptr) {
        m_firstResult = ErrnoCode(errno);
        return m_firstResult;
    }
    const int result = MoveNext();
    // Set after MoveNext, which clears it. An enumeration without a match also counts as being at
    // its start, since KIV_I_NO_MORE_ITEMS is not a failure.
    m_atFirst = KIV_SUCCEEDED(result);
    m_firstResult = result;
    return result;
}

bool Fs::DirectoryEnumerator::MayBeReported(unsigned char type, const char* name) const
{
    unsigned int typeFlag = 0;
    switch (type) {
    // Some file systems do not supply the type; the entry then passes here and IsReported decides
    // from its lstat data.
    case DT_UNKNOWN:
        return true;
    case DT_DIR:
        typeFlag = EnumerateDirectories;
        break;
    case DT_REG:
        typeFlag = EnumerateFiles;
        break;
    case DT_LNK:
        typeFlag = EnumerateLinks;
        break;
    case DT_SOCK:
        typeFlag = EnumerateSockets;
        break;
    case DT_FIFO:
        typeFlag = EnumerateFifos;
        break;
    case DT_BLK:
    case DT_CHR:
        typeFlag = EnumerateDevices;
        break;
    default:
        return true;
    }
    return FlagsReport(m_flags.GetValue(), typeFlag, name);
}

bool Fs::DirectoryEnumerator::IsReported(const struct stat& status, const char* name) const
{
    // Uses the mode from fstatat, so the answer rests on the entry's state at that moment and not
    // on the type readdir gave.
    return FlagsReport(m_flags.GetValue(), FlagForMode(status.st_mode), name);
}

int Fs::DirectoryEnumerator::MoveNext()
{
    m_atFirst = false;
    if (m_stream == nullptr) {
        // Reached after the end or after an error that closed the stream; further calls keep
        // giving this answer.
        return KIV_I_NO_MORE_ITEMS;
    }
    // One loop over the entries, so skipped entries never deepen the stack.
    for (;;) {
        // Cleared on each round, so neither a skipped entry nor a failed step leaves a current
        // item behind.
        m_hasCurrent = false;
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It has to be reset each time because calls in the previous round may have set it.
        errno = 0;
        const dirent* entry = readdir(m_stream);
        if (entry == nullptr) {
            const int error = errno;
            CloseStream();
            return error == 0 ? KIV_I_NO_MORE_ITEMS : ErrnoCode(error);
        }
        const char* name = entry->d_name;
        errno = 0;
        // Without flags, a leading dot gets no special treatment: the mask "*" also matches hidden
        // names, "." and "..".
        const int matched = fnmatch(m_mask.GetValue(), name, 0);
        if (matched == FNM_NOMATCH) {
            continue;
        }
        // Any other nonzero result means fnmatch itself failed. It may not set errno, hence the
        // general code as a fallback.
        if (matched != 0) {
            const int error = errno;
            CloseStream();
            return error != 0 ? ErrnoCode(error) : KIV_E_FAILED;
        }
        // The type the directory already gives spares an lstat for entries no
        // flag asks for; the lstat below decides for the rest.
        if (!MayBeReported(entry->d_type, name)) {
            continue;
        }
        KivBasStringBase<char> path;
        int result = KivBasFsPath::Combine(path, m_directory.GetValue(), name);
        if (KIV_FAILED(result)) {
            return result;
        }
        // Looked up relative to the open directory, so it still works if the directory is renamed
        // meanwhile. Without following links, a link is described itself and not its target.
        if (fstatat(dirfd(m_stream), name, &m_status, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            // Removed since readdir saw it: not an error of this enumeration.
            if (error == ENOENT) {
                continue;
            }
            return ErrnoCode(error);
        }
        // Stored only once the status is known, so m_currentPath and m_status describe the same
        // entry when GetValue reads them.
        m_currentPath.Swap(path);
        m_hasCurrent = true;
        // An entry that fails this test is dropped by the next round, which clears m_hasCurrent
        // again.
        if (IsReported(m_status, name)) {
            return KIV_OK;
        }
    }
}

int Fs::DirectoryEnumerator::GetValue(ItemPointer& item)
{
    if (!m_hasCurrent) {
        return KIV_E_NO_CURRENT_ITEM;
    }
    KivBasFsFileSystemItem* created = new (std::nothrow) KivBasFsFileSystemItem;
    if (created == nullptr) {
        return KIV_E_OUT_OF_MEMORY;
    }
    ItemPointer owner(created);
    // The item is built from the raw bytes of the stat structure and the path, with no further
    // look at the disk here.
    const int result = created->Initialize(reinterpret_cast<const unsigned char*>(&m_status), sizeof(m_status),
                                           m_currentPath.GetValue());
    if (KIV_FAILED(result)) {
        return result;
    }
    // The caller's pointer changes only when the item is complete.
    item.Swap(owner);
    return KIV_OK;
}

int Fs::DirectoryEnumerator::Reset()
{
    // Nothing has been consumed since Open, so the directory need not be read again.
    if (m_atFirst && KIV_SUCCEEDED(m_firstResult)) {
        return m_firstResult;
    }
    // Initialize refuses an empty directory name, so an empty one here means it never succeeded in
    // storing one.
    if (m_directory.IsEmpty()) {
        return KIV_E_INVALID_ARG;
    }
    // Reads the directory afresh, so entries added or removed since then show up in the new pass.
    return Open();
}

int Fs::GetDirectoryEnumerator(ItemEnumeratorPointer& enumerator, const char* directory, const char* mask,
                               EnumerationFlags flags)
{
    DirectoryEnumerator* created = new (std::nothrow) DirectoryEnumerator;
    if (created == nullptr) {
        return KIV_E_OUT_OF_MEMORY;
    }
    ItemEnumeratorPointer owner(created);
    const int result = created->Initialize(directory, mask, flags);
    // A directory without matching entries is a success too: the caller gets the enumerator along
    // with KIV_I_NO_MORE_ITEMS.
    if (KIV_SUCCEEDED(result)) {
        enumerator.Swap(owner);
    }
    return result;
}

int Fs::GetDirectoryItem(ItemPointer& item, const char* path)
{
    // The item is found by searching the parent directory for its last name: "dir/a.txt" is split
    // into the directory "dir" and the name "a.txt".
    KivBasStringBase<char> name;
    int result = KivBasFsPath::GetFileName(name, path);
    if (KIV_FAILED(result)) {
        return result;
    }
    KivBasStringBase<char> directory;
    result = KivBasFsPath::GetDirectoryName(directory, path);
    if (KIV_FAILED(result)) {
        return result;
    }
    // A bare name such as "a.txt" has no directory part, and Initialize would refuse an empty one.
    if (directory.IsEmpty()) {
        result = directory.Assign(".");
        if (KIV_FAILED(result)) {
            return result;
        }
    }
    // The name is looked up as it is: wildcard characters in it are literal.
    KivBasStringBase<char> mask;
    result = LiteralMask(mask, name);
    if (KIV_FAILED(result)) {
        return result;
    }
    DirectoryEnumerator enumerator;
    result = enumerator.Initialize(directory.GetValue(), mask.GetValue(), EnumerationFlags(EnumerateAll));
    if (KIV_FAILED(result)) {
        return result;
    }
    // Not a failure code, so the check above lets it through; for a single path it means that the
    // entry does not exist.
    if (result == KIV_I_NO_MORE_ITEMS) {
        return KIV_E_NO_CURRENT_ITEM;
    }
    // Initialize has already stopped at the match, so no MoveNext is needed; the local enumerator
    // closes the directory on return.
    return enumerator.GetValue(item);
}
