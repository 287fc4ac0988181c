// The text form of INI documents on real files: the reader's rules and parse
// errors, golden saved text, and load-save-load round trips.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/daemon/KivBasIniFile.h"
#include "KivLogTestSupport.h"
#include "support/KivTestChild.h"
#include "support/KivTestTempFolder.h"

namespace {

using kivtest::ReadFile;

constexpr int kSingleByte = 1;
constexpr int kLineFeed = 2;

std::string Text(const KivBasIniString& s)
{
    return std::string(s.GetValue(), s.GetSizeInElements());
}

// The document as one text: sections with their comments, items with value
// text, list flag, end-of-line comment and comment; then the parse errors.
std::string Dump(const KivBasIniFile& file)
{
    std::string out;
    const KivBasIniFile::SectionMap& sections = file.GetSections();
    for (auto it = sections.Begin(); it != sections.End(); ++it) {
        const KivBasIniFileSection& section = *(*it).Value;
        out += "[" + Text(section.GetName()) + "]{" + Text(section.GetComment()) + "}\n";
        const KivBasIniFileSection::ItemMap& items = section.GetItems();
        for (auto item = items.Begin(); item != items.End(); ++item) {
            const KivBasIniFileItem& entry = *(*item).Value;
            out += Text(entry.GetName()) + "=<" + Text(entry.GetValueText()) + ">" + (entry.IsList() ? "L" : "") +
                   ";<" + Text(entry.GetEndOfLineComment()) + ">{" + Text(entry.GetComment()) + "}\n";
        }
    }
    const KivBasIniFile::ParseErrorVector& errors = file.GetParseErrors();
    for (unsigned int i = 0; i < errors.GetSize(); ++i) {
        char text[64];
        std::snprintf(text, sizeof text, "error %llu 0x%08x\n", errors[i].line,
                      static_cast<unsigned int>(errors[i].result));
        out += text;
    }
    return out;
}

class IniTextTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.Ok()); }

    void Load(KivBasIniFile& file, const std::string& text, const char* name = "in.ini")
    {
        std::ofstream(m_folder / name, std::ios::binary) << text;
        ASSERT_EQ(file.LoadFromFile((m_folder / name).c_str()), KIV_OK);
    }
    std::string Save(const KivBasIniFile& file, const char* name = "out.ini")
    {
        EXPECT_EQ(file.SaveToFile((m_folder / name).c_str(), kSingleByte, kLineFeed, true), KIV_OK);
        return ReadFile(m_folder / name);
    }

    kivtest::TempFolder m_folder;
};

TEST_F(IniTextTest, ExampleSavesByteForByte)
{
    KivBasIniFile file;
    Load(file, ";top\n[b]\nx=1 ;c\n[a]\ny = \"p q\"\nz = r s\n");
    EXPECT_EQ(Dump(file),
              "[a]{}\n"
              "y=<p q>;<>{}\n"
              "z=<r s>L;<>{}\n"
              "[b]{top}\n"
              "x=<1>;<c>{}\n");
    // The single value p q is quoted again so that it reads back as one value.
    EXPECT_EQ(Save(file), "[a]\ny = \"p q\"\nz = r s\n\n;top\n[b]\nx = 1 ;c\n");
}

TEST_F(IniTextTest, ReaderRules)
{
    struct Case {
        const char* text;
        const char* dump;
    };
    const Case cases[] = {
        // Text after "]" is ignored; names are not trimmed, keys are.
        {"[a] extra\n a = 1\n[ b ]\nk=2\n", "[ b ]{}\nk=<2>;<>{}\n[a]{}\na=<1>;<>{}\n"},
        // A ";" inside the brackets is part of the name, not a comment.
        {"[a;b] ;note\n[c;]\n", "[a;b]{note}\n[c;]{}\n"},
        // Quotes keep ";", blanks; an unquoted ";" starts the comment.
        {"[s]\nq = \"a ; b\"\nu = a ; b\n", "[s]{}\nq=<a ; b>;<>{}\nu=<a>;< b>{}\n"},
        // Escaped and plain backslashes inside quotes.
        {"[s]\ne = \"say \\\"hi\\\"\"\nb = \"c:\\dir\"\n", "[s]{}\nb=<c:\\dir>;<>{}\ne=<say \"hi\">;<>{}\n"},
        // Character after a closing quote, unterminated quote.
        {"[s]\nk = \"a\"b\nm = \"open\n", "[s]{}\nerror 2 0xe0010019\nerror 3 0xe0010019\n"},
        // A second header and its entries are ignored; a second key too.
        {"[a]\nk=1\nk=2\n[a]\nz=3\n[c]\n",
         "[a]{}\nk=<1>;<>{}\n[c]{}\nerror 3 0xe001001a\nerror 4 0xe0010017\n"},
        // Entry before any header; after a rejected header nothing is recorded.
        {"k=1\n[broken\nj=2\n", "error 1 0xe0010018\nerror 2 0xe0010016\n"},
        // A line of blanks is an entry line and empties the pending comment.
        {"[s]\n;lost\n   \nk=1\n", "[s]{}\nk=<1>;<>{}\nerror 3 0xe0010019\n"},
        // Blank lines between comment lines are kept as empty comment lines.
        {"\n;one\n\n\n;two\n[s] ;note\n", "[s]{one\n\n\ntwo\nnote}\n"},
        // Comments above an entry; empty and quoted empty values.
        {"[s]\n;about k\nk =\ne = \"\"\n", "[s]{}\ne=<>;<>{}\nk=<>;<>{about k}\n"},
    };
    for (const Case& c : cases) {
        KivBasIniFile file;
        Load(file, c.text);
        EXPECT_EQ(Dump(file), c.dump) << c.text;
    }
}

TEST_F(IniTextTest, SavedTextReadsBackUnchanged)
{
    const char* documents[] = {
        ";top\n[b]\nx=1 ;c\n[a]\ny = \"p q\"\nz = r s\n",
        "[s]\nsemi = \"a;b\"\nblank = \"a b\"\ncomma = \"a,b\"\ntab = \"a\tb\"\nquote = \"x\\\"y\"\n",
        "[s]\nlist = one \"two words\" \"\"\nempty =\nquoted = \"\" ;after\n = nokey\n",
        ";c1\n\n;c2\n[z] ;zc\n;ic\nk = v ; spaced comment\n[y]\n[x]\nk=1\nk=2\n",
        "[s]\nback = \"c:\\dir\\\"\nlead = \"  padded  \"\n",
        "[a;b] ;c\nk = v\n",
    };
    for (const char* document : documents) {
        KivBasIniFile first;
        Load(first, document);
        const std::string saved = Save(first, "first.ini");
        KivBasIniFile second;
        Load(second, saved, "second.ini");
        EXPECT_EQ(second.GetParseErrors().GetSize(), 0u) << saved;
        // The parse errors of the first load stay behind with the first text.
        std::string expected = Dump(first);
        expected = expected.substr(0, expected.find("error "));
        EXPECT_EQ(Dump(second), expected) << document;
        EXPECT_EQ(Save(second, "again.ini"), saved);
    }
}

TEST_F(IniTextTest, SetValueFormsAreSavedAsWritten)
{
    KivBasIniFile file;
    KivBasIniFileSectionPointer section;
    ASSERT_EQ(KivBasIniFileSection::Create(section, "s"), KIV_OK);
    ASSERT_EQ(file.AddSection(section), KIV_OK);
    ASSERT_EQ(section->SetValue("ident", "my daemon"), KIV_OK);
    ASSERT_EQ(section->SetValue("plain", "x"), KIV_OK);
    EXPECT_EQ(Save(file), "[s]\nident = \"my daemon\"\nplain = x\n");
    KivBasIniFile empty;
    EXPECT_EQ(Save(empty), "");
}

TEST_F(IniTextTest, SavedFilesAreNeverWritableByOthers)
{
    const std::string folder = m_folder.Path();
    kivtest::RunInChild([&] {
        umask(0);
        KivBasIniFile file;
        ASSERT_EQ(file.SaveToFile((folder + "/all.ini").c_str(), kSingleByte, kLineFeed, true), KIV_OK);
        ASSERT_EQ(file.SaveToFile((folder + "/own.ini").c_str(), kSingleByte, kLineFeed, false), KIV_OK);
        struct stat st;
        ASSERT_EQ(stat((folder + "/all.ini").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        ASSERT_EQ(stat((folder + "/own.ini").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    });
}

TEST_F(IniTextTest, MemoryTextKeepsCarriageReturns)
{
    KivBasIniFile file;
    const char text[] = ";c\r\n[s]\r\nk=1\r\n\r\n[t]\nk=2";
    ASSERT_EQ(file.LoadFromMemory(text), KIV_OK);
    EXPECT_EQ(Dump(file), "[s]{c\r}\nk=<1\r>;<>{}\n[t]{}\nk=<2>;<>{}\nerror 4 0xe0010019\n");
    // An explicit length ends the text early.
    ASSERT_EQ(file.LoadFromMemory("[a]\nk=1\n[b]", 8), KIV_OK);
    EXPECT_EQ(Dump(file), "[a]{}\nk=<1>;<>{}\n");
}

TEST_F(IniTextTest, MissingFileLeavesTheDocument)
{
    KivBasIniFile file;
    Load(file, "[keep]\n");
    EXPECT_EQ(file.LoadFromFile((m_folder / "absent.ini").c_str()),
              KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, ENOENT));
    EXPECT_EQ(Dump(file), "[keep]{}\n");
}

}  // namespace
