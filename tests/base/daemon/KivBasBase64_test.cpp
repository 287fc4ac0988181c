// Base64 against RFC 4648's vectors, python3 and coreutils base64: every
// padding length, appending to existing text, and a large buffer.
#include "base/daemon/KivBasBase64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/KivBasResult.h"
#include "KivDaemonTestSupport.h"
#include "support/KivTestPython.h"

namespace {

// Each test turns raw bytes into text through Encode and compares it with a known answer: a fixed
// table, Python's encoder fed hex on standard input, or the base64 command run on a file. Encode
// starts the text with an optional prefix, so the same helper also shows that encoding adds to a
// text and does not replace it.
std::string Encode(const std::string& bytes, const char* prefix = "")
{
    KivBasStringBase<char> text;
    EXPECT_EQ(KIV_OK, text.Assign(prefix));
    EXPECT_EQ(KIV_OK, KivBasAppendBase64(text, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    return std::string(text.GetValue(), text.GetSizeInElements());
}

TEST(KivBasBase64, Rfc4648Vectors)
{
    const struct {
        const char* in;
        const char* out;
    } vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.in);
        EXPECT_EQ(v.out, Encode(v.in));
        EXPECT_EQ(std::string("keep:") + v.out, Encode(v.in, "keep:"));
    }
}

TEST(KivBasBase64, AgreesWithPython)
{
    // Lengths 0 to 40 cover every padding case; the bytes run through all 256
    // values.
    std::vector<std::string> inputs, expected;
    for (unsigned length = 0; length <= 40; ++length) {
        std::string bytes;
        // For length 2 the bytes are 74 and 175, so neighbouring inputs differ in content as well
        // as in size.
        for (unsigned i = 0; i < length; ++i)
            bytes += static_cast<char>((length * 37 + i * 101) & 0xFF);
        std::string hex;
        char two[3];
        for (unsigned char c : bytes) {
            std::snprintf(two, sizeof two, "%02x", c);
            hex += two;
        }
        // An empty line would vanish in the script's split() and shift all later results by one,
        // so empty input travels as "-".
        inputs.push_back(hex.empty() ? "-" : hex);
        expected.push_back(Encode(bytes));
    }
    const auto lines = kivtest::RunPython(
        "import base64, sys\n"
        "for line in sys.stdin.read().split():\n"
        "    print(base64.b64encode(bytes.fromhex('' if line == '-' else line)).decode())\n",
        inputs);
    EXPECT_EQ(expected, lines);
}

TEST(KivBasBase64, LargeBufferAgreesWithCoreutils)
{
    // 3 MiB divides evenly by three, so the two extra bytes make the text end in a single "=".
    const std::string bytes = kivtest::PseudoRandomBytes(3 * 1024 * 1024 + 2, 12345);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two texts of about four million
    // characters.
    EXPECT_TRUE(Encode(bytes) == kivtest::CommandOutputOnFile("base64 -w 0", bytes));
}

}  // namespace
