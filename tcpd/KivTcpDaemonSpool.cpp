// The daemon's spool folder: made and locked at start-up, taken away at the
// stop, and the sweep at start-up that removes what daemons which no longer
// run (killed, crashed) left in the shared temporary folder.
#include "tcpd/KivTcpDaemon.h"

#include "base/KivBasPath.h"
#include "base/daemon/KivBasVirtualFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

// Another starting daemon may take a folder for a dead one's while it is
// being made; a new folder is made then, this many times at most.
constexpr int SPOOL_FOLDER_ATTEMPTS = 3;
// The character mkdtemp and mkostemp put in place of each X.
constexpr char TEMPLATE_CHARACTER = 'X';

int ErrnoCode(KivErrorCodeSeverity severity = KIV_SEVERITY_ERROR) { return KIV_CREATE_ERROR_CODE_FROM_ERRNO(severity); }

// Whether name is what mkdtemp or mkostemp makes of the template (its X's
// replaced by letters and digits), followed by suffix.
bool MatchesTemplate(const char* name, const char* nameTemplate, const char* suffix)
{
    for (; *nameTemplate != '\0'; ++nameTemplate, ++name) {
        const bool random = *nameTemplate == TEMPLATE_CHARACTER;
        if (*name == '\0' || (random ? std::isalnum(static_cast<unsigned char>(*name)) == 0 : *name != *nameTemplate))
            return false;
    }
    return std::strcmp(name, suffix) == 0;
}

// A spool file or the output file beside it, as the front ends make them.
bool IsSpoolFileName(const char* name)
{
    return MatchesTemplate(name, KivBasVirtualFile::NAME_TEMPLATE, "") ||
           MatchesTemplate(name, KivBasVirtualFile::NAME_TEMPLATE, KivTcpDaemon::SPOOL_OUTPUT_SUFFIX);
}

bool SameFile(const struct stat& one, const struct stat& other)
{
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// A listing of the folder open at descriptor, which stays the caller's.
DIR* OpenListing(int descriptor)
{
    const int own = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return nullptr;
    DIR* listing = fdopendir(own);
    if (listing == nullptr)
        close(own);
    return listing;
}

bool IsDotEntry(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

}  // namespace

int KivTcpDaemon::CreateSpoolFolder()
{
    const Trace trace(typedLogger, "CreateSpoolFolder", __LINE__);
    KivBasStringBase<char> temporary;
    int result = KivBasFsPath::GetTempDirPath(temporary);
    if (KIV_SUCCEEDED(result)) {
        RemoveDeadSpoolFolders(temporary);
        bool taken = true;
        for (int attempt = 0; attempt < SPOOL_FOLDER_ATTEMPTS && KIV_SUCCEEDED(result) && taken; ++attempt)
            result = MakeLockedSpoolFolder(temporary, taken);
        if (KIV_SUCCEEDED(result) && taken)
            result = KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, EBUSY);
    }
    if (KIV_SUCCEEDED(result)) {
        result = KivBasVirtualFile::SetVirtualFileFolder(spoolFolder.GetValue());
        if (KIV_FAILED(result))
            RemoveSpoolFolder();
    }
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Creating the spool folder failed. Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    return KIV_OK;
}

int KivTcpDaemon::MakeLockedSpoolFolder(const KivBasStringBase<char>& temporaryFolder, bool& taken)
{
    taken = false;
    KivBasStringBase<char> folder;
    int result = folder.Assign(temporaryFolder);
    if (KIV_SUCCEEDED(result) && (folder.IsEmpty() || folder.GetValue()[folder.GetSizeInElements() - 1] != '/'))
        result = folder.Append('/');
    if (KIV_SUCCEEDED(result))
        result = folder.Append(SPOOL_FOLDER_TEMPLATE);
    if (KIV_FAILED(result))
        return result;
    // mkdtemp makes it 0700 under a name drawn from the kernel's generator.
    if (mkdtemp(folder.Begin()) == nullptr)
        return ErrnoCode();
    const int directory = open(folder.GetValue(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) {
        result = ErrnoCode();
        rmdir(folder.GetValue());
        return result;
    }
    // Close-on-exec: no child may hold the lock after the daemon has gone.
    const int lock = openat(directory, SPOOL_LOCK_NAME, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) {
        result = ErrnoCode();
        close(directory);
        rmdir(folder.GetValue());
        return result;
    }
    struct stat locked;
    struct stat named;
    struct stat opened;
    struct stat reached;
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        // Another daemon's sweep holds it and takes the folder away.
        taken = errno == EWOULDBLOCK;
        result = taken ? KIV_OK : ErrnoCode();
    } else if (fstat(lock, &locked) != 0 || fstat(directory, &opened) != 0) {
        result = ErrnoCode();
    } else if (fstatat(directory, SPOOL_LOCK_NAME, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
               lstat(folder.GetValue(), &reached) != 0 || !SameFile(locked, named) || !SameFile(opened, reached)) {
        // A sweep took the lock for a dead one's before it was locked here
        // and has removed the folder.
        taken = true;
    }
    if (KIV_FAILED(result)) {
        unlinkat(directory, SPOOL_LOCK_NAME, 0);
        rmdir(folder.GetValue());
    }
    close(directory);
    if (KIV_FAILED(result) || taken) {
        close(lock);
        return result;
    }
    spoolFolder.Swap(folder);
    spoolLockDescriptor = lock;
    return KIV_OK;
}

void KivTcpDaemon::RemoveSpoolFolder()
{
    if (spoolFolder.IsEmpty())
        return;
    KivBasVirtualFile::SetVirtualFileFolder(nullptr);
    const int folder = open(spoolFolder.GetValue(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* listing = folder < 0 ? nullptr : OpenListing(folder);
    int result = listing == nullptr ? ErrnoCode(KIV_SEVERITY_WARNING) : KIV_OK;
    for (const dirent* entry = listing == nullptr ? nullptr : readdir(listing); entry != nullptr;
         entry = readdir(listing)) {
        if (!IsDotEntry(entry->d_name) && std::strcmp(entry->d_name, SPOOL_LOCK_NAME) != 0)
            result = KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_WARNING, ENOTEMPTY);
    }
    // The lock file goes last: a folder that still holds files keeps its
    // mark, and the next start removes them once this daemon has gone.
    if (KIV_SUCCEEDED(result) && unlinkat(folder, SPOOL_LOCK_NAME, 0) != 0)
        result = ErrnoCode(KIV_SEVERITY_WARNING);
    if (KIV_SUCCEEDED(result) && rmdir(spoolFolder.GetValue()) != 0)
        result = ErrnoCode(KIV_SEVERITY_WARNING);
    if (KIV_FAILED(result))
        LogText(KIV_LOG_LEVEL_WARN, __LINE__, "Removing the spool folder %s failed. Error code: 0x%x.",
                spoolFolder.GetValue(), static_cast<unsigned int>(result));
    if (listing != nullptr)
        closedir(listing);
    if (folder >= 0)
        close(folder);
    if (spoolLockDescriptor >= 0)
        close(spoolLockDescriptor);
    spoolLockDescriptor = -1;
    spoolFolder.Clear();
}

void KivTcpDaemon::RemoveDeadSpoolFolders(const KivBasStringBase<char>& temporaryFolder)
{
    const int temporary = open(temporaryFolder.GetValue(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = temporary < 0 ? nullptr : OpenListing(temporary);
    if (listing == nullptr) {
        LogText(KIV_LOG_LEVEL_WARN, __LINE__, "Looking for spool folders left in %s failed. Error code: 0x%x.",
                temporaryFolder.GetValue(), static_cast<unsigned int>(ErrnoCode(KIV_SEVERITY_WARNING)));
        if (temporary >= 0)
            close(temporary);
        return;
    }
    for (const dirent* entry = readdir(listing); entry != nullptr; entry = readdir(listing)) {
        if (!MatchesTemplate(entry->d_name, SPOOL_FOLDER_TEMPLATE, ""))
            continue;
        KivBasStringBase<char> path;
        if (KIV_SUCCEEDED(KivBasFsPath::Combine(path, temporaryFolder.GetValue(), entry->d_name)))
            RemoveDeadSpoolFolder(temporary, entry->d_name, path);
    }
    closedir(listing);
    close(temporary);
}

void KivTcpDaemon::RemoveDeadSpoolFolder(int temporaryDescriptor, const char* name, const KivBasStringBase<char>& path)
{
    // The temporary folder is shared: only a real folder of the daemon's own
    // user is entered, never one reached through a symbolic link.
    const uid_t user = geteuid();
    struct stat seen;
    if (fstatat(temporaryDescriptor, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(seen.st_mode) ||
        seen.st_uid != user)
        return;
    const int folder = openat(temporaryDescriptor, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened;
    if (folder < 0)
        return;
    if (fstat(folder, &opened) != 0 || !SameFile(seen, opened) || opened.st_uid != user) {
        close(folder);
        return;
    }
    // O_NONBLOCK: a FIFO in place of the lock file does not hold the start up.
    const int lock = openat(folder, SPOOL_LOCK_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat lockFile;
    if (lock < 0) {
        // Without the mark a live owner cannot be told from a dead one (a
        // daemon of an older version, or one making the folder right now).
        if (errno == ENOENT)
            LogText(KIV_LOG_LEVEL_INFO, __LINE__, "The spool folder %s has no lock file; it is left in place.",
                    path.GetValue());
        close(folder);
        return;
    }
    if (fstat(lock, &lockFile) != 0 || !S_ISREG(lockFile.st_mode) || lockFile.st_uid != user ||
        flock(lock, LOCK_EX | LOCK_NB) != 0) {
        // Locked: its daemon runs.
        close(lock);
        close(folder);
        return;
    }
    // Held until the folder is gone, so a second starting daemon leaves it to this one.
    unsigned int removed = 0;
    unsigned int kept = 0;
    DIR* listing = OpenListing(folder);
    if (listing == nullptr)
        ++kept;
    for (const dirent* entry = listing == nullptr ? nullptr : readdir(listing); entry != nullptr;
         entry = readdir(listing)) {
        if (IsDotEntry(entry->d_name) || std::strcmp(entry->d_name, SPOOL_LOCK_NAME) == 0)
            continue;
        struct stat file;
        if (IsSpoolFileName(entry->d_name) && fstatat(folder, entry->d_name, &file, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(file.st_mode) && file.st_uid == user && unlinkat(folder, entry->d_name, 0) == 0) {
            ++removed;
            continue;
        }
        ++kept;
        LogText(KIV_LOG_LEVEL_WARN, __LINE__, "%s/%s is not a spool file of kivtcpd's; it is left in place.",
                path.GetValue(), entry->d_name);
    }
    if (listing != nullptr)
        closedir(listing);
    if (kept == 0 && unlinkat(folder, SPOOL_LOCK_NAME, 0) == 0 && unlinkat(temporaryDescriptor, name, AT_REMOVEDIR) == 0)
        LogText(KIV_LOG_LEVEL_INFO, __LINE__,
                "Removed the spool folder %s with %u spool files of a kivtcpd that no longer runs.", path.GetValue(),
                removed);
    else
        LogText(KIV_LOG_LEVEL_WARN, __LINE__,
                "Removed %u spool files of a kivtcpd that no longer runs from %s; the folder is left in place.",
                removed, path.GetValue());
    close(lock);
    close(folder);
}
