// Path-string operations and the process's current directory.
// Each result is built in a local string and swapped in at the end, so a result
// argument may be the path argument itself and a failure leaves it as it was.
#include "base/KivBasPath.h"

#include <unistd.h>

#include <cerrno>

#include "base/KivBasFileSystem.h"
#include "base/KivBasGuid.h"
#include "base/KivBasPlatform.h"

namespace {

using String = KivBasStringBase<char>;

// Positions are unsigned, so a missing one is marked by the largest value instead of -1. It must
// be compared before any arithmetic, since kNotFound + 1 wraps to 0.
constexpr unsigned int kNotFound = 0xFFFFFFFFu;
constexpr unsigned int kFirstCwdBufferSize = 256;

// Position of the last "/" in the text, or kNotFound.
unsigned int LastSeparator(const String& path)
{
    const char* text = path.GetValue();
    // The index runs one ahead of the character it looks at, so the unsigned counter can stop at 0
    // without wrapping, and an empty path never enters the loop. For "a/b/c" it starts at 5, meets
    // the "/" at i = 4 and returns 3.
    for (unsigned int i = path.GetSizeInElements(); i > 0; --i) {
        if (text[i - 1] == '/') {
            return i - 1;
        }
    }
    return kNotFound;
}

// Position of the "." that starts the extension: the last "." after the last "/"
// that is not the last character; kNotFound otherwise.
unsigned int ExtensionDot(const String& path)
{
    const char* text = path.GetValue();
    const unsigned int length = path.GetSizeInElements();
    for (unsigned int i = length; i > 0; --i) {
        const char c = text[i - 1];
        // A "/" met first means the file name holds no ".", so the one in "a.b/c" belongs to a
        // directory and is not taken.
        if (c == '/') {
            return kNotFound;
        }
        if (c == '.') {
            // The first "." met from the end decides: "name.tar.gz" gives 8, while "a.b." gives
            // kNotFound and does not fall back to the "." at 1.
            return i == length ? kNotFound : i - 1;
        }
    }
    return kNotFound;
}

// Last step of the operations that build a local result. The caller's old text moves into built
// and goes away with that local, so once this has run a path argument that is the same string as
// result no longer holds the path.
int Deliver(String& result, String& built)
{
    result.Swap(built);
    return KIV_OK;
}

// Runs a string operation on a C-string path copied into a string first.
template <class Op>
int WithCopy(const char* path, Op op)
{
    String copy;
    // The copy also cuts the tie to the caller's memory, because path may point into the very
    // string that op replaces. It lives only until op returns, so op must not keep a reference to
    // it.
    const int r = copy.Assign(path);
    // Copy errors and the value of op share one return value, so op has to keep negative numbers
    // for failures.
    if (r < 0) {
        return r;
    }
    return op(copy);
}

}  // namespace

bool KivBasFsPath::IsPathRooted(const String& path) { return !path.IsEmpty() && path.GetValue()[0] == '/'; }

bool KivBasFsPath::IsPathRooted(const char* path)
{
    // A failed copy is negative and "not rooted" is 0; the comparison with 0 turns both into
    // false.
    return WithCopy(path, [](const String& p) { return IsPathRooted(p) ? 1 : 0; }) > 0;
}

unsigned int KivBasFsPath::GetRootLength(const String& path) { return IsPathRooted(path) ? 1 : 0; }

unsigned int KivBasFsPath::GetRootLength(const char* path) { return IsPathRooted(path) ? 1 : 0; }

int KivBasFsPath::GetPathRoot(String& root, const String& path)
{
    String built;
    if (IsPathRooted(path)) {
        const int r = built.Assign("/");
        if (r < 0) {
            return r;
        }
    }
    return Deliver(root, built);
}

int KivBasFsPath::GetPathRoot(String& root, const char* path)
{
    return WithCopy(path, [&](const String& p) { return GetPathRoot(root, p); });
}

int KivBasFsPath::GetVolumeFromPath(String& volume, const String&)
{
    // No step here can fail, so the result is cleared directly instead of through a local string.
    volume.Clear();
    return KIV_OK;
}

int KivBasFsPath::GetVolumeFromPath(String& volume, const char*)
{
    volume.Clear();
    return KIV_OK;
}

bool KivBasFsPath::HasExtension(const String& path) { return ExtensionDot(path) != kNotFound; }

bool KivBasFsPath::HasExtension(const char* path)
{
    return WithCopy(path, [](const String& p) { return HasExtension(p) ? 1 : 0; }) > 0;
}

int KivBasFsPath::GetExtension(String& extension, const String& path)
{
    String built;
    const unsigned int dot = ExtensionDot(path);
    if (dot != kNotFound) {
        // The "." itself is part of the result: for "a.txt" the dot is at 1 and the 5 - 1 = 4
        // characters ".txt" are taken.
        const int r = built.Assign(path.GetValue() + dot, path.GetSizeInElements() - dot);
        if (r < 0) {
            return r;
        }
    }
    return Deliver(extension, built);
}

int KivBasFsPath::GetExtension(String& extension, const char* path)
{
    return WithCopy(path, [&](const String& p) { return GetExtension(extension, p); });
}

int KivBasFsPath::GetFileName(String& name, const String& path)
{
    const unsigned int slash = LastSeparator(path);
    // The marker has to be handled apart from real positions. For "dir/" the "/" is at 3, so start
    // is 4, the length is 0 and the name comes out empty.
    const unsigned int start = slash == kNotFound ? 0 : slash + 1;
    String built;
    const int r = built.Assign(path.GetValue() + start, path.GetSizeInElements() - start);
    if (r < 0) {
        return r;
    }
    return Deliver(name, built);
}

int KivBasFsPath::GetFileName(String& name, const char* path)
{
    return WithCopy(path, [&](const String& p) { return GetFileName(name, p); });
}

int KivBasFsPath::GetFileNameWithoutExtension(String& name, const String& path)
{
    String built;
    int r = GetFileName(built, path);
    if (r < 0) {
        return r;
    }
    const char* text = built.GetValue();
    // This cuts at any last ".", unlike ExtensionDot: "name." becomes "name" although it has no
    // extension, and ".profile" becomes empty. No "/" check is needed, as GetFileName has already
    // removed the directories.
    for (unsigned int i = built.GetSizeInElements(); i > 0; --i) {
        if (text[i - 1] == '.') {
            r = built.ResizeElements(i - 1);
            if (r < 0) {
                return r;
            }
            break;
        }
    }
    return Deliver(name, built);
}

int KivBasFsPath::GetFileNameWithoutExtension(String& name, const char* path)
{
    return WithCopy(path, [&](const String& p) { return GetFileNameWithoutExtension(name, p); });
}

int KivBasFsPath::GetDirectoryName(String& directory, const String& path)
{
    String built;
    const unsigned int slash = LastSeparator(path);
    if (slash != kNotFound) {
        // Runs of separators count as one. In "/usr//lib" the last "/" is at 5, end steps back to
        // 4 and the result is "/usr"; in "//a" end reaches 0 and the root is delivered.
        unsigned int end = slash;
        while (end > 0 && path.GetValue()[end - 1] == '/') {
            --end;
        }
        // A leading "/" alone, or only separators before the last one, is the root.
        const int r = end == 0 ? built.Assign("/") : built.Assign(path.GetValue(), end);
        if (r < 0) {
            return r;
        }
    }
    return Deliver(directory, built);
}

int KivBasFsPath::GetDirectoryName(String& directory, const char* path)
{
    return WithCopy(path, [&](const String& p) { return GetDirectoryName(directory, p); });
}

int KivBasFsPath::Combine(String& result, const String& first, const String& second)
{
    String built;
    int r = KIV_OK;
    // This test comes first, so two empty paths give an empty result and first is returned without
    // an added "/".
    if (second.IsEmpty()) {
        r = built.Assign(first);
    } else if (first.IsEmpty() || IsPathRooted(second)) {
        r = built.Assign(second);
    } else {
        r = built.Assign(first);
        // Both strings are known to be non-empty here, so the index of the last character cannot
        // wrap. "a" and "b" give "a/b", and so do "a/" and "b".
        if (r >= 0 && first.GetValue()[first.GetSizeInElements() - 1] != '/') {
            r = built.Append('/');
        }
        if (r >= 0) {
            r = built.Append(second);
        }
    }
    if (r < 0) {
        return r;
    }
    return Deliver(result, built);
}

int KivBasFsPath::Combine(String& result, const char* first, const char* second)
{
    String firstCopy;
    String secondCopy;
    int r = firstCopy.Assign(first);
    if (r >= 0) {
        r = secondCopy.Assign(second);
    }
    if (r < 0) {
        return r;
    }
    return Combine(result, firstCopy, secondCopy);
}

int KivBasFsPath::GetFullPath(String& result, const String& path)
{
    if (IsPathRooted(path)) {
        String built;
        const int r = built.Assign(path);
        if (r < 0) {
            return r;
        }
        return Deliver(result, built);
    }
    String current;
    // Relative paths depend on the process-wide current directory at the time of the call, so the
    // same path can give another result after SetCurrentDirectoryPath. An empty path yields the
    // directory itself through Combine.
    const int r = KivBasFsFileSystem::GetCurrentDirectoryPath(current);
    if (r < 0) {
        return r;
    }
    return Combine(result, current, path);
}

int KivBasFsPath::GetFullPath(String& result, const char* path)
{
    return WithCopy(path, [&](const String& p) { return GetFullPath(result, p); });
}

int KivBasFsPath::GetNormalizedPath(String& result, const String& path)
{
    String built;
    const int r = built.Assign(path);
    if (r < 0) {
        return r;
    }
    return Deliver(result, built);
}

int KivBasFsPath::GetNormalizedPath(String& result, const char* path)
{
    return WithCopy(path, [&](const String& p) { return GetNormalizedPath(result, p); });
}

int KivBasFsPath::GetLongPath(String& result, const String& path) { return GetNormalizedPath(result, path); }

int KivBasFsPath::GetLongPath(String& result, const char* path) { return GetNormalizedPath(result, path); }

int KivBasFsPath::GetTempDirPath(String& result) { return detail::KivBasGetTempFolder(result); }

int KivBasFsPath::GetRandomFileName(String& result)
{
    KivBasGuid guid;
    // Neither failure code is passed on; a caller that must notice one can hand in an empty string
    // and test whether it is still empty.
    if (KivBasGuid::Create(guid) < 0) {
        return KIV_OK;
    }
    String built;
    if (guid.GetString(built) < 0) {
        return KIV_OK;
    }
    result.Swap(built);
    return KIV_OK;
}

int KivBasFsPath::ChangeExtension(String& path, const String& extension)
{
    const char* text = path.GetValue();
    const unsigned int length = path.GetSizeInElements();
    unsigned int baseLength = 0;
    // Only the file name is searched, as the loop stops at the first "/" from the end. In
    // "a/b.c/d" it stops at the "/" before "d", baseLength stays 0 and the new extension goes
    // after the whole path.
    for (unsigned int i = length; i > 0; --i) {
        const char c = text[i - 1];
        if (c == '.') {
            baseLength = i - 1;
            break;
        }
        if (c == '/') {
            if (i == length) {
                return KIV_OK;
            }
            break;
        }
    }
    // 0 stands both for no "." and for one at the very start, so ".profile" with "txt" becomes
    // ".profile.txt". In "dir/.x" the "." is at 4, so that name is replaced and gives "dir/.txt".
    if (baseLength == 0) {
        baseLength = length;
    }
    String built;
    int r = built.Assign(text, baseLength);
    // An empty extension still gets its ".", so "a.txt" becomes "a." and not "a".
    if (r >= 0 && (extension.IsEmpty() || extension.GetValue()[0] != '.')) {
        r = built.Append('.');
    }
    if (r >= 0) {
        r = built.Append(extension);
    }
    if (r < 0) {
        return r;
    }
    return Deliver(path, built);
}

int KivBasFsPath::ChangeExtension(String& path, const char* extension)
{
    String copy;
    const int r = copy.Assign(extension);
    if (r < 0) {
        return r;
    }
    return ChangeExtension(path, copy);
}

int detail::KivBasFileSystemWinEliminateDosDeviceAliasPath(const char**, String&) { return KIV_OK; }

int KivBasFsFileSystem::GetCurrentDirectoryPath(String& path)
{
    String built;
    for (unsigned int size = kFirstCwdBufferSize;; size *= 2) {
        // getcwd is told size bytes, terminator included, while the string is asked for size - 1
        // elements; the two numbers must stay one apart.
        char* buffer = built.GetBuffer(size - 1);
        if (buffer == nullptr) {
            return KIV_E_OUT_OF_MEMORY;
        }
        if (getcwd(buffer, size) != nullptr) {
            break;
        }
        // ERANGE is the one error that a larger buffer cures. Others, such as a current directory
        // that has been removed, would repeat without end and are returned at once.
        if (errno != ERANGE) {
            return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
        }
        // Doubling 0x80000000 would wrap to 0, so the loop gives up before that step.
        if (size > 0x7FFFFFFFu) {
            return KIV_E_OUT_OF_MEMORY;
        }
    }
    // getcwd returns no length, so an all-ones argument is passed here where a count would stand.
    const int r = built.ResizeElements(0xFFFFFFFFu);
    if (r < 0) {
        return r;
    }
    return Deliver(path, built);
}

int KivBasFsFileSystem::SetCurrentDirectoryPath(const char* path)
{
    if (path == nullptr) {
        return KIV_E_INVALID_ARG;
    }
    // This changes the directory for the whole process, all threads included, and with it what
    // relative paths mean.
    if (chdir(path) != 0) {
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
    }
    return KIV_OK;
}

int KivBasFsFileSystem::SetCurrentDirectoryPath(const String& path) { return SetCurrentDirectoryPath(path.GetValue()); }
