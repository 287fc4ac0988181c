// Tests of access-control entries as Unix permission bits: the mapping, the
// round trip through real files, socket files and directories, refusal of
// symbolic links, and the fixed answers of the Windows-only members.
#include "base/KivBasSecurityDescriptor.h"

#include "support/KivTestAllocFailure.h"
#include "support/KivTestTempFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
using SD = KivBasSecurityDescriptor;
using Entry = SD::AccessControlEntry;

// Takes plain numbers and casts them, so the tests can also build entries with combined entities,
// entity 0 or rights bits such as 8.
Entry MakeEntry(unsigned int entity, unsigned int rights, unsigned int accessFlags = 0)
{
    Entry entry;
    entry.entity = static_cast<SD::Entity>(entity);
    entry.rights = KivBasFlags<SD::Right>(rights);
    entry.accessFlags = accessFlags;
    return entry;
}

// Uses lstat, so a symbolic link would be described itself instead of its target. The mask keeps
// the set-id and sticky bits too, so a stray one shows up as a mismatch. If lstat fails, the
// failure is recorded and the zeroed status gives 0.
mode_t ModeOf(const std::string& path)
{
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Gives each path test a temporary folder of its own; a folder that cannot be removed afterwards
// fails the test.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test works with an
        // empty m_dir.
        ASSERT_TRUE(m_folder.Ok());
        m_dir = m_folder.Path();
    }
    void TearDown() override { ASSERT_TRUE(m_folder.Remove()); }
    // Creates an empty file with exactly the given mode and returns its path. O_EXCL makes an
    // existing name a failure, so a test that uses a name twice must unlink the file first.
    std::string MakeFile(const char* name, mode_t mode)
    {
        const std::string path = m_dir + "/" + name;
        const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        close(fd);
        // The mode passed to open is cut down by the umask, so the wanted one is set separately
        // here.
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }
    kivtest::TempFolder m_folder;
    std::string m_dir;
};

// One entry and the whole mode it must produce when it is alone in a descriptor.
struct MappingCase {
    unsigned int entity;
    unsigned int rights;
    mode_t mode;
};

TEST(KivBasSecurityDescriptorMapping, EachEntityAndRightGivesItsClasses)
{
    // The classes are cumulative: read for the owner gives 0400, for the group 0440 and for
    // everyone 0444. Entities are matched as whole values, so owner and group combined give 0
    // instead of 0770. Numbers 16, 32 and 256 act like everyone, 8 and 64 give nothing, and rights
    // bits 1 and 8 add no permission.
    const MappingCase cases[] = {
        {1, SD::RightRead, 0400},
        {SD::EntityOwner, SD::RightRead, 0400},
        {SD::EntityOwner, SD::RightWrite, 0200},
        {SD::EntityOwner, SD::RightExecute, 0100},
        {SD::EntityGroup, SD::RightRead, 0440},
        {SD::EntityGroup, SD::RightWrite, 0220},
        {SD::EntityGroup, SD::RightExecute, 0110},
        {16, SD::RightRead, 0444},
        {32, SD::RightWrite, 0222},
        {SD::EntityEveryone, SD::RightExecute, 0111},
        {256, SD::RightAll, 0777},
        {8, SD::RightAll, 0},
        {64, SD::RightAll, 0},
        {SD::EntityOwner | SD::EntityGroup, SD::RightAll, 0},
        {SD::EntityEveryone, 1 | 8, 0},
        {SD::EntityEveryone, SD::RightRead | SD::RightWrite, 0666},
        {SD::EntityEveryone, SD::RightAll, 0777},
        {SD::EntityGroup, SD::RightAll, 0770},
    };
    for (const MappingCase& c : cases) {
        // A fresh descriptor per row, since entries add up and an earlier row would otherwise show
        // in the mode.
        SD descriptor;
        ASSERT_EQ(descriptor.AddAccessControlEntry(MakeEntry(c.entity, c.rights)), KIV_OK);
        EXPECT_EQ(descriptor.GetUnixAccessPermissions(), c.mode) << "entity " << c.entity << " rights " << c.rights;
    }
}

TEST(KivBasSecurityDescriptorMapping, EntriesAddUpAndEmptyGivesZero)
{
    SD descriptor;
    EXPECT_EQ(descriptor.GetUnixAccessPermissions(), 0u);
    // Owner read and write give 0600, everyone read 0444 and group execute 0110; combined bit by
    // bit that is 0754. The repeated entry changes no bit.
    const Entry entries[] = {MakeEntry(SD::EntityOwner, SD::RightRead | SD::RightWrite),
                             MakeEntry(SD::EntityEveryone, SD::RightRead),
                             MakeEntry(SD::EntityEveryone, SD::RightRead),
                             MakeEntry(SD::EntityGroup, SD::RightExecute)};
    ASSERT_EQ(descriptor.Initialize(entries, 4), KIV_OK);
    EXPECT_EQ(descriptor.GetUnixAccessPermissions(), 0754u);
    // The duplicate is stored all the same: entries are neither merged nor dropped when the
    // descriptor is filled.
    EXPECT_EQ(descriptor.GetEntries().GetSize(), 4u);
}

TEST(KivBasSecurityDescriptorRights, QueriesByEntityAndBySet)
{
    SD descriptor;
    // The access flags 1 and 4 sit on two owner entries, so the query has to combine them to 5.
    // The entries for everyone and for entity 0 carry rights bits outside read, write and execute,
    // which makes it visible when one of them slips into a result.
    const Entry entries[] = {MakeEntry(SD::EntityOwner, SD::RightRead, 1),
                             MakeEntry(SD::EntityOwner, SD::RightWrite, 4),
                             MakeEntry(SD::EntityGroup, SD::RightExecute, 2),
                             MakeEntry(SD::EntityEveryone, 1),
                             MakeEntry(0, 8)};
    ASSERT_EQ(descriptor.Initialize(entries, 5), KIV_OK);

    EXPECT_EQ(descriptor.GetAccessRights(SD::EntityOwner).GetValue(), unsigned(SD::RightRead | SD::RightWrite));
    EXPECT_EQ(descriptor.GetAccessFlags(SD::EntityOwner), 5u);
    EXPECT_EQ(descriptor.GetAccessFlags(SD::EntityEveryone), 0u);

    // A query by set takes the entries whose entity bits all lie within the set. The entry for
    // everyone does not, so its rights bit 1 must be missing from the result.
    KivBasFlags<SD::Entity> ownerAndGroup(SD::EntityOwner);
    ownerAndGroup.Set(SD::EntityGroup);
    // The entity-0 entry lies within every set, so its bit 8 comes along.
    EXPECT_EQ(descriptor.GetAccessRights(ownerAndGroup).GetValue(),
              unsigned(SD::RightRead | SD::RightWrite | SD::RightExecute | 8));
    // The empty set still contains entity 0, hence 8 and not 0.
    EXPECT_EQ(descriptor.GetAccessRights(KivBasFlags<SD::Entity>(0u)).GetValue(), 8u);
    // A query by a single entity compares for equality, so here the entity-0 entry stays out and
    // bit 8 does not appear.
    EXPECT_EQ(descriptor.GetAccessRights(SD::EntityGroup).GetValue(), unsigned(SD::RightExecute));
}

TEST(KivBasSecurityDescriptorValue, AssignCopiesSwapExchangesClearEmpties)
{
    SD a;
    SD b;
    ASSERT_EQ(a.AddAccessControlEntry(MakeEntry(SD::EntityGroup, SD::RightAll)), KIV_OK);
    ASSERT_EQ(b.Assign(a), KIV_OK);
    // Assigning a descriptor to itself must not empty the list before copying from it; the mode
    // checked next proves that the entry survived.
    ASSERT_EQ(b.Assign(b), KIV_OK);
    EXPECT_EQ(b.GetUnixAccessPermissions(), 0770u);
    // Changes the source after the copy: b still has one entry, so the two share no list.
    ASSERT_EQ(a.AddAccessControlEntry(MakeEntry(SD::EntityEveryone, SD::RightRead)), KIV_OK);
    EXPECT_EQ(b.GetEntries().GetSize(), 1u);

    SD c;
    c.Swap(a);
    EXPECT_EQ(a.GetEntries().GetSize(), 0u);
    // c took over both entries of a: group with all rights gives 0770, everyone with read 0444,
    // together 0774.
    EXPECT_EQ(c.GetUnixAccessPermissions(), 0774u);
    c.Clear();
    EXPECT_EQ(c.GetUnixAccessPermissions(), 0u);

    SD::EntryVector list;
    ASSERT_EQ(list.PushBack(MakeEntry(SD::EntityOwner, SD::RightRead)), KIV_OK);
    ASSERT_EQ(c.Initialize(list), KIV_OK);
    EXPECT_EQ(c.GetUnixAccessPermissions(), 0400u);
}

TEST(KivBasSecurityDescriptorValue, FailedGrowthKeepsEntries)
{
    SD descriptor;
    ASSERT_EQ(descriptor.AddAccessControlEntry(MakeEntry(SD::EntityOwner, SD::RightRead)), KIV_OK);
    // The lambda runs with allocation number i set to fail and returns whether that allocation was
    // reached, which tells the helper if there was still something to fail.
    KivTestForEachAllocationFailure([&](unsigned i) {
        SD copy;
        // Filled before the failure is armed, so this allocation is not the one that fails and the
        // copy has old contents to lose.
        EXPECT_EQ(copy.AddAccessControlEntry(MakeEntry(SD::EntityGroup, SD::RightWrite)), KIV_OK);
        KivTestAllocFailure failure(i);
        const int result = copy.Assign(descriptor);
        // Assign is all or nothing. After a failure the copy still gives its old 0220; after
        // success it gives 0400 and not 0620, so the old entry was replaced and not added to.
        if (failure.Fired()) {
            EXPECT_EQ(result, KIV_E_OUT_OF_MEMORY);
            EXPECT_EQ(copy.GetUnixAccessPermissions(), 0220u);
        } else {
            EXPECT_EQ(result, KIV_OK);
            EXPECT_EQ(copy.GetUnixAccessPermissions(), 0400u);
        }
        return failure.Fired();
    });
}

using KivBasSecurityDescriptorPath = TempDir;

TEST_F(KivBasSecurityDescriptorPath, RoundTripsThroughRealFiles)
{
    // Some modes widen on the way, because rights for everyone also reach the group and the owner.
    // 0604 comes back as 0644, since read for others adds read for the group. 0017 becomes 0777,
    // since others hold all three rights.
    const struct {
        mode_t before;
        mode_t after;
    } cases[] = {{0604, 0644}, {0754, 0754}, {0750, 0750}, {0000, 0000}, {0017, 0777}, {0700, 0700}};
    for (const auto& c : cases) {
        const std::string path = MakeFile("f", c.before);
        SD descriptor;
        ASSERT_EQ(descriptor.SetFromPath(path.c_str()), KIV_OK);
        // Three entries are made even for mode 0000, in the fixed order owner, group, everyone; a
        // class without permissions gets an entry without rights.
        ASSERT_EQ(descriptor.GetEntries().GetSize(), 3u);
        EXPECT_EQ(descriptor.GetEntries()[0].entity, SD::EntityOwner);
        EXPECT_EQ(descriptor.GetEntries()[1].entity, SD::EntityGroup);
        EXPECT_EQ(descriptor.GetEntries()[2].entity, SD::EntityEveryone);
        // Clears the mode first, so the bits found afterwards must come from ApplyToPath and
        // cannot be left over from MakeFile.
        ASSERT_EQ(chmod(path.c_str(), 0), 0);
        ASSERT_EQ(descriptor.ApplyToPath(path.c_str()), KIV_OK);
        EXPECT_EQ(ModeOf(path), c.after) << std::oct << c.before;
        // The next row creates the same name again, and MakeFile refuses a name that exists.
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
}

TEST_F(KivBasSecurityDescriptorPath, OwnerRightsReadBackFrom0750)
{
    const std::string path = MakeFile("f", 0750);
    SD descriptor;
    ASSERT_EQ(descriptor.SetFromPath(path.c_str()), KIV_OK);
    EXPECT_EQ(descriptor.GetAccessRights(SD::EntityOwner).GetValue(),
              unsigned(SD::RightRead | SD::RightWrite | SD::RightExecute));
    // Others have no permission in 0750, so the query gives 0 although an entry for everyone is
    // present.
    EXPECT_EQ(descriptor.GetAccessRights(SD::EntityEveryone).GetValue(), 0u);
    // A Unix mode has nothing to fill the access flags with, so they must stay 0 in the entries
    // read from a path.
    for (const Entry* e = descriptor.GetEntries().Begin(); e != descriptor.GetEntries().End(); ++e)
        EXPECT_EQ(e->accessFlags, 0u);
}

// Applying a descriptor without entries is no empty operation: it takes all permissions away, the
// owner's included. A caller who wants the mode left alone must not apply one.
TEST_F(KivBasSecurityDescriptorPath, EmptyDescriptorLeavesNoAccess)
{
    const std::string path = MakeFile("f", 0644);
    SD descriptor;
    ASSERT_EQ(descriptor.ApplyToPath(path.c_str()), KIV_OK);
    EXPECT_EQ(ModeOf(path), 0u);
}

TEST_F(KivBasSecurityDescriptorPath, AppliesToSocketFilesAndDirectories)
{
    const std::string socketPath = m_dir + "/s";
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the last byte is not copied into, so the path stays terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    // bind creates the socket file. Such a file cannot be opened for reading or writing, so
    // ApplyToPath must not depend on an ordinary open to change the mode.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    SD group;
    ASSERT_EQ(group.AddAccessControlEntry(MakeEntry(SD::EntityGroup, SD::RightAll)), KIV_OK);
    ASSERT_EQ(group.ApplyToPath(socketPath.c_str()), KIV_OK);
    EXPECT_EQ(ModeOf(socketPath), 0770u);
    // Closing the descriptor leaves the socket file in the folder; it goes when the folder is
    // removed.
    close(fd);

    const std::string dirPath = m_dir + "/d";
    ASSERT_EQ(mkdir(dirPath.c_str(), 0700), 0);
    SD everyone;
    ASSERT_EQ(everyone.AddAccessControlEntry(MakeEntry(SD::EntityEveryone, SD::RightRead | SD::RightExecute)),
              KIV_OK);
    ASSERT_EQ(everyone.ApplyToPath(dirPath.c_str()), KIV_OK);
    // The mode is replaced and not merged: the owner's write permission from the 0700 given to
    // mkdir is gone.
    EXPECT_EQ(ModeOf(dirPath), 0555u);
}

TEST_F(KivBasSecurityDescriptorPath, SymbolicLinkIsRefusedAndTargetKeepsItsMode)
{
    const std::string target = MakeFile("target", 0600);
    const std::string link = m_dir + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // This link leads nowhere. Following it would end in a not-found error, so getting ELOOP
    // instead shows that the link itself is refused, whatever it points to.
    const std::string dangling = m_dir + "/dangling";
    ASSERT_EQ(symlink((m_dir + "/nothing").c_str(), dangling.c_str()), 0);

    SD everyone;
    ASSERT_EQ(everyone.AddAccessControlEntry(MakeEntry(SD::EntityEveryone, SD::RightAll)), KIV_OK);
    EXPECT_EQ(everyone.ApplyToPath(link.c_str()), KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, ELOOP));
    // The target must keep 0600; a call that followed the link would have opened it to everyone
    // with 0777.
    EXPECT_EQ(ModeOf(target), 0600u);
    EXPECT_EQ(everyone.ApplyToPath(dangling.c_str()), KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, ELOOP));
    // Refusing the dangling link must not create the file it names either.
    EXPECT_NE(access((m_dir + "/nothing").c_str(), F_OK), 0);
}

TEST_F(KivBasSecurityDescriptorPath, MissingPathGivesNotFoundAndKeepsEntries)
{
    SD descriptor;
    // Gives the descriptor contents to lose: SetFromPath must leave the old entries alone when it
    // fails, so the mode below is still 0440.
    ASSERT_EQ(descriptor.AddAccessControlEntry(MakeEntry(SD::EntityGroup, SD::RightRead)), KIV_OK);
    const std::string missing = m_dir + "/missing";
    EXPECT_EQ(descriptor.SetFromPath(missing.c_str()), KIV_E_FILE_NOT_FOUND);
    EXPECT_EQ(descriptor.GetUnixAccessPermissions(), 0440u);
    // ApplyToPath reports the missing path with the same code, and the access check after it makes
    // sure that no file was created.
    EXPECT_EQ(descriptor.ApplyToPath(missing.c_str()), KIV_E_FILE_NOT_FOUND);
    EXPECT_NE(access(missing.c_str(), F_OK), 0);

    // The overload for string objects has to report the same result as the one for plain character
    // pointers.
    KivBasStringBase<char> name;
    ASSERT_EQ(name.Assign(missing.c_str()), KIV_OK);
    EXPECT_EQ(descriptor.SetFromPath(name), KIV_E_FILE_NOT_FOUND);
}

TEST(KivBasSecurityDescriptorWindows, MembersAnswerWithFixedResults)
{
    SD descriptor;
    // One entry is put in first, so the size check further down shows that none of the calls
    // before it touched the list.
    ASSERT_EQ(descriptor.AddAccessControlEntry(MakeEntry(SD::EntityOwner, SD::RightRead)), KIV_OK);
    SD::FileErrorVector errors;
    KivBasStringBase<char> path;
    ASSERT_EQ(path.Assign("/tmp"), KIV_OK);
    EXPECT_EQ(descriptor.ApplyToPathTree("/tmp", errors, SD::FileTreeSelectAll, "*", false), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(descriptor.AppendToPathTree("/tmp", errors, SD::FileTreeSelectAll, "*", false, false),
              KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(descriptor.AppendToPath("/tmp", false), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(descriptor.AppendToPath(path, false), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(descriptor.RemoveFromPath("/tmp", KivBasFlags<SD::Entity>(SD::EntityOwner)), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(descriptor.RemoveFromPath(path, KivBasFlags<SD::Entity>(SD::EntityOwner)), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(descriptor.SetFromProcessId(1), KIV_E_NOT_SUPPORTED);
    // Returns a mask instead of a result code, so there is no error to see: 0 comes back even when
    // all rights are asked for.
    EXPECT_EQ(descriptor.GetWin32DesiredAccess(KivBasFlags<SD::Right>(SD::RightAll)), 0u);
    // Preset to a recognisable address. The call reports KIV_OK and yet leaves the pointer as it
    // was, so success does not mean that attributes were delivered; callers should set the pointer
    // themselves beforehand.
    void* attributes = &descriptor;
    EXPECT_EQ(descriptor.GetWin32SecurityAttributes(attributes), KIV_OK);
    EXPECT_EQ(attributes, &descriptor);
    KivBasStringBase<char> text;
    EXPECT_EQ(descriptor.WinConvertEntityToSDDLFormString(SD::EntityOwner, text), KIV_E_NOT_SUPPORTED);
    KivBasVector<unsigned char, KivBasAllocator<unsigned char>> sid;
    EXPECT_EQ(descriptor.WinConvertEntityToSid(SD::EntityOwner, sid), KIV_E_NOT_SUPPORTED);
    // Starts as true and must still be true after the failed calls, which shows that they do not
    // write their output parameter.
    bool flag = true;
    EXPECT_EQ(descriptor.WinCheckFileACLSupport("/tmp", flag), KIV_E_NOT_SUPPORTED);
    EXPECT_TRUE(flag);
    EXPECT_EQ(descriptor.WinTakeFileOwnership("/tmp", SD::EntityOwner), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(descriptor.WinTakeFileOwnership(path, SD::EntityOwner), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(SD::EnableSecurityPrivilege(true, flag), KIV_E_NOT_SUPPORTED);
    EXPECT_TRUE(flag);
    EXPECT_EQ(descriptor.GetEntries().GetSize(), 1u);

    // The one stub that changes something: it empties the list before failing.
    EXPECT_EQ(descriptor.SetFromWin32SecurityDescriptor(nullptr, SD::SetFromModeReplace), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(descriptor.GetEntries().GetSize(), 0u);
}

TEST(KivBasSecurityAttributesHolder, FreshHolderIsEmpty)
{
    KivBasSecurityAttributesHolder holder;
    EXPECT_EQ(holder.GetSecurityAttributesPointer(), nullptr);
    EXPECT_EQ(holder.GetSecurityDescriptorPointer(), nullptr);
    EXPECT_EQ(holder.GetDaclPointer(), nullptr);
    EXPECT_EQ(holder.GetSaclPointer(), nullptr);
    EXPECT_EQ(holder.GetDaclPointerSize(), 0u);
    EXPECT_EQ(holder.GetSaclPointerSize(), 0u);
    // These two sizes are 4 even without a buffer, so they cannot tell whether one exists; the
    // pointers can.
    EXPECT_EQ(holder.GetSecurityAttributesSize(), 4u);
    EXPECT_EQ(holder.GetSecurityDescriptorSize(), 4u);
}

TEST(KivBasSecurityAttributesHolder, BufferLayoutDestroyAndSwap)
{
    KivBasSecurityAttributesHolder holder;
    // One block holds all parts in a row: the attributes at 0, the descriptor at 4, the Dacl at 8
    // and the Sacl right behind its 12 bytes, at 8 + 12 = 20. Changing the first size therefore
    // moves the Sacl.
    ASSERT_EQ(holder.InitializeBufer(12, 20), KIV_OK);
    unsigned char* base = static_cast<unsigned char*>(holder.GetSecurityAttributesPointer());
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(holder.GetSecurityDescriptorPointer(), base + 4);
    EXPECT_EQ(holder.GetDaclPointer(), base + 8);
    EXPECT_EQ(holder.GetSaclPointer(), base + 20);
    EXPECT_EQ(holder.GetDaclPointerSize(), 12u);
    EXPECT_EQ(holder.GetSaclPointerSize(), 20u);

    KivBasSecurityAttributesHolder other;
    other.Swap(holder);
    // The same address in the other holder shows that Swap hands the buffer over without copying
    // it, so pointers fetched earlier now belong to the other holder.
    EXPECT_EQ(other.GetSecurityAttributesPointer(), base);
    EXPECT_EQ(holder.GetDaclPointer(), nullptr);

    other.Destroy();
    EXPECT_EQ(other.GetSecurityDescriptorPointer(), nullptr);
    EXPECT_EQ(other.GetSaclPointer(), nullptr);
    EXPECT_EQ(other.GetDaclPointerSize(), 0u);
    // Destroy keeps the storage: the start of the buffer is still there.
    EXPECT_EQ(other.GetSecurityAttributesPointer(), base);
}

TEST(KivBasSecurityAttributesHolder, FailedSizingLeavesHolderUnchanged)
{
    KivBasSecurityAttributesHolder holder;
    ASSERT_EQ(holder.InitializeBufer(4, 4), KIV_OK);
    void* before = holder.GetSecurityAttributesPointer();
    // Armed after the first sizing, so it hits the allocation that the larger request needs.
    KivTestAllocFailure failure(1);
    EXPECT_EQ(holder.InitializeBufer(100, 100), KIV_E_OUT_OF_MEMORY);
    EXPECT_TRUE(failure.Fired());
    // The old buffer, sizes and layout all survive the failure, so pointers fetched before remain
    // usable. The Sacl is still at 4 + 4 + 4 = 12.
    EXPECT_EQ(holder.GetSecurityAttributesPointer(), before);
    EXPECT_EQ(holder.GetDaclPointerSize(), 4u);
    EXPECT_EQ(holder.GetSaclPointer(), static_cast<unsigned char*>(before) + 12);
}
}  // namespace
