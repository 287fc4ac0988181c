// Bit sets of enumeration values.
#include "base/KivBasFlags.h"

#include <gtest/gtest.h>

namespace {

TEST(KivBasFlags, SetsTestsAndClearsBits)
{
    enum Bits : unsigned int { A = 1, B = 2, C = 4 };
    KivBasFlags<Bits> flags(A);
    EXPECT_TRUE(flags.IsSet(A));
    EXPECT_FALSE(flags.IsSet(B));
    flags.Set(C);
    // A is 1 and C is 4, so the set holds 5, and clearing A must leave 4 without disturbing the
    // other bit.
    EXPECT_EQ(flags.GetValue(), 5u);
    flags.Clear(A);
    EXPECT_EQ(flags, KivBasFlags<Bits>(4u));
    EXPECT_EQ(KivBasFlags<Bits>().GetValue(), 0u);
}

}  // namespace
