// File-system operations on real files in temporary folders: existence tests,
// copies and moves with both overwrite modes, directory trees with links, FIFOs
// and sockets, mask operations, file times and the virtual-file-system test.
#include "base/KivBasFsFileSystem.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/KivBasSecurityDescriptor.h"
#include "base/KivBasTime.h"
#include "KivBasFsFileSystem_testing.h"

namespace {

using Fs = KivBasFsFileSystem;
using kivtest::Exists;
using kivtest::ReadFile;
using kivtest::TempFolder;
using kivtest::WriteFile;

// Packs an errno into the library's error code; EEXIST, 17 on Linux, becomes 0xE0020011 with 0x11
// at its low end.
int Errno(int value) { return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, value); }

mode_t CurrentUmask()
{
    // The umask call tells the old mask only while setting a new one, so it is set to 0 and put
    // back at once. The mask belongs to the process: a file made by another thread in between
    // would get its mode uncut.
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

mode_t ModeOf(const std::string& path)
{
    struct stat status;
    // lstat, so that a link shows as S_IFLNK and not as its target.
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode;
}

// Number of entries in a folder besides "." and "..".
int EntryCount(const std::string& directory)
{
    int count = 0;
    Fs::DirectoryEnumerator enumerator;
    // 255 & ~3u is 252, which leaves out the two lowest flags and with them "." and "..". An error
    // ends the loop like the normal end, so a folder that cannot be opened counts as 0.
    for (int r = enumerator.Initialize(directory.c_str(), "*", Fs::EnumerationFlags(255 & ~3u)); r == KIV_OK;
         r = enumerator.MoveNext()) {
        ++count;
    }
    return count;
}

class FileSystemTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder.Ok()); }
    std::string P(const char* name) const { return folder / name; }
    TempFolder folder;
};

TEST_F(FileSystemTest, ExistenceTestsTellFilesFromFolders)
{
    ASSERT_TRUE(WriteFile(P("file"), "x"));
    ASSERT_TRUE(kivtest::MakeDir(P("dir")));
    ASSERT_TRUE(kivtest::MakeLink("file", P("filelink")));
    ASSERT_TRUE(kivtest::MakeLink("dir", P("dirlink")));
    ASSERT_TRUE(kivtest::MakeLink("missing", P("dangling")));
    ASSERT_TRUE(kivtest::MakeFifo(P("fifo")));
    struct Case {
        const char* name;
        int file;
        int directory;
    };
    // Both tests follow links, so filelink counts as the file and dirlink as the folder.
    // FileExists answers KIV_E_FILE_NOT_FOUND for a missing path and for a wrong kind alike, while
    // DirectoryExists keeps them apart: KIV_E_DIRECTORY_NOT_FOUND says that something else is
    // there. In "file/below" the path itself cannot be walked, since file is no folder, and
    // ENOTDIR comes through.
    const Case cases[] = {
        {"file", KIV_OK, KIV_E_DIRECTORY_NOT_FOUND},
        {"dir", KIV_E_FILE_NOT_FOUND, KIV_OK},
        {"filelink", KIV_OK, KIV_E_DIRECTORY_NOT_FOUND},
        {"dirlink", KIV_E_FILE_NOT_FOUND, KIV_OK},
        {"dangling", KIV_E_FILE_NOT_FOUND, KIV_E_FILE_NOT_FOUND},
        {"fifo", KIV_E_FILE_NOT_FOUND, KIV_E_DIRECTORY_NOT_FOUND},
        {"missing", KIV_E_FILE_NOT_FOUND, KIV_E_FILE_NOT_FOUND},
        {"file/below", Errno(ENOTDIR), Errno(ENOTDIR)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Fs::FileExists(P(c.name).c_str()), c.file);
        EXPECT_EQ(Fs::DirectoryExists(P(c.name).c_str()), c.directory);
    }
    EXPECT_EQ(Fs::FileExists(nullptr), KIV_E_INVALID_ARG);
    EXPECT_EQ(Fs::DirectoryExists(nullptr), KIV_E_INVALID_ARG);
}

TEST_F(FileSystemTest, AttributesAndSizeComeFromStat)
{
    ASSERT_TRUE(WriteFile(P("file"), "12345", 0640));
    KivBasFsFileAttributes attributes;
    ASSERT_EQ(Fs::GetAttributes(P("file").c_str(), attributes), KIV_OK);
    EXPECT_TRUE(attributes.IsRegularFile());
    EXPECT_EQ(attributes.GetAttributes(), static_cast<unsigned long long>(ModeOf(P("file"))));
    // Attributes can be read but not written, even when they are the very ones just read.
    EXPECT_EQ(Fs::SetAttributes(P("file").c_str(), attributes), KIV_E_NOT_SUPPORTED);
    long long size = -1;
    ASSERT_EQ(Fs::GetFileSize(P("file").c_str(), size), KIV_OK);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(Fs::GetFileSize(P("missing").c_str(), size), KIV_E_FILE_NOT_FOUND);
    EXPECT_EQ(Fs::GetAttributes(P("missing").c_str(), attributes), KIV_E_FILE_NOT_FOUND);
}

TEST_F(FileSystemTest, DeleteRemovesALinkNotItsTarget)
{
    ASSERT_TRUE(WriteFile(P("file"), "keep"));
    ASSERT_TRUE(kivtest::MakeLink(P("file"), P("link")));
    EXPECT_EQ(Fs::Delete(P("link").c_str()), KIV_OK);
    EXPECT_FALSE(Exists(P("link")));
    EXPECT_EQ(ReadFile(P("file")), "keep");
    EXPECT_EQ(Fs::Delete(P("link").c_str()), KIV_E_FILE_NOT_FOUND);
    EXPECT_EQ(Fs::Delete(nullptr), KIV_E_INVALID_ARG);
}

TEST_F(FileSystemTest, CopyToANewTargetGetsTheDefaultPermissions)
{
    // 0600 differs from the usual default mode, so a mode copied from the source would show below.
    ASSERT_TRUE(WriteFile(P("source"), "content", 0600));
    ASSERT_EQ(Fs::Copy(P("source").c_str(), P("new1").c_str(), Fs::OverwriteExisting), KIV_OK);
    ASSERT_EQ(Fs::Copy(P("source").c_str(), P("new2").c_str(), Fs::FailIfExists), KIV_OK);
    for (const char* name : {"new1", "new2"}) {
        EXPECT_EQ(ReadFile(P(name)), "content");
        // With a umask of 022 this is 0666 & ~022 = 0644. The mask 07777 also checks that no
        // set-id or sticky bit appears.
        EXPECT_EQ(ModeOf(P(name)) & 07777, 0666 & ~CurrentUmask());
    }
    EXPECT_EQ(ReadFile(P("source")), "content");
}

TEST_F(FileSystemTest, CopyOfALargeFileKeepsEveryByte)
{
    std::string content;
    for (int i = 0; i < 100000; ++i) {
        // i * 7 cut to one byte runs through all 256 values, since 7 and 256 have no common
        // factor. Zero bytes and line ends are thus among the 100000 bytes, and a copy that
        // stopped at them or changed them would fail.
        content += static_cast<char>(i * 7);
    }
    ASSERT_TRUE(WriteFile(P("source"), content));
    ASSERT_TRUE(WriteFile(P("target"), "old"));
    ASSERT_EQ(Fs::Copy(P("source").c_str(), P("target").c_str(), Fs::OverwriteExisting), KIV_OK);
    EXPECT_EQ(ReadFile(P("target")), content);
}

TEST_F(FileSystemTest, CopyFailIfExistsLeavesTheTargetAlone)
{
    ASSERT_TRUE(WriteFile(P("source"), "new"));
    ASSERT_TRUE(WriteFile(P("target"), "old"));
    EXPECT_EQ(Fs::Copy(P("source").c_str(), P("target").c_str(), Fs::FailIfExists), Errno(EEXIST));
    EXPECT_EQ(Errno(EEXIST), static_cast<int>(0xE0020011u));
    EXPECT_EQ(ReadFile(P("target")), "old");
    // Onto itself it fails the same way.
    EXPECT_EQ(Fs::Copy(P("source").c_str(), P("source").c_str(), Fs::FailIfExists), Errno(EEXIST));
    EXPECT_EQ(ReadFile(P("source")), "new");
}

TEST_F(FileSystemTest, CopyOntoTheSameFileIsRefused)
{
    ASSERT_TRUE(WriteFile(P("source"), "intact"));
    ASSERT_EQ(link(P("source").c_str(), P("hardlink").c_str()), 0);
    ASSERT_TRUE(kivtest::MakeLink("source", P("symlink")));
    // Three names for one file: the path itself, a second link to its inode and a symbolic link.
    // Comparing paths would catch only the first. Opening the target with truncation would empty
    // the source before it is read.
    for (const char* target : {"source", "hardlink", "symlink"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(Fs::Copy(P("source").c_str(), P(target).c_str(), Fs::OverwriteExisting), KIV_E_INVALID_ARG);
        EXPECT_EQ(ReadFile(P("source")), "intact");
    }
}

TEST_F(FileSystemTest, CopyOverAnExistingFileReplacesItWholeAndKeepsItsMode)
{
    ASSERT_TRUE(WriteFile(P("source"), "replacement", 0600));
    ASSERT_TRUE(WriteFile(P("target"), "the old and longer content", 0600));
    // chmod sets the group bit whatever the umask is. The mode then differs from the source's
    // 0600, so it shows whose mode survives.
    ASSERT_EQ(chmod(P("target").c_str(), 0640), 0);
    ASSERT_EQ(Fs::Copy(P("source").c_str(), P("target").c_str(), Fs::OverwriteExisting), KIV_OK);
    // The old content has 26 bytes and the new one 11; writing over it without cutting the file
    // would leave 15 old bytes at the end.
    EXPECT_EQ(ReadFile(P("target")), "replacement");
    EXPECT_EQ(ModeOf(P("target")) & 07777, 0640u);
    // Nothing is left beside it: source and target only.
    EXPECT_EQ(EntryCount(folder.Path()), 2);
}

TEST_F(FileSystemTest, FailedCopyLeavesTheOldTargetIntact)
{
    // Reading the process's own memory at offset 0 fails (nothing is mapped
    // there), although the path is a regular file that opens for reading.
    ASSERT_EQ(Fs::FileExists("/proc/self/mem"), KIV_OK);
    ASSERT_TRUE(WriteFile(P("target"), "precious"));
    const int result = Fs::Copy("/proc/self/mem", P("target").c_str(), Fs::OverwriteExisting);
    // Error codes have the top bit set and are negative as int. Which read error comes is left
    // open.
    EXPECT_LT(result, 0);
    EXPECT_EQ(ReadFile(P("target")), "precious");
    EXPECT_EQ(EntryCount(folder.Path()), 1) << "the temporary file was left behind";
}

TEST_F(FileSystemTest, CopyThroughALinkWritesTheLinkedFile)
{
    ASSERT_TRUE(kivtest::MakeDir(P("real")));
    ASSERT_TRUE(WriteFile(P("real/file"), "old"));
    ASSERT_TRUE(kivtest::MakeLink("real/file", P("link")));
    ASSERT_TRUE(WriteFile(P("source"), "new"));
    ASSERT_EQ(Fs::Copy(P("source").c_str(), P("link").c_str(), Fs::OverwriteExisting), KIV_OK);
    // A new file renamed onto the link's own name would turn the link into a regular file and
    // leave real/file as it was.
    EXPECT_TRUE(S_ISLNK(ModeOf(P("link"))));
    EXPECT_EQ(ReadFile(P("real/file")), "new");
    EXPECT_EQ(EntryCount(P("real")), 1);
}

TEST_F(FileSystemTest, CopyRefusesSourcesThatAreNoFiles)
{
    ASSERT_TRUE(kivtest::MakeDir(P("dir")));
    ASSERT_TRUE(WriteFile(P("target"), "old"));
    EXPECT_EQ(Fs::Copy(P("missing").c_str(), P("target").c_str(), Fs::OverwriteExisting), KIV_E_FILE_NOT_FOUND);
    // A folder as the source is reported like a missing file, as FileExists does.
    EXPECT_EQ(Fs::Copy(P("dir").c_str(), P("target").c_str(), Fs::OverwriteExisting), KIV_E_FILE_NOT_FOUND);
    EXPECT_EQ(ReadFile(P("target")), "old");
    // A folder as the target fails as opening it for writing does.
    ASSERT_TRUE(WriteFile(P("source"), "x"));
    EXPECT_EQ(Fs::Copy(P("source").c_str(), P("dir").c_str(), Fs::OverwriteExisting), Errno(EISDIR));
}

TEST_F(FileSystemTest, MoveRenamesAndReplacesOnlyWhenAllowed)
{
    ASSERT_TRUE(WriteFile(P("a"), "A"));
    ASSERT_TRUE(WriteFile(P("b"), "B"));
    // An existing target gives KIV_E_FAILED here, where Copy gives the EEXIST code.
    EXPECT_EQ(Fs::Move(P("a").c_str(), P("b").c_str(), Fs::FailIfExists), KIV_E_FAILED);
    EXPECT_EQ(ReadFile(P("a")), "A");
    EXPECT_EQ(ReadFile(P("b")), "B");

    EXPECT_EQ(Fs::Move(P("a").c_str(), P("c").c_str(), Fs::FailIfExists), KIV_OK);
    EXPECT_FALSE(Exists(P("a")));
    EXPECT_EQ(ReadFile(P("c")), "A");

    EXPECT_EQ(Fs::Move(P("c").c_str(), P("b").c_str(), Fs::OverwriteExisting), KIV_OK);
    EXPECT_FALSE(Exists(P("c")));
    EXPECT_EQ(ReadFile(P("b")), "A");

    EXPECT_EQ(Fs::Move(P("missing").c_str(), P("d").c_str(), Fs::OverwriteExisting), KIV_E_FILE_NOT_FOUND);
    EXPECT_EQ(Fs::Move(P("b").c_str(), P("nodir/d").c_str(), Fs::OverwriteExisting), KIV_E_FILE_NOT_FOUND);
}

TEST_F(FileSystemTest, MoveFailIfExistsOntoAHardLinkOfTheSourceSucceeds)
{
    ASSERT_TRUE(WriteFile(P("a"), "A"));
    ASSERT_EQ(link(P("a").c_str(), P("b").c_str()), 0);
    // POSIX rename succeeds for two links to one file and removes neither; the test leaves open
    // whether a is still there and checks b alone.
    EXPECT_EQ(Fs::Move(P("a").c_str(), P("b").c_str(), Fs::FailIfExists), KIV_OK);
    EXPECT_EQ(ReadFile(P("b")), "A");
}

TEST_F(FileSystemTest, MoveFailIfExistsRefusesAnExistingLinkOrFolder)
{
    ASSERT_TRUE(WriteFile(P("a"), "A"));
    // stat fails on a dangling link, so a test that follows links would take the name for free and
    // the link would be lost.
    ASSERT_TRUE(kivtest::MakeLink("missing", P("dangling")));
    ASSERT_TRUE(kivtest::MakeDir(P("dir")));
    EXPECT_EQ(Fs::Move(P("a").c_str(), P("dangling").c_str(), Fs::FailIfExists), KIV_E_FAILED);
    EXPECT_EQ(Fs::Move(P("a").c_str(), P("dir").c_str(), Fs::FailIfExists), KIV_E_FAILED);
    EXPECT_TRUE(S_ISLNK(ModeOf(P("dangling"))));
    EXPECT_EQ(ReadFile(P("a")), "A");
}

TEST_F(FileSystemTest, MoveAcrossFileSystemsCopiesAndDeletes)
{
    // rename does not work between file systems (EXDEV), so the move must copy the content and
    // then delete the source. /dev/shm usually is a file system of its own in memory.
    TempFolder other("/dev/shm");
    ASSERT_TRUE(other.Ok());
    struct stat here;
    struct stat there;
    ASSERT_EQ(stat(folder.Path().c_str(), &here), 0);
    ASSERT_EQ(stat(other.Path().c_str(), &there), 0);
    if (here.st_dev == there.st_dev) {
        GTEST_SKIP() << "/dev/shm and /tmp are one file system here";
    }
    ASSERT_TRUE(WriteFile(other / "a", "travelling"));
    ASSERT_TRUE(WriteFile(other / "b", "second"));
    ASSERT_TRUE(WriteFile(P("b"), "in the way"));
    EXPECT_EQ(Fs::Move((other / "a").c_str(), P("a").c_str(), Fs::FailIfExists), KIV_OK);
    EXPECT_EQ(ReadFile(P("a")), "travelling");
    EXPECT_FALSE(Exists(other / "a"));
    // The refusal must come before the source is deleted, because the next line moves the same
    // file again.
    EXPECT_EQ(Fs::Move((other / "b").c_str(), P("b").c_str(), Fs::FailIfExists), KIV_E_FAILED);
    EXPECT_EQ(Fs::Move((other / "b").c_str(), P("b").c_str(), Fs::OverwriteExisting), KIV_OK);
    EXPECT_EQ(ReadFile(P("b")), "second");
    EXPECT_FALSE(Exists(other / "b"));
}

TEST_F(FileSystemTest, MoveDirRefusesAnExistingTarget)
{
    ASSERT_TRUE(kivtest::MakeDir(P("from")));
    ASSERT_TRUE(WriteFile(P("from/inside"), "x"));
    ASSERT_TRUE(kivtest::MakeDir(P("empty")));
    ASSERT_TRUE(WriteFile(P("file"), "f"));
    // POSIX rename would replace an empty folder without an error, so the refusal needs a check of
    // its own.
    EXPECT_EQ(Fs::MoveDir(P("from").c_str(), P("empty").c_str()), KIV_E_FAILED);
    EXPECT_EQ(Fs::MoveDir(P("from").c_str(), P("file").c_str()), KIV_E_FAILED);
    EXPECT_EQ(Fs::MoveDir(P("missing").c_str(), P("to").c_str()), KIV_E_FILE_NOT_FOUND);
    // The source must be a folder; a file there gives KIV_E_DIRECTORY_NOT_FOUND, a missing path
    // KIV_E_FILE_NOT_FOUND.
    EXPECT_EQ(Fs::MoveDir(P("file").c_str(), P("to").c_str()), KIV_E_DIRECTORY_NOT_FOUND);
    // Comes last, since the refused calls above need from in its place, and its success shows that
    // they left it there.
    EXPECT_EQ(Fs::MoveDir(P("from").c_str(), P("to").c_str()), KIV_OK);
    EXPECT_EQ(ReadFile(P("to/inside")), "x");
    EXPECT_FALSE(Exists(P("from")));
}

TEST_F(FileSystemTest, CreateDirTakesTheDescriptorsPermissions)
{
    const mode_t mask = CurrentUmask();
    ASSERT_EQ(Fs::CreateDir(P("plain").c_str(), nullptr), KIV_OK);
    EXPECT_TRUE(S_ISDIR(ModeOf(P("plain"))));
    EXPECT_EQ(ModeOf(P("plain")) & 07777, 0777 & ~mask);

    KivBasSecurityDescriptor descriptor;
    KivBasSecurityDescriptor::AccessControlEntry owner;
    // Only the owner gets an entry, so group and others have no rights, and the 077 bits must be 0
    // below.
    owner.entity = KivBasSecurityDescriptor::EntityOwner;
    owner.rights = KivBasFlags<KivBasSecurityDescriptor::Right>(KivBasSecurityDescriptor::RightAll);
    ASSERT_EQ(descriptor.AddAccessControlEntry(owner), KIV_OK);
    ASSERT_EQ(Fs::CreateDir(P("private").c_str(), &descriptor), KIV_OK);
    // The umask cuts the descriptor's permissions as well; they are an upper limit and not the
    // exact result.
    EXPECT_EQ(ModeOf(P("private")) & 07777, descriptor.GetUnixAccessPermissions() & ~mask);
    EXPECT_EQ(ModeOf(P("private")) & 077, 0u);

    EXPECT_EQ(Fs::CreateDir(P("plain").c_str(), nullptr), Errno(EEXIST));
    EXPECT_EQ(Fs::CreateDir(P("no/such").c_str(), nullptr), KIV_E_FILE_NOT_FOUND);
}

// A tree with nested and hidden entries, a link to an outside folder and to an
// outside file, a FIFO and a socket.
class TreeTest : public FileSystemTest {
protected:
    void SetUp() override
    {
        FileSystemTest::SetUp();
        ASSERT_TRUE(kivtest::MakeDir(P("outside")));
        ASSERT_TRUE(WriteFile(P("outside/keep"), "keep"));
        ASSERT_TRUE(kivtest::MakeDir(P("tree")));
        ASSERT_TRUE(kivtest::MakeDir(P("tree/a")));
        ASSERT_TRUE(kivtest::MakeDir(P("tree/a/b")));
        ASSERT_TRUE(kivtest::MakeDir(P("tree/.hiddendir")));
        ASSERT_TRUE(WriteFile(P("tree/a/b/deep"), "d"));
        ASSERT_TRUE(WriteFile(P("tree/.hidden"), "h"));
        ASSERT_TRUE(WriteFile(P("tree/.hiddendir/x"), "x"));
        // P gives absolute paths, so these links lead outside whatever folder they are read from.
        // They would expose a delete that follows links.
        ASSERT_TRUE(kivtest::MakeLink(P("outside"), P("tree/dirlink")));
        ASSERT_TRUE(kivtest::MakeLink(P("outside/keep"), P("tree/a/filelink")));
        ASSERT_TRUE(kivtest::MakeFifo(P("tree/a/fifo")));
        ASSERT_TRUE(kivtest::MakeSocket(P("tree/sock")));
    }
};

TEST_F(TreeTest, NonRecursiveDeleteRefusesAFullFolder)
{
    EXPECT_EQ(Fs::DeleteDir(P("tree").c_str(), false), Errno(ENOTEMPTY));
    EXPECT_TRUE(Exists(P("tree/a/b/deep")));
    ASSERT_TRUE(kivtest::MakeDir(P("empty")));
    EXPECT_EQ(Fs::DeleteDir(P("empty").c_str(), false), KIV_OK);
    EXPECT_FALSE(Exists(P("empty")));
}

TEST_F(TreeTest, RecursiveDeleteRemovesTheTreeWithoutFollowingLinks)
{
    EXPECT_EQ(Fs::DeleteDir(P("tree").c_str(), true), KIV_OK);
    EXPECT_FALSE(Exists(P("tree")));
    // Following dirlink would have deleted keep, though the tree itself would be gone either way.
    EXPECT_EQ(ReadFile(P("outside/keep")), "keep");
    EXPECT_EQ(EntryCount(P("outside")), 1);
}

TEST_F(TreeTest, RecursiveDeleteOfALinkToAFolderLeavesBoth)
{
    ASSERT_TRUE(kivtest::MakeLink(P("tree"), P("treelink")));
    EXPECT_EQ(Fs::DeleteDir(P("treelink").c_str(), true), Errno(ENOTDIR));
    // A trailing slash makes path lookup follow the link, so tree itself would be reached; the
    // link must be recognised all the same.
    EXPECT_EQ(Fs::DeleteDir((P("treelink") + "/").c_str(), true), Errno(ENOTDIR));
    EXPECT_TRUE(S_ISLNK(ModeOf(P("treelink"))));
    EXPECT_TRUE(Exists(P("tree/a/b/deep")));
}

TEST_F(TreeTest, RecursiveDeleteOfAMissingFolderFails)
{
    EXPECT_EQ(Fs::DeleteDir(P("missing").c_str(), true), KIV_E_FILE_NOT_FOUND);
    EXPECT_EQ(Fs::DeleteDir(nullptr, true), KIV_E_INVALID_ARG);
}

TEST_F(FileSystemTest, DeleteFilesTakesMatchingRegularFilesOnly)
{
    ASSERT_TRUE(WriteFile(P("a.tmp"), "a"));
    ASSERT_TRUE(WriteFile(P("b.tmp"), "b"));
    ASSERT_TRUE(WriteFile(P("c.txt"), "c"));
    ASSERT_TRUE(kivtest::MakeDir(P("d.tmp")));
    // e.tmp and the folder d.tmp fit the mask but are not regular files, so 2 of the 4 matching
    // names are deleted.
    ASSERT_TRUE(kivtest::MakeLink("c.txt", P("e.tmp")));
    unsigned int count = 99;
    EXPECT_EQ(Fs::DeleteFiles(folder.Path().c_str(), "*.tmp", &count), KIV_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_FALSE(Exists(P("a.tmp")));
    EXPECT_FALSE(Exists(P("b.tmp")));
    EXPECT_TRUE(Exists(P("c.txt")));
    EXPECT_TRUE(Exists(P("d.tmp")));
    EXPECT_TRUE(Exists(P("e.tmp")));

    // The count is optional, and finding nothing to delete is success, not KIV_I_NO_MORE_ITEMS.
    EXPECT_EQ(Fs::DeleteFiles(folder.Path().c_str(), "*.tmp", nullptr), KIV_OK);
    count = 99;
    EXPECT_EQ(Fs::DeleteFiles(P("missing").c_str(), "*", &count), KIV_E_FILE_NOT_FOUND);
    // On failure the count is written too, so 99 does not survive.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Fs::DeleteFiles(P("c.txt").c_str(), "*", &count), KIV_E_DIRECTORY_NOT_FOUND);
}

TEST_F(FileSystemTest, MoveAndCopyFilesHandleEachMatchingFile)
{
    ASSERT_TRUE(kivtest::MakeDir(P("from")));
    ASSERT_TRUE(kivtest::MakeDir(P("to")));
    ASSERT_TRUE(kivtest::MakeDir(P("copies")));
    ASSERT_TRUE(WriteFile(P("from/1.eml"), "one"));
    ASSERT_TRUE(WriteFile(P("from/2.eml"), "two"));
    ASSERT_TRUE(WriteFile(P("from/skip.txt"), "skip"));

    unsigned int count = 0;
    EXPECT_EQ(Fs::CopyFiles(P("from").c_str(), P("copies").c_str(), "*.eml", Fs::FailIfExists, &count), KIV_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(ReadFile(P("copies/1.eml")), "one");
    EXPECT_EQ(ReadFile(P("from/1.eml")), "one");

    // The copies exist now: a second copy that must not replace stops at once.
    EXPECT_EQ(Fs::CopyFiles(P("from").c_str(), P("copies").c_str(), "1.eml", Fs::FailIfExists, &count),
              Errno(EEXIST));
    EXPECT_EQ(count, 0u);

    EXPECT_EQ(Fs::MoveFiles(P("from").c_str(), P("to").c_str(), "*.eml", Fs::FailIfExists, &count), KIV_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(ReadFile(P("to/2.eml")), "two");
    EXPECT_FALSE(Exists(P("from/2.eml")));
    EXPECT_TRUE(Exists(P("from/skip.txt")));

    ASSERT_TRUE(WriteFile(P("from/1.eml"), "again"));
    // Only 1.eml fits now, because 2.eml was moved and skip.txt has another ending; it meets the
    // 1.eml already in to.
    EXPECT_EQ(Fs::MoveFiles(P("from").c_str(), P("to").c_str(), "*.eml", Fs::FailIfExists, &count), KIV_E_FAILED);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Fs::MoveFiles(P("from").c_str(), P("to").c_str(), "*.eml", Fs::OverwriteExisting, &count), KIV_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(ReadFile(P("to/1.eml")), "again");

    EXPECT_EQ(Fs::MoveFiles(P("missing").c_str(), P("to").c_str(), "*", Fs::OverwriteExisting, &count),
              KIV_E_FILE_NOT_FOUND);
    // skip.txt is still in from, so there is a file to copy and the missing target folder is
    // noticed.
    EXPECT_EQ(Fs::CopyFiles(P("from").c_str(), P("missing").c_str(), "*", Fs::OverwriteExisting, &count),
              KIV_E_FILE_NOT_FOUND);
    EXPECT_EQ(count, 0u);
}

TEST_F(FileSystemTest, FileTimesAreSetOneAtATime)
{
    ASSERT_TRUE(WriteFile(P("file"), "x"));
    // The two times differ in seconds and nanoseconds, so a swapped or overwritten one is seen.
    const timespec start[2] = {{1000000000, 123456789}, {1100000000, 987654321}};  // access, modification
    ASSERT_EQ(utimensat(AT_FDCWD, P("file").c_str(), start, 0), 0);

    unsigned long long wanted = 0;
    ASSERT_EQ(KivConvertTimeTToKivTime(wanted, 1500000000), KIV_OK);
    ASSERT_EQ(Fs::SetFileWriteTime(P("file").c_str(), wanted, false), KIV_OK);
    struct stat status;
    ASSERT_EQ(stat(P("file").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(status.st_atim.tv_sec, 1000000000);
    // The access time keeps its nanoseconds, so setting the write time must leave it out and not
    // write back a value rounded to seconds.
    EXPECT_EQ(status.st_atim.tv_nsec, 123456789);

    ASSERT_EQ(Fs::SetFileAccessTime(P("file").c_str(), wanted, false), KIV_OK);
    // A creation time cannot be stored: the call succeeds, but GetFileTimes below returns st_ctime
    // and not the 0 passed here.
    ASSERT_EQ(Fs::SetFileCreationTime(P("file").c_str(), 0, false), KIV_OK);
    unsigned long long creation = 0;
    unsigned long long write = 0;
    unsigned long long access = 0;
    ASSERT_EQ(Fs::GetFileTimes(P("file").c_str(), creation, write, access), KIV_OK);
    EXPECT_EQ(write, wanted);
    EXPECT_EQ(access, wanted);
    ASSERT_EQ(stat(P("file").c_str(), &status), 0);
    unsigned long long changed = 0;
    ASSERT_EQ(KivConvertTimeTToKivTime(changed, status.st_ctime), KIV_OK);
    EXPECT_EQ(creation, changed);

    unsigned long long one = 0;
    ASSERT_EQ(Fs::GetFileWriteTime(P("file").c_str(), one), KIV_OK);
    EXPECT_EQ(one, wanted);
    ASSERT_EQ(Fs::GetFileAccessTime(P("file").c_str(), one), KIV_OK);
    EXPECT_EQ(one, wanted);
    ASSERT_EQ(Fs::GetFileCreationTime(P("file").c_str(), one), KIV_OK);
    EXPECT_EQ(one, changed);

    EXPECT_EQ(Fs::SetFileWriteTime(P("missing").c_str(), wanted, false), KIV_E_FILE_NOT_FOUND);
    EXPECT_EQ(Fs::GetFileTimes(P("missing").c_str(), creation, write, access), KIV_E_FILE_NOT_FOUND);
}

TEST_F(FileSystemTest, SpecialFileSystemsAreProcAndSys)
{
    ASSERT_TRUE(WriteFile(P("file"), "x"));
    EXPECT_TRUE(Fs::IsOnSpecialFileSystem("/proc/self/status"));
    EXPECT_TRUE(Fs::IsOnSpecialFileSystem("/proc"));
    struct stat status;
    // /sys may not be mounted, for example in a container; then the check is left out.
    if (stat("/sys/kernel", &status) == 0) {
        EXPECT_TRUE(Fs::IsOnSpecialFileSystem("/sys/kernel"));
    }
    EXPECT_FALSE(Fs::IsOnSpecialFileSystem(P("file").c_str()));
    // The result is a bool, so a path that cannot be examined and a null path both give false
    // instead of an error.
    EXPECT_FALSE(Fs::IsOnSpecialFileSystem(P("missing").c_str()));
    // Being held in memory is not enough: /dev/shm has ordinary files and is not counted.
    EXPECT_FALSE(Fs::IsOnSpecialFileSystem("/dev/shm"));
    EXPECT_FALSE(Fs::IsOnSpecialFileSystem(nullptr));
}

}  // namespace
