// Hostile mails are parsed and printed without a crash, a hang or unbounded
// growth: deep nesting, huge part counts, huge header lines and blocks, NUL
// bytes, huge boundaries, unterminated quotes, bare CR line ends. The large
// ones are generated into a temporary folder (too big to keep as files); the
// small ones are in data/hostile/.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "MimeTestSupport.h"
#include "mime/MimeParser.h"
#include "support/KivTestTempFolder.h"

namespace {

std::string NestedMultiparts(int levels)
{
    std::string mail;
    for (int i = 0; i < levels; ++i) {
        const std::string b = "b" + std::to_string(i);
        mail += "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\n";
    }
    mail += "\r\ninnermost\r\n";
    for (int i = levels - 1; i >= 0; --i) {
        mail += "--b" + std::to_string(i) + "--\r\n";
    }
    return mail;
}

std::string NestedMessages(int levels)
{
    std::string mail;
    for (int i = 0; i < levels; ++i) {
        mail += "Subject: level " + std::to_string(i) + "\r\nContent-Type: message/rfc822\r\n\r\n";
    }
    return mail + "Subject: last\r\n\r\nbody\r\n";
}

std::string ManyParts(int parts)
{
    std::string mail = "Content-Type: multipart/mixed; boundary=p\r\n\r\n";
    for (int i = 0; i < parts; ++i) {
        mail += "--p\r\nX: " + std::to_string(i) + "\r\n\r\npart\r\n";
    }
    return mail + "--p--\r\n";
}

std::string LongHeaderLine(size_t length)
{
    return "Subject: " + std::string(length, 'a') + "\r\n\r\nbody\r\n";
}

std::string ManyFields(int fields)
{
    std::string mail;
    for (int i = 0; i < fields; ++i) {
        mail += "X-Field-" + std::to_string(i) + ": v\r\n";
    }
    return mail + "\r\nbody\r\n";
}

std::string LongBoundary(size_t length)
{
    const std::string b(length, 'x');
    return "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n\r\none\r\n--" + b +
           "\r\n\r\ntwo\r\n--" + b + "--\r\n";
}

std::string BoundaryInsideEveryLine(int lines)
{
    std::string mail = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\n";
    for (int i = 0; i < lines; ++i) {
        mail += "text --b text --b--\r\n";
    }
    return mail + "--b--\r\n";
}

// The visible bytes (33 to 126) of the input, in order, appear in the printed
// mail: the printing rules change only line ends, blanks, NUL bytes, 8-bit and
// control bytes of header names, and add delimiter lines.
bool KeepsVisibleBytes(const std::string& input, const std::string& printed)
{
    size_t at = 0;
    for (unsigned char c : input) {
        if (c < 33 || c > 126) {
            continue;
        }
        while (at < printed.size() && static_cast<unsigned char>(printed[at]) != c) {
            ++at;
        }
        if (at == printed.size()) {
            return false;
        }
        ++at;
    }
    return true;
}

int Depth(MimeEntity* root)
{
    int deepest = 0;
    std::vector<std::pair<MimeEntity*, int>> stack = {{root, 1}};
    while (!stack.empty()) {
        auto [entity, depth] = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, depth);
        for (MimePartIterRef it = entity->CreatePartIter(); it->IsValid(); it->Next()) {
            stack.emplace_back(it->Get(), depth + 1);
        }
    }
    return deepest;
}

size_t Count(MimeEntity* root)
{
    size_t count = 0;
    for (MimeEntity::MimeTreeIter walk(root); walk.IsValid(); walk.Next()) {
        ++count;
    }
    return count;
}

struct HostileCase {
    const char* name;
    std::function<std::string()> make;  // null: the file data/hostile/<name>.eml
    bool entity;
    // Whether every visible byte comes back; where not, the comment at the
    // case says which bytes the printing rules drop.
    bool keepsVisible;
};

TEST(Hostile, ParseAndPrintTable)
{
    const HostileCase cases[] = {
        {"100000 nested multiparts", [] { return NestedMultiparts(100000); }, true, true},
        {"100000 nested messages", [] { return NestedMessages(100000); }, true, true},
        {"100000 parts", [] { return ManyParts(100000); }, true, true},
        {"10 MB header line", [] { return LongHeaderLine(10 * 1024 * 1024); }, true, true},
        {"100000 header fields", [] { return ManyFields(100000); }, true, true},
        {"boundary of 10000 characters", [] { return LongBoundary(10000); }, true, true},
        {"boundary inside every line", [] { return BoundaryInsideEveryLine(100000); }, true, true},
        {"nul-bytes", nullptr, true, true},
        {"bare-cr", nullptr, true, true},
        {"unterminated-quote", nullptr, true, true},
        // Every line is a delimiter line: the parts hold no header block, so
        // they are not kept and their delimiter lines are not printed.
        {"boundary-in-every-line", nullptr, true, false},
        {"only-dashes", nullptr, false, false},
    };
    kivtest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = kivtest::MailPath(std::string("hostile/") + c.name + ".eml");
        if (c.make) {
            path = folder / "mail.eml";
            std::ofstream(path, std::ios::binary) << c.make();
        }
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in.good());
        const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.clear();
        in.seekg(0);
        ParsedPart part = kivtest::ParseMail(in);
        ASSERT_EQ(part.entity != nullptr, c.entity);
        if (!part.entity) {
            continue;
        }
        EXPECT_LE(Depth(part.entity.get()), kMaxNestingDepth + 1);
        EXPECT_LE(Count(part.entity.get()), kMaxEntities);
        std::ostringstream out;
        part.entity->Print(out);
        EXPECT_TRUE(out.good());
        if (c.keepsVisible) {
            EXPECT_TRUE(KeepsVisibleBytes(input, out.str()));
        }
    }
}

}  // namespace
