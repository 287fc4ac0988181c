// Attribute values of file-system items: the unset value, the file-type tests on
// Unix modes, and how SetAttribute treats an unset value.
#include "base/KivBasFsFileAttributes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

TEST(FileAttributes, NewValueIsUnsetAndOfNoType)
{
    const KivBasFsFileAttributes attributes;
    // All 64 bits set means that no attributes are known. The file-type field is then full as
    // well, and a full field equals none of the S_IF values, so each type test answers no.
    EXPECT_EQ(attributes.GetAttributes(), ~0ULL);
    EXPECT_FALSE(attributes.IsDirectory());
    EXPECT_FALSE(attributes.IsRegularFile());
    EXPECT_FALSE(attributes.IsLink());
    EXPECT_FALSE(attributes.IsDeviceFile());
}

TEST(FileAttributes, FileTypeTestsReadTheModeBits)
{
    struct Case {
        unsigned int mode;
        bool directory, regular, link, device;
    };
    const Case cases[] = {
        {S_IFDIR | 0755, true, false, false, false},  {S_IFREG | 0644, false, true, false, false},
        {S_IFLNK | 0777, false, false, true, false},  {S_IFCHR | 0600, false, false, false, true},
        {S_IFBLK | 0660, false, false, false, true},  {S_IFIFO | 0644, false, false, false, false},
        {S_IFSOCK | 0755, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        KivBasFsFileAttributes attributes;
        attributes.InitializeFileAttributes(c.mode);
        EXPECT_EQ(attributes.GetAttributes(), c.mode);
        EXPECT_EQ(attributes.IsDirectory(), c.directory);
        EXPECT_EQ(attributes.IsRegularFile(), c.regular);
        EXPECT_EQ(attributes.IsLink(), c.link);
        EXPECT_EQ(attributes.IsDeviceFile(), c.device);
        // A Unix mode has no bits for these, so they stay false for every type.
        EXPECT_FALSE(attributes.IsHidden() || attributes.IsReadOnly() || attributes.IsSystem() ||
                     attributes.IsTemporary() || attributes.IsCompressed() || attributes.IsEncrypted() ||
                     attributes.IsOffline() || attributes.IsSparseFile());
    }
}

TEST(FileAttributes, TheTypeIsReadFromTheLowSixteenBitsOnly)
{
    KivBasFsFileAttributes attributes;
    // S_IFDIR lies within the low 16 bits; what is above them is stored and returned unchanged but
    // does not disturb the type test.
    attributes.InitializeFileAttributes(0x123400000000ULL | S_IFDIR);
    EXPECT_TRUE(attributes.IsDirectory());
    EXPECT_EQ(attributes.GetAttributes(), 0x123400000000ULL | S_IFDIR);
}

TEST(FileAttributes, SetAttributeOnAnUnsetValueStartsFromTheMaskOrZero)
{
    // Setting a bit in the all-ones value would change nothing, so an unset value counts as 0
    // first: 0x10, then 0x10 | 0x3 = 0x13, then 0x13 & ~0x11 = 0x2. Clearing on an unset value
    // gives 0.
    KivBasFsFileAttributes on;
    on.SetAttribute(0x10, true);
    EXPECT_EQ(on.GetAttributes(), 0x10u);
    on.SetAttribute(0x3, true);
    EXPECT_EQ(on.GetAttributes(), 0x13u);
    on.SetAttribute(0x11, false);
    EXPECT_EQ(on.GetAttributes(), 0x2u);

    KivBasFsFileAttributes off;
    off.SetAttribute(0x10, false);
    EXPECT_EQ(off.GetAttributes(), 0u);
}

TEST(FileAttributes, NamedSettersSetOrClearEveryBit)
{
    KivBasFsFileAttributes attributes;
    attributes.InitializeFileAttributes(S_IFREG | 0644);
    // A named setter writes the whole value, so the file type S_IFREG and the permissions go too.
    attributes.SetHidden(false);
    EXPECT_EQ(attributes.GetAttributes(), 0u);
    attributes.SetReadOnly(true);
    EXPECT_EQ(attributes.GetAttributes(), ~0ULL);
    attributes.SetDirectory(false);
    EXPECT_FALSE(attributes.IsDirectory());
}

}  // namespace
