// Parsing mails into the entity tree and printing them back: the shapes real
// mail takes (nested multiparts, encapsulated mails, delivery reports, LF-only
// line ends, missing delimiters), leaf bodies on disk and in memory, message
// entities, and the tree shape against python3's email package.
#include "mime/MimeParser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mime/Message.h"
#include "mime/Multipart.h"
#include "mime/Unstructured.h"
#include "MimeTestSupport.h"
#include "support/KivTestPython.h"

namespace {

std::string Lines(std::initializer_list<const char*> lines, const char* eol = "\r\n")
{
    std::string out;
    for (const char* line : lines) {
        out += line;
        out += eol;
    }
    return out;
}

// A mail parsed from bytes in memory; the stream lives as long as the tree.
struct Parsed {
    explicit Parsed(const std::string& bytes) : in(bytes, std::ios::in | std::ios::binary)
    {
        part = kivtest::ParseMail(in);
    }
    std::string Printed() const
    {
        std::ostringstream out;
        part.entity->Print(out);
        return out.str();
    }
    std::string Structure() const
    {
        std::ostringstream out;
        part.entity->PrintStructure(out, "");
        return out.str();
    }

    std::istringstream in;
    ParsedPart part;
};

struct ShapeCase {
    const char* name;
    std::string mail;
    const char* structure;  // null: no entity
    std::string printed;
};

// Each case prints what the printing rules give; where that differs from the
// input, the comment says which bytes and why.
TEST(Parse, ShapesTable)
{
    const ShapeCase cases[] = {
        // The final line end of a body is not part of its range.
        {"no content type", Lines({"A: 1", "", "body"}), "text/plain\n", "A: 1\r\n\r\nbody"},
        {"type in capitals", Lines({"Content-Type: MULTIPART/Mixed; boundary=b", "", "--b", "", "x", "--b--"}),
         "MULTIPART/Mixed\n  text/plain\n",
         "Content-Type: MULTIPART/Mixed; boundary=b\r\n\r\n\r\n--b\r\n\r\nx\r\n--b--"},
        {"type that only begins like multipart", Lines({"Content-Type: multiparts/mixed; boundary=b", "", "--b", "x"}),
         "multiparts/mixed\n", Lines({"Content-Type: multiparts/mixed; boundary=b", "", "--b"}) + "x"},
        {"blank after the boundary is body",
         Lines({"Content-Type: multipart/mixed; boundary=b", "", "--b", "", "one", "--b ", "two", "--b--"}),
         "multipart/mixed\n  text/plain\n",
         Lines({"Content-Type: multipart/mixed; boundary=b", "", "", "--b", "", "one", "--b ", "two"}) + "--b--"},
        // The closing line without a line end is not found: the last part runs
        // to the end, and printing adds the closing delimiter line again.
        {"closing line at the very end",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n--b--", "multipart/mixed\n  text/plain\n",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n--b--"},
        {"no boundary parameter", Lines({"Content-Type: multipart/mixed", "", "--", "", "a", "--", "", "b", "----"}),
         "multipart/mixed\n  text/plain\n  text/plain\n",
         Lines({"Content-Type: multipart/mixed", "", "", "--", "", "a", "--", "", "b"}) + "----"},
        {"first delimiter is the closing one",
         Lines({"Content-Type: multipart/mixed; boundary=b", "", "--b--", "X: 1", "", "tail"}),
         "multipart/mixed\n  text/plain\n",
         Lines({"Content-Type: multipart/mixed; boundary=b", "", "", "--b", "X: 1", "", "tail"}) + "--b--"},
        {"no delimiter at all", Lines({"Content-Type: multipart/mixed; boundary=b", "", "text"}), nullptr, ""},
        {"nested with the same boundary",
         Lines({"Content-Type: multipart/mixed; boundary=b", "", "--b", "Content-Type: multipart/mixed; boundary=b", "",
                "--b", "", "inner", "--b--", "--b", "", "outer", "--b--"}),
         "multipart/mixed\n  multipart/mixed\n    text/plain\n  text/plain\n",
         Lines({"Content-Type: multipart/mixed; boundary=b", "", "", "--b",
                "Content-Type: multipart/mixed; boundary=b", "", "", "--b", "", "inner", "--b--", "--b", "", "outer"}) +
             "--b--"},
        {"nested without closing line",
         Lines({"Content-Type: multipart/mixed; boundary=o", "", "--o", "Content-Type: multipart/mixed; boundary=i", "",
                "--i", "", "inner", "--o", "", "outer", "--o--"}),
         "multipart/mixed\n  multipart/mixed\n    text/plain\n  text/plain\n",
         Lines({"Content-Type: multipart/mixed; boundary=o", "", "", "--o",
                "Content-Type: multipart/mixed; boundary=i", "", "", "--i", "", "inner", "--i--", "--o", "", "outer"}) +
             "--o--"},
        // A line that only begins with a delimiter is body: an inner boundary
        // that extends the outer one, and a longer line in a part.
        {"inner boundary extends the outer one",
         Lines({"Content-Type: multipart/mixed; boundary=abc", "", "--abc",
                "Content-Type: multipart/alternative; boundary=abcdef", "", "--abcdef", "", "inner", "--abcdef--",
                "--abc", "", "outer", "--abc--"}),
         "multipart/mixed\n  multipart/alternative\n    text/plain\n  text/plain\n",
         Lines({"Content-Type: multipart/mixed; boundary=abc", "", "", "--abc",
                "Content-Type: multipart/alternative; boundary=abcdef", "", "", "--abcdef", "", "inner", "--abcdef--",
                "--abc", "", "outer"}) +
             "--abc--"},
        {"body line that begins with the delimiter",
         Lines({"Content-Type: multipart/mixed; boundary=abc", "", "--abc", "", "one", "--abcX", "two", "--abc--"}),
         "multipart/mixed\n  text/plain\n",
         Lines({"Content-Type: multipart/mixed; boundary=abc", "", "", "--abc", "", "one", "--abcX", "two"}) +
             "--abc--"},
        // Text after the closing "--" makes the line body too.
        {"body line that begins with the closing delimiter",
         Lines({"Content-Type: multipart/mixed; boundary=abc", "", "--abc", "", "one", "--abc--tail", "two",
                "--abc", "", "three", "--abc--"}),
         "multipart/mixed\n  text/plain\n  text/plain\n",
         Lines({"Content-Type: multipart/mixed; boundary=abc", "", "", "--abc", "", "one", "--abc--tail", "two",
                "--abc", "", "three"}) +
             "--abc--"},
        {"empty part", Lines({"Content-Type: multipart/mixed; boundary=b", "", "--b", "", "--b", "", "x", "--b--"}),
         "multipart/mixed\n  text/plain\n  text/plain\n",
         Lines({"Content-Type: multipart/mixed; boundary=b", "", "", "--b", "", "", "--b", "", "x"}) + "--b--"},
        // Header lines that run into the next delimiter line are lost: reading
        // starts over after it.
        {"headers running into a delimiter",
         Lines({"Content-Type: multipart/mixed; boundary=b", "", "--b", "X: lost", "--b", "Y: kept", "", "y", "--b--"}),
         "multipart/mixed\n  text/plain\n",
         Lines({"Content-Type: multipart/mixed; boundary=b", "", "", "--b", "Y: kept", "", "y"}) + "--b--"},
        {"header block only", Lines({"A: 1", "B: 2"}), nullptr, ""},
        {"blank line is the last line", Lines({"A: 1", ""}), "text/plain\n", "A: 1\r\n\r\n"},
        // LF-only mails print their header blocks and delimiter lines with CRLF.
        {"lf only", Lines({"Content-Type: multipart/mixed; boundary=b", "", "pre", "--b", "", "x", "--b--", "epi"}, "\n"),
         "multipart/mixed\n  text/plain\n",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\npre\r\n--b\r\n\r\nx\r\n--b--\nepi"},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p(c.mail);
        if (c.structure == nullptr) {
            EXPECT_EQ(p.part.entity, nullptr);
            continue;
        }
        ASSERT_NE(p.part.entity, nullptr);
        EXPECT_EQ(p.Structure(), c.structure);
        EXPECT_EQ(p.Printed(), c.printed);
    }
}

TEST(Parse, BodyRangesAsRecorded)
{
    Parsed p(Lines({"A: 1", "", "body"}));
    auto* leaf = dynamic_cast<UnstructuredImpl::OnDisk*>(p.part.entity.get());
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->GetRange().begin.Offset(), 7);  // the LF of the blank line
    EXPECT_EQ(leaf->GetRange().end.Offset(), 12);   // before the final line end
}

TEST(Parse, EncapsulatedAndReportMessages)
{
    const std::string mail =
        Lines({"Content-Type: multipart/mixed; boundary=o", "", "--o", "Content-Type: message/rfc822", "",
               "Subject: inner", "Content-Type: multipart/alternative; boundary=i", "", "--i", "", "a", "--i--",
               "inner epilogue", "--o", "Content-Type: message/delivery-status", "", "Action: failed", "",
               "Status: 5.1.1", "--o", "Content-Type: message/delivery-status", "", "--o", "Content-Type: message/rfc822",
               "", "no blank line here", "--o--"});
    Parsed p(mail);
    ASSERT_NE(p.part.entity, nullptr);
    EXPECT_EQ(p.Structure(),
              "multipart/mixed\n  message/rfc822\n    multipart/alternative\n      text/plain\n"
              "  message/delivery-status\n  message/delivery-status\n  message/rfc822\n");
    // Where the printing rules differ from the input: a multipart whose first
    // delimiter line follows its blank line directly, and an empty body before
    // a delimiter line, print one more line end; the encapsulated mail without
    // a blank line yields no entity, so its line is not printed; the final line
    // end of the mail goes.
    const std::string printed =
        Lines({"Content-Type: multipart/mixed; boundary=o", "", "", "--o", "Content-Type: message/rfc822", "",
               "Subject: inner", "Content-Type: multipart/alternative; boundary=i", "", "", "--i", "", "a", "--i--",
               "inner epilogue", "--o", "Content-Type: message/delivery-status", "", "Action: failed", "",
               "Status: 5.1.1", "--o", "Content-Type: message/delivery-status", "", "", "--o",
               "Content-Type: message/rfc822", "", ""}) +
        "--o--";
    EXPECT_EQ(p.Printed(), printed);

    auto* mixed = dynamic_cast<Multipart*>(p.part.entity.get());
    ASSERT_NE(mixed, nullptr);
    MimePartIterRef it = mixed->CreatePartIter();
    auto* rfc = dynamic_cast<Rfc822*>(it->Get());
    ASSERT_NE(rfc, nullptr);
    ASSERT_NE(rfc->GetEncapsulated(), nullptr);
    EXPECT_EQ(rfc->GetEncapsulated()->GetParent(), rfc);
    auto* report = dynamic_cast<UnstructuredMessage*>(it->Next().Get());
    ASSERT_NE(report, nullptr);
    std::ostringstream body;
    report->PrintBody(body);
    EXPECT_EQ(body.str(), "Action: failed\r\n\r\nStatus: 5.1.1");
    auto* empty = dynamic_cast<UnstructuredMessage*>(it->Next().Get());
    ASSERT_NE(empty, nullptr);
    std::ostringstream nothing;
    empty->Print(nothing);
    EXPECT_EQ(nothing.str(), "Content-Type: message/delivery-status\r\n\r\n");
    auto* bare = dynamic_cast<Rfc822*>(it->Next().Get());
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->GetEncapsulated(), nullptr);
    EXPECT_FALSE(bare->CreatePartIter()->IsValid());

    // Walks: the tree walk enters the encapsulated mail, the leaf walk skips
    // every message entity.
    std::vector<std::string> leaves;
    for (MimeEntity::MimeTreeLeafIter walk(mixed); walk.IsValid(); walk.Next()) {
        leaves.push_back(walk.Current()->Get()->GetContentType().type.Str());
    }
    EXPECT_EQ(leaves, std::vector<std::string>{"text"});
}

TEST(Rfc822, PartOperations)
{
    Parsed p(Lines({"Content-Type: message/rfc822", "", "Subject: in", "", "x"}));
    auto* rfc = dynamic_cast<Rfc822*>(p.part.entity.get());
    ASSERT_NE(rfc, nullptr);
    MimeEntity* inner = rfc->GetEncapsulated();
    ASSERT_NE(inner, nullptr);
    const std::string y = "y";
    UnstructuredImpl::InCore* other =
        new UnstructuredImpl::InCore(std::make_unique<ByteArray>(), y.data(), y.data() + y.size());
    rfc->AddPart(other);
    EXPECT_EQ(rfc->GetEncapsulated(), inner);
    EXPECT_EQ(rfc->RemovePart(rfc->CreatePartIter()), inner);
    EXPECT_EQ(inner->GetParent(), nullptr);
    EXPECT_EQ(rfc->GetEncapsulated(), nullptr);
    EXPECT_EQ(rfc->RemovePart(rfc->CreatePartIter()), nullptr);
    rfc->AddPart(other);
    EXPECT_EQ(rfc->GetEncapsulated(), other);
    std::ostringstream out;
    rfc->Print(out);
    EXPECT_EQ(out.str(), "Content-Type: message/rfc822\r\n\r\n\r\ny");
    delete inner;
}

TEST(Leaf, InsertAndAppend)
{
    const std::string mail = Lines({"A: 1", "", "Hello Bob,", "-- ", "Alice"});
    struct Edit {
        const char* name;
        std::vector<std::pair<std::string, std::string>> inserts;  // text, marker
        std::string tail;
        std::string body;
    };
    const Edit edits[] = {
        {"none", {}, "", "Hello Bob,\r\n-- \r\nAlice"},
        {"marker in other case", {{"[X]", "hello"}}, "", "[X]Hello Bob,\r\n-- \r\nAlice"},
        {"marker missing", {{"[X]", "zzz"}}, "+tail", "Hello Bob,\r\n-- \r\nAlice[X]+tail"},
        {"second insert wins", {{"[1]", "bob"}, {"[2]", "alice"}}, "", "Hello Bob,\r\n-- \r\n[2]Alice"},
        {"marker on the opening line end", {{"[X]", "\nhello"}}, "", "[X]Hello Bob,\r\n-- \r\nAlice"},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        Parsed p(mail);
        auto* leaf = dynamic_cast<UnstructuredImpl::OnDisk*>(p.part.entity.get());
        ASSERT_NE(leaf, nullptr);
        for (const auto& [text, marker] : e.inserts) {
            leaf->InsertBeforeMarker(text, marker);
        }
        leaf->AppendText(e.tail);
        EXPECT_EQ(p.Printed(), "A: 1\r\n\r\n" + e.body);
    }

    // An empty body prints only the appended bytes, also after an insertion.
    Parsed empty(Lines({"A: 1", ""}));
    auto* leaf = dynamic_cast<Unstructured*>(empty.part.entity.get());
    ASSERT_NE(leaf, nullptr);
    leaf->InsertBeforeMarker("[X]", "a");
    EXPECT_EQ(empty.Printed(), "A: 1\r\n\r\n");
    const std::string more = "more";
    leaf->AppendRange(more.data(), more.data() + more.size());
    EXPECT_EQ(empty.Printed(), "A: 1\r\n\r\nmore");
}

TEST(Leaf, InCore)
{
    const std::string body = "text";
    UnstructuredImpl::InCore leaf(std::make_unique<ByteArray>("Content-Type: text/plain\r\n"), body.data(),
                                  body.data() + body.size());
    leaf.AppendText(" more");
    leaf.InsertBeforeMarker("[X]", "text");
    EXPECT_EQ(leaf.GetBytes(), "text more");
    std::ostringstream out;
    leaf.Print(out);
    EXPECT_EQ(out.str(), "Content-Type: text/plain\r\n\r\ntext more");
    EXPECT_FALSE(leaf.CreatePartIter()->IsValid());
}

TEST(Multipart, RangeConstructors)
{
    const std::string body =
        Lines({"preamble", "--b", "X: 1", "", "one", "--b", "Y: 2", "", "two", "--b--", "epilogue"});
    std::istringstream in(body, std::ios::in | std::ios::binary);
    ContentType ct;
    const std::string value = "multipart/mixed; boundary=b";
    ct.Parse(value.data(), value.data() + value.size());
    const StreamRange range{StreamPosIter(in, 0), StreamPosIter::EndOf(in)};
    Multipart mp(ct, std::make_unique<ByteArray>(), range);
    EXPECT_EQ(mp.GetPartCount(), 2u);
    ASSERT_NE(mp.GetPreamble(), nullptr);
    EXPECT_EQ(mp.GetPreamble()->end.Offset(), 10);
    ASSERT_NE(mp.GetEpilogue(), nullptr);
    EXPECT_EQ(mp.GetEpilogue()->begin.Offset(), static_cast<std::streamoff>(body.find("epilogue")));

    // A line that only begins with the closing delimiter is body here too.
    const std::string tailedBody =
        Lines({"--b", "X: 1", "", "one", "--b--tail", "two", "--b", "Y: 2", "", "three", "--b--"});
    std::istringstream tailed(tailedBody, std::ios::in | std::ios::binary);
    Multipart two(ct, std::make_unique<ByteArray>(), {StreamPosIter(tailed, 0), StreamPosIter::EndOf(tailed)});
    EXPECT_EQ(two.GetPartCount(), 2u);

    std::istringstream none(Lines({"no", "delimiter"}), std::ios::in | std::ios::binary);
    try {
        const std::string header = "H";
        Multipart broken(ct, header.data(), header.data() + header.size(),
                         {StreamPosIter(none, 0), StreamPosIter::EndOf(none)});
        FAIL() << "no throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "malformed multipart - boundary not found");
    }

    std::istringstream mail(Lines({"Subject: x", "", "body"}), std::ios::in | std::ios::binary);
    Rfc822 rfc(ct, std::make_unique<ByteArray>(), {StreamPosIter(mail, 0), StreamPosIter::EndOf(mail)});
    ASSERT_NE(rfc.GetEncapsulated(), nullptr);
}

TEST(Matcher, EmptyPatternThrowsAndLineEndsMatchEachOther)
{
    try {
        KnuthMorrisPratt::Matcher m("");
        FAIL() << "no throw";
    } catch (const char* text) {
        EXPECT_STREQ(text, "empty pattern passed to KnuthMorrisPratt::Matcher");
    }
    KnuthMorrisPratt::Matcher m("\n--b\n");
    const std::string text = "x\r--a\r\n--b\r";
    size_t at = 0;
    while (at < text.size() && !m.Step(static_cast<unsigned char>(text[at]))) {
        ++at;
    }
    EXPECT_EQ(at, text.size() - 1);
}

TEST(FindDelimiter, InnermostLevelWinsAndGeneralPatterns)
{
    // The inner separating line reads like the outer closing line.
    const DelimiterList list = {"\n--a----\n", "\n--a--\n", "\n--a--\n", "\n--a\n"};
    std::istringstream in("x\r\n--a--\r\n", std::ios::in | std::ios::binary);
    const BoundaryMatch m = FindDelimiter(StreamPosIter(in, 0), StreamPosIter::EndOf(in), list);
    EXPECT_EQ(m.index, 3 - 1);  // the inner closing pattern comes before the outer separating one
    EXPECT_EQ(m.matchEnd.Offset(), 8);
    EXPECT_EQ(m.lineStart.Offset(), 3);

    // Patterns that are not delimiter lines take the automaton path.
    const DelimiterList prefixes = {"\n--a"};
    std::istringstream text("xx\n--abc", std::ios::in | std::ios::binary);
    const BoundaryMatch p = FindDelimiter(StreamPosIter(text, 0), StreamPosIter::EndOf(text), prefixes);
    EXPECT_EQ(p.index, 0);
    EXPECT_EQ(p.matchEnd.Offset(), 5);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every hand-made mail parsed from its file prints back byte for byte except
// where the printing rules differ, listed per file: the final line end of the
// mail closes the last body or epilogue range, which ends before it, and a
// multipart whose first delimiter line follows its blank line directly prints
// one more line end there (an empty preamble line).
TEST(Parse, CorpusRoundTrip)
{
    struct Case {
        const char* file;
        std::vector<std::pair<std::string, std::string>> changes;  // input text, printed text
    };
    const Case cases[] = {
        {"plain-crlf.eml", {}},
        {"nested-multipart.eml",
         {{"middle\r\n\r\n--middle", "middle\r\n\r\n\r\n--middle"},
          {"\"inner\"\r\n\r\n--inner", "\"inner\"\r\n\r\n\r\n--inner"}}},
        {"rfc822-in-multipart.eml",
         {{"\"fw\"\r\n\r\n--fw", "\"fw\"\r\n\r\n\r\n--fw"},
          {"\"orig\"\r\n\r\n--orig", "\"orig\"\r\n\r\n\r\n--orig"}}},
        {"delivery-status.eml", {{"\"dsn.1\"\r\n\r\n--dsn.1", "\"dsn.1\"\r\n\r\n\r\n--dsn.1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = kivtest::MailPath(c.file);
        std::string expected = ReadFile(path);
        expected.resize(expected.size() - 2);
        for (const auto& [from, to] : c.changes) {
            const size_t at = expected.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            expected.replace(at, from.size(), to);
        }
        EXPECT_EQ(kivtest::PrintedMail(path), expected);
    }
    // LF-only line ends stay in bodies; the header block is printed with CRLF.
    const std::string path = kivtest::MailPath("plain-lf.eml");
    std::string expected = ReadFile(path);
    const size_t blank = expected.find("\n\n");
    std::string head = expected.substr(0, blank + 1);
    std::string crlfHead;
    for (char c : head) {
        crlfHead += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    EXPECT_EQ(kivtest::PrintedMail(path), crlfHead + "\r\n" + expected.substr(blank + 2, expected.size() - blank - 3));
}

// The tree shape and the leaf bodies against python3's email package. The
// prescribed differences: python parses the body of a delivery report into
// header blocks of its own, this library keeps it as one body, so python's
// walk is not followed into it; python keeps the final line end of a
// single-part mail's body, this library's body range ends before it; python
// hands bodies over with LF line ends, so ours are compared with CRLF as LF.
TEST(Parse, CorpusAgreesWithPythonEmail)
{
    const std::vector<std::string> files = {"plain-crlf.eml", "plain-lf.eml", "nested-multipart.eml",
                                            "rfc822-in-multipart.eml", "delivery-status.eml"};
    const char* script =
        "import sys, email, email.policy\n"
        "def walk(m, out):\n"
        "    out.append(m.get_content_type())\n"
        "    if m.get_content_type() == 'message/delivery-status':\n"
        "        return\n"
        "    if m.is_multipart():\n"
        "        for p in m.get_payload(): walk(p, out)\n"
        "    else:\n"
        "        body = m.get_payload(decode=False).encode('latin-1')\n"
        "        if m is root and body.endswith(b'\\n'):\n"
        "            body = body[:-2] if body.endswith(b'\\r\\n') else body[:-1]\n"
        "        out.append(body.hex())\n"
        "for path in sys.stdin.read().split('\\n')[:-1]:\n"
        "    root = email.message_from_binary_file(open(path, 'rb'), policy=email.policy.compat32)\n"
        "    out = []\n"
        "    walk(root, out)\n"
        "    print('|'.join(out))\n";
    const std::vector<std::string> paths = kivtest::MailPaths(files);
    const std::vector<std::string> oracle = kivtest::RunPython(script, paths);
    ASSERT_EQ(oracle.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        std::ifstream in(paths[i], std::ios::binary);
        ParsedPart part = kivtest::ParseMail(in);
        ASSERT_NE(part.entity, nullptr);
        std::vector<std::string> ours;
        for (MimeEntity::MimeTreeIter walk(part.entity.get()); walk.IsValid(); walk.Next()) {
            MimeEntity* e = walk.Current()->Get();
            std::string type = e->GetContentType().type.Str() + "/" + e->GetContentType().subtype.Str();
            for (char& c : type) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            ours.push_back(type);
            if (dynamic_cast<Unstructured*>(e) != nullptr) {
                std::ostringstream body;
                e->PrintBody(body);
                std::string lf = body.str();
                for (size_t at = lf.find("\r\n"); at != std::string::npos; at = lf.find("\r\n", at)) {
                    lf.erase(at, 1);
                }
                std::string hex;
                static const char digits[] = "0123456789abcdef";
                for (unsigned char c : lf) {
                    hex += digits[c >> 4];
                    hex += digits[c & 15];
                }
                ours.push_back(hex);
            }
        }
        std::string joined;
        for (size_t k = 0; k < ours.size(); ++k) {
            joined += (k == 0 ? "" : "|") + ours[k];
        }
        EXPECT_EQ(joined, oracle[i]);
    }
}

}  // namespace
