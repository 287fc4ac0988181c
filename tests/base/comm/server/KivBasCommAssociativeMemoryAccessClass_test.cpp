// Access classes: which rights words each pipe's clients may use, read through
// the mask a command checks.
#include "base/comm/server/KivBasCommAssociativeMemoryAccessClass.h"

#include <gtest/gtest.h>

namespace {

TEST(KivBasCommAssociativeMemoryAccessClass, MasksOfEachClass)
{
    struct Case {
        int accessClass;
        KivBasCommAccessRights execute, write, read;
    };
    const Case cases[] = {
        {1, 0111, 0222, 0444},
        {2, 0110, 0220, 0440},
        {3, 0100, 0200, 0400},
        {0, 0, 0, 0},
        {4, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const KivBasCommAccessMasks masks = KivBasCommGetAccessMasks(c.accessClass);
        EXPECT_EQ(masks.execute, c.execute) << c.accessClass;
        EXPECT_EQ(masks.write, c.write) << c.accessClass;
        EXPECT_EQ(masks.read, c.read) << c.accessClass;
    }
}

TEST(KivBasCommAssociativeMemoryAccessClass, RightsMeetMasks)
{
    struct Case {
        KivBasCommAccessRights rights;
        int accessClass;
        int write;  // the write check's result
    };
    const Case cases[] = {
        {010, 1, KIV_E_STORE_ACCESS_REFUSED},  // a component key: nobody writes it
        {020, 1, KIV_OK},
        {020, 2, KIV_OK},
        {002, 1, KIV_OK},                      // a right of others: main pipe only
        {002, 2, KIV_E_STORE_ACCESS_REFUSED},
        {020, 3, KIV_E_STORE_ACCESS_REFUSED},  // a group right: not for the owner class
        {0200, 3, KIV_OK},
        {0777, 0, KIV_E_STORE_ACCESS_REFUSED},  // an unknown class gets nothing
    };
    for (const Case& c : cases)
        EXPECT_EQ(KivBasCommCheckAccess(c.rights, KivBasCommGetAccessMasks(c.accessClass).write), c.write)
            << std::oct << c.rights << " class " << c.accessClass;
    EXPECT_EQ(KivBasCommCheckAccess(010, KivBasCommGetAccessMasks(2).execute), KIV_OK);
    EXPECT_EQ(KivBasCommMakeAccessRights(0x8, 0x1), 0x100000008ull);
}

}  // namespace
