// The typed serialisation's wire form as an outside encoder sees it: a python3
// script (struct, utf-16-le) checks the bytes the dump program writes and the
// results of its loaders on inputs the script builds.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

TEST(KivBasPersistentWire, IndependentEncoderAgrees)
{
    const std::string command = std::string("'") + KIV_PYTHON3 + "' '" + KIV_PERSISTENT_CHECK + "' '" +
                                KIV_PERSISTENT_DUMP + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[512];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, n);
    }
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find("checked"), std::string::npos) << output;
}
