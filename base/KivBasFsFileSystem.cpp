// Queries and single-path changes of the file system: existence, attributes,
// times and sizes, deleting a file, creating a directory, and the test for the
// kernel's virtual file systems.
#include "base/KivBasFsFileSystem.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "base/KivBasResult.h"
#include "base/KivBasSecurityDescriptor.h"
#include "base/KivBasTime.h"

namespace {

// Permission bits of a directory created without a security descriptor; the
// process's file-creation mask takes away what it forbids.
constexpr mode_t DEFAULT_DIRECTORY_PERMISSIONS = 0777;

// The time value that leaves a file time as it is.
constexpr unsigned long long KEEP_TIME = ~0ULL;

// Reads errno, so it has to run straight after the failing call, before another library call can
// overwrite the value.
int ErrnoCode() { return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR); }

// stat following links; a null path is refused before it reaches the system.
int StatPath(const char* path, struct stat& status)
{
    // Links are followed, so callers see the type, size and times of what a link leads to, and a
    // dangling link fails like a missing path. On failure status must not be read, since callers
    // pass it in uninitialized.
    if (path == nullptr) {
        return KIV_E_INVALID_ARG;
    }
    if (stat(path, &status) != 0) {
        return ErrnoCode();
    }
    return KIV_OK;
}

// The seconds of a time to set, or the current one when it is to stay.
int TimeToSet(timespec& result, unsigned long long value)
{
    result.tv_nsec = 0;
    // With UTIME_OMIT in tv_nsec the system ignores tv_sec, so that field may stay unset here.
    // KEEP_TIME must be caught before the conversion, which would otherwise treat it as a real
    // time.
    if (value == KEEP_TIME) {
        result.tv_nsec = UTIME_OMIT;
        return KIV_OK;
    }
    time_t seconds = 0;
    const int converted = KivConvertKivTimeToTimeT(seconds, value);
    if (KIV_FAILED(converted)) {
        return converted;
    }
    result.tv_sec = seconds;
    return KIV_OK;
}

}  // namespace

int KivBasFsFileSystem::GetAttributes(const char* path, KivBasFsFileAttributes& attributes)
{
    struct stat status;
    const int result = StatPath(path, status);
    if (KIV_FAILED(result)) {
        return result;
    }
    // A directory with permissions 0755 has the mode 0x41ED; masking with 0xF000 later gives
    // 0x4000, which IsDirectory tests for. As StatPath follows links, IsLink is never true for a
    // value obtained here.
    attributes.InitializeFileAttributes(static_cast<unsigned long long>(status.st_mode & 0xFFFFu));
    return KIV_OK;
}

int KivBasFsFileSystem::SetAttributes(const char*, const KivBasFsFileAttributes&) { return KIV_E_NOT_SUPPORTED; }

int KivBasFsFileSystem::FileExists(const char* path)
{
    struct stat status;
    const int result = StatPath(path, status);
    if (KIV_FAILED(result)) {
        return result;
    }
    // A path that exists but is a directory, device or socket also ends in KIV_E_FILE_NOT_FOUND. A
    // link to a regular file passes, so Copy and Move accept one as their source.
    return S_ISREG(status.st_mode) ? KIV_OK : KIV_E_FILE_NOT_FOUND;
}

int KivBasFsFileSystem::DirectoryExists(const char* path)
{
    struct stat status;
    const int result = StatPath(path, status);
    if (KIV_FAILED(result)) {
        return result;
    }
    return S_ISDIR(status.st_mode) ? KIV_OK : KIV_E_DIRECTORY_NOT_FOUND;
}

int KivBasFsFileSystem::Delete(const char* path)
{
    if (path == nullptr) {
        return KIV_E_INVALID_ARG;
    }
    // unlink removes a name, not necessarily the data: other hard links keep the file alive.
    // Directories are refused with an error. Move relies on this as its last step after copying
    // across file systems.
    return unlink(path) == 0 ? KIV_OK : ErrnoCode();
}

int KivBasFsFileSystem::CreateDir(const char* path, KivBasSecurityDescriptor* descriptor)
{
    if (path == nullptr) {
        return KIV_E_INVALID_ARG;
    }
    const mode_t permissions =
        descriptor != nullptr ? descriptor->GetUnixAccessPermissions() : DEFAULT_DIRECTORY_PERMISSIONS;
    // With no descriptor and a file-creation mask of 022, 0777 becomes 0755. Only the last path
    // component is created; a missing parent or an existing target is an error.
    return mkdir(path, permissions) == 0 ? KIV_OK : ErrnoCode();
}

int KivBasFsFileSystem::SetFileTimes(const char* path, const unsigned long long&, const unsigned long long& write,
                                     const unsigned long long& access, bool)
{
    struct stat status;
    int result = StatPath(path, status);
    if (KIV_FAILED(result)) {
        return result;
    }
    // A time that stays is not rewritten at all, so it keeps its fraction of a second.
    timespec times[2];
    // utimensat expects the access time in element 0 and the write time in element 1, the reverse
    // of the parameter order. Both are converted before the system call, so a value that cannot be
    // converted leaves both file times unchanged.
    result = TimeToSet(times[0], access);
    if (KIV_FAILED(result)) {
        return result;
    }
    result = TimeToSet(times[1], write);
    if (KIV_FAILED(result)) {
        return result;
    }
    // The flags value 0 follows links, which matches the StatPath check above.
    return utimensat(AT_FDCWD, path, times, 0) == 0 ? KIV_OK : ErrnoCode();
}

int KivBasFsFileSystem::SetFileAccessTime(const char* path, const unsigned long long& time, bool flag)
{
    return SetFileTimes(path, KEEP_TIME, KEEP_TIME, time, flag);
}

int KivBasFsFileSystem::SetFileWriteTime(const char* path, const unsigned long long& time, bool flag)
{
    return SetFileTimes(path, KEEP_TIME, time, KEEP_TIME, flag);
}

int KivBasFsFileSystem::SetFileCreationTime(const char* path, const unsigned long long& time, bool flag)
{
    // Access and write time are both kept and SetFileTimes ignores the creation value, so no time
    // changes; the result mainly tells whether the path could be looked up.
    return SetFileTimes(path, time, KEEP_TIME, KEEP_TIME, flag);
}

int KivBasFsFileSystem::GetFileTimes(const char* path, unsigned long long& creation, unsigned long long& write,
                                     unsigned long long& access)
{
    struct stat status;
    int result = StatPath(path, status);
    if (KIV_FAILED(result)) {
        return result;
    }
    // Only whole seconds are converted, so fractions are lost. The outputs are filled one after
    // another: if a later conversion fails, the earlier ones have already been overwritten.
    result = KivConvertTimeTToKivTime(creation, status.st_ctime);
    if (KIV_FAILED(result)) {
        return result;
    }
    result = KivConvertTimeTToKivTime(write, status.st_mtime);
    if (KIV_FAILED(result)) {
        return result;
    }
    return KivConvertTimeTToKivTime(access, status.st_atime);
}

int KivBasFsFileSystem::GetFileCreationTime(const char* path, unsigned long long& time)
{
    unsigned long long write = 0;
    unsigned long long access = 0;
    // All three times are converted even though one is wanted, so a failure in either of the
    // others is returned as well.
    return GetFileTimes(path, time, write, access);
}

int KivBasFsFileSystem::GetFileWriteTime(const char* path, unsigned long long& time)
{
    unsigned long long creation = 0;
    unsigned long long access = 0;
    return GetFileTimes(path, creation, time, access);
}

int KivBasFsFileSystem::GetFileAccessTime(const char* path, unsigned long long& time)
{
    unsigned long long creation = 0;
    unsigned long long write = 0;
    return GetFileTimes(path, creation, write, time);
}

int KivBasFsFileSystem::GetFileSize(const char* path, long long& size)
{
    struct stat status;
    const int result = StatPath(path, status);
    if (KIV_FAILED(result)) {
        return result;
    }
    // size is written only on success. For a link this is the size of the file it leads to.
    size = static_cast<long long>(status.st_size);
    return KIV_OK;
}

bool KivBasFsFileSystem::IsOnSpecialFileSystem(const char* path)
{
    if (path == nullptr) {
        return false;
    }
    // False also covers a path that could not be examined, so it does not prove that the path lies
    // on an ordinary file system.
    struct statfs info;
    if (statfs(path, &info) != 0) {
        return false;
    }
    return info.f_type == PROC_SUPER_MAGIC || info.f_type == SYSFS_MAGIC;
}
