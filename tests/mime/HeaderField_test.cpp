// Header fields in a raw header text: which lines count as a field of a name,
// field values with continuation lines, and the in-place edits; unfolded
// values checked against python3's email package.
#include "mime/HeaderField.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/KivTestPython.h"

namespace {

// The text is taken by value, so the iterator from the search refers to this function's own copy.
// The value is turned into a std::string before that copy goes away.
std::string ValueOf(ByteArray text, const char* name)
{
    return std::string(FindHeaderField(text, name).GetValueText());
}

TEST(HeaderField, FindAndValueTable)
{
    // An empty value comes from an empty field as well as from no field at all, so the table needs
    // both the found flag and the value.
    struct Case {
        ByteArray text;
        const char* name;
        bool found;
        const char* value;
    };
    // A value starts after the blanks behind the colon and keeps its line ends and continuation
    // lines as they stand. When the colon's line is empty, the start moves on to the continuation
    // line: "Subject:\r\n   late text\r\n" gives "late text\r\n". A line that begins with a blank
    // belongs to the field above it, so " Subject: folded" is no match. A name without a colon
    // counts only where the text ends right behind it.
    const Case cases[] = {
        {"Subject: one\r\n\ttwo\r\nTo: a\r\n", "Subject", true, "one\r\n\ttwo\r\n"},
        {"Subject:\r\nTo: a\r\n", "Subject", true, ""},
        {"Subject:\r\n   late text\r\nTo: a\r\n", "Subject", true, "late text\r\n"},
        {"subject : lower\r\n", "Subject", true, "lower\r\n"},
        {"SUBJECT\t: tab\r\n", "subject", true, "tab\r\n"},
        {"X-Subject: no\r\n", "Subject", false, ""},
        {"To: a\r\n Subject: folded\r\n", "Subject", false, ""},
        {"Subject no colon\r\nTo: a\r\n", "Subject", false, ""},
        {"Subjects: longer\r\n", "Subject", false, ""},
        {"To: a\r\nSubject: second line\r\n", "Subject", true, "second line\r\n"},
        {"To: a\nSubject: lf only\n", "Subject", true, "lf only\n"},
        {"To: a\r\nSubject", "Subject", true, ""},
        {"Subject: no line end", "Subject", true, "no line end"},
        {"", "Subject", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ByteArray text = c.text;
        HeaderFieldIter it = FindHeaderField(text, c.name);
        // GetValueText is also called when nothing was found; an iterator that is not valid must
        // then give an empty text.
        EXPECT_EQ(it.IsValid(), c.found);
        EXPECT_EQ(std::string(it.GetValueText()), c.value);
    }
}

TEST(HeaderField, TwoFieldsOfOneName)
{
    ByteArray text = "Subject: first\r\nTo: a\r\nsubject: second\r\n";
    EXPECT_EQ(std::string(FindHeaderField(text, "Subject").GetValueText()), "first\r\n");
    EXPECT_EQ(std::string(FindLastHeaderField(text, "Subject").GetValueText()), "second\r\n");

    HeaderFieldIter it = FindHeaderField(text, "Subject");
    // Erase changes the text under the iterator and leaves the iterator usable. "To: a" now stands
    // where the first Subject stood, and Next has to pass it to reach the second one.
    it.Erase();
    EXPECT_EQ(text, "To: a\r\nsubject: second\r\n");
    ASSERT_TRUE(it.Next().IsValid());
    EXPECT_EQ(std::string(it.GetValueText()), "second\r\n");
    EXPECT_FALSE(it.Next().IsValid());
    EXPECT_FALSE(FindLastHeaderField(text, "Cc").IsValid());
}

TEST(HeaderField, EraseEveryField)
{
    // The three matches stand at the start, in the middle with a continuation line, and at the
    // very end, each spelled in another case.
    ByteArray text = "Content-Type: a\r\nX: 1\r\ncontent-type: b\r\n c\r\nY: 2\r\nCONTENT-TYPE: d\r\n";
    // Next runs straight after Erase in each round, so it must go on from the erased place in the
    // shortened text and not from an offset of the old one.
    for (HeaderFieldIter it = FindHeaderField(text, "Content-Type"); it.IsValid(); it.Next()) {
        it.Erase();
    }
    EXPECT_EQ(text, "X: 1\r\nY: 2\r\n");
}

TEST(HeaderField, EraseFoldedField)
{
    // The continuation line has to go with its field. Left behind, "\ttwo" would be a continuation
    // line with no field above it.
    ByteArray text = "Subject: one\r\n\ttwo\r\nTo: a\r\n";
    HeaderFieldIter it = FindHeaderField(text, "Subject");
    it.Erase();
    EXPECT_EQ(text, "To: a\r\n");
}

TEST(HeaderField, SetAddInsert)
{
    struct Case {
        ByteArray text;
        const char* expected;
    };
    // A field that was found is replaced where it stands, together with its continuation lines.
    // With no match, the new field goes to the end of the text, which may be empty. Of two fields
    // with the same name, just the one at the iterator changes.
    const Case cases[] = {
        {"From: x\r\nSubject: old\r\n more\r\nTo: y\r\n", "From: x\r\nSubject: new\r\nTo: y\r\n"},
        {"From: x\r\n", "From: x\r\nSubject: new\r\n"},
        {"", "Subject: new\r\n"},
        {"Subject: a\r\nSubject: b\r\n", "Subject: new\r\nSubject: b\r\n"},
    };
    for (const Case& c : cases) {
        ByteArray text = c.text;
        HeaderFieldIter it = FindHeaderField(text, "subject");
        // For the texts without a Subject the iterator is not valid, and this is what makes
        // SetHeaderField add the field instead of replacing one.
        SetHeaderField(text, it, "Subject", "new");
        EXPECT_EQ(text, c.expected) << c.text;
    }

    ByteArray empty;
    AddHeaderField(empty, "X-Scan", "clean");
    EXPECT_EQ(empty, "X-Scan: clean\r\n");
    // Adding never looks for an existing field of the name, so a second X-Scan follows the first.
    // The value may bring its own folding; only the final line end is supplied.
    AddHeaderField(empty, "X-Scan", "two\r\n\tlines");
    EXPECT_EQ(empty, "X-Scan: clean\r\nX-Scan: two\r\n\tlines\r\n");

    ByteArray text = "A: 1\r\nB: 2\r\n";
    HeaderFieldIter at = FindHeaderField(text, "B");
    // The new field goes in front of the one the iterator stands on.
    InsertHeaderField(at, "C", "3");
    EXPECT_EQ(text, "A: 1\r\nC: 3\r\nB: 2\r\n");
}

TEST(HeaderField, NameOnContinuationLineWithCrOnly)
{
    // A CR counts as a line break in the name search as well.
    ByteArray text = "A: 1\rSubject: cr\r\n";
    EXPECT_EQ(ValueOf(text, "Subject"), "cr\r\n");
}

// python3's email package unfolds the same fields. The prescribed difference:
// this library turns a line break and the white space after it into one space,
// python keeps that white space; both sides are compared with runs of blanks
// collapsed, and python's leading and trailing blanks are trimmed. python
// takes no blank before the colon, so its copy of that case has none.
TEST(HeaderField, UnfoldedValuesAgreeWithPythonEmail)
{
    const std::vector<std::string> headers = {
        "Subject: plain value\r\n",
        "Subject: folded\r\n\tonto a tab line\r\n",
        "Subject: three\r\n   lines\r\n      here\r\n",
        "subject : spaced name\r\n",
        "X-Other: a\r\nSubject: after another\r\n",
    };
    std::vector<std::string> input;
    for (const std::string& h : headers) {
        std::string escaped;
        for (char c : h) {
            // The script reads one header per line, so line breaks and tabs inside a header travel
            // as backslash sequences, which the script turns back.
            escaped += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : c == '\t' ? "\\t" : std::string(1, c);
        }
        input.push_back(escaped);
    }
    // The split leaves an empty piece behind the last line end, and [:-1] drops it. Adding
    // "\r\nbody" gives each header the blank line that ends a header block.
    const char* script =
        "import sys, re, email, email.policy\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    raw = line.replace('\\\\r', '\\r').replace('\\\\n', '\\n').replace('\\\\t', '\\t')\n"
        "    raw = re.sub('^subject :', 'Subject:', raw, flags=re.M)\n"
        "    m = email.message_from_bytes((raw + '\\r\\nbody').encode(), policy=email.policy.default)\n"
        "    print(re.sub('[ \\t]+', ' ', str(m['Subject'])).strip())\n";
    const std::vector<std::string> oracle = kivtest::RunPython(script, input);
    // The loop below indexes both lists with one counter, so a different size has to stop the test
    // here.
    ASSERT_EQ(oracle.size(), headers.size());
    for (size_t i = 0; i < headers.size(); ++i) {
        ByteArray text = headers[i];
        const HeaderFieldIter it = FindHeaderField(text, "Subject");
        ASSERT_TRUE(it.IsValid()) << headers[i];
        const HeaderValueRange range = it.GetValue();
        // The range holds offsets into the text, not pointers. "three\r\n   lines\r\n
        // here\r\n" must come out as "three lines here", without the final line end.
        std::string ours = UnfoldValue(text.data() + range.first, text.data() + range.last);
        EXPECT_EQ(ours, oracle[i]) << headers[i];
    }
}

}  // namespace
