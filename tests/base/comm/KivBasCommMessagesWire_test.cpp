// The store and notification messages as an outside encoder sees them: a
// python3 script builds every message's bytes for each protocol version and
// checks what the dump program writes and what its loaders make of the bytes.
#include <gtest/gtest.h>

#include "support/KivTestPython.h"

TEST(KivBasCommMessagesWire, IndependentEncoderAgrees)
{
    std::string output;
    EXPECT_EQ(kivtest::RunPythonScript(KIV_PYTHON3, KIV_COMM_MESSAGE_CHECK, {KIV_COMM_MESSAGE_DUMP}, output), 0)
        << output;
    EXPECT_NE(output.find("checked"), std::string::npos) << output;
}
