// The mail editor on real files: header edits in place, the certification
// part byte for byte in the order it is written, python3's email package
// reading the result back, and the output file's safety and write errors.
#include "mime/TcpdMailEditor.h"

#include "mime/MailOutputFile.h"
#include "mime/MimeParser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "daemon/KivLogTestSupport.h"
#include "support/KivTestMailOracle.h"
#include "support/KivTestTempFolder.h"

namespace {

// A file name or text as the editor takes it.
struct Text {
    // EXPECT is used because the fatal ASSERT macros return from the function, which a constructor
    // does not allow. The text goes in through c_str(), so it ends at the first NUL byte.
    explicit Text(const std::string& text) { EXPECT_EQ(value.Assign(text.c_str()), KIV_OK); }
    // The reference points into this object, so a temporary such as Text(out) serves only until
    // the end of the call expression it is written in.
    operator const KivBasStringBase<char>&() const { return value; }
    KivBasStringBase<char> value;
};

// The boundary values of a saved certification, outer first: seven "=",
// "KIVMAIL-", the random digits and seven "=" again.
std::vector<std::string> Boundaries(const std::string& saved)
{
    static const std::string opening = "boundary=\"=======KIVMAIL-";
    std::vector<std::string> found;
    for (size_t at = saved.find(opening); at != std::string::npos; at = saved.find(opening, at + 1)) {
        // The opening is 25 characters long, the last 15 of which ("=======KIVMAIL-") already
        // belong to the value. Stepping 10 forward skips just boundary= and the quote.
        const size_t first = at + opening.size() - 15;
        const size_t last = saved.find('"', first);
        const std::string value = saved.substr(first, last - first);
        // 22 is the 15 characters in front of the digits plus the 7 "=" behind them; a value of 30
        // characters leaves 8 digits.
        const std::string digits = value.substr(15, value.size() - 22);
        EXPECT_EQ(value.substr(value.size() - 7), "=======");
        EXPECT_GE(digits.size(), 8u);
        EXPECT_LE(digits.size(), 16u);
        EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << value;
        found.push_back(value);
    }
    return found;
}

// The mail of the file parsed and printed, without the editor.
std::string PrintedTree(const std::string& path)
{
    // The tree reads body bytes from this stream while printing, so the stream is declared before
    // the part and outlives it. A mail without an entity gives an empty string.
    std::ifstream in(path, std::ios::binary);
    DelimiterList delimiters;
    ParsedPart part = ParseEntity(StreamPosIter(in, 0), StreamPosIter::EndOf(in), delimiters);
    std::ostringstream out;
    if (part.entity) {
        part.entity->Print(out);
    }
    return out.str();
}

class Editor : public ::testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so no test runs without its
    // folder.
    void SetUp() override { ASSERT_TRUE(folder.Ok()); }
    // Loads the mail from a file of the folder; the result of Load.
    int Load(const std::string& mail)
    {
        // The loaded mail goes on reading its body from this file, so a test must not rewrite it
        // between Load and Save.
        kivtest::WriteFile(in, mail);
        return editor.Load(Text(in));
    }
    std::string Saved()
    {
        EXPECT_EQ(editor.Save(Text(out)), KIV_OK);
        return kivtest::ReadFile(out);
    }

    // The folder has to be declared before the two paths, whose initializers use it. The editor
    // comes last and is destroyed first, before the folder goes away.
    kivtest::TempFolder folder;
    const std::string in = folder / "in.eml";
    const std::string out = folder / "out.eml";
    TcpdMailEditor editor;
};

TEST_F(Editor, TheCertificationIsWrittenByteForByteInSaveOrder)
{
    ASSERT_EQ(Load("From: a@example.org\r\nSubject: hello\r\nContent-Type: text/plain; charset=iso-8859-2\r\n"
                   "MIME-Version: 1.0\r\nContent-Transfer-Encoding: 8bit\r\nTo: b@example.org\r\n\r\n"
                   "body line\r\n"),
              KIV_OK);
    const std::string text = "Clean.\r\nChecked by KIV for Linux/FreeBSD mailserver.\r\nVersion: 8.5.1 / Virus database: 7 2026-12-01";
    ASSERT_EQ(editor.AddCertification(Text(text)), KIV_OK);
    const std::string saved = Saved();
    // The digits are random, so the boundaries are taken from the output and put into the expected
    // text. The first found is the outer one, because its header is written first.
    const std::vector<std::string> b = Boundaries(saved);
    ASSERT_EQ(b.size(), 2u) << saved;
    EXPECT_NE(b[0], b[1]);

    // The encoder ends a non-empty last line with a soft line break.
    const std::string qp = "Clean.\r\nChecked by KIV for Linux/FreeBSD mailserver.\r\n"
                           "Version: 8.5.1 / Virus database: 7 2026-12-01=\r\n";
    // The root keeps its other fields in their order, and the new Content-Type goes behind them,
    // while the old type and encoding move down to the first part. The line end after "body line"
    // is the one in front of the delimiter. The outer header is followed by a blank line and then
    // a delimiter with its own line end; in the inner multipart a single line end does both jobs.
    const std::string expected =
        "From: a@example.org\r\nSubject: hello\r\nMIME-Version: 1.0\r\nTo: b@example.org\r\n"
        "Content-Type: multipart/mixed; boundary=\"" + b[0] + "\"\r\n"
        "\r\n"
        "\r\n--" + b[0] + "\r\n"
        "Content-Type: text/plain; charset=iso-8859-2\r\nContent-Transfer-Encoding: 8bit\r\n\r\nbody line"
        "\r\n--" + b[0] + "\r\n"
        "Content-Type: multipart/alternative; \r\n\tboundary=\"" + b[1] + "\"\r\n"
        "\r\n--" + b[1] + "\r\n"
        "Content-Type: text/plain; x-kiv=cert; charset=iso-8859-2\r\nContent-Transfer-Encoding: quoted-printable\r\n"
        "Content-Disposition: inline\r\nContent-Description: \"Certification\"\r\n\r\n"
        "\r\n" + qp +
        "\r\n--" + b[1] + "--"
        "\r\n--" + b[0] + "--"
        "\r\n";
    EXPECT_EQ(saved, expected);

    // Each entry is type, charset, x-kiv value and body in hex, with "-" for an absent parameter.
    // The certification's body starts with an extra line end, hence the "\r\n" in front of the
    // text.
    EXPECT_EQ(kivtest::ReadMailWithPython(out).entities, (std::vector<std::string>{
                                   "multipart/mixed|-|-|",
                                   "text/plain|iso-8859-2|-|" + kivtest::Hex("body line"),
                                   "multipart/alternative|-|-|",
                                   "text/plain|iso-8859-2|cert|" + kivtest::Hex(kivtest::QpDecoded("\r\n" + text)),
                               }));
}

TEST_F(Editor, ALongTextOfHighBytesIsWrittenCompletely)
{
    ASSERT_EQ(Load("Subject: x\r\n\r\nbody\r\n"), KIV_OK);
    std::string text;
    // The loop cycles through 0x80 to 0xff, 23 full rounds and 56 bytes more. None is NUL, so Text
    // passes on all 3000, and quoted-printable needs three characters for each, such as "=80".
    for (int i = 0; i < 3000; ++i) {
        text += static_cast<char>(0x80 + i % 128);
    }
    ASSERT_EQ(editor.AddCertification(Text(text)), KIV_OK);
    // Called only to write the output file, which python reads next.
    Saved();
    const std::vector<std::string> walk = kivtest::ReadMailWithPython(out).entities;
    ASSERT_EQ(walk.size(), 4u);
    // The mail names no charset, so the certification is labelled us-ascii even though its bytes
    // are not ASCII.
    EXPECT_EQ(walk[3], "text/plain|us-ascii|cert|" + kivtest::Hex(kivtest::QpDecoded("\r\n" + text)));
}

TEST_F(Editor, AMultipartMailIsNestedOnceMoreWithItsBoundaryUntouched)
{
    const std::string inner = "Content-Type: multipart/mixed; boundary=\"inner\"\r\n";
    ASSERT_EQ(Load("Subject: x\r\n" + inner + "\r\npreamble\r\n--inner\r\nContent-Type: text/plain\r\n\r\none\r\n"
                   "--inner\r\nContent-Type: application/octet-stream\r\n\r\ntwo\r\n--inner--\r\n"),
              KIV_OK);
    ASSERT_EQ(editor.AddCertification(Text("c")), KIV_OK);
    const std::string saved = Saved();
    // The leading "=======" is the tail of the new outer delimiter line. Finding the old
    // Content-Type right behind it shows that no field was put in between and that the old
    // boundary and preamble are unchanged.
    EXPECT_NE(saved.find("=======\r\n" + inner + "\r\npreamble\r\n--inner\r\n"), std::string::npos) << saved;
    const std::vector<std::string> walk = kivtest::ReadMailWithPython(out).entities;
    EXPECT_EQ(walk, (std::vector<std::string>{
                        "multipart/mixed|-|-|",
                        "multipart/mixed|-|-|",
                        "text/plain|-|-|" + kivtest::Hex("one"),
                        "application/octet-stream|-|-|" + kivtest::Hex("two"),
                        "multipart/alternative|-|-|",
                        "text/plain|us-ascii|cert|" + kivtest::Hex(kivtest::QpDecoded("\r\nc")),
                    }));
}

struct WrapCase {
    const char* name;
    // Placed between From and Subject, so the test also sees that the fields around them close up.
    // Each field must bring its own line end; an empty string means no content fields.
    const char* contentFields;
    // The former content's header text after the wrapping.
    const char* firstPartHeader;
    // The charset the certification part should carry: the mail's own if it is a plain token,
    // otherwise us-ascii.
    const char* certificationCharset;
};

class Wrap : public Editor, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(Wrap, KeepsTheContentFieldsWithTheFormerContent)
{
    const WrapCase& c = GetParam();
    ASSERT_EQ(Load(std::string("From: a\r\n") + c.contentFields + "Subject: s\r\n\r\nbody\r\n"), KIV_OK);
    ASSERT_EQ(editor.AddCertification(Text("t")), KIV_OK);
    const std::string saved = Saved();
    const std::vector<std::string> b = Boundaries(saved);
    ASSERT_FALSE(b.empty()) << saved;
    // The last "\r\n" belongs to the delimiter after the part, since the body's own final line end
    // is not printed.
    const std::string firstPart = "\r\n--" + b[0] + "\r\n" + c.firstPartHeader + "\r\nbody\r\n";
    // Everything up to and including the first blank line is the root header. Comparing it whole
    // shows that no content field stayed behind and that the multipart type was added last.
    EXPECT_EQ(saved.substr(0, saved.find("\r\n\r\n") + 4),
              "From: a\r\nSubject: s\r\nContent-Type: multipart/mixed; boundary=\"" + b[0] + "\"\r\n\r\n");
    EXPECT_NE(saved.find(firstPart), std::string::npos) << saved;
    EXPECT_NE(saved.find(std::string("x-kiv=cert; charset=") + c.certificationCharset + "\r\n"), std::string::npos)
        << saved;
}

// The moved fields come out as type, encoding, disposition, whatever their order in the mail, with
// their folds intact. Without a Content-Type, the first part gets "text/plain; charset=us-ascii"
// in front of the rest. "AllThree" also shows that a charset on a folded line is found.
INSTANTIATE_TEST_SUITE_P(
    Cases, Wrap,
    ::testing::Values(
        WrapCase{"NoContentType", "", "Content-Type: text/plain; charset=us-ascii\r\n", "us-ascii"},
        WrapCase{"TypeAndEncoding", "Content-Transfer-Encoding: base64\r\nContent-Type: text/html; charset=utf-8\r\n",
                 "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n", "utf-8"},
        WrapCase{"AllThree",
                 "Content-Disposition: inline\r\nContent-Type: text/plain;\r\n\tcharset=koi8-r\r\n"
                 "Content-Transfer-Encoding: 8bit\r\n",
                 "Content-Type: text/plain;\r\n\tcharset=koi8-r\r\nContent-Transfer-Encoding: 8bit\r\n"
                 "Content-Disposition: inline\r\n",
                 "koi8-r"},
        // The second value follows on its own line.
        WrapCase{"TwoContentTypes", "Content-Type: text/plain\r\nContent-Type: text/html\r\n",
                 "Content-Type: text/plain\r\ntext/html\r\n", "us-ascii"},
        // A charset that is no token cannot stand in our header.
        WrapCase{"CharsetWithBlank", "Content-Type: text/plain; charset=\"a b\"\r\n",
                 "Content-Type: text/plain; charset=\"a b\"\r\n", "us-ascii"},
        WrapCase{"CharsetWithSpecials", "Content-Type: text/plain; charset=\"x;y=\\\"z\"\r\n",
                 "Content-Type: text/plain; charset=\"x;y=\\\"z\"\r\n", "us-ascii"},
        WrapCase{"FoldedDisposition", "Content-Disposition: attachment;\r\n filename=a.txt\r\n",
                 "Content-Type: text/plain; charset=us-ascii\r\nContent-Disposition: attachment;\r\n filename=a.txt\r\n",
                 "us-ascii"}),
    [](const ::testing::TestParamInfo<WrapCase>& info) { return info.param.name; });

struct HeaderCase {
    const char* name;
    // Complete lines without the closing blank line, which the test adds together with the body.
    const char* header;
    const char* field;
    const char* value;
    // The header block after SetHeader.
    const char* result;
};

class SetHeader : public Editor, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(SetHeader, ReplacesTheFirstFieldInPlaceOrAppends)
{
    const HeaderCase& c = GetParam();
    ASSERT_EQ(Load(std::string(c.header) + "\r\nbody"), KIV_OK);
    ASSERT_EQ(editor.SetHeader(c.field, c.value), KIV_OK);
    // The body is loaded without a line end, and the saved file ends with the one that Save adds.
    EXPECT_EQ(Saved(), std::string(c.result) + "\r\nbody\r\n");
}

// Replacing a field removes its continuation lines too and uses the name as the caller spells it.
// In values only CR LF followed by a blank survives: "EICAR\r\nBcc: x@evil" is joined into one
// line, and "a\nb\rc\n d\r" becomes "abc d" because a bare LF is dropped even before a blank. In
// "a\r\r\n b" the first CR goes and the fold behind it stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetHeader,
    ::testing::Values(
        HeaderCase{"CaseIgnoredNameAsGiven", "From: a\r\nsubject: old\r\n continued\r\nTo: b\r\n", "Subject", "new",
                   "From: a\r\nSubject: new\r\nTo: b\r\n"},
        HeaderCase{"Appended", "From: a\r\nTo: b\r\n", "Subject", "new", "From: a\r\nTo: b\r\nSubject: new\r\n"},
        HeaderCase{"OnlyTheFirst", "X-A: 1\r\nTo: b\r\nX-A: 2\r\n", "X-A", "3", "X-A: 3\r\nTo: b\r\nX-A: 2\r\n"},
        // Values from other processes: a line end stays only as a fold.
        HeaderCase{"FoldKept", "To: b\r\n", "X-V", "a\r\n\tb\r\n c", "To: b\r\nX-V: a\r\n\tb\r\n c\r\n"},
        HeaderCase{"InjectedFieldJoined", "To: b\r\n", "X-V", "EICAR\r\nBcc: x@evil", "To: b\r\nX-V: EICARBcc: x@evil\r\n"},
        HeaderCase{"BareEndsDropped", "To: b\r\n", "X-V", "a\nb\rc\n d\r", "To: b\r\nX-V: abc d\r\n"},
        HeaderCase{"BlankLineCannotEndTheHeader", "To: b\r\n", "X-V", "a\r\n\r\nbody",
                   "To: b\r\nX-V: abody\r\n"},
        HeaderCase{"FoldAfterAnotherCr", "To: b\r\n", "X-V", "a\r\r\n b", "To: b\r\nX-V: a\r\n b\r\n"}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

TEST_F(Editor, GetHeaderTrimsAndKeepsInnerFoldsAndSetHeaderWritesItBack)
{
    ASSERT_EQ(Load("SUBJECT:   first\r\n\tsecond  \r\nTo: b\r\n\r\nbody"), KIV_OK);
    KivBasStringBase<char> value;
    ASSERT_EQ(editor.GetHeader("subject", value), KIV_OK);
    EXPECT_STREQ(value.GetValue(), "first\r\n\tsecond");
    ASSERT_EQ(editor.SetHeader("Subject", value.GetValue()), KIV_OK);
    // A missing field is no error: the call succeeds and empties the value, which still held the
    // subject from before.
    ASSERT_EQ(editor.GetHeader("X-None", value), KIV_OK);
    EXPECT_STREQ(value.GetValue(), "");
    // Reading and writing back is not byte for byte: the name takes the caller's spelling and the
    // outer blanks shrink to one after the colon, while the inner fold is kept.
    EXPECT_EQ(Saved(), "Subject: first\r\n\tsecond\r\nTo: b\r\n\r\nbody\r\n");
}

TEST_F(Editor, AnUnchangedMailIsWrittenBackWithOneMoreLineEnd)
{
    for (const std::string mail : {"From: a\r\nSubject: s\r\n\r\nline one\r\nline two\r\n",
                                   "Subject: s\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\none\r\n"
                                   "--b--\r\nepilogue\r\n"}) {
        // Each mail gets a new editor, so nothing of the first load can affect the second.
        TcpdMailEditor fresh;
        kivtest::WriteFile(in, mail);
        ASSERT_EQ(fresh.Load(Text(in)), KIV_OK);
        ASSERT_EQ(fresh.Save(Text(out)), KIV_OK);
        // The expected text is printed from the same input without the editor, so a difference can
        // only come from loading or saving. Save adds exactly one line end to the printed tree.
        EXPECT_EQ(kivtest::ReadFile(out), PrintedTree(in) + "\r\n");
    }
}

TEST_F(Editor, WithoutAMailEveryOperationFails)
{
    KivBasStringBase<char> value;
    // Runs each operation that needs a mail and expects the same code from all of them, so it can
    // be repeated after a failed Load.
    const auto all = [&](int expected) {
        EXPECT_EQ(editor.Save(Text(out)), expected);
        EXPECT_EQ(editor.SetHeader("Subject", "x"), expected);
        EXPECT_EQ(editor.AddHeader("Subject", "x"), expected);
        EXPECT_EQ(editor.GetHeader("Subject", value), expected);
        EXPECT_EQ(editor.AddCertification(Text("x")), expected);
    };
    all(TcpdMailEditor::kNotLoaded);
    EXPECT_EQ(editor.Load(Text(folder / "missing")), TcpdMailEditor::kCannotOpen);
    all(TcpdMailEditor::kNotLoaded);
    TcpdMailEditor empty;
    // An empty file opens, so the error is kNoEntity and not kCannotOpen. A header without a blank
    // line after it gives the same code, because no header block is found.
    kivtest::WriteFile(in, "");
    EXPECT_EQ(empty.Load(Text(in)), TcpdMailEditor::kNoEntity);
    TcpdMailEditor cut;
    kivtest::WriteFile(in, "Subject: no blank line follows\r\n");
    EXPECT_EQ(cut.Load(Text(in)), TcpdMailEditor::kNoEntity);
    EXPECT_EQ(cut.Save(Text(out)), TcpdMailEditor::kNotLoaded);
    // The refused saves must not even create the output file. This check has to stay ahead of any
    // successful save to that path.
    EXPECT_NE(access(out.c_str(), F_OK), 0);
    ASSERT_EQ(Load("Subject: s\r\n\r\nbody"), KIV_OK);
    // A null field name gives kNotLoaded even though a mail is loaded by now, so that code alone
    // does not prove that Load is missing.
    EXPECT_EQ(editor.SetHeader(nullptr, "x"), TcpdMailEditor::kNotLoaded);
    EXPECT_EQ(editor.GetHeader(nullptr, value), TcpdMailEditor::kNotLoaded);
}

TEST_F(Editor, TheOutputIsNeverWrittenThroughALinkNorOverTheMail)
{
    const std::string mail = "Subject: s\r\n\r\nbody\r\n";
    ASSERT_EQ(Load(mail), KIV_OK);
    const std::string victim = folder / "victim";
    kivtest::WriteFile(victim, "keep");
    // The link takes the output's place, so following it would overwrite the victim file. Both
    // ways of writing must refuse it, and the victim's content is checked afterwards.
    ASSERT_EQ(symlink(victim.c_str(), out.c_str()), 0);
    EXPECT_EQ(editor.Save(Text(out)), TcpdMailEditor::kCannotOpen);
    EXPECT_EQ(TcpdMailEditor::CopyUnchanged(Text(in), Text(out)), TcpdMailEditor::kCannotOpen);
    EXPECT_EQ(kivtest::ReadFile(victim), "keep");

    // Truncating the mail would lose the body the tree still reads from it.
    EXPECT_EQ(editor.Save(Text(in)), TcpdMailEditor::kCannotOpen);
    EXPECT_EQ(TcpdMailEditor::CopyUnchanged(Text(in), Text(in)), TcpdMailEditor::kCannotOpen);
    EXPECT_EQ(kivtest::ReadFile(in), mail);

    // A new file is private; an existing one is replaced whole.
    const std::string fresh = folder / "fresh";
    ASSERT_EQ(editor.Save(Text(fresh)), KIV_OK);
    struct stat info;
    ASSERT_EQ(stat(fresh.c_str(), &info), 0);
    // The mask keeps only the permission bits: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The old content is longer than the new mail, so leftover bytes would show if the file were
    // not truncated.
    kivtest::WriteFile(victim, std::string(4096, 'x'));
    ASSERT_EQ(editor.Save(Text(victim)), KIV_OK);
    EXPECT_EQ(kivtest::ReadFile(victim), PrintedTree(in) + "\r\n");
    // The copy has to equal the mail exactly, without the line end that Save appends. It also
    // overwrites an existing file.
    ASSERT_EQ(TcpdMailEditor::CopyUnchanged(Text(in), Text(victim)), KIV_OK);
    EXPECT_EQ(kivtest::ReadFile(victim), mail);
}

TEST_F(Editor, AFailedWriteIsReported)
{
    // Large enough to pass the output buffer, so writes happen before the close.
    ASSERT_EQ(Load("Subject: s\r\n\r\n" + std::string(3 * MailOutputFile::kBufferSize, 'b')), KIV_OK);
    // Writes to /dev/full fail with ENOSPC, and the caller gets that errno wrapped in the editor's
    // error code. The same code is expected from the plain copy.
    EXPECT_EQ(editor.Save(Text("/dev/full")), KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, ENOSPC));
    EXPECT_EQ(TcpdMailEditor::CopyUnchanged(Text(in), Text("/dev/full")),
              KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, ENOSPC));
    TcpdMailEditor small;
    // A few bytes stay well inside the output buffer, so no write takes place while the tree is
    // printed.
    kivtest::WriteFile(folder / "small", "Subject: s\r\n\r\nb");
    ASSERT_EQ(small.Load(Text(folder / "small")), KIV_OK);
    // Only the close's flush writes it.
    EXPECT_EQ(small.Save(Text("/dev/full")), KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, ENOSPC));
}

}  // namespace
