// Copying and moving single files and renaming directories. A copy that
// replaces a file is written beside it first, so the old file survives a
// failed copy; moves that must not replace are refused by the kernel itself.
#include "base/KivBasFsFileSystem.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/KivBasFile.h"
#include "base/KivBasFileId.h"
#include "base/KivBasPath.h"
#include "base/KivBasResult.h"

namespace {

using Fs = KivBasFsFileSystem;
using Rights = KivBasFlags<KivBasSecurityDescriptor::Right>;

// Name of the temporary file a replacing copy writes, beside the target; mkostemp
// replaces the X's with random characters.
constexpr const char* COPY_TEMPLATE = ".kivcopy.XXXXXX";

int ErrnoCode() { return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR); }

int First(int current, int next) { return KIV_FAILED(current) ? current : next; }

// A stream over the temporary file's descriptor; it owns and closes it.
class AdoptedFile : public KivBasFileImplementation {
public:
    explicit AdoptedFile(int descriptor)
    {
        m_descriptor = descriptor;
        m_rights = Rights(KivBasSecurityDescriptor::RightWrite);
    }
    ~AdoptedFile() override { Close(); }
    int Descriptor() const { return m_descriptor; }
};

// Copies source into a new private file beside target and renames it over
// target, which is the regular file described by old. Owner and permission
// bits of the old file are carried over; on any failure the temporary file is
// removed and target is untouched.
int CopyReplacing(const char* source, const char* target, const struct stat& old)
{
    KivBasStringBase<char> directory;
    int result = KivBasFsPath::GetDirectoryName(directory, target);
    if (KIV_FAILED(result)) {
        return result;
    }
    KivBasStringBase<char> temporary;
    result = KivBasFsPath::Combine(temporary, directory.IsEmpty() ? "." : directory.GetValue(), COPY_TEMPLATE);
    if (KIV_FAILED(result)) {
        return result;
    }
    KivBasFile input;
    result = input.Open(source, KivBasFile::OpenModeOpenExisting, Rights(KivBasSecurityDescriptor::RightRead));
    if (KIV_FAILED(result)) {
        return result;
    }
    // mkostemp creates the file 0600 with O_EXCL, so nobody else can have it.
    const int descriptor = mkostemp(temporary.Begin(), O_CLOEXEC);
    if (descriptor < 0) {
        result = ErrnoCode();
        input.Close();
        return result;
    }
    AdoptedFile output(descriptor);
    result = output.CopyFrom(input, KivBasStream::COPY_TO_END);
    if (KIV_SUCCEEDED(result) && (old.st_uid != geteuid() || old.st_gid != getegid())) {
        // Only a privileged process may give the file back to another owner;
        // otherwise the copy belongs to the process, as a new file would.
        (void)fchown(output.Descriptor(), old.st_uid, old.st_gid);
    }
    if (KIV_SUCCEEDED(result) && fchmod(output.Descriptor(), old.st_mode & 0777) != 0) {
        result = ErrnoCode();
    }
    result = First(result, input.Close());
    result = First(result, output.Close());
    if (KIV_SUCCEEDED(result) && rename(temporary.GetValue(), target) != 0) {
        result = ErrnoCode();
    }
    if (KIV_FAILED(result)) {
        unlink(temporary.GetValue());
    }
    return result;
}

// The file a replacing copy has to replace: target itself, or for a symbolic
// link the file it leads to (writing through the link is what the copy means).
int ResolveTarget(KivBasStringBase<char>& resolved, const char* target)
{
    struct stat link;
    if (lstat(target, &link) != 0) {
        return ErrnoCode();
    }
    if (!S_ISLNK(link.st_mode)) {
        return resolved.Assign(target);
    }
    char* real = realpath(target, nullptr);
    if (real == nullptr) {
        return ErrnoCode();
    }
    const int result = resolved.Assign(real);
    free(real);
    return result;
}

}  // namespace

int Fs::Copy(const char* source, const char* target, FileOverwriteParamters overwrite)
{
    int result = FileExists(source);
    if (KIV_FAILED(result)) {
        return result;
    }
    if (target == nullptr) {
        return KIV_E_INVALID_ARG;
    }
    if (overwrite == OverwriteExisting) {
        struct stat existing;
        if (stat(target, &existing) == 0) {
            KivBasFileId sourceId;
            result = KivBasFileId::GetId(sourceId, source);
            if (KIV_FAILED(result)) {
                return result;
            }
            KivBasFileId targetId;
            if (KIV_SUCCEEDED(KivBasFileId::GetId(targetId, target)) && sourceId.Equal(targetId)) {
                return KIV_E_INVALID_ARG;
            }
            // Anything but a regular file goes the direct way below, which fails
            // for it as opening it for writing would.
            if (S_ISREG(existing.st_mode)) {
                KivBasStringBase<char> resolved;
                result = ResolveTarget(resolved, target);
                if (KIV_FAILED(result)) {
                    return result;
                }
                return CopyReplacing(source, resolved.GetValue(), existing);
            }
        }
    }
    KivBasFile input;
    result = input.Open(source, KivBasFile::OpenModeOpenExisting, Rights(KivBasSecurityDescriptor::RightRead));
    if (KIV_FAILED(result)) {
        return result;
    }
    KivBasFile output;
    result = output.Open(target,
                         overwrite == FailIfExists ? KivBasFile::OpenModeCreateNew : KivBasFile::OpenModeCreateAlways,
                         Rights(KivBasSecurityDescriptor::RightWrite));
    if (KIV_SUCCEEDED(result)) {
        result = output.CopyFrom(input, KivBasStream::COPY_TO_END);
    }
    result = First(result, input.Close());
    return First(result, output.Close());
}

int Fs::Move(const char* source, const char* target, FileOverwriteParamters overwrite)
{
    int result = FileExists(source);
    if (KIV_FAILED(result)) {
        return result;
    }
    if (target == nullptr) {
        return KIV_E_INVALID_ARG;
    }
    int renamed;
    if (overwrite == FailIfExists) {
        struct stat existing;
        if (lstat(target, &existing) == 0) {
            struct stat from;
            if (lstat(source, &from) != 0 || from.st_dev != existing.st_dev || from.st_ino != existing.st_ino) {
                return KIV_E_FAILED;
            }
            // Another name of the same file: renaming replaces nothing.
            renamed = rename(source, target);
        } else {
            // The kernel refuses a target that appeared since the lstat.
            renamed = renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE);
            if (renamed != 0 && errno == EEXIST) {
                return KIV_E_FAILED;
            }
        }
    } else {
        renamed = rename(source, target);
    }
    if (renamed == 0) {
        return KIV_OK;
    }
    if (errno != EXDEV) {
        return ErrnoCode();
    }
    result = Copy(source, target, overwrite);
    if (KIV_FAILED(result)) {
        return result;
    }
    return Delete(source);
}

int Fs::MoveDir(const char* from, const char* to)
{
    int result = DirectoryExists(from);
    if (KIV_FAILED(result)) {
        return result;
    }
    if (to == nullptr) {
        return KIV_E_INVALID_ARG;
    }
    struct stat existing;
    if (lstat(to, &existing) == 0) {
        return KIV_E_FAILED;
    }
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) != 0) {
        return errno == EEXIST ? KIV_E_FAILED : ErrnoCode();
    }
    return KIV_OK;
}
