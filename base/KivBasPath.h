// Path-string operations: splitting into directory, name and extension, joining,
// roots, absolute paths, the temporary directory and random file names. They work
// on the text alone ("/" is the only separator; "." and ".." are not resolved).
#pragma once

#include "base/KivBasStringBase.h"

// Every operation exists for a string path and, with the same behaviour, for a
// C-string path (copied into a string first; a null pointer is the empty path).
// Results go into a caller's string, which may also be the path argument.
class KivBasFsPath {
public:
    static constexpr char directorySeparatorChar = '/';
    static constexpr char alternateDirectorySeparatorChar = '/';
    static constexpr char volumeSeparatorChar = '/';
    static constexpr char environmentPathSeparator = ':';
    // No character is invalid in a path here.
    static constexpr const char* invalidPathChars = "";

    static bool IsFilePathSeparator(char c) { return c == directorySeparatorChar; }

    // The first character is "/"; an empty path is not rooted.
    static bool IsPathRooted(const KivBasStringBase<char>& path);
    static bool IsPathRooted(const char* path);

    // 1 for a rooted path, else 0.
    static unsigned int GetRootLength(const KivBasStringBase<char>& path);
    static unsigned int GetRootLength(const char* path);

    // "/" for a rooted path, else empty.
    static int GetPathRoot(KivBasStringBase<char>& root, const KivBasStringBase<char>& path);
    static int GetPathRoot(KivBasStringBase<char>& root, const char* path);

    // There are no volumes: always empty.
    static int GetVolumeFromPath(KivBasStringBase<char>& volume, const KivBasStringBase<char>& path);
    static int GetVolumeFromPath(KivBasStringBase<char>& volume, const char* path);

    // A "." after the last "/" that is not the last character.
    static bool HasExtension(const KivBasStringBase<char>& path);
    static bool HasExtension(const char* path);

    // From that "." to the end, else empty.
    static int GetExtension(KivBasStringBase<char>& extension, const KivBasStringBase<char>& path);
    static int GetExtension(KivBasStringBase<char>& extension, const char* path);

    // The text after the last "/"; the whole path when it has none.
    static int GetFileName(KivBasStringBase<char>& name, const KivBasStringBase<char>& path);
    static int GetFileName(KivBasStringBase<char>& name, const char* path);

    // The file name cut before its last "."; the whole name when it has none.
    static int GetFileNameWithoutExtension(KivBasStringBase<char>& name, const KivBasStringBase<char>& path);
    static int GetFileNameWithoutExtension(KivBasStringBase<char>& name, const char* path);

    // The text before the last "/" without trailing "/" ("/" when nothing remains);
    // empty when the path has no "/".
    static int GetDirectoryName(KivBasStringBase<char>& directory, const KivBasStringBase<char>& path);
    static int GetDirectoryName(KivBasStringBase<char>& directory, const char* path);

    // second when first is empty or second is rooted; first when second is empty;
    // else first, "/" (unless first ends with one) and second.
    static int Combine(KivBasStringBase<char>& result, const KivBasStringBase<char>& first,
                       const KivBasStringBase<char>& second);
    static int Combine(KivBasStringBase<char>& result, const char* first, const char* second);

    // A rooted path unchanged, else combined with the current directory.
    static int GetFullPath(KivBasStringBase<char>& result, const KivBasStringBase<char>& path);
    static int GetFullPath(KivBasStringBase<char>& result, const char* path);

    // Nothing to normalise or lengthen here: the path unchanged.
    static int GetNormalizedPath(KivBasStringBase<char>& result, const KivBasStringBase<char>& path);
    static int GetNormalizedPath(KivBasStringBase<char>& result, const char* path);
    static int GetLongPath(KivBasStringBase<char>& result, const KivBasStringBase<char>& path);
    static int GetLongPath(KivBasStringBase<char>& result, const char* path);

    // TMPDIR when it is set and names an existing directory, else "/tmp".
    static int GetTempDirPath(KivBasStringBase<char>& result);

    // A new random GUID in its 36-character text form; result is left as it was
    // when no identifier can be made. Always 0.
    static int GetRandomFileName(KivBasStringBase<char>& result);

    // Replaces the extension in place: the text before the last "." of the file
    // name (the whole path when there is none, or it starts the path), then "."
    // unless extension starts with one, then extension. A path ending in "/"
    // stays unchanged.
    static int ChangeExtension(KivBasStringBase<char>& path, const KivBasStringBase<char>& extension);
    static int ChangeExtension(KivBasStringBase<char>& path, const char* extension);
};

namespace detail {
// No device aliases to eliminate on this platform: 0, nothing changed.
int KivBasFileSystemWinEliminateDosDeviceAliasPath(const char** path, KivBasStringBase<char>& buffer);
}  // namespace detail
