// Directory enumeration over real folders: masks and kinds of entries, the items
// handed out, Reset, entries that vanish while reading, exact lookup of one item
// by name, and the empty enumeration of alternate streams.
#include "base/KivBasFsFileSystem.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/KivBasSecurityDescriptor.h"
#include "base/KivBasTime.h"
#include "support/KivTestAllocFailure.h"
#include "KivBasFsFileSystem_testing.h"

namespace {

using Fs = KivBasFsFileSystem;
using kivtest::TempFolder;
using Names = std::set<std::string>;

// Copies by pointer and length, so the text does not have to end in a zero and stays valid after s
// is gone.
std::string Std(const KivBasStringBase<char>& s) { return std::string(s.GetValue(), s.GetSizeInElements()); }

// The names an enumeration reports, in any order; fails the test on an error.
Names Enumerate(const std::string& directory, const char* mask, unsigned int flags)
{
    Names names;
    Fs::ItemEnumeratorPointer enumerator;
    int result = Fs::GetDirectoryEnumerator(enumerator, directory.c_str(), mask, Fs::EnumerationFlags(flags));
    // KIV_OK means the first entry is already current, KIV_I_NO_MORE_ITEMS that nothing matched;
    // both come with an enumerator. EXPECT is used because ASSERT returns without a value and so
    // does not compile in a function that returns names.
    EXPECT_TRUE(result == KIV_OK || result == KIV_I_NO_MORE_ITEMS) << std::hex << result;
    EXPECT_FALSE(enumerator.IsEmpty());
    // Reading comes before stepping: the enumerator starts on its first entry, which a leading
    // MoveNext would lose.
    while (result == KIV_OK) {
        Fs::ItemPointer item;
        EXPECT_EQ(enumerator->GetValue(item), KIV_OK);
        // A set drops duplicates silently, so the insert result is checked to notice an entry
        // handed out twice.
        EXPECT_TRUE(names.insert(Std(item->GetName())).second) << "reported twice: " << Std(item->GetName());
        result = enumerator->MoveNext();
    }
    // The loop stops at whatever is not KIV_OK; this tells the normal end from a read error.
    EXPECT_EQ(result, KIV_I_NO_MORE_ITEMS);
    return names;
}

// a.txt, b.log, .hidden, the folder sub, a link to sub, a FIFO and a socket.
class EnumerationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.Ok());
        ASSERT_TRUE(kivtest::WriteFile(folder / "a.txt", "alpha"));
        ASSERT_TRUE(kivtest::WriteFile(folder / "b.log", "beta!!"));
        ASSERT_TRUE(kivtest::WriteFile(folder / ".hidden", ""));
        ASSERT_TRUE(kivtest::MakeDir(folder / "sub"));
        ASSERT_TRUE(kivtest::MakeLink("sub", folder / "link"));
        ASSERT_TRUE(kivtest::MakeFifo(folder / "fifo"));
        ASSERT_TRUE(kivtest::MakeSocket(folder / "sock"));
    }
    TempFolder folder;
};

struct FilterCase {
    const char* mask;
    unsigned int flags;
    // A set, because a folder hands out its entries in no fixed order.
    Names expected;
};

TEST_F(EnumerationTest, MaskAndKindsSelectTheEntries)
{
    const FilterCase cases[] = {
        {"*", Fs::EnumerateFiles, {"a.txt", "b.log", ".hidden"}},
        {"*", Fs::EnumerateDirectories, {"sub"}},
        {"*", 7, {"sub", ".", ".."}},
        {"*", Fs::EnumerateDirectories | Fs::EnumerateCurrentEntry, {"sub", "."}},
        {"*", Fs::EnumerateParentEntry | Fs::EnumerateCurrentEntry, {}},
        // A link to a folder is a link, not a folder.
        {"*", Fs::EnumerateLinks, {"link"}},
        {"*", Fs::EnumerateSockets, {"sock"}},
        {"*", Fs::EnumerateFifos, {"fifo"}},
        {"*", Fs::EnumerateDevices, {}},
        {"*", 0, {}},
        {"*", Fs::EnumerateAll, {".", "..", "a.txt", "b.log", ".hidden", "sub", "link", "fifo", "sock"}},
        {nullptr, Fs::EnumerateFiles, {"a.txt", "b.log", ".hidden"}},
        {"*.txt", Fs::EnumerateAll, {"a.txt"}},
        {"[ab].*", Fs::EnumerateAll, {"a.txt", "b.log"}},
        {"?????", Fs::EnumerateAll, {"b.log", "a.txt"}},
        {"s*", Fs::EnumerateFiles | Fs::EnumerateSockets, {"sock"}},
    };
    for (const FilterCase& c : cases) {
        SCOPED_TRACE(std::string("mask ") + (c.mask ? c.mask : "(null)") + " flags " + std::to_string(c.flags));
        EXPECT_EQ(Enumerate(folder.Path(), c.mask, c.flags), c.expected);
    }
}

TEST_F(EnumerationTest, ItemsCarryTheEntrysStatusAndNames)
{
    Fs::ItemPointer item;
    {
        // Items are copies: they outlive their enumerator.
        Fs::ItemEnumeratorPointer enumerator;
        ASSERT_EQ(Fs::GetDirectoryEnumerator(enumerator, folder.Path().c_str(), "b.log",
                                             Fs::EnumerationFlags(Fs::EnumerateAll)),
                  KIV_OK);
        ASSERT_EQ(enumerator->GetValue(item), KIV_OK);
    }
    struct stat status;
    ASSERT_EQ(lstat((folder / "b.log").c_str(), &status), 0);

    EXPECT_EQ(Std(item->GetName()), "b.log");
    EXPECT_EQ(Std(item->GetAlternateName()), "b.log");
    EXPECT_EQ(Std(item->GetPath()), folder.Path());
    KivBasStringBase<char> full;
    ASSERT_EQ(item->GetFullName(full), KIV_OK);
    EXPECT_EQ(Std(full), folder / "b.log");
    EXPECT_TRUE(item->GetAttributes().IsRegularFile());
    EXPECT_EQ(item->GetAttributes().GetAttributes(), static_cast<unsigned long long>(status.st_mode));
    EXPECT_EQ(item->GetFileSize(), 6);
    EXPECT_FALSE(item->IsMarkedForArchive());
    unsigned long long expected = 0;
    // time_t counts whole seconds, so the equality also requires that the item drops any fraction
    // of a second.
    ASSERT_EQ(KivConvertTimeTToKivTime(expected, status.st_mtime), KIV_OK);
    EXPECT_EQ(item->GetLastWriteTime(), expected);
    ASSERT_EQ(KivConvertTimeTToKivTime(expected, status.st_atime), KIV_OK);
    EXPECT_EQ(item->GetLastAccessTime(), expected);
    ASSERT_EQ(KivConvertTimeTToKivTime(expected, status.st_ctime), KIV_OK);
    // The creation time is taken from st_ctime, which on Unix is the last change of the inode and
    // not the birth of the file; a chmod moves it, for example.
    EXPECT_EQ(item->GetCreationTime(), expected);
}

TEST_F(EnumerationTest, LinkItemDescribesTheLinkItself)
{
    Fs::ItemPointer item;
    ASSERT_EQ(Fs::GetDirectoryItem(item, (folder / "link").c_str()), KIV_OK);
    // The target sub is a folder, so an item read through the link would report a directory. Only
    // a status taken without following the link passes these checks.
    EXPECT_TRUE(item->GetAttributes().IsLink());
    EXPECT_FALSE(item->GetAttributes().IsDirectory());
    EXPECT_EQ(item->GetFileSize(), 3);  // the length of the link text "sub"
}

TEST_F(EnumerationTest, NothingMatchingIsAnEmptyEnumeration)
{
    Fs::ItemEnumeratorPointer enumerator;
    // No match is not an error: the caller gets an informational code and a working enumerator
    // without a current item, unlike the refused directories in the next test, which leave the
    // pointer empty.
    EXPECT_EQ(Fs::GetDirectoryEnumerator(enumerator, folder.Path().c_str(), "*.none", Fs::EnumerationFlags(Fs::EnumerateAll)),
              KIV_I_NO_MORE_ITEMS);
    ASSERT_FALSE(enumerator.IsEmpty());
    Fs::ItemPointer item;
    EXPECT_EQ(enumerator->GetValue(item), KIV_E_NO_CURRENT_ITEM);
    EXPECT_TRUE(item.IsEmpty());
    EXPECT_EQ(enumerator->MoveNext(), KIV_I_NO_MORE_ITEMS);
    EXPECT_EQ(enumerator->GetValue(item), KIV_E_NO_CURRENT_ITEM);
}

TEST(Enumeration, RefusedDirectoriesLeaveTheCallersPointerEmpty)
{
    TempFolder folder;
    ASSERT_TRUE(kivtest::WriteFile(folder / "file", "x"));
    struct Case {
        const char* directory;
        int expected;
    };
    // The table holds bare c_str() pointers, so the strings need names of their own; temporaries
    // would be gone before the loop runs.
    const std::string missing = folder / "missing";
    const std::string file = folder / "file";
    // A missing folder has its own code, while opening a file as a folder gives ENOTDIR packed
    // into the general errno form.
    const Case cases[] = {
        {nullptr, KIV_E_INVALID_ARG},
        {"", KIV_E_INVALID_ARG},
        {missing.c_str(), KIV_E_FILE_NOT_FOUND},
        {file.c_str(), KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, ENOTDIR)},
    };
    for (const Case& c : cases) {
        Fs::ItemEnumeratorPointer enumerator;
        EXPECT_EQ(Fs::GetDirectoryEnumerator(enumerator, c.directory, "*", Fs::EnumerationFlags(Fs::EnumerateAll)),
                  c.expected);
        EXPECT_TRUE(enumerator.IsEmpty());
    }
}

TEST(Enumeration, ResetRightAfterInitializeDoesNotReadAgain)
{
    TempFolder folder;
    const std::string directory = folder / "d";
    ASSERT_TRUE(kivtest::MakeDir(directory));
    ASSERT_TRUE(kivtest::WriteFile(directory + "/only", "x"));

    Fs::DirectoryEnumerator enumerator;
    // Initialize already reads up to the first match and keeps it, which is why GetValue below
    // still works without the folder.
    ASSERT_EQ(enumerator.Initialize(directory.c_str(), "only", Fs::EnumerationFlags(Fs::EnumerateFiles)), KIV_OK);
    // The folder is gone, yet the first entry is still current.
    kivtest::RemoveTree(directory);
    // With no step taken, Reset has nothing to rewind and answers KIV_OK. Had it opened the
    // folder, it would fail as the last line of this test does.
    EXPECT_EQ(enumerator.Reset(), KIV_OK);
    Fs::ItemPointer item;
    ASSERT_EQ(enumerator.GetValue(item), KIV_OK);
    EXPECT_EQ(Std(item->GetName()), "only");

    // After a step, Reset opens the folder again.
    EXPECT_EQ(enumerator.MoveNext(), KIV_I_NO_MORE_ITEMS);
    EXPECT_EQ(enumerator.Reset(), KIV_E_FILE_NOT_FOUND);
}

TEST(Enumeration, ResetAfterAStepStartsOverAndSeesNewEntries)
{
    TempFolder folder;
    ASSERT_TRUE(kivtest::WriteFile(folder / "one", "1"));
    Fs::DirectoryEnumerator enumerator;
    ASSERT_EQ(enumerator.Initialize(folder.Path().c_str(), "*", Fs::EnumerationFlags(Fs::EnumerateFiles)), KIV_OK);
    // Leaves the first entry. Without this step Reset would keep the old position, and the file
    // two might stay unseen.
    EXPECT_EQ(enumerator.MoveNext(), KIV_I_NO_MORE_ITEMS);
    ASSERT_TRUE(kivtest::WriteFile(folder / "two", "2"));

    Names seen;
    for (int result = enumerator.Reset(); result == KIV_OK; result = enumerator.MoveNext()) {
        Fs::ItemPointer item;
        ASSERT_EQ(enumerator.GetValue(item), KIV_OK);
        seen.insert(Std(item->GetName()));
    }
    EXPECT_EQ(seen, (Names{"one", "two"}));
}

TEST(Enumeration, ReleaseClosesTheStream)
{
    TempFolder folder;
    ASSERT_TRUE(kivtest::WriteFile(folder / "one", "1"));
    // With a second file there is something left to report, so the end after Release cannot come
    // from an exhausted folder.
    ASSERT_TRUE(kivtest::WriteFile(folder / "two", "2"));
    Fs::DirectoryEnumerator enumerator;
    ASSERT_EQ(enumerator.Initialize(folder.Path().c_str(), "*", Fs::EnumerationFlags(Fs::EnumerateFiles)), KIV_OK);
    EXPECT_EQ(enumerator.Release(), KIV_OK);
    Fs::ItemPointer item;
    EXPECT_EQ(enumerator.GetValue(item), KIV_E_NO_CURRENT_ITEM);
    EXPECT_EQ(enumerator.MoveNext(), KIV_I_NO_MORE_ITEMS);
}

TEST(Enumeration, EntriesRemovedWhileReadingAreSkipped)
{
    TempFolder folder;
    constexpr int FILES = 50;
    for (int i = 0; i < FILES; ++i) {
        ASSERT_TRUE(kivtest::WriteFile(folder / ("f" + std::to_string(i)), "x"));
    }
    // The first read fills the stream's buffer with every name of this small
    // folder; the files are removed before the later entries are examined.
    Fs::DirectoryEnumerator enumerator;
    ASSERT_EQ(enumerator.Initialize(folder.Path().c_str(), "*", Fs::EnumerationFlags(Fs::EnumerateAll)), KIV_OK);
    for (int i = 0; i < FILES; ++i) {
        ASSERT_EQ(unlink((folder / ("f" + std::to_string(i))).c_str()), 0);
    }
    int result;
    int reported = 0;
    // Steps first, because the entry current from Initialize was read before the removal. For each
    // later name the file is gone when its status is asked for, and MoveNext must go on to the
    // next name instead of returning an error.
    while ((result = enumerator.MoveNext()) == KIV_OK) {
        Fs::ItemPointer item;
        ASSERT_EQ(enumerator.GetValue(item), KIV_OK);
        const std::string name = Std(item->GetName());
        EXPECT_TRUE(name == "." || name == "..") << name;
        ++reported;
    }
    EXPECT_EQ(result, KIV_I_NO_MORE_ITEMS);
    // Which entry Initialize stopped on depends on the folder order. If it was a file, both "."
    // and ".." are still to come (2); if it was one of these, only the other is (1).
    EXPECT_LE(reported, 2);
}

TEST(Enumeration, ManySkippedEntriesDoNotDeepenTheStack)
{
    TempFolder folder;
    // The wanted file may come after all 3000 others. A MoveNext that called itself for each
    // skipped entry would nest that deep; a loop keeps the stack flat.
    for (int i = 0; i < 3000; ++i) {
        ASSERT_TRUE(kivtest::WriteFile(folder / ("skip" + std::to_string(i)), ""));
    }
    ASSERT_TRUE(kivtest::WriteFile(folder / "wanted", ""));
    EXPECT_EQ(Enumerate(folder.Path(), "wanted", Fs::EnumerateFiles), (Names{"wanted"}));
    // Here "*" fits every name and the kind does the skipping: all 3001 files are passed over
    // within one call.
    EXPECT_EQ(Enumerate(folder.Path(), "*", Fs::EnumerateDirectories), Names{});
}

TEST(DirectoryItem, NameIsLookedUpLiterallyNotAsAPattern)
{
    TempFolder folder;
    // Each file has its own length, so the size shows which one was found. As a pattern, "a*"
    // would also fit abc (1) and a (4), "[ab]" would fit a but not itself, and a backslash would
    // escape the next character; the literal lookup gives 2, 3 and 5.
    ASSERT_TRUE(kivtest::WriteFile(folder / "abc", "1"));
    ASSERT_TRUE(kivtest::WriteFile(folder / "a*", "22"));
    ASSERT_TRUE(kivtest::WriteFile(folder / "[ab]", "333"));
    ASSERT_TRUE(kivtest::WriteFile(folder / "a", "4444"));
    ASSERT_TRUE(kivtest::WriteFile(folder / "back\\slash", "55555"));
    struct Case {
        const char* name;
        long long size;  // -1: no such entry
    };
    // Apart from "missing", the rows with -1 fit existing files as patterns, for example "ab?"
    // fits abc and "[a]" fits a, yet no file bears that exact name.
    const Case cases[] = {
        {"abc", 1}, {"a*", 2}, {"[ab]", 3}, {"a", 4}, {"back\\slash", 5},
        {"?", -1}, {"*", -1}, {"ab?", -1}, {"[a]", -1}, {"missing", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fs::ItemPointer item;
        const int result = Fs::GetDirectoryItem(item, (folder / c.name).c_str());
        if (c.size < 0) {
            EXPECT_EQ(result, KIV_E_NO_CURRENT_ITEM);
            EXPECT_TRUE(item.IsEmpty());
        } else {
            ASSERT_EQ(result, KIV_OK);
            EXPECT_EQ(Std(item->GetName()), c.name);
            EXPECT_EQ(item->GetFileSize(), c.size);
        }
    }
}

TEST(DirectoryItem, MissingFolderGivesTheOpenFailure)
{
    TempFolder folder;
    Fs::ItemPointer item;
    EXPECT_EQ(Fs::GetDirectoryItem(item, (folder / "missing/x").c_str()), KIV_E_FILE_NOT_FOUND);
    // After the last slash the name is empty: the folder opens, but no entry can match.
    EXPECT_EQ(Fs::GetDirectoryItem(item, (folder.Path() + "/").c_str()), KIV_E_NO_CURRENT_ITEM);
}

TEST(DirectoryItem, PathWithoutFolderIsLookedUpInTheCurrentDirectory)
{
    TempFolder folder;
    ASSERT_TRUE(kivtest::WriteFile(folder / "here.txt", "abc"));
    // chdir acts on the whole process, so it is kept to a child and the directory of the other
    // tests does not change.
    kivtest::RunInChild([&] {
        ASSERT_EQ(chdir(folder.Path().c_str()), 0);
        Fs::ItemPointer item;
        ASSERT_EQ(Fs::GetDirectoryItem(item, "here.txt"), KIV_OK);
        EXPECT_EQ(Std(item->GetPath()), ".");
        EXPECT_EQ(Std(item->GetName()), "here.txt");
        EXPECT_EQ(item->GetFileSize(), 3);
    });
}

TEST(DirectoryItem, SecurityAttributesReadAndApplyThePermissions)
{
    TempFolder folder;
    ASSERT_TRUE(kivtest::WriteFile(folder / "f", "x", 0600));
    ASSERT_EQ(chmod((folder / "f").c_str(), 0640), 0);
    Fs::ItemPointer item;
    ASSERT_EQ(Fs::GetDirectoryItem(item, (folder / "f").c_str()), KIV_OK);
    KivBasSecurityDescriptor descriptor;
    ASSERT_EQ(item->GetSecurityAttributes(descriptor), KIV_OK);
    EXPECT_EQ(descriptor.GetUnixAccessPermissions(), static_cast<mode_t>(0640));

    // Takes the group's read bit away, so that 0640 at the end can only come from
    // SetSecurityAttributes.
    ASSERT_EQ(chmod((folder / "f").c_str(), 0600), 0);
    ASSERT_EQ(item->SetSecurityAttributes(descriptor), KIV_OK);
    struct stat status;
    ASSERT_EQ(stat((folder / "f").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u);
}

TEST(DirectoryItem, InitializeRefusesAShortStatusAndKeepsTheItem)
{
    TempFolder folder;
    ASSERT_TRUE(kivtest::WriteFile(folder / "f", "x"));
    Fs::ItemPointer item;
    ASSERT_EQ(Fs::GetDirectoryItem(item, (folder / "f").c_str()), KIV_OK);
    unsigned char status[KivBasFsFileSystemItem::STATUS_SIZE] = {};
    EXPECT_EQ(item->Initialize(status, KivBasFsFileSystemItem::STATUS_SIZE - 1, "/x/y"), KIV_E_INVALID_ARG);
    EXPECT_EQ(item->Initialize(nullptr, KivBasFsFileSystemItem::STATUS_SIZE, "/x/y"), KIV_E_INVALID_ARG);
    // A refused call changes nothing: the name is still f and not y from the path passed in.
    EXPECT_EQ(Std(item->GetName()), "f");
    EXPECT_EQ(item->GetFileSize(), 1);
}

TEST(DirectoryItem, OutOfMemoryLeavesTheCallersItem)
{
    TempFolder folder;
    ASSERT_TRUE(kivtest::WriteFile(folder / "f", "x"));
    Fs::DirectoryEnumerator enumerator;
    // Done before any failure is armed, so that the allocations that fail are those of GetValue.
    ASSERT_EQ(enumerator.Initialize(folder.Path().c_str(), "f", Fs::EnumerationFlags(Fs::EnumerateFiles)), KIV_OK);
    KivTestForEachAllocationFailure([&](unsigned int i) {
        Fs::ItemPointer item;
        KivTestAllocFailure failure(i);
        const int result = enumerator.GetValue(item);
        if (failure.Fired()) {
            EXPECT_EQ(result, KIV_E_OUT_OF_MEMORY);
            EXPECT_TRUE(item.IsEmpty());
        } else {
            EXPECT_EQ(result, KIV_OK);
            EXPECT_FALSE(item.IsEmpty());
        }
        // True as long as allocation i was reached. In the round where i lies beyond the last
        // allocation nothing fires, and GetValue must succeed.
        return failure.Fired();
    });
}

TEST(AlternateStreams, EveryEnumerationIsEmpty)
{
    TempFolder folder;
    ASSERT_TRUE(kivtest::WriteFile(folder / "f", "x"));
    Fs::ItemPointer item;
    ASSERT_EQ(Fs::GetDirectoryItem(item, (folder / "f").c_str()), KIV_OK);
    KivBasFsFileSystemItem::AlternateStreamEnumeratorPointer streams;
    ASSERT_EQ(item->GetAlternateStreamsEnumerator(streams), KIV_OK);
    ASSERT_FALSE(streams.IsEmpty());
    KivBasFsFileSystemItem::AlternateStreamPointer stream;
    EXPECT_EQ(streams->Reset(), KIV_I_NO_MORE_ITEMS);
    EXPECT_EQ(streams->GetValue(stream), KIV_E_NO_CURRENT_ITEM);
    EXPECT_EQ(streams->MoveNext(), KIV_I_NO_MORE_ITEMS);
    EXPECT_TRUE(stream.IsEmpty());

    KivBasFsFileSystemItem::AlternateStreamsEnumerator direct;
    ASSERT_EQ(direct.Initialize((folder / "f").c_str()), KIV_OK);
    unsigned int count = 99;
    EXPECT_EQ(direct.GetNumberOfStreams(count), KIV_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(direct.ResizeBuffer(64), KIV_OK);
    EXPECT_EQ(direct.ResizeBuffer(16), KIV_OK);
}

TEST(AlternateStreams, ItemTakesTheConvertedName)
{
    const unsigned short name[] = {'d', 'a', 't', 'a', 0};
    KivBasFsAlternateStreamItem item;
    ASSERT_EQ(item.Initialize(name, 42), KIV_OK);
    EXPECT_EQ(Std(item.GetName()), "data");
    EXPECT_EQ(item.GetSize(), 42);
}

}  // namespace
