// Transfer encodings: exact byte tables for quoted-printable and base64, output
// sizing, uudecode and BinHex decoding, and agreement with python3's quopri,
// base64 and binascii and with coreutils base64.
#include "mime/Encoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/KivTestPython.h"

namespace {

// Runs one encoder or decoder over the pieces, then flushes; the output goes
// to a heap block of exactly the size the object asks for, so that a write
// past it is caught by the address sanitizer.
std::string Coded(CEncoding& enc, bool encode, const std::vector<std::string>& pieces)
{
    // Gathers the output of every call, so the result can be compared whole, however the input was
    // cut.
    std::string out;
    auto call = [&](const std::string& piece) {
        // The room is asked for anew for each piece and must also cover what the object held back
        // from earlier pieces, because the returned count is checked against it.
        const size_t room = encode ? enc.MaxEncodedSize(piece.size()) : enc.MaxDecodedSize(piece.size());
        std::unique_ptr<char[]> block(new char[room == 0 ? 1 : room]);
        char* target = block.get();
        const int n = encode ? enc.Encode(piece.data(), piece.size(), &target, room)
                             : enc.Decode(piece.data(), piece.size(), &target, room);
        EXPECT_GE(n, 0);
        EXPECT_LE(static_cast<size_t>(n), room);
        // Reads through target, whose address the call was given, rather than from the block. A
        // negative count has already failed the check above and adds nothing here; cast directly
        // it would become a huge length.
        out.append(target, static_cast<size_t>(n > 0 ? n : 0));
    };
    for (const std::string& piece : pieces) {
        call(piece);
    }
    // An empty piece marks the end of the input and brings out what is still held. An empty sample
    // therefore flushes twice, and the second flush must add nothing.
    call("");
    return out;
}

// Takes a temporary so that each call starts with a new encoder, with no column or held bytes left
// from another input.
std::string Encoded(CEncoding&& enc, const std::string& input)
{
    return Coded(enc, true, {input});
}

// Two digits for each byte, so any binary data can go through a text line whose fields are split
// at blanks. The loop variable is unsigned because a negative byte would index outside the digits.
std::string ToHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Reads pairs, so a single digit left at the end is ignored and an empty text gives empty bytes.
std::string FromHex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Input that does not end in a line end gets a closing "=\r\n", a soft break that adds nothing to
// the decoded data. That is why "a  b" ends in "=\r\n" while "ab\r\n" stays as it is.
TEST(QuotedPrintable, EncodeTable)
{
    const std::string letters80(80, 'a');
    // Eighty letters are cut after 76 and followed by "=", then the last four get their own soft
    // break. A CRLF in the data starts the column count again, so two lines of 70 need no break.
    // The zero byte is given with its length, as the literal alone would make an empty string.
    const std::pair<std::string, std::string> cases[] = {
        {letters80, std::string(76, 'a') + "=\r\naaaa=\r\n"},
        {"ab\r\n", "ab\r\n"},
        {std::string(70, 'a') + "\r\n" + std::string(70, 'b') + "\r\n",
         std::string(70, 'a') + "\r\n" + std::string(70, 'b') + "\r\n"},
        {"=\x80!@", "=3D=80=21=40=\r\n"},
        {std::string("\0", 1), "=00=\r\n"},
        // A blank that would end an encoded line is encoded; one before a
        // soft line break or inside a line stays literal.
        {"a \r\nb\t\nc", "a=20\r\nb=09\nc=\r\n"},
        {"a  b", "a  b=\r\n"},
        {"a ", "a =\r\n"},
        {std::string(75, 'a') + " b", std::string(75, 'a') + " =\r\nb=\r\n"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(Encoded(CQPEncoding(), input), expected) << testing::PrintToString(input);
        // Byte by byte gives the same bytes.
        std::vector<std::string> pieces;
        // With one byte for each call, a blank and the line end that decides its form arrive
        // separately, so the encoder must remember the blank between calls.
        for (char c : input) {
            pieces.emplace_back(1, c);
        }
        CQPEncoding split;
        EXPECT_EQ(Coded(split, true, pieces), expected) << testing::PrintToString(input);
    }
}

// Malformed escapes do not stop the decoder; they are counted, and the exact count is compared.
TEST(QuotedPrintable, DecodeTable)
{
    struct Case {
        std::string input;
        std::string output;
        int errors;
    };
    // A bad escape is kept as text: "=4x" comes out unchanged with one error. Blanks between "="
    // and a line end belong to the soft break and cost nothing, but "a=  bc" has no line end, so
    // they are dropped with an error. An escape cut off by the end of the input, as in "tail=4",
    // is lost and counted.
    const Case cases[] = {
        {"=41", "A", 0},
        {"=3d=3D", "==", 0},
        {"=4x", "=4x", 1},
        {"=x", "=x", 1},
        {"a=  \r\nb", "ab", 0},
        {"a=\r\nb", "ab", 0},
        // LF-only soft line breaks keep the text after them.
        {"a=\nbc", "abc", 0},
        {"a= \nbc", "abc", 0},
        {"a=  bc", "abc", 1},
        {"tail=4", "tail", 1},
        {"plain\r\ntext", "plain\r\ntext", 0},
    };
    for (const Case& c : cases) {
        CQPEncoding dec;
        EXPECT_EQ(Coded(dec, false, {c.input}), c.output) << testing::PrintToString(c.input);
        EXPECT_EQ(dec.GetErrorCount(), c.errors) << testing::PrintToString(c.input);
    }
    // State carries over between calls.
    CQPEncoding dec;
    // The escape "=41" is spread over three pieces and must still become one "A".
    EXPECT_EQ(Coded(dec, false, {"x=", "4", "1y"}), "xAy");
}

TEST(Base64, EncodeLinesAndDecodeTable)
{
    // 51 bytes are 17 groups of three and make 17 * 4 = 68 characters, exactly one full line.
    const std::string b51(51, 'x');
    const std::string e51 = Encoded(CBase64Encoding(), b51);
    EXPECT_EQ(e51.size(), 68u);
    EXPECT_EQ(e51.find('\r'), std::string::npos);
    const std::string e52 = Encoded(CBase64Encoding(), b51 + "y");
    // The line end is written before the next line's first character, not after a full line, so it
    // appears with the 52nd byte.
    EXPECT_EQ(e52, e51 + "\r\neQ==");
    EXPECT_EQ(Encoded(CBase64Encoding(), "ab"), "YWI=");
    EXPECT_EQ(Encoded(CBase64Encoding(), ""), "");

    struct Case {
        std::string input;
        std::string output;
        bool errors;
    };
    // Blanks and line ends are skipped silently, other foreign characters are skipped with an
    // error. Decoding goes on after padding, so "YQ==YQ==" gives "aa". Three characters without
    // padding still give the two whole bytes in their 18 bits.
    const Case cases[] = {
        {"YW Jj\r\nZA==", "abcd", false},
        {"YWJj", "abc", false},
        {"YW*Jj", "abc", true},
        {"YQ==YQ==", "aa", true},
        {"YWJ", "ab", true},
    };
    for (const Case& c : cases) {
        CBase64Encoding dec;
        EXPECT_EQ(Coded(dec, false, {c.input}), c.output) << c.input;
        // Tests just whether errors were counted, not how many, unlike the quoted-printable table.
        EXPECT_EQ(dec.GetErrorCount() > 0, c.errors) << c.input;
    }
}

// A caller buffer too small for what a call may write is refused before a
// byte is written; without a caller buffer the object's own buffer grows to
// the input, where a fixed buffer would be overrun.
TEST(Encoding, OutputIsSizedFromTheInput)
{
    const std::string big(100000, '\xff');
    CQPEncoding qp;
    char small[16];
    char* target = small;
    EXPECT_EQ(qp.Encode(big.data(), big.size(), &target, sizeof(small)), -1);
    char* own = nullptr;
    // The same encoder is used again after the refusal, so the exact count below also shows that
    // the refused call left nothing behind.
    const int n = qp.Encode(big.data(), big.size(), &own, 0);
    ASSERT_GT(n, 0);
    EXPECT_NE(own, nullptr);
    // Each 0xff becomes "=FF", and 25 of those with the "=" fill a 76-character line. So 300000
    // characters plus 4000 breaks of three, less the last break, which has not been written
    // without a flush, make 311997.
    EXPECT_EQ(static_cast<size_t>(n), big.size() * 3 + (big.size() / 25) * 3 - 3);

    CBase64Encoding b64;
    own = nullptr;
    EXPECT_GT(b64.Encode(big.data(), big.size(), &own, 0), 100000);
    target = small;
    EXPECT_EQ(b64.Decode(big.data(), big.size(), &target, sizeof(small)), -1);

    CEncoding identity(kEncoding8bit);
    own = nullptr;
    EXPECT_EQ(identity.Encode(big.data(), big.size(), &own, 0), 100000);
    // With no caller buffer the identity coding hands back the input pointer itself, so such a
    // result must not be freed or used after the input is gone.
    EXPECT_EQ(own, big.data());
    target = small;
    EXPECT_EQ(identity.Decode(big.data(), big.size(), &target, sizeof(small)), -1);
}

// The caller owns what the factory returns. Codes 1 to 7 give an object that reports the same
// code, and the neighbours on both sides give null.
TEST(Encoding, Factory)
{
    for (int code = 1; code <= 7; ++code) {
        std::unique_ptr<CEncoding> enc(CreateEncoding(code));
        ASSERT_NE(enc, nullptr);
        EXPECT_EQ(enc->GetCode(), code);
    }
    EXPECT_EQ(CreateEncoding(0), nullptr);
    EXPECT_EQ(CreateEncoding(8), nullptr);
}

// python3 decodes what these encoders write and this library decodes what
// python writes, over seeded random data of several sizes and mixes. python's
// quopri encoder rewrites mixed line ends to the kind of the first one, so its
// quoted-printable text is checked against python's own decoding of it.
TEST(Encoding, AgreesWithPython)
{
    // A fixed seed gives the same samples on every run, so a failing index can be looked at again.
    std::mt19937 random(2026);
    std::vector<std::string> samples = {"", "a", "ab", "abc", "line one\r\nline two \r\n\tlast\t", "= =\r\n=="};
    // The sizes 75, 76 and 77 lie around the 76-character limit of a quoted-printable line.
    for (size_t size : {1u, 75u, 76u, 77u, 300u, 5000u}) {
        std::string binary;
        std::string text;
        for (size_t i = 0; i < size; ++i) {
            binary.push_back(static_cast<char>(random() & 255));
            const char pick[] = "abc xyz\t=.\r\n";
            // The size less one leaves out the literal's closing zero. CR and LF are drawn
            // independently, so lone ones and reversed pairs can occur beside true line ends.
            text.push_back(pick[random() % (sizeof(pick) - 1)]);
        }
        samples.push_back(binary);
        samples.push_back(text);
    }
    std::vector<std::string> lines;
    for (const std::string& s : samples) {
        // One line for each sample: the data, our quoted-printable and our base64, all in hex. For
        // the empty sample the line is just the two separating blanks.
        lines.push_back(ToHex(s) + " " + ToHex(Encoded(CQPEncoding(), s)) + " " + ToHex(Encoded(CBase64Encoding(), s)));
    }
    // Answers with four fields: the verdict on our two encodings, python's quoted-printable,
    // python's base64, and python's decoding of its own quoted-printable.
    const char* script =
        "import sys, quopri, base64\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    data, qp, b64 = [bytes.fromhex(x) for x in (line.split(' ') + ['', ''])[:3]]\n"
        "    ok = quopri.decodestring(qp) == data and base64.b64decode(b64.replace(b'\\r\\n', b'')) == data\n"
        "    theirs = quopri.encodestring(data)\n"
        "    print(('ok' if ok else 'bad') + ' ' + theirs.hex() + ' ' + base64.encodebytes(data).hex() + ' ' +\n"
        "          quopri.decodestring(theirs).hex())\n";
    const std::vector<std::string> oracle = kivtest::RunPython(script, lines);
    ASSERT_EQ(oracle.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        // Finds the three separators by position, since fields may be empty. For the empty sample
        // they are at 2, 3 and 4, and the last field starts at the very end of the line, which
        // substr allows.
        const size_t a = oracle[i].find(' ');
        const size_t b = oracle[i].find(' ', a + 1);
        const size_t c = oracle[i].find(' ', b + 1);
        EXPECT_EQ(oracle[i].substr(0, a), "ok");
        CQPEncoding qp;
        EXPECT_EQ(Coded(qp, false, {FromHex(oracle[i].substr(a + 1, b - a - 1))}), FromHex(oracle[i].substr(c + 1)));
        CBase64Encoding b64;
        // Python's base64 has 76-character lines ended by LF alone, so this also shows that the
        // decoder does not depend on the 68-character CRLF lines written here.
        EXPECT_EQ(Coded(b64, false, {FromHex(oracle[i].substr(b + 1, c - b - 1))}), samples[i]);
    }
}

// The width of 68 given to the command matches our line length, so the two texts can be compared
// byte for byte. 1000 bytes make 1336 characters: 19 full lines and one of 44.
TEST(Base64, AgreesWithCoreutils)
{
    std::mt19937 random(17);
    std::string data;
    for (int i = 0; i < 1000; ++i) {
        data.push_back(static_cast<char>(random() & 255));
    }
    kivtest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    std::FILE* file = std::fopen((folder / "data").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(data.data(), 1, data.size(), file);
    // Closing writes out the buffered data, so it has to come before the command reads the file.
    std::fclose(file);
    const std::string theirs = kivtest::CommandOutput("base64 -w 68 " + (folder / "data"));
    std::string ours = Encoded(CBase64Encoding(), data);
    std::string crlf;
    for (char c : theirs) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    // coreutils ends the last line with a line end; these lines never do.
    EXPECT_EQ(ours + "\r\n", crlf);
}

// The text before the header must be skipped, and the two blanks before the file name must not
// become part of it. The 512 bytes make eleven lines of 45 and a last one of 17.
TEST(Uuencode, Decode)
{
    const char* script =
        "import binascii\n"
        "data = bytes(range(256)) * 2\n"
        "print('junk before')\n"
        "print('begin 644  report.bin')\n"
        "for i in range(0, len(data), 45):\n"
        "    print(binascii.b2a_uu(data[i:i+45]).decode(), end='')\n"
        "print('`')\n"
        "print('end')\n";
    const std::vector<std::string> lines = kivtest::RunPython(script);
    std::string encoded;
    for (const std::string& line : lines) {
        encoded += line + "\r\n";
    }
    std::string data;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 256; ++i) {
            data.push_back(static_cast<char>(i));
        }
    }
    CUuEncoding dec;
    char out[1024];
    char* target = out;
    const int n = dec.Decode(encoded.data(), encoded.size(), &target, sizeof(out));
    // Stops here on a wrong count, since a negative one would become a huge length in the next
    // line.
    ASSERT_EQ(n, static_cast<int>(data.size()));
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), data);
    EXPECT_TRUE(dec.IsFinished());
    EXPECT_EQ(dec.FileName(), "report.bin");

    // Uses a new object, because the first one has finished its file and keeps that state.
    CUuEncoding small;
    target = out;
    EXPECT_EQ(small.Decode(encoded.data(), encoded.size(), &target, 10), -1);
    CUuEncoding word;
    // The line starts with the letters of "begin" but is no header. The buffer is ample for 21
    // characters, so the refusal comes from the text and not from the room.
    const std::string text = "beginning of a story\n";
    target = out;
    EXPECT_EQ(word.Decode(text.data(), text.size(), &target, sizeof(out)), -1);
}

// The archive is 26 header bytes, 12 of data and 2 more, padded from 40 to 42. That makes 56
// characters, which the script splits into lines of 40 and 16 so that the decoder meets a line end
// inside the data.
TEST(BinHex, Decode)
{
    // An independent encoder in python3 for a one-file archive.
    const char* script =
        "alphabet = '!\"#$%&\\'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr'\n"
        "data = b'hello binhex'\n"
        "head = bytes([4]) + b'a.tx' + b'\\0' + b'TEXTttxt' + b'\\0\\0' + len(data).to_bytes(4, 'big') + bytes(4) + bytes(2)\n"
        "raw = head + data + bytes(2)\n"
        "raw += bytes((3 - len(raw) % 3) % 3)\n"
        "out = ''\n"
        "for i in range(0, len(raw), 3):\n"
        "    v = int.from_bytes(raw[i:i+3], 'big')\n"
        "    out += ''.join(alphabet[(v >> s) & 63] for s in (18, 12, 6, 0))\n"
        "print('(This file must be converted with BinHex 4.0)')\n"
        "print(':' + out[:40])\n"
        "print(out[40:] + ':')\n";
    const std::vector<std::string> lines = kivtest::RunPython(script);
    std::string encoded = "Some text first\r\n";
    for (const std::string& line : lines) {
        encoded += line + "\r\n";
    }
    CBinHexEncoding dec;
    std::string result;
    char out[5];
    // Steps of seven fit neither the lines nor the groups of four characters, so the introductory
    // line, the colons and the groups get cut at changing places and the decoder must carry its
    // state over.
    for (size_t i = 0; i < encoded.size(); i += 7) {
        const std::string piece = encoded.substr(i, 7);
        char* target = out;
        const int n = dec.Decode(piece.data(), piece.size(), &target, sizeof(out));
        ASSERT_GE(n, 0);
        result.append(out, static_cast<size_t>(n));
    }
    // Calls without input fetch decoded bytes still held back from the five-byte buffer. Starting
    // n at 1 makes the loop ask at least once, and the first empty answer ends it.
    for (int n = 1; n > 0;) {
        char* target = out;
        n = dec.Decode(nullptr, 0, &target, sizeof(out));
        result.append(out, static_cast<size_t>(n));
    }
    EXPECT_EQ(result, "hello binhex");
    EXPECT_TRUE(dec.IsFinished());
    EXPECT_EQ(dec.FileName(), "a.tx");
}

}  // namespace
