// Spool files on real file systems: their names and folders, deletion on
// close, moves within and across file systems (/dev/shm to /tmp).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/daemon/KivBasVirtualFile.h"
#include "support/KivTestChild.h"
#include "support/KivTestTempFolder.h"

namespace {

// Works only while the file still has its temporary path: after a successful MoveTo, GetFilePath
// fails. Tests that move a file therefore fetch the path first.
std::string PathOf(const KivBasVirtualFile& file)
{
    KivBasStringBase<char> path;
    EXPECT_EQ(KIV_OK, file.GetFilePath(path));
    return path.GetValue();
}

bool Exists(const std::string& path)
{
    struct stat status;
    // lstat does not follow symbolic links, so a link with a missing target would still count as
    // existing.
    return lstat(path.c_str(), &status) == 0;
}

// Opens the file by name, apart from the object under test, so it shows what other programs would
// find there.
std::string FileContent(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ASSERT_EQ returns without a value, so this helper has to be void.
void WriteText(KivBasVirtualFile& file, const std::string& text)
{
    ASSERT_EQ(KIV_OK, file.Write(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

std::string ReadAll(KivBasVirtualFile& file)
{
    // Reads from offset 0, so the result does not depend on where writing left the position. An
    // empty file is not read at all.
    long long size = 0;
    EXPECT_EQ(KIV_OK, file.GetSize(size));
    std::string text(static_cast<size_t>(size), '\0');
    if (size > 0) {
        EXPECT_EQ(KIV_OK, file.Read(0, reinterpret_cast<unsigned char*>(text.data()), text.size()));
    }
    return text;
}

// Leaves the process-wide folder empty for the next test.
class VirtualFileTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(KIV_OK, KivBasVirtualFile::SetVirtualFileFolder(nullptr)); }
    // gtest builds a new fixture for each test, so each has its own folder. TearDown runs before
    // this member is destroyed, so the process-wide setting is cleared first.
    kivtest::TempFolder m_folder;
};

TEST_F(VirtualFileTest, WithoutFolderOrTmpdirTheFileIsAPrivateKivFileInTmpGoneOnClose)
{
    // Removing TMPDIR changes the environment of the whole process, so it is done in a child.
    kivtest::RunInChild([] {
        unsetenv("TMPDIR");
        KivBasVirtualFile file;
        ASSERT_EQ(KIV_OK, file.Create(0));
        const std::string path = PathOf(file);
        // "/tmp/kiv-" has 9 characters and the placeholders 6. Checking the length of 15 first
        // keeps the substr calls below in range.
        ASSERT_EQ(path.size(), std::string("/tmp/kiv-XXXXXX").size());
        EXPECT_EQ(path.substr(0, 9), "/tmp/kiv-");
        // The template's six placeholders were replaced (a random X may stay).
        EXPECT_NE(path.substr(9), "XXXXXX") << path;
        struct stat status;
        ASSERT_EQ(0, lstat(path.c_str(), &status));
        EXPECT_TRUE(S_ISREG(status.st_mode));
        // Only the owner may read or write the spool file.
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_EQ(status.st_size, 0);
        EXPECT_TRUE(file.CanRead());
        EXPECT_TRUE(file.CanWrite());
        EXPECT_EQ(KIV_OK, file.Close());
        // The name is visible while the file is open and goes with Close.
        EXPECT_FALSE(Exists(path));
    });
}

TEST_F(VirtualFileTest, FolderWithOrWithoutSlashAndTmpdirGiveOneTemplate)
{
    ASSERT_TRUE(m_folder.Ok());
    const std::string folder = m_folder.Path();
    // Either the process-wide folder or TMPDIR ("" leaves TMPDIR unset).
    struct Case {
        std::string tmpdir;
        std::string folder;
    } const cases[] = {
        {"", folder},
        {"", folder + "/"},
        {folder, ""},
        {folder + "/", ""},
    };
    for (const Case& c : cases) {
        // A child per case keeps TMPDIR and the process-wide folder from leaking into the next
        // case.
        kivtest::RunInChild([&] {
            if (!c.tmpdir.empty()) {
                setenv("TMPDIR", c.tmpdir.c_str(), 1);
            }
            // A null folder clears the process-wide setting, which leaves the choice to TMPDIR.
            ASSERT_EQ(KIV_OK, KivBasVirtualFile::SetVirtualFileFolder(c.folder.empty() ? nullptr : c.folder.c_str()));
            KivBasVirtualFile file;
            ASSERT_EQ(KIV_OK, file.Create(5));
            const std::string path = PathOf(file);
            // "/kiv-" adds 5 characters and the random part 6, together 11. A slash at the end of
            // the setting must not be doubled, or the path would be one longer.
            EXPECT_EQ(path.substr(0, folder.size() + 5), folder + "/kiv-") << c.folder << " " << path;
            EXPECT_EQ(path.size(), folder.size() + 11);
            long long size = 0;
            EXPECT_EQ(KIV_OK, file.GetSize(size));
            // Create(5) gives the file its size at once, before anything is written.
            EXPECT_EQ(size, 5);
        });
    }
}

TEST_F(VirtualFileTest, FolderRefusals)
{
    ASSERT_TRUE(m_folder.Ok());
    // An existing directory named with any length: the folder and "/." repeated.
    const auto folderOfLength = [&](size_t length) {
        // "/." adds two characters and still names the same directory, so an odd difference needs
        // one extra slash first. From a path of 20 characters to 259, the difference is 239: one
        // slash makes 21, and 119 times "/." adds the other 238.
        std::string path = m_folder.Path();
        if ((length - path.size()) % 2 != 0) {
            path += "/";
        }
        while (path.size() < length) {
            path += "/.";
        }
        return path;
    };
    const std::string file = m_folder / "plain";
    std::ofstream(file) << "x";
    // 259 characters is the longest folder accepted. A plain file in place of a folder and a
    // missing one give different codes.
    struct Case {
        std::string folder;
        int expected;
    } const cases[] = {
        {folderOfLength(259), KIV_OK},
        {folderOfLength(260), KIV_E_PATH_TOO_LONG},
        {file, KIV_E_DIRECTORY_NOT_FOUND},
        {m_folder / "missing", KIV_E_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, KivBasVirtualFile::SetVirtualFileFolder(c.folder.c_str())) << c.folder.size();
    }
    // The accepted 259 characters are used as they are.
    ASSERT_EQ(KIV_OK, KivBasVirtualFile::SetVirtualFileFolder(cases[0].folder.c_str()));
    KivBasVirtualFile spool;
    ASSERT_EQ(KIV_OK, spool.Create(0));
    // 260 characters are the 259 of the folder and the slash before the file name.
    EXPECT_EQ(PathOf(spool).substr(0, 260), cases[0].folder + "/");
}

TEST_F(VirtualFileTest, DestroyingAnUnmovedFileDeletesItAndCreateAgainDeletesThePrevious)
{
    ASSERT_EQ(KIV_OK, KivBasVirtualFile::SetVirtualFileFolder(m_folder.Path().c_str()));
    std::string first;
    std::string second;
    {
        // The inner block ends without Close, so the destructor has to delete the second file. The
        // first one already went when Create was called again.
        KivBasVirtualFile file;
        ASSERT_EQ(KIV_OK, file.Create(0));
        first = PathOf(file);
        ASSERT_EQ(KIV_OK, file.Create(0));
        second = PathOf(file);
        EXPECT_NE(first, second);
        EXPECT_FALSE(Exists(first));
        EXPECT_TRUE(Exists(second));
    }
    EXPECT_FALSE(Exists(second));
}

TEST_F(VirtualFileTest, MoveWithinAFileSystemKeepsTheFileAfterClose)
{
    ASSERT_EQ(KIV_OK, KivBasVirtualFile::SetVirtualFileFolder(m_folder.Path().c_str()));
    KivBasVirtualFile file;
    ASSERT_EQ(KIV_OK, file.Create(0));
    WriteText(file, "mail body");
    const std::string temporary = PathOf(file);
    const std::string target = m_folder / "kept";
    // The target exists beforehand, so the first move is refused. The refusal must leave the
    // temporary file in place, because the second move still needs it.
    std::ofstream(target) << "old";

    EXPECT_EQ(KIV_E_FILE_EXISTS, file.MoveTo(target.c_str(), false));
    ASSERT_EQ(KIV_OK, file.MoveTo(target.c_str(), true));
    EXPECT_FALSE(Exists(temporary));
    // The same object goes on reading the moved file, but now read-only and without a path to
    // report.
    EXPECT_EQ(ReadAll(file), "mail body");
    EXPECT_FALSE(file.CanWrite());
    KivBasStringBase<char> path;
    EXPECT_EQ(KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, EINVAL), file.GetFilePath(path));
    // The second move starts from the old temporary path, which is gone.
    EXPECT_EQ(KIV_E_FILE_NOT_FOUND, file.MoveTo((m_folder / "again").c_str(), true));
    // After a move, Close no longer deletes anything; the content is checked by name afterwards.
    EXPECT_EQ(KIV_OK, file.Close());
    EXPECT_EQ(FileContent(target), "mail body");
}

TEST_F(VirtualFileTest, MoveOntoItsOwnPathKeepsTheFile)
{
    ASSERT_EQ(KIV_OK, KivBasVirtualFile::SetVirtualFileFolder(m_folder.Path().c_str()));
    KivBasVirtualFile file;
    ASSERT_EQ(KIV_OK, file.Create(0));
    WriteText(file, "spool");
    const std::string temporary = PathOf(file);
    // Source and target are the same name here. It still counts as a move, so Close must keep the
    // file instead of deleting it.
    ASSERT_EQ(KIV_OK, file.MoveTo(temporary.c_str(), true));
    EXPECT_EQ(KIV_OK, file.Close());
    EXPECT_EQ(FileContent(temporary), "spool");
}

TEST_F(VirtualFileTest, MoveAcrossFileSystemsCopiesTheWholeFileThenDeletesTheTemporary)
{
    struct stat shm;
    struct stat tmp;
    // Equal device numbers mean one file system, where a rename would do and the copying would not
    // be tested.
    if (stat("/dev/shm", &shm) != 0 || stat("/tmp", &tmp) != 0 || shm.st_dev == tmp.st_dev) {
        GTEST_SKIP() << "/dev/shm and /tmp are not two file systems here";
    }
    kivtest::TempFolder shmFolder("/dev/shm");
    ASSERT_TRUE(shmFolder.Ok());
    ASSERT_EQ(KIV_OK, KivBasVirtualFile::SetVirtualFileFolder(shmFolder.Path().c_str()));
    // Large enough that a copy that ends too early shows up as a shorter content.
    const std::string mail(100000, 'm');
    for (bool overwrite : {false, true}) {
        const std::string target = m_folder / (overwrite ? "over" : "new");
        if (overwrite) {
            std::ofstream(target) << "a longer old content that must vanish";
        }
        KivBasVirtualFile file;
        ASSERT_EQ(KIV_OK, file.Create(0));
        WriteText(file, mail);
        // Taken before the move, since the object has no path to report afterwards.
        const std::string temporary = PathOf(file);
        // The writer leaves the position at the end: the copy still takes everything.
        ASSERT_EQ(KIV_OK, file.MoveTo(target.c_str(), overwrite));
        EXPECT_FALSE(Exists(temporary));
        EXPECT_EQ(FileContent(target), mail);
        struct stat status;
        ASSERT_EQ(0, stat(target.c_str(), &status));
        // A new target has to be as private as the spool file. An overwritten one was created by
        // the ofstream above, so its mode is not checked.
        if (!overwrite) {
            EXPECT_EQ(status.st_mode & 0777, 0600u);
        }
        EXPECT_EQ(ReadAll(file), mail);
        EXPECT_EQ(KIV_OK, file.Close());
        EXPECT_TRUE(Exists(target));
    }
}

TEST_F(VirtualFileTest, ReopenReadOnlyKeepsContentAndRefusesWrites)
{
    ASSERT_EQ(KIV_OK, KivBasVirtualFile::SetVirtualFileFolder(m_folder.Path().c_str()));
    KivBasVirtualFile file;
    ASSERT_EQ(KIV_OK, file.Create(0));
    WriteText(file, "abc");
    // In contrast to a move, this leaves the file temporary: the path can still be asked for, and
    // Close deletes it.
    ASSERT_EQ(KIV_OK, file.ReopenReadOnly());
    EXPECT_FALSE(file.CanWrite());
    EXPECT_TRUE(file.CanRead());
    EXPECT_EQ(ReadAll(file), "abc");
    const std::string path = PathOf(file);
    EXPECT_EQ(KIV_OK, file.Close());
    EXPECT_FALSE(Exists(path));
}

TEST_F(VirtualFileTest, BeforeCreateThereIsNoPath)
{
    KivBasVirtualFile file;
    KivBasStringBase<char> path;
    // The same code as after a move. Closing an object that never had a file is a success.
    EXPECT_EQ(KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, EINVAL), file.GetFilePath(path));
    EXPECT_EQ(KIV_OK, file.Close());
}

}  // namespace
