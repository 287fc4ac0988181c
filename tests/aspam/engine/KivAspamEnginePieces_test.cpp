// Pieces of the engine tested on their own: the texts of the last error and
// the rename list of the rules folder.
#include <gtest/gtest.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "aspam/engine/KivAspamErrorText.h"
#include "aspam/engine/ProcessorMailShell.h"
#include "base/KivBasResult.h"
#include "support/KivTestTempFolder.h"

namespace {

TEST(KivAspamErrorText, Table)
{
    const struct {
        unsigned int error;
        const char* text;
    } cases[] = {
        {1001, "Invalid argument"},
        {1002, "Invalid option key"},
        {1003, "Invalid option value"},
        {1004, "Buffer too small"},
        {1005, "Out of memory"},
        {1008, "Invalid configuration directory"},
        {1009, "No rules loaded"},
        {10011, "Rules not downloaded"},
        {10016, "Network error"},
        {10017, "Merge of rules failed"},
        {0xE001003Du, "File not found"},
        {static_cast<unsigned int>(KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, ENOENT)), "File not found"},
        {0, "Unspecified error"},
        {1006, "Unspecified error"},
        {0xE0010002u, "Unspecified error"},
        // errno facility without the customer bit, and an errno the system has no text for.
        {0xC0020002u, "Unspecified error"},
        {static_cast<unsigned int>(KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, 0x7FFF)), "Unspecified error"},
    };
    for (const auto& c : cases) {
        KivBasStringBase<char> buffer;
        EXPECT_STREQ(KivAspamErrorText(c.error, buffer), c.text) << std::hex << c.error;
    }
    // Codes made from other errno values give the system's text.
    for (const int number : {EACCES, ENOMEM, EPIPE}) {
        KivBasStringBase<char> buffer;
        const unsigned int code = static_cast<unsigned int>(KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, number));
        EXPECT_STREQ(KivAspamErrorText(code, buffer), strerror(number)) << number;
    }
}

class RenameList : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.Ok());
        ASSERT_EQ(mkdir(Rules().c_str(), 0755), 0);
    }
    std::string Rules() const { return m_root / "rules"; }
    void Write(const std::string& path, const std::string& content) const
    {
        std::ofstream out(path, std::ios::trunc);
        out << content;
    }
    bool Exists(const std::string& path) const { return access(path.c_str(), F_OK) == 0; }
    std::string Read(const std::string& path) const
    {
        std::ifstream in(path);
        std::string text;
        std::getline(in, text);
        return text;
    }

    kivtest::TempFolder m_root;
};

TEST_F(RenameList, LinesOfTheList)
{
    const std::string r = Rules() + "/";
    for (const char* file : {"a", "a.2", "a.2x", "a.3", "ab.2", "c", "t", "t.s", "m"}) {
        Write(r + file, file);
    }
    ASSERT_EQ(mkdir((r + "a.2dir").c_str(), 0755), 0);
    Write(m_root / "d", "outside");
    Write(r + "scbin.txt",
          "a b\n"            // deletes a.2*, renames a to a.b
          "c\n"              // no blank: skipped
          "../d e\n"         // leaves the folder: ignored
          "t s\n"            // target exists: t keeps its name
          "m x y\t \n"       // the first blank splits; trailing white space is cut
          ". z\n");          // not a file of the folder: ignored
    ProcessorMailShell::InitRulesNames(Rules().c_str());
    EXPECT_EQ(Read(r + "a.b"), "a");
    EXPECT_FALSE(Exists(r + "a"));
    EXPECT_FALSE(Exists(r + "a.2"));
    EXPECT_FALSE(Exists(r + "a.2x"));
    EXPECT_TRUE(Exists(r + "a.2dir"));  // only files can be deleted; the rest goes on
    EXPECT_TRUE(Exists(r + "a.3"));
    EXPECT_TRUE(Exists(r + "ab.2"));
    EXPECT_TRUE(Exists(r + "c"));
    EXPECT_EQ(Read(m_root / "d"), "outside");
    EXPECT_FALSE(Exists(m_root / "d.e"));
    EXPECT_EQ(Read(r + "t"), "t");
    EXPECT_EQ(Read(r + "t.s"), "t.s");
    EXPECT_EQ(Read(r + "m.x y"), "m");
    EXPECT_FALSE(Exists(r + "scbin.txt"));
}

TEST_F(RenameList, NoListChangesNothing)
{
    Write(Rules() + "/a", "a");
    ProcessorMailShell::InitRulesNames(Rules().c_str());
    EXPECT_TRUE(Exists(Rules() + "/a"));
}

}  // namespace
