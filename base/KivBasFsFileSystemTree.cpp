// Operations over the contents of a directory: removing a directory tree and
// deleting, moving or copying the regular files that match a name mask.
#include "base/KivBasFsFileSystem.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/KivBasPath.h"
#include "base/KivBasResult.h"

namespace {

using Fs = KivBasFsFileSystem;

int ErrnoCode(int value) { return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, value); }

// Owns a directory stream opened from a descriptor.
class DirectoryStream {
public:
    DirectoryStream() = default;
    ~DirectoryStream() { Close(); }
    DirectoryStream(const DirectoryStream&) = delete;
    DirectoryStream& operator=(const DirectoryStream&) = delete;

    // Takes the descriptor in any case; the errno code when no stream can be made.
    int Adopt(int descriptor)
    {
        m_stream = fdopendir(descriptor);
        if (m_stream == nullptr) {
            const int error = errno;
            close(descriptor);
            return ErrnoCode(error);
        }
        return KIV_OK;
    }
    void Close()
    {
        if (m_stream != nullptr) {
            closedir(m_stream);
            m_stream = nullptr;
        }
    }
    DIR* Get() const { return m_stream; }

private:
    DIR* m_stream = nullptr;
};

// Opens a directory for reading without following a symbolic link in its last
// component, so a link planted in the tree never leads the removal elsewhere.
int OpenDirectoryAt(int parent, const char* name, DirectoryStream& stream)
{
    int fd;
    do {
        fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return ErrnoCode(errno);
    }
    return stream.Adopt(fd);
}

// Removes everything inside the open directory, depth first. Each entry is
// examined with lstat and removed relative to its directory's descriptor:
// links, FIFOs, sockets and devices are unlinked, never opened. The first
// failure ends the removal; entries that vanished meanwhile are skipped.
int EmptyDirectory(DirectoryStream& stream)
{
    const int parent = dirfd(stream.Get());
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(stream.Get());
        if (entry == nullptr) {
            return errno == 0 ? KIV_OK : ErrnoCode(errno);
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
            continue;
        }
        struct stat status;
        if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            return ErrnoCode(errno);
        }
        int flags = 0;
        if (S_ISDIR(status.st_mode)) {
            DirectoryStream child;
            int result = OpenDirectoryAt(parent, name, child);
            if (KIV_SUCCEEDED(result)) {
                result = EmptyDirectory(child);
            }
            if (KIV_FAILED(result)) {
                return result;
            }
            flags = AT_REMOVEDIR;
        }
        if (unlinkat(parent, name, flags) != 0 && errno != ENOENT) {
            return ErrnoCode(errno);
        }
    }
}

// What a mask operation does with one matching file of the source directory.
enum class FileAction { Delete, Move, Copy };

int ForEachFile(FileAction action, const char* directory, const char* targetDirectory, const char* mask,
                Fs::FileOverwriteParamters overwrite, unsigned int* count)
{
    unsigned int done = 0;
    if (count != nullptr) {
        *count = 0;
    }
    int result = Fs::DirectoryExists(directory);
    if (KIV_SUCCEEDED(result) && action != FileAction::Delete) {
        result = Fs::DirectoryExists(targetDirectory);
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    Fs::DirectoryEnumerator enumerator;
    result = enumerator.Initialize(directory, mask, Fs::EnumerationFlags(Fs::EnumerateFiles));
    while (result == KIV_OK) {
        Fs::ItemPointer item;
        result = enumerator.GetValue(item);
        KivBasStringBase<char> source;
        if (KIV_SUCCEEDED(result)) {
            result = item->GetFullName(source);
        }
        KivBasStringBase<char> target;
        if (KIV_SUCCEEDED(result) && action != FileAction::Delete) {
            result = KivBasFsPath::Combine(target, targetDirectory, item->GetName().GetValue());
        }
        if (KIV_SUCCEEDED(result)) {
            switch (action) {
            case FileAction::Delete:
                result = Fs::Delete(source.GetValue());
                break;
            case FileAction::Move:
                result = Fs::Move(source.GetValue(), target.GetValue(), overwrite);
                break;
            case FileAction::Copy:
                result = Fs::Copy(source.GetValue(), target.GetValue(), overwrite);
                break;
            }
        }
        if (KIV_FAILED(result)) {
            break;
        }
        ++done;
        result = enumerator.MoveNext();
    }
    if (count != nullptr) {
        *count = done;
    }
    return KIV_FAILED(result) ? result : KIV_OK;
}

}  // namespace

int Fs::DeleteDir(const char* path, bool recursive)
{
    if (path == nullptr) {
        return KIV_E_INVALID_ARG;
    }
    // Without trailing slashes, so that a link given as the tree itself is not
    // resolved either: opening it fails and rmdir reports what it is.
    KivBasStringBase<char> tree;
    int contents = tree.Assign(path);
    if (KIV_FAILED(contents)) {
        return contents;
    }
    while (tree.GetSizeInElements() > 1 && tree[tree.GetSizeInElements() - 1] == '/') {
        contents = tree.Erase(tree.GetSizeInElements() - 1, 1);
        if (KIV_FAILED(contents)) {
            return contents;
        }
    }
    if (recursive) {
        DirectoryStream stream;
        contents = OpenDirectoryAt(AT_FDCWD, tree.GetValue(), stream);
        if (KIV_SUCCEEDED(contents)) {
            const int emptied = EmptyDirectory(stream);
            if (KIV_FAILED(emptied)) {
                return emptied;
            }
        }
    }
    if (rmdir(tree.GetValue()) != 0) {
        return ErrnoCode(errno);
    }
    return contents;
}

int Fs::DeleteFiles(const char* directory, const char* mask, unsigned int* count)
{
    return ForEachFile(FileAction::Delete, directory, nullptr, mask, OverwriteExisting, count);
}

int Fs::MoveFiles(const char* sourceDirectory, const char* targetDirectory, const char* mask,
                  FileOverwriteParamters overwrite, unsigned int* count)
{
    return ForEachFile(FileAction::Move, sourceDirectory, targetDirectory, mask, overwrite, count);
}

int Fs::CopyFiles(const char* sourceDirectory, const char* targetDirectory, const char* mask,
                  FileOverwriteParamters overwrite, unsigned int* count)
{
    return ForEachFile(FileAction::Copy, sourceDirectory, targetDirectory, mask, overwrite, count);
}
