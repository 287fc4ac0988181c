// The typed serialisation's wire form as an outside encoder sees it: a python3
// script (struct, utf-16-le) checks the bytes the dump program writes and the
// results of its loaders on inputs the script builds.
#include <gtest/gtest.h>

#include "support/KivTestPython.h"

TEST(KivBasPersistentWire, IndependentEncoderAgrees)
{
    std::string output;
    EXPECT_EQ(kivtest::RunPythonScript(KIV_PYTHON3, KIV_PERSISTENT_CHECK, {KIV_PERSISTENT_DUMP}, output), 0) << output;
    EXPECT_NE(output.find("checked"), std::string::npos) << output;
}
