// File identities: hard links are one file, two files differ, a missing
// path is the product's not-found code, and the fields carry the numbers.
#include "base/KivBasFileId.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/KivTestTempFolder.h"

namespace {

// Real files in a temporary folder give the identities something to compare: Touch creates them,
// the tests add links to them, and KivBasFileId::GetId is checked against path relations and the
// numbers from stat. SetUp must succeed before Touch is used, since each path is built on dir, and
// TearDown removes the folder with what the test left in it.
class KivBasFileIdTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.Ok());
        dir = folder.Path();
    }
    void TearDown() override { ASSERT_TRUE(folder.Remove()); }
    std::string Touch(const char* name)
    {
        const std::string path = dir + "/" + name;
        FILE* f = fopen(path.c_str(), "we");
        fputs(name, f);
        fclose(f);
        return path;
    }
    kivtest::TempFolder folder;
    std::string dir;
};

TEST_F(KivBasFileIdTest, HardLinksAreTheSameFile)
{
    const std::string a = Touch("a");
    const std::string link = dir + "/link";
    ASSERT_EQ(0, ::link(a.c_str(), link.c_str()));
    const std::string symlink = dir + "/sym";
    ASSERT_EQ(0, ::symlink(a.c_str(), symlink.c_str()));
    const std::string b = Touch("b");

    KivBasFileId idA, idLink, idSym, idB;
    ASSERT_EQ(KIV_OK, KivBasFileId::GetId(idA, a.c_str()));
    ASSERT_EQ(KIV_OK, KivBasFileId::GetId(idLink, link.c_str()));
    ASSERT_EQ(KIV_OK, KivBasFileId::GetId(idSym, symlink.c_str()));
    ASSERT_EQ(KIV_OK, KivBasFileId::GetId(idB, b.c_str()));
    EXPECT_TRUE(idA.Equal(idLink));
    // The symbolic link has an inode of its own, so equality here shows that the lookup follows
    // the link to its target.
    EXPECT_TRUE(idA.Equal(idSym));
    EXPECT_FALSE(idA.Equal(idB));
    // Both files lie in one folder and share its device, so the difference between them must come
    // from fileId.
    EXPECT_TRUE(idA.volumeId.Equal(idB.volumeId));
}

TEST_F(KivBasFileIdTest, FieldsCarryInodeAndDeviceLittleEndian)
{
    const std::string a = Touch("a");
    struct stat status;
    ASSERT_EQ(0, stat(a.c_str(), &status));
    KivBasFileId id;
    ASSERT_EQ(KIV_OK, KivBasFileId::GetId(id, a.c_str()));
    const unsigned long long numbers[2] = {static_cast<unsigned long long>(status.st_ino),
                                           static_cast<unsigned long long>(status.st_dev)};
    const KivBasGuid* fields[2] = {&id.fileId, &id.volumeId};
    for (int f = 0; f < 2; ++f) {
        const unsigned char* bytes = fields[f]->GetBytes();
        // The number fills bytes 0 to 7, lowest first, and the other eight are zero: 0x1234 gives
        // 0x34, 0x12, then zeros. The test on i also keeps the shift below 64 bits, beyond which
        // it would be undefined.
        for (unsigned int i = 0; i < 16; ++i)
            EXPECT_EQ(i < 8 ? static_cast<unsigned char>(numbers[f] >> (8 * i)) : 0, bytes[i]) << f << " " << i;
    }
}

TEST_F(KivBasFileIdTest, MissingPath)
{
    KivBasFileId id;
    EXPECT_EQ(KIV_E_FILE_NOT_FOUND, KivBasFileId::GetId(id, (dir + "/missing").c_str()));
    // A null path is reported as a bad argument, apart from a path that does not exist.
    EXPECT_EQ(KIV_E_INVALID_ARG, KivBasFileId::GetId(id, nullptr));
}

}  // namespace
