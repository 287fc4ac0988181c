// Path-string operations, table-driven over both the string and the C-string forms,
// and the current directory (changed only in child processes).
#include "base/KivBasPath.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/KivBasFileSystem.h"
#include "support/KivTestAllocFailure.h"
#include "support/KivTestTempFolder.h"

namespace {

using String = KivBasStringBase<char>;

// ASSERT_EQ needs a function returning void and leaves just this helper: after a failed Assign the
// test is marked as failed, but the caller runs on.
void Set(String& s, const char* text) { ASSERT_EQ(s.Assign(text), KIV_OK); }

// A string made from a text, passed where a string path is taken.
struct Str {
    // The assignment goes through Set because ASSERT_EQ cannot be used directly in a constructor.
    // A temporary Str lives until the end of the full expression, long enough for the call it is
    // passed to.
    explicit Str(const char* text) { Set(value, text); }
    operator const String&() const { return value; }
    String value;
};

// Copies by stored size rather than up to a terminator, so a zero inside the string or a wrong
// size shows up in comparisons.
std::string Std(const String& s) { return std::string(s.GetValue(), s.GetSizeInElements()); }

struct SplitCase {
    const char* path;
    const char* directory;
    const char* fileName;
    const char* withoutExtension;
    const char* extension;
    bool hasExtension;
};

// Each operation on a string path and on the same C-string path gives one answer.
TEST(KivBasFsPath, SplitsPaths)
{
    // The directory loses the separators before the file name, but a root stays: a//b gives a,
    // while /a and //a give /. The extension starts at the last dot of the file name alone, so
    // a.b/c has none and x.tar.gz splits into x.tar and .gz. A trailing dot is dropped from the
    // name yet counts as no extension, and .profile is all extension with an empty name before it.
    const SplitCase cases[] = {
        {"/a/b", "/a", "b", "b", "", false},
        {"/a", "/", "a", "a", "", false},
        {"a/b/", "a/b", "", "", "", false},
        {"a//b", "a", "b", "b", "", false},
        {"name", "", "name", "name", "", false},
        {"/", "/", "", "", "", false},
        {"//a", "/", "a", "a", "", false},
        {"", "", "", "", "", false},
        {"x.tar.gz", "", "x.tar.gz", "x.tar", ".gz", true},
        {"d/x.tar.gz", "d", "x.tar.gz", "x.tar", ".gz", true},
        {"x.", "", "x.", "x", "", false},
        {"a.b/c", "a.b", "c", "c", "", false},
        {".profile", "", ".profile", "", ".profile", true},
        {"/home/u/.profile", "/home/u", ".profile", "", ".profile", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("path '") + c.path + "'");
        const Str path(c.path);
        String out;
        // Old text in the result makes the rows with an empty directory prove that the call clears
        // it.
        Set(out, "previous");
        EXPECT_EQ(KivBasFsPath::GetDirectoryName(out, path), KIV_OK);
        EXPECT_EQ(Std(out), c.directory);
        EXPECT_EQ(KivBasFsPath::GetDirectoryName(out, c.path), KIV_OK);
        EXPECT_EQ(Std(out), c.directory);

        EXPECT_EQ(KivBasFsPath::GetFileName(out, path), KIV_OK);
        EXPECT_EQ(Std(out), c.fileName);
        EXPECT_EQ(KivBasFsPath::GetFileName(out, c.path), KIV_OK);
        EXPECT_EQ(Std(out), c.fileName);

        EXPECT_EQ(KivBasFsPath::GetFileNameWithoutExtension(out, path), KIV_OK);
        EXPECT_EQ(Std(out), c.withoutExtension);
        EXPECT_EQ(KivBasFsPath::GetFileNameWithoutExtension(out, c.path), KIV_OK);
        EXPECT_EQ(Std(out), c.withoutExtension);

        EXPECT_EQ(KivBasFsPath::GetExtension(out, path), KIV_OK);
        EXPECT_EQ(Std(out), c.extension);
        EXPECT_EQ(KivBasFsPath::GetExtension(out, c.path), KIV_OK);
        EXPECT_EQ(Std(out), c.extension);

        EXPECT_EQ(KivBasFsPath::HasExtension(path), c.hasExtension);
        EXPECT_EQ(KivBasFsPath::HasExtension(c.path), c.hasExtension);
    }
}

// Source and result share one string, so an operation must not overwrite it before it has read
// what it needs. The calls chain: /var/log/kiv/daemon.log becomes /var/log/kiv, then kiv. In
// Combine all three arguments are the same string, and a must still give a/a.
TEST(KivBasFsPath, ResultMayBeThePathItself)
{
    String s;
    Set(s, "/var/log/kiv/daemon.log");
    EXPECT_EQ(KivBasFsPath::GetDirectoryName(s, s), KIV_OK);
    EXPECT_EQ(Std(s), "/var/log/kiv");
    EXPECT_EQ(KivBasFsPath::GetFileName(s, s), KIV_OK);
    EXPECT_EQ(Std(s), "kiv");
    Set(s, "a");
    EXPECT_EQ(KivBasFsPath::Combine(s, s, s), KIV_OK);
    EXPECT_EQ(Std(s), "a/a");
}

TEST(KivBasFsPath, Roots)
{
    struct Case {
        const char* path;
        bool rooted;
    };
    const Case cases[] = {{"/", true}, {"/a", true}, {"a/", false}, {"", false}, {"./a", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(KivBasFsPath::IsPathRooted(c.path), c.rooted);
        EXPECT_EQ(KivBasFsPath::IsPathRooted(Str(c.path)), c.rooted);
        // A root is the single leading slash, so its length is 1 or 0.
        EXPECT_EQ(KivBasFsPath::GetRootLength(c.path), c.rooted ? 1u : 0u);
        EXPECT_EQ(KivBasFsPath::GetRootLength(Str(c.path)), c.rooted ? 1u : 0u);
        String root;
        Set(root, "x");
        EXPECT_EQ(KivBasFsPath::GetPathRoot(root, c.path), KIV_OK);
        EXPECT_EQ(Std(root), c.rooted ? "/" : "");
        String volume;
        Set(volume, "x");
        // There are no volumes in these paths: the call succeeds and empties the preset text,
        // rooted or not.
        EXPECT_EQ(KivBasFsPath::GetVolumeFromPath(volume, c.path), KIV_OK);
        EXPECT_TRUE(volume.IsEmpty());
    }
    // The cast gives the null a type, which selects the C-string overload.
    EXPECT_FALSE(KivBasFsPath::IsPathRooted(static_cast<const char*>(nullptr)));
    EXPECT_TRUE(KivBasFsPath::IsFilePathSeparator('/'));
    EXPECT_FALSE(KivBasFsPath::IsFilePathSeparator('\\'));
}

TEST(KivBasFsPath, Combine)
{
    struct Case {
        const char* first;
        const char* second;
        const char* expected;
    };
    // A separator is added just where the first part lacks one, and an empty part yields the other
    // part alone. A rooted second part replaces the first. Nothing is normalised: a// keeps both
    // slashes and ../z stays in the result.
    const Case cases[] = {
        {"a", "b", "a/b"},     {"a/", "b", "a/b"}, {"a", "/b", "/b"}, {"a", "", "a"},
        {"", "b", "b"},        {"", "", ""},       {"/", "b", "/b"},  {"a//", "b/c", "a//b/c"},
        {"/x/y", "../z", "/x/y/../z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " + " + c.second);
        String out;
        EXPECT_EQ(KivBasFsPath::Combine(out, Str(c.first), Str(c.second)), KIV_OK);
        EXPECT_EQ(Std(out), c.expected);
        EXPECT_EQ(KivBasFsPath::Combine(out, c.first, c.second), KIV_OK);
        EXPECT_EQ(Std(out), c.expected);
    }
    String out;
    // A null part counts as an empty one in the C-string form.
    EXPECT_EQ(KivBasFsPath::Combine(out, nullptr, "b"), KIV_OK);
    EXPECT_EQ(Std(out), "b");
    EXPECT_EQ(KivBasFsPath::Combine(out, "a", nullptr), KIV_OK);
    EXPECT_EQ(Std(out), "a");
}

TEST(KivBasFsPath, ChangeExtension)
{
    struct Case {
        const char* path;
        const char* extension;
        const char* expected;
    };
    // The new extension may come with or without its dot. Unlike GetExtension, this call treats
    // .profile as a name without extension and appends, giving .profile.bak. A path ending in a
    // separator has no file name and stays as it is, and an empty extension still leaves the dot,
    // so f becomes f.
    const Case cases[] = {
        {"f.txt", "log", "f.log"},
        {"f.txt", ".log", "f.log"},
        {"dir.d/f", ".log", "dir.d/f.log"},
        {".profile", "bak", ".profile.bak"},
        {"dir/", "log", "dir/"},
        {"a.b.c", "d", "a.b.d"},
        {"f", "", "f."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " -> " + c.extension);
        String path;
        Set(path, c.path);
        EXPECT_EQ(KivBasFsPath::ChangeExtension(path, Str(c.extension)), KIV_OK);
        EXPECT_EQ(Std(path), c.expected);
        // The call edits the path in place, so the second form needs the original text again.
        Set(path, c.path);
        EXPECT_EQ(KivBasFsPath::ChangeExtension(path, c.extension), KIV_OK);
        EXPECT_EQ(Std(path), c.expected);
    }
}

TEST(KivBasFsPath, UnchangedPaths)
{
    String out;
    EXPECT_EQ(KivBasFsPath::GetNormalizedPath(out, "a/./b/../c"), KIV_OK);
    EXPECT_EQ(Std(out), "a/./b/../c");
    EXPECT_EQ(KivBasFsPath::GetLongPath(out, Str("/x//y")), KIV_OK);
    EXPECT_EQ(Std(out), "/x//y");
    const char* alias = "/dev/null";
    const char* before = alias;
    // The pointer is passed by address, so the call could redirect it; here it must still point to
    // the caller's own text.
    EXPECT_EQ(detail::KivBasFileSystemWinEliminateDosDeviceAliasPath(&alias, out), KIV_OK);
    EXPECT_EQ(alias, before);
}

TEST(KivBasFsPath, FailedCopyLeavesTheResultAlone)
{
    const std::string longPath(100, 'p');
    String out;
    Set(out, "kept");
    // Armed after the preset is in place, so the failure hits the copy of the 100-character
    // directory and not the setup.
    KivTestAllocFailure failure(1);
    EXPECT_EQ(KivBasFsPath::GetDirectoryName(out, (longPath + "/file").c_str()), KIV_E_OUT_OF_MEMORY);
    EXPECT_TRUE(failure.Fired());
    EXPECT_EQ(Std(out), "kept");
}

TEST(KivBasFsPath, RandomFileNamesAreFreshGuids)
{
    String a;
    String b;
    EXPECT_EQ(KivBasFsPath::GetRandomFileName(a), KIV_OK);
    EXPECT_EQ(KivBasFsPath::GetRandomFileName(b), KIV_OK);
    ASSERT_EQ(a.GetSizeInElements(), 36u);
    EXPECT_NE(Std(a), Std(b));
    // In the 8-4-4-4-12 layout, index 14 is the first character of the third group (8 + 1 + 4 +
    // 1), which holds the version; 4 marks a random GUID. The length assertion above keeps this
    // index in range.
    EXPECT_EQ(a.GetValue()[14], '4');
}

// --- the current directory and what depends on it: child processes only ---

// The real path (no symbolic links) of a fresh folder, as the current
// directory reports it.
std::string RealPath(const kivtest::TempFolder& folder)
{
    EXPECT_TRUE(folder.Ok());
    // With a null buffer realpath allocates the result with malloc, so it has to be released with
    // free, which also accepts the null of a failed call.
    char* real = realpath(folder.Path().c_str(), nullptr);
    std::string result = real != nullptr ? real : "";
    free(real);
    return result;
}

TEST(KivBasFsPathDeathTest, FullPathCombinesWithTheCurrentDirectory)
{
    const kivtest::TempFolder folder;
    const std::string dir = RealPath(folder);
    // The statement runs in a child process, so the changed directory does not reach the other
    // tests. Each check has its own exit code, which tells from the parent's report which step
    // failed.
    EXPECT_EXIT(
        {
            if (KivBasFsFileSystem::SetCurrentDirectoryPath(dir.c_str()) != KIV_OK) {
                // _exit ends the child at once, without running destructors or exit handlers
                // there, so the folder object is destroyed in the parent alone.
                _exit(2);
            }
            String out;
            if (KivBasFsPath::GetFullPath(out, "sub/f.txt") != KIV_OK || Std(out) != dir + "/sub/f.txt") {
                fprintf(stderr, "relative: %s\n", out.GetValue());
                _exit(3);
            }
            if (KivBasFsPath::GetFullPath(out, Str("/abs/x")) != KIV_OK || Std(out) != "/abs/x") {
                _exit(4);
            }
            if (KivBasFsPath::GetFullPath(out, "") != KIV_OK || Std(out) != dir) {
                // An empty path yields the current directory itself, with no separator at its end.
                _exit(5);
            }
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(KivBasFsPathDeathTest, CurrentDirectoryLongerThanTheFirstBuffer)
{
    const kivtest::TempFolder folder;
    std::string deep = RealPath(folder);
    const std::string part(60, 'd');
    for (int i = 0; i < 6; ++i) {  // well beyond 256 characters
        // mkdir makes one level at a time, so every prefix is created in turn. Six levels of 61
        // characters add 366, which passes 256 whatever the length of the temporary folder's path.
        deep += "/" + part;
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    ASSERT_GT(deep.size(), 256u);
    EXPECT_EXIT(
        {
            if (KivBasFsFileSystem::SetCurrentDirectoryPath(Str(deep.c_str())) != KIV_OK) {
                _exit(2);
            }
            String out;
            Set(out, "old");
            if (KivBasFsFileSystem::GetCurrentDirectoryPath(out) != KIV_OK || Std(out) != deep) {
                fprintf(stderr, "got %s\n", out.GetValue());
                _exit(3);
            }
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(KivBasFsPath, ChangingToAMissingDirectoryFails)
{
    // Safe to run in the test process itself because the change fails and leaves the current
    // directory as it was.
    EXPECT_EQ(KivBasFsFileSystem::SetCurrentDirectoryPath("/nonexistent/kiv/dir"),
              KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, ENOENT));
    EXPECT_EQ(KivBasFsFileSystem::SetCurrentDirectoryPath(static_cast<const char*>(nullptr)), KIV_E_INVALID_ARG);
}

// GetTempDirPath and the environment are checked by the platform tests, whose
// probe program runs under controlled environments.

}  // namespace
