// Content types and dispositions: parse tables with the malformed shapes mail
// carries, the printed forms, comment stripping, and agreement with python3's
// email package where the two parsers should agree.
#include "mime/ContentType.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/KivTestPython.h"

namespace {

using Params = std::map<std::string, std::string>;

// Keys the copy by each name as it was written, so a comparison with expected parameters is exact
// about upper and lower case in names, although lookups in the parsed record ignore it.
Params ParamsOf(const ParamMap& map)
{
    Params out;
    for (const auto& [name, value] : map) {
        out[name.Str()] = value;
    }
    return out;
}

// Parses a bare header value, without the "Content-Type:" name, into a fresh record. Callers pass
// literals, so the string here is a temporary that is gone after the call, and the returned record
// must hold its own text.
ContentType Parsed(const std::string& value)
{
    ContentType ct;
    ct.Parse(value.data(), value.data() + value.size());
    return ct;
}

struct TypeCase {
    const char* value;
    const char* type;
    const char* subtype;
    Params params;  // names as written
};

// Compares the whole parameter map rather than single lookups, so a parameter that should have
// been dropped fails a row just as a missing one does.
TEST(ContentType, ParseTable)
{
    // The first of two equal names wins, whatever its case: "boundary=abc; BOUNDARY=def" keeps
    // abc. An unclosed quote loses its own parameter but not the earlier ones. An empty value
    // reads on over the semicolon, so "charset=; format=flowed" gives charset ";", while
    // "charset=" at the very end gives no parameter. A comment after the subtype leaves the blank
    // before it ("html "), and an unquoted slash ends a value, so "a/b" becomes "a".
    const TypeCase cases[] = {
        {"TEXT/Plain; CharSet=ISO-8859-1", "TEXT", "Plain", {{"CharSet", "ISO-8859-1"}}},
        {"multipart/mixed; boundary=\"a;b\"; charset=x", "multipart", "mixed", {{"boundary", "a;b"}, {"charset", "x"}}},
        {"multipart/mixed; boundary=abc; boundary=def", "multipart", "mixed", {{"boundary", "abc"}}},
        {"multipart/mixed; boundary=abc; BOUNDARY=def", "multipart", "mixed", {{"boundary", "abc"}}},
        {"text/plain; charset=", "text", "plain", {}},
        {"text/plain; charset=; format=flowed", "text", "plain", {{"charset", ";"}, {"format", "flowed"}}},
        {"text/plain; a=1; name=\"open", "text", "plain", {{"a", "1"}}},
        {"text/plain; foo; charset=x", "text", "plain", {{"charset", "x"}}},
        {"text/plain; =x; charset=y", "text", "plain", {{"charset", "y"}}},
        {"text(comment)/html", "text", "html", {}},
        {"text/html (comment)", "text", "html ", {}},
        {"plain", "text", "plain", {}},
        {"", "text", "plain", {}},
        {"text/plain; charset=us-ascii (comment)", "text", "plain", {{"charset", "us-ascii"}}},
        {"text/pl)ain(x)", "text", "pl)ain(x)", {}},
        {"text/plain; na(c)me=v", "text", "plain", {{"na me", "v"}}},
        {"text/plain; name=\"a\\\"b\"", "text", "plain", {{"name", "a\\\"b"}}},
        {"text/plain; name=\"\"", "text", "plain", {{"name", ""}}},
        {"text/plain; charset=\tutf-8\t", "text", "plain", {{"charset", "utf-8"}}},
        {"  image / png  ;x=y", "image", "png", {{"x", "y"}}},
        {"text/plain; x=a/b", "text", "plain", {{"x", "a"}}},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.value);
        const ContentType ct = Parsed(c.value);
        EXPECT_EQ(ct.type.Str(), c.type);
        EXPECT_EQ(ct.subtype.Str(), c.subtype);
        EXPECT_EQ(ParamsOf(ct.params), c.params);
    }
}

// Text keeps its written case for printing, while comparisons fold it.
TEST(ContentType, CaseRules)
{
    const ContentType ct = Parsed("TEXT/Plain; CharSet=ISO-8859-1");
    EXPECT_TRUE(ct.HasParam("charset"));
    EXPECT_EQ(ct.GetParam("CHARSET"), "ISO-8859-1");
    std::ostringstream out;
    ct.PrintType(out);
    EXPECT_EQ(out.str(), "TEXT/Plain");
    EXPECT_TRUE(ct.type == "text");
    EXPECT_FALSE(CiString("texts") == "text");
    // A text sorts before a longer one that it begins. Two spellings of one word are neither less
    // than the other, which an ordered container needs in order to treat them as the same key.
    EXPECT_TRUE(CiString("text") < CiString("TEXTS"));
    EXPECT_FALSE(CiString("TEXT") < CiString("text"));
}

TEST(ContentType, MissingParamThrowsConstantText)
{
    // Parsing drops the charset=us-ascii that a default record carries, so this record has no
    // parameter to find.
    const ContentType ct = Parsed("text/plain");
    EXPECT_FALSE(ct.HasParam("charset"));
    try {
        // The exception is a plain character pointer, not a std::exception, so a handler for the
        // standard classes would let it pass.
        ct.GetParam("charset");
        FAIL() << "no throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "missing content type param");
    }
}

// Builds the record from a whole header block, not from one value, so finding the header and
// unfolding its lines are covered too.
TEST(ContentType, DefaultAndHeaderText)
{
    struct Case {
        ByteArray headers;
        const char* printed;
    };
    // Header names match in any case and the last match wins: the image/gif row has two.
    // "X-Content-Type" is a different name, so its row falls back to the default. PrintDetails
    // puts a value in angle brackets, but in quotes if it holds a blank, as "b 1" does.
    const Case cases[] = {
        {"", "text/plain; <charset>=<us-ascii>"},
        {"Subject: x\r\n", "text/plain; <charset>=<us-ascii>"},
        {"Content-Type: text/html\r\nContent-type: image/gif; x=1\r\n", "image/gif; <x>=<1>"},
        {"Content-Type: multipart/mixed;\r\n\tboundary=\"b 1\"\r\n", "multipart/mixed; <boundary>=\"b 1\""},
        {"Content-Type: text/plain; charset=\r\n   utf-8\r\n", "text/plain; <charset>=<utf-8>"},
        {"X-Content-Type: image/gif\r\n", "text/plain; <charset>=<us-ascii>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        std::ostringstream out;
        ContentType(c.headers).PrintDetails(out);
        EXPECT_EQ(out.str(), c.printed);
    }
}

// Checks the exact bytes of a header written out. Parameters come in name order, so boundary
// precedes charset although the value had them the other way round.
TEST(ContentType, PrintHeaderForms)
{
    struct Case {
        const char* value;  // null: the default record
        const char* header;
    };
    // The first parameter goes on a folded line after CRLF and a tab, and later ones follow after
    // "; ". Blank-holding and empty values get quotes, b-1 does not. Without parameters there is
    // neither a semicolon nor a fold.
    const Case cases[] = {
        {nullptr, "Content-Type: text/plain;\r\n\tcharset=us-ascii\r\n"},
        {"multipart/mixed; charset=x; boundary=b-1", "Content-Type: multipart/mixed;\r\n\tboundary=b-1; charset=x\r\n"},
        {"text/plain; name=\"a b\"; e=\"\"", "Content-Type: text/plain;\r\n\te=\"\"; name=\"a b\"\r\n"},
        {"image/png", "Content-Type: image/png\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        // A null value is kept apart from an empty one: the default record has a charset, but
        // parsing "" gives text/plain with no parameters.
        const ContentType ct = c.value == nullptr ? ContentType() : Parsed(c.value);
        std::ostringstream out;
        ct.PrintHeader(out);
        EXPECT_EQ(out.str(), c.header);
    }
}

// Comments are cut in place. One between two letters leaves a single blank so that the words do
// not join, and two in a row still leave one. Beside a blank, a period, a quote or the start of
// the text nothing is put in.
TEST(ContentType, StripComments)
{
    // Nesting is counted, so "a(x(y)z)b" loses everything up to the second closing parenthesis. An
    // unclosed or escaped parenthesis starts no comment. Quotes give no protection here: the
    // comment inside them goes as well.
    const std::pair<const char*, const char*> cases[] = {
        {"plain(note)text", "plain text"},
        {"plain (note)", "plain "},
        {"(note)plain", "plain"},
        {"a(x(y)z)b", "a b"},
        {"a.(x)b", "a.b"},
        {"a(open", "a(open"},
        {"a\\(x)b", "a\\(x)b"},
        {"a(x)(y)b", "a b"},
        {"\"q(x)\"", "\"q\""},
    };
    for (const auto& [in, out] : cases) {
        CiString s(in);
        StripComments(s);
        EXPECT_EQ(s.Str(), out) << in;
    }
}

// The semicolon at offset 3 is inside quotes and the one at 8 inside a comment, so both are passed
// over and the search stops at 12.
TEST(ContentType, FindUnquotedAndTrim)
{
    const std::string text = "a\"b;c\"(d;e)\\;f;g";
    const char* first = text.data();
    const char* found = FindUnquoted(first, first + text.size(), ';');
    // A backslash escapes only quote and comment characters, not the target.
    EXPECT_EQ(found - first, 12);
    // Here the target is itself a quote. The one at offset 2 is escaped and skipped, and the one
    // at 4 is found rather than taken as the start of a quoted part.
    const std::string quoteTarget = "x\\\"y\"";
    EXPECT_EQ(FindUnquoted(quoteTarget.data(), quoteTarget.data() + quoteTarget.size(), '"') - quoteTarget.data(), 4);
    const std::string blank = " \t\r\n";
    const char* b = blank.data();
    const char* e = b + blank.size();
    // Both pointers are moved by reference. On text that is all blanks they must meet and not
    // cross, or the remaining length would be negative.
    TrimSpace(b, e);
    EXPECT_EQ(b, e);
}

// Dispositions follow looser rules than content types: a comment stays in the type, and an empty
// value gives an empty type instead of a default.
TEST(ContentDisposition, ParseTable)
{
    struct Case {
        const char* value;
        const char* type;
        Params params;
        const char* details;
    };
    // The type ends at the first semicolon even inside quotes, so "\"a;b\"; x=1" has the type
    // "\"a" and yields no parameters. Blanks around the equals sign are dropped, so "size = 10 "
    // gives 10.
    const Case cases[] = {
        {"attachment; filename=\"a b.txt\"", "attachment", {{"filename", "a b.txt"}},
         "attachment; <filename>=\"a b.txt\""},
        {"Inline", "Inline", {}, "Inline"},
        {"att(c)ach; x=1", "att(c)ach", {{"x", "1"}}, "att(c)ach; <x>=<1>"},
        {"\"a;b\"; x=1", "\"a", {}, "\"a"},
        {"  attachment  ;  size = 10 ", "attachment", {{"size", "10"}}, "attachment; <size>=<10>"},
        {"", "", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ContentDisposition d;
        // The temporary string supplies just the length; both pointers point into the literal and
        // stay valid.
        d.Parse(c.value, c.value + std::string(c.value).size());
        EXPECT_EQ(d.type.Str(), c.type);
        EXPECT_EQ(ParamsOf(d.params), c.params);
        std::ostringstream out;
        d.PrintDetails(out);
        EXPECT_EQ(out.str(), c.details);
    }
}

// The names are all different, so it is the limit that drops parameters here, not the rule for
// duplicates. Reaching the limit must not push out p0, the first one.
TEST(ContentType, ParameterCountIsBounded)
{
    std::string value = "text/plain";
    for (size_t i = 0; i < ParamMap::kMaxParams * 4; ++i) {
        value += "; p" + std::to_string(i) + "=v";
    }
    const ContentType ct = Parsed(value);
    EXPECT_EQ(ct.params.Size(), ParamMap::kMaxParams);
    EXPECT_EQ(ct.GetParam("p0"), "v");
}

// python3's email package reads the same values. Where the two parsers are
// meant to differ, the cases below avoid it, as written down here:
// - python lowers type and subtype; this library keeps them as written (the
//   comparison below folds case);
// - python removes backslash escapes from quoted values; this library keeps
//   them;
// - python does not strip comments from the type and treats a value without
//   a slash, or a parameter value it cannot read, differently;
// - for "charset=; x=y" python sees an empty charset where this library reads
//   on over the semicolon.
TEST(ContentType, AgreesWithPythonEmail)
{
    // Each value travels as one input line and its fields come back joined by "|", so a value
    // added here may hold neither a line end nor that character.
    const std::vector<std::string> values = {
        "text/plain; charset=ISO-8859-1",
        "TEXT/HTML; CHARSET=utf-8",
        "multipart/mixed; boundary=\"----=_Part_1;x\"",
        "multipart/alternative;\tboundary=\"b 1\"; charset=x",
        "multipart/mixed; boundary=abc; boundary=def",
        "application/octet-stream; name=\"report.pdf\"",
        "image/png",
        "message/rfc822",
        "text/plain; format=flowed; delsp=yes",
    };
    // The first entry of get_params is the type itself and is sliced off. Names are gathered
    // without regard to case and get_param returns the first match, which gives the same
    // first-wins rule for duplicates.
    const char* script =
        "import sys, email\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    m = email.message_from_string('Content-Type: ' + line + '\\n\\nbody\\n')\n"
        "    ps = m.get_params()[1:]\n"
        "    names = []\n"
        "    for k, v in ps:\n"
        "        if k.lower() not in [n.lower() for n in names]: names.append(k)\n"
        "    out = [m.get_content_type()] + [n.lower() + '=' + m.get_param(n) for n in names]\n"
        "    print('|'.join(out))\n";
    const std::vector<std::string> oracle = kivtest::RunPython(script, values);
    // Must stop the test, because the loop below indexes the answers by the position of the
    // values.
    ASSERT_EQ(oracle.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(values[i]);
        const ContentType ct = Parsed(values[i]);
        std::string ours = ct.type.Str() + "/" + ct.subtype.Str();
        for (auto& c : ours) {
            // The cast keeps a byte above 127 from reaching tolower as a negative number, for
            // which its behaviour is undefined.
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::vector<std::pair<std::string, std::string>> written;
        for (const auto& [name, value] : ct.params) {
            std::string lower = name.Str();
            for (auto& c : lower) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            written.emplace_back(lower, value);
        }
        // python lists parameters in written order, ours in name order.
        std::map<std::string, std::string> theirs;
        std::string theirType;
        std::stringstream fields(oracle[i]);
        std::string field;
        std::getline(fields, theirType, '|');
        while (std::getline(fields, field, '|')) {
            // Splits at the first equals sign, since a value may hold more:
            // "boundary=----=_Part_1;x" must give the name boundary and the value
            // "----=_Part_1;x".
            const size_t eq = field.find('=');
            theirs[field.substr(0, eq)] = field.substr(eq + 1);
        }
        EXPECT_EQ(ours, theirType);
        const std::map<std::string, std::string> oursByName(written.begin(), written.end());
        EXPECT_EQ(oursByName, theirs);
    }
}

}  // namespace
