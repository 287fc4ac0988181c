// The entity model, multipart entities, part and tree iterators and printing,
// on trees built by hand with a small leaf class of the test's own.
#include "mime/MimeEntity.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "mime/HeaderField.h"
#include "mime/Multipart.h"

namespace {

// A leaf whose body is a string, printed like the library's leaves.
class TestLeaf : public MimeEntity {
public:
    // The header text is copied into a ByteArray that the base class owns. The counter is optional
    // and must outlive the leaf, since the destructor writes to it.
    TestLeaf(const std::string& headers, const std::string& body, int* deleted = nullptr)
        : MimeEntity(std::make_unique<ByteArray>(headers)), m_body(body), m_deleted(deleted)
    {
    }
    ~TestLeaf() override
    {
        // Counting destructor calls lets a test see which parts a multipart deleted and which it
        // handed back.
        if (m_deleted != nullptr) {
            ++*m_deleted;
        }
    }
    void Print(std::ostream& out) override
    {
        PrintHeaders(out);
        // PrintHeaders leaves out the blank line that ends the header, so each Print writes it.
        out << "\r\n";
        PrintBody(out);
    }
    void PrintBody(std::ostream& out) override { out << m_body; }

private:
    std::string m_body;
    // Not owned; null means that nobody counts.
    int* m_deleted;
};

// The entity is not const because printing may change its header text, as it does after
// SetContentType.
std::string Printed(MimeEntity& entity)
{
    std::ostringstream out;
    entity.Print(out);
    return out.str();
}

// The caller owns the result and either keeps it in a unique_ptr or gives it to another multipart.
// The content type comes without a line end, which is added here.
Multipart* NewMultipart(const std::string& contentType)
{
    return new Multipart(std::make_unique<ByteArray>("Content-Type: " + contentType + "\r\n"));
}

TEST(MimeEntity, TransferEncodingTable)
{
    // The last of several fields wins. The value is trimmed but keeps its case, and a fold becomes
    // one space. Only a missing field gives the default "7bit"; a field with a blank value gives
    // an empty text.
    const std::pair<const char*, const char*> cases[] = {
        {"", "7bit"},
        {"Content-Transfer-Encoding: base64\r\nContent-Transfer-Encoding: quoted-printable\r\n", "quoted-printable"},
        {"content-transfer-encoding:  BASE64 \r\n", "BASE64"},
        {"Content-Transfer-Encoding: a\r\n   b\r\n", "a b"},
        {"Content-Transfer-Encoding:    \r\n", ""},
        {"X-Content-Transfer-Encoding: base64\r\n", "7bit"},
    };
    for (const auto& [headers, expected] : cases) {
        TestLeaf leaf(headers, "");
        EXPECT_EQ(leaf.GetContentTransferEncoding().Str(), expected) << headers;
    }
    TestLeaf capital("Content-Transfer-Encoding: BASE64\r\n", "");
    // Comparing with == ignores case, while Str() above returns the spelling of the header.
    EXPECT_TRUE(capital.GetContentTransferEncoding() == "base64");
}

TEST(MimeEntity, Disposition)
{
    TestLeaf none("Subject: x\r\n", "");
    EXPECT_TRUE(none.GetContentDisposition().type.empty());
    EXPECT_TRUE(none.GetContentDisposition().params.Empty());

    // The last field wins here too. The parameter stands on a continuation line, and its quotes
    // are removed.
    TestLeaf two("Content-Disposition: inline\r\nContent-Disposition: attachment;\r\n filename=\"r.pdf\"\r\n", "");
    const ContentDisposition d = two.GetContentDisposition();
    EXPECT_EQ(d.type.Str(), "attachment");
    EXPECT_EQ(d.GetParam("filename"), "r.pdf");
}

TEST(MimeEntity, ConstructorsTakeTheContentType)
{
    TestLeaf fromText("Content-Type: image/gif\r\n", "");
    EXPECT_TRUE(fromText.GetContentType().subtype == "gif");
    EXPECT_EQ(fromText.GetParent(), nullptr);
    EXPECT_FALSE(fromText.IsContentTypeReplaced());

    // Here the content type is passed in instead of being read from the headers. It wins over the
    // image/gif field, and the header text still stays as it was given.
    ContentType html;
    const std::string value = "text/html";
    html.Parse(value.data(), value.data() + value.size());
    const std::string headers = "Content-Type: image/gif\r\nX: 1\r\n";
    Multipart copied(html, std::make_unique<ByteArray>(headers));
    EXPECT_TRUE(copied.GetContentType().subtype == "html");
    EXPECT_EQ(copied.GetHeaders(), headers);
}

TEST(MimeEntity, ReplacedContentTypeIsPrintedAfterTheFields)
{
    // There are two Content-Type fields, the second in other case and folded, so that printing has
    // to remove both with all their lines.
    TestLeaf leaf("Content-Type: text/plain\r\nSubject: s\r\ncontent-TYPE: text/html\r\n  ; x=1\r\nTo: t\r\n", "body");
    ContentType ct;
    const std::string value = "multipart/mixed; boundary=b";
    ct.Parse(value.data(), value.data() + value.size());
    leaf.SetContentType(ct);
    EXPECT_TRUE(leaf.IsContentTypeReplaced());
    // SetContentType alone does not touch the header text; the old fields are still in it until
    // the entity is printed.
    EXPECT_NE(leaf.GetHeaders().find("text/html"), std::string::npos);

    const std::string expected =
        "Subject: s\r\nTo: t\r\nContent-Type: multipart/mixed;\r\n\tboundary=b\r\n\r\nbody";
    EXPECT_EQ(Printed(leaf), expected);
    // Printing removed the old fields from the stored headers and wrote the new type only to the
    // output. The second print must therefore write it again, and just once.
    EXPECT_EQ(leaf.GetHeaders(), "Subject: s\r\nTo: t\r\n");
    EXPECT_EQ(Printed(leaf), expected);
}

TEST(MimeEntity, StructureDescriptions)
{
    std::unique_ptr<Multipart> mp(NewMultipart("multipart/mixed; boundary=b"));
    mp->AddPart(new TestLeaf("", "a"));
    mp->AddPart(new TestLeaf(
        "Content-Type: image/png; name=\"a b\"\r\nContent-Disposition: attachment; size=3\r\n"
        "Content-Transfer-Encoding: base64\r\n",
        "b"));
    std::ostringstream structure;
    mp->PrintStructure(structure, "");
    // Each level is indented by two blanks. A leaf without a Content-Type shows up as text/plain.
    EXPECT_EQ(structure.str(), "multipart/mixed\n  text/plain\n  image/png\n");

    std::ostringstream details;
    mp->PrintStructureDetails(details, "");
    // Every entity takes three lines: its type with parameters, its disposition and its transfer
    // encoding, the last two indented by eight more blanks. A missing disposition leaves a line of
    // blanks. A parameter value with a space is shown in quotes, the others in angle brackets.
    EXPECT_EQ(details.str(),
              "multipart/mixed; <boundary>=<b>\n"
              "        \n"
              "        7bit\n"
              "  text/plain; <charset>=<us-ascii>\n"
              "          \n"
              "          7bit\n"
              "  image/png; <name>=\"a b\"\n"
              "          attachment; <size>=<3>\n"
              "          base64\n");
}

TEST(Multipart, PrintTable)
{
    struct Case {
        const char* name;
        const char* contentType;
        int parts;
        const char* printed;
    };
    // The line break before a delimiter belongs to the delimiter, so an empty line appears even
    // before the first part, and the closing delimiter has no line end behind it. Without a
    // boundary the delimiters shrink to "--" and "----". Without parts only the closing one is
    // left.
    const Case cases[] = {
        {"boundary, two parts", "multipart/mixed; boundary=b", 2,
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
         "\r\n--b\r\nX: 0\r\n\r\nbody0"
         "\r\n--b\r\nX: 1\r\n\r\nbody1"
         "\r\n--b--"},
        {"no boundary", "multipart/mixed", 2,
         "Content-Type: multipart/mixed\r\n\r\n"
         "\r\n--\r\nX: 0\r\n\r\nbody0"
         "\r\n--\r\nX: 1\r\n\r\nbody1"
         "\r\n----"},
        {"no parts", "multipart/mixed; boundary=b", 0, "Content-Type: multipart/mixed; boundary=b\r\n\r\n\r\n--b--"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Multipart> mp(NewMultipart(c.contentType));
        for (int i = 0; i < c.parts; ++i) {
            mp->AddPart(new TestLeaf("X: " + std::to_string(i) + "\r\n", "body" + std::to_string(i)));
        }
        EXPECT_EQ(Printed(*mp), c.printed);
    }
}

// Preamble and epilogue ranges as the parse records them: the preamble begins
// at the LF of the blank line, the epilogue at the line end after the closing
// delimiter line; both print exactly as they stood.
TEST(Multipart, PreambleAndEpilogueFromTheSource)
{
    for (const std::string eol : {"\r\n", "\n"}) {
        const std::string source = "H: 1" + eol + eol + "pre text" + eol + "--b" + eol + "--b--" + eol + "epi" + eol;
        std::istringstream in(source, std::ios::in | std::ios::binary);
        // The search gives the end of the first line, offset 4. With CRLF the LF of the blank line
        // is at 4 + 4 - 1 = 7, with a bare LF at 4 + 2 - 1 = 5.
        const size_t blankLf = source.find(eol + eol) + 2 * eol.size() - 1;
        // The 8 is the length of "pre text". The line break behind it is left out of the range, as
        // it belongs to the delimiter.
        const size_t preEnd = source.find("pre text") + 8;
        const size_t epiBegin = source.find("--b--") + 5;
        std::unique_ptr<Multipart> mp(NewMultipart("multipart/mixed; boundary=b"));
        // The ranges are positions in the stream, and the bytes are read when the entity is
        // printed, so the stream has to live until then.
        mp->SetPreamble({StreamPosIter(in, blankLf), StreamPosIter(in, preEnd)});
        mp->SetEpilogue({StreamPosIter(in, epiBegin), StreamPosIter::EndOf(in)});
        // The preamble's leading LF must not add a second blank line after the headers. The break
        // before the delimiter is CRLF for either source, while the epilogue keeps its own line
        // ends.
        EXPECT_EQ(Printed(*mp), "Content-Type: multipart/mixed; boundary=b\r\n\r\npre text\r\n--b--" + eol + "epi" + eol);
    }
}

TEST(Multipart, PartListEdits)
{
    // Declared before the multipart, so that the counter is still there when the parts are
    // deleted.
    int deleted = 0;
    std::unique_ptr<Multipart> mp(NewMultipart("multipart/mixed; boundary=b"));
    TestLeaf* a = new TestLeaf("N: a\r\n", "", &deleted);
    TestLeaf* b = new TestLeaf("N: b\r\n", "", &deleted);
    mp->AddPart(a);
    mp->AddPart(b);
    EXPECT_EQ(a->GetParent(), mp.get());

    TestLeaf* first = new TestLeaf("N: first\r\n", "", &deleted);
    // A part goes in front of the iterator's position, so a fresh iterator puts it first. An
    // iterator that has run past the last part appends.
    mp->InsertPart(first, mp->CreatePartIter());
    MimePartIterRef atEnd = mp->CreatePartIter();
    while (atEnd->IsValid()) {
        atEnd->Next();
    }
    TestLeaf* last = new TestLeaf("N: last\r\n", "", &deleted);
    mp->InsertPart(last, atEnd);
    EXPECT_EQ(first->GetParent(), mp.get());

    std::vector<MimeEntity*> order;
    for (MimePartIterRef it = mp->CreatePartIter(); it->IsValid(); it->Next()) {
        order.push_back(it->Get());
    }
    EXPECT_EQ(order, (std::vector<MimeEntity*>{first, a, b, last}));

    // Removing and replacing hand the old part to the caller.
    MimePartIterRef at = mp->CreatePartIter();
    at->Next();
    EXPECT_EQ(at->Get(), a);
    // The removed part loses its parent and now belongs to the test, which deletes it at the end.
    EXPECT_EQ(mp->RemovePart(at), a);
    EXPECT_EQ(a->GetParent(), nullptr);
    MimePartIterRef atB = mp->CreatePartIter();
    // The list is now first, b, last, so one step leads to b.
    atB->Next();
    TestLeaf* c = new TestLeaf("N: c\r\n", "", &deleted);
    mp->ReplacePart(c, atB);
    EXPECT_EQ(mp->GetPartCount(), 3u);
    // This iterator was moved to the end before the edits and still names no part, so nothing is
    // removed.
    EXPECT_EQ(mp->RemovePart(atEnd), nullptr);

    // Positions of another kind or of another multipart change nothing.
    std::unique_ptr<Multipart> other(NewMultipart("multipart/mixed; boundary=o"));
    other->AddPart(new TestLeaf("", ""));
    // This leaf lives on the stack. If one of the rejected calls below took it into the list, the
    // multipart would later delete memory that did not come from new.
    TestLeaf stray("", "");
    EXPECT_EQ(mp->RemovePart(other->CreatePartIter()), nullptr);
    EXPECT_EQ(mp->RemovePart(stray.CreatePartIter()), nullptr);
    mp->InsertPart(&stray, other->CreatePartIter());
    mp->ReplacePart(&stray, MimePartIterRef());
    EXPECT_EQ(mp->GetPartCount(), 3u);

    mp.reset();
    EXPECT_EQ(deleted, 3);  // first, c, last; a and b went back to this test
    // A part that was handed back stays usable after its former parent is gone.
    EXPECT_EQ(Printed(*a), "N: a\r\n\r\n");
    delete a;
    delete b;
    // The three deleted with the multipart plus a and b; the other leaves were made without a
    // counter.
    EXPECT_EQ(deleted, 5);
}

TEST(PartIter, Kinds)
{
    TestLeaf leaf("", "");
    // An entity without parts still gives an iterator, one that is at its end from the start, so
    // callers can loop without a check for null. Next and Get may be called on it.
    MimePartIterRef none = leaf.CreatePartIter();
    EXPECT_EQ(none->refCount, 1);
    EXPECT_FALSE(none->IsValid());
    EXPECT_FALSE(none->Next().IsValid());
    EXPECT_EQ(none->Get(), nullptr);

    std::unique_ptr<Multipart> mp(NewMultipart("multipart/mixed; boundary=b"));
    mp->AddPart(new TestLeaf("", ""));
    MimePartIterRef it = mp->CreatePartIter();
    // A clone has its own count and its own position: moving the first iterator to the end leaves
    // the clone on its part. A clone made at the end is at the end too.
    MimePartIterRef copy(it->Clone());
    EXPECT_EQ(copy->refCount, 1);
    it->Next();
    EXPECT_FALSE(it->IsValid());
    EXPECT_TRUE(copy->IsValid());
    MimePartIterRef endCopy(it->Clone());
    EXPECT_FALSE(endCopy->IsValid());

    // This kind yields the entity it was given, once, and not the parts of that entity.
    MimeEntity::SinglePartIter single(&leaf);
    EXPECT_EQ(single.Get(), &leaf);
    EXPECT_FALSE(single.Next().IsValid());
}

// Gives the first letter of each visited entity's N field, in the order of the walk, so that a
// test can state a whole walk as a list of letters.
std::vector<std::string> Walk(MimeEntity* root, bool leaves)
{
    std::vector<std::string> names;
    auto name = [](MimeEntity* e) {
        const std::string& headers = e->GetHeaders();
        // The search returns a position in the header text and the value is a pair of offsets;
        // only the first character at its start is taken.
        const HeaderValueRange value = HeaderFieldValue(headers, SeekHeaderField(headers, 0, "N"));
        return headers.substr(value.first, 1);
    };
    if (leaves) {
        CountedRef<MimeEntity::MimeTreeLeafIter> it(new MimeEntity::MimeTreeLeafIter(root));
        for (; it->IsValid(); it->Next()) {
            // Current() gives the part iterator at the present place in the tree, and its Get()
            // gives the entity.
            names.push_back(name(it->Current()->Get()));
        }
    } else {
        CountedRef<MimeEntity::MimeTreeIter> it(new MimeEntity::MimeTreeIter(root));
        for (; it->IsValid(); it->Next()) {
            names.push_back(name(it->Current()->Get()));
        }
    }
    return names;
}

TEST(TreeIter, NestedMultiparts)
{
    std::unique_ptr<Multipart> mixed(new Multipart(std::make_unique<ByteArray>(
        "N: m\r\nContent-Type: multipart/mixed; boundary=1\r\n")));
    mixed->AddPart(new TestLeaf("N: t\r\n", ""));
    Multipart* alternative = new Multipart(std::make_unique<ByteArray>(
        "N: a\r\nContent-Type: MULTIPART/alternative; boundary=2\r\n"));
    alternative->AddPart(new TestLeaf("N: 1\r\n", ""));
    alternative->AddPart(new TestLeaf("N: 2\r\n", ""));
    // From here on the outer multipart owns the inner one together with its two leaves.
    mixed->AddPart(alternative);
    mixed->AddPart(new Multipart(std::make_unique<ByteArray>("N: e\r\nContent-Type: multipart/related\r\n")));
    mixed->AddPart(new TestLeaf("N: d\r\nContent-Type: message/delivery-status\r\n", ""));
    mixed->AddPart(new TestLeaf("N: x\r\nContent-Type: messages/x\r\n", ""));

    // An entity comes before its own parts, and its parts come before its next sibling.
    EXPECT_EQ(Walk(mixed.get(), false), (std::vector<std::string>{"m", "t", "a", "1", "2", "e", "d", "x"}));
    // The leaf walk leaves out multiparts, whatever the case of the type and even without any
    // parts, and also message types. "messages/x" stays in, so the type must match as a whole and
    // not by its beginning.
    EXPECT_EQ(Walk(mixed.get(), true), (std::vector<std::string>{"t", "1", "2", "x"}));
}

TEST(TreeIter, RootWithoutParts)
{
    TestLeaf leaf("N: r\r\n", "");
    // The root itself is part of the walk, so a lone leaf is visited once by both kinds. As a
    // message or an empty multipart it is left out of the leaf walk.
    EXPECT_EQ(Walk(&leaf, false), std::vector<std::string>{"r"});
    EXPECT_EQ(Walk(&leaf, true), std::vector<std::string>{"r"});
    TestLeaf report("N: r\r\nContent-Type: message/delivery-status\r\n", "");
    EXPECT_EQ(Walk(&report, false), std::vector<std::string>{"r"});
    EXPECT_TRUE(Walk(&report, true).empty());
    std::unique_ptr<Multipart> empty(NewMultipart("multipart/mixed"));
    EXPECT_TRUE(Walk(empty.get(), true).empty());
    // A null root gives a walk that is over at once.
    EXPECT_TRUE(Walk(nullptr, false).empty());
}

}  // namespace
