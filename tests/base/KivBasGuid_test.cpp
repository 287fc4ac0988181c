// GUIDs: byte layout, text form against python3's uuid module as an oracle,
// parsing and its refusals, ordering, and random version-4 creation.
#include "base/KivBasGuid.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/KivBasRandom.h"
#include "support/KivTestPython.h"

namespace {

// The string is built from GetSizeInElements, not by scanning for a terminator, so a size that
// counted the terminator would make the comparisons with 36-character texts fail.
std::string Text(const KivBasGuid& guid)
{
    KivBasStringBase<char> text;
    EXPECT_EQ(guid.GetString(text), KIV_OK);
    return std::string(text.GetValue(), text.GetSizeInElements());
}

// Reads the stored bytes directly and in order, without going through GetString, so a mistake in
// the text form cannot hide a mistake in the byte layout. Each byte gives two digits, 0x09 giving
// "09".
std::string Hex(const KivBasGuid& guid)
{
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < KivBasGuid::kSize; ++i) {
        std::snprintf(two, sizeof(two), "%02x", guid.GetBytes()[i]);
        hex += two;
    }
    return hex;
}

using kivtest::RunPython;

TEST(KivBasGuid, LayoutOfTheParts)
{
    // The 32-bit and 16-bit parts are stored most significant byte first: 0x1154C44E becomes the
    // bytes 11 54 c4 4e whatever the byte order of the machine, which is why text and raw hex show
    // the same digits.
    const KivBasGuid guid(0x1154C44E, 0xB69D, 0x4E47, 0xBD, 0xD0, 0x17, 0x9E, 0x09, 0xB6, 0x4A, 0xE5);
    EXPECT_EQ(Text(guid), "1154c44e-b69d-4e47-bdd0-179e09b64ae5");
    EXPECT_EQ(Hex(guid), "1154c44eb69d4e47bdd0179e09b64ae5");
    EXPECT_EQ(Hex(KivBasGuid()), std::string(32, '0'));

    KivBasGuid copy(guid.GetBytes());
    EXPECT_TRUE(copy.Equal(guid));
    KivBasGuid other;
    EXPECT_EQ(other.Assign(guid), KIV_OK);
    EXPECT_TRUE(other.Equal(guid));
    KivBasGuid zero;
    // Both sides are checked afterwards, since a Swap that merely copied one way would still
    // satisfy the first check.
    zero.Swap(other);
    EXPECT_TRUE(zero.Equal(guid));
    EXPECT_TRUE(other.Equal(KivBasGuid()));
}

// Random bytes printed by us and by python's uuid, and python's texts (in both
// cases) parsed by us back into the same bytes.
TEST(KivBasGuid, AgreesWithPythonUuid)
{
    // The list holds the two extremes, all bits clear and all bits set, followed by 30 random
    // values, 32 GUIDs in all.
    std::vector<KivBasGuid> guids;
    guids.emplace_back();
    const unsigned char ones[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    guids.emplace_back(ones);
    for (int i = 0; i < 30; ++i) {
        unsigned char bytes[16];
        KivGenerateRandomBuffer(bytes, sizeof(bytes));
        guids.emplace_back(bytes);
    }
    std::ostringstream script;
    script << "import uuid\nfor h in [";
    for (const KivBasGuid& guid : guids) {
        script << "'" << Hex(guid) << "',";
    }
    script << "]:\n"
           << "    u = uuid.UUID(bytes=bytes.fromhex(h))\n"
           << "    print(str(u))\n"
           << "    print(str(u).upper())\n";
    const std::vector<std::string> lines = RunPython(script.str());
    // This must be fatal, because the loop below indexes the lines and would run past their end if
    // the script had failed or printed too little.
    ASSERT_EQ(lines.size(), 2 * guids.size());
    for (size_t i = 0; i < guids.size(); ++i) {
        EXPECT_EQ(Text(guids[i]), lines[2 * i]);
        for (const std::string& text : {lines[2 * i], lines[2 * i + 1]}) {
            KivBasGuid parsed;
            EXPECT_EQ(parsed.Parse(text.c_str()), KIV_OK) << text;
            EXPECT_EQ(Hex(parsed), Hex(guids[i])) << text;
        }
    }
}

TEST(KivBasGuid, CreatedGuidsAreVersion4)
{
    std::vector<std::string> texts;
    std::set<std::string> distinct;
    for (int i = 0; i < 64; ++i) {
        KivBasGuid guid;
        EXPECT_EQ(KivBasGuid::Create(guid), KIV_OK);
        const std::string text = Text(guid);
        // Index 14 is the first digit of the third group (8 digits, "-", 4 digits, "-"), which
        // holds the version. Index 19 opens the fourth group, whose top two bits are binary 10 for
        // this variant, leaving 8, 9, a or b.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        texts.push_back(text);
        distinct.insert(text);
    }
    // The set drops repeats, so equal sizes mean that all 64 texts differ.
    EXPECT_EQ(distinct.size(), texts.size());

    // Python reads them as random RFC 4122 UUIDs as well.
    std::ostringstream script;
    script << "import uuid\nfor t in [";
    for (const std::string& text : texts) {
        script << "'" << text << "',";
    }
    script << "]:\n"
           << "    u = uuid.UUID(t)\n"
           << "    print(u.version == 4 and u.variant == uuid.RFC_4122)\n";
    const std::vector<std::string> lines = RunPython(script.str());
    ASSERT_EQ(lines.size(), texts.size());
    for (const std::string& line : lines) {
        EXPECT_EQ(line, "True");
    }
}

// A GUID made in a child after a fixed seed of the number draws.
std::string CreateAfterSeed(unsigned int seed)
{
    // The bytes come back through a pipe because the child has its own copy of memory. Seeding
    // there also leaves the random state of the test process alone. Failure to get all 16 bytes
    // yields an empty string.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return "";
    }
    // Pending stdio output is written before the fork, so that the child does not start with a
    // second copy of it in its buffers.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        KivInitializeRandomSeedForProcess(seed);
        KivBasGuid guid;
        KivBasGuid::Create(guid);
        // _exit ends the child without running exit handlers or the rest of the test program.
        _exit(write(fds[1], guid.GetBytes(), KivBasGuid::kSize) == KivBasGuid::kSize ? 0 : 1);
    }
    // The parent must drop its own write end first. Otherwise the read below would block for good,
    // rather than see end of file, if the child died before writing.
    close(fds[1]);
    unsigned char bytes[KivBasGuid::kSize] = {};
    const bool complete = read(fds[0], bytes, sizeof(bytes)) == static_cast<ssize_t>(sizeof(bytes));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return complete ? Hex(KivBasGuid(bytes)) : "";
}

TEST(KivBasGuid, SeedingTheProcessDoesNotRepeatGuids)
{
    // Both children start from the same seed, so a Create that drew from the seeded generator
    // would give the same GUID twice.
    const std::string first = CreateAfterSeed(99);
    const std::string second = CreateAfterSeed(99);
    // Without the length checks, one failed child would pass unnoticed, because an empty string
    // also differs from a real GUID.
    ASSERT_EQ(first.size(), 32u);
    ASSERT_EQ(second.size(), 32u);
    EXPECT_NE(first, second);
}

TEST(KivBasGuid, ParseRefusals)
{
    // Every byte of this value is non-zero and different, so a Parse that overwrites even part of
    // its target before refusing is noticed.
    const KivBasGuid original(0x01020304, 0x0506, 0x0708, 9, 10, 11, 12, 13, 14, 15, 16);
    struct Case {
        const char* text;
        int result;
    };
    // Wrong length, a missing separator and null give KIV_E_BAD_GUID. The last two texts have 36
    // characters and all four separators in place, so they get as far as the fields, where a
    // leading "-" gives KIV_E_INVALID_ARG; in the final one the field is the last byte, "-5".
    const Case cases[] = {
        {"1154c44e-b69d-4e47-bdd0-179e09b64ae", KIV_E_BAD_GUID},    // 35 characters
        {"1154c44e-b69d-4e47-bdd0-179e09b64ae55", KIV_E_BAD_GUID},  // 37 characters
        {"1154c44e-b69d04e47-bdd0-179e09b64ae5", KIV_E_BAD_GUID},   // no "-" at 13
        {"1154c44eab69d-4e47-bdd0-179e09b64ae5", KIV_E_BAD_GUID},   // no "-" at 8
        {"", KIV_E_BAD_GUID},
        {nullptr, KIV_E_BAD_GUID},
        {"-154c44e-b69d-4e47-bdd0-179e09b64ae5", KIV_E_INVALID_ARG},  // a field beginning with "-"
        {"1154c44e-b69d-4e47-bdd0-179e09b64a-5", KIV_E_INVALID_ARG},
    };
    for (const Case& c : cases) {
        KivBasGuid guid = original;
        EXPECT_EQ(guid.Parse(c.text), c.result) << (c.text != nullptr ? c.text : "(null)");
        EXPECT_TRUE(guid.Equal(original)) << (c.text != nullptr ? c.text : "(null)");
    }
}

TEST(KivBasGuid, ParseIsLenientInsideFields)
{
    // Length and separators must still be right; only the content of a field is treated loosely.
    // "12zz5678" stops at the first z and gives 0x12, printed as 00000012, and "0x9d" gives 009d.
    KivBasGuid guid;
    // A non-digit ends a field's number; a "0x" prefix of a long field is skipped.
    EXPECT_EQ(guid.Parse("12zz5678-0x9d-4E47-BDD0-179E09B64AE5"), KIV_OK);
    EXPECT_EQ(Text(guid), "00000012-009d-4e47-bdd0-179e09b64ae5");
}

TEST(KivBasGuid, CompareUsesUnsignedBytes)
{
    // The first byte decides: 0x00 against 0x80. Compared as signed chars, 0x80 would be -128 and
    // sort first. The results must be exactly -1, 0 and 1, not merely of the right sign.
    const KivBasGuid low(0x00000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
    const KivBasGuid high(0x80000000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(low.Compare(high), -1);
    EXPECT_EQ(high.Compare(low), 1);
    EXPECT_EQ(low.Compare(low), 0);
    EXPECT_TRUE(low.Less(high));
    EXPECT_FALSE(high.Less(low));
    EXPECT_TRUE(high.Equal(KivBasGuid(high)));
}

}  // namespace
