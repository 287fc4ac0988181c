// Text streams over memory streams and real files: byte-order marks, line
// ends, every encoding in both directions (python3 reads and writes the
// files), and the console stream in a child process with two threads.
#include "base/daemon/KivBasTextStream.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/KivBasFile.h"
#include "base/KivBasMemoryStream.h"
#include "base/KivBasResult.h"
#include "KivDaemonTestSupport.h"
#include "support/KivTestChild.h"
#include "support/KivTestPython.h"
#include "support/KivTestTempFolder.h"

namespace {

using TS = KivBasTextStream;

// Reads every line; the last entry is the code that ended the reading.
std::vector<std::string> ReadAll(TS& text)
{
    // The code that ends the loop is stored as text behind the lines, so one vector comparison
    // checks both the lines and the way the reading ended.
    std::vector<std::string> lines;
    for (;;) {
        KivBasStringBase<char> line;
        const int r = text.ReadLine(line);
        if (r != KIV_OK) {
            lines.push_back("code " + std::to_string(r));
            return lines;
        }
        // The size is passed along so that a NUL inside a line does not cut the line short.
        lines.emplace_back(line.GetValue(), line.GetSizeInElements());
    }
}

// The entry ReadAll appends when the stream simply runs out; the tables below put it behind the
// last expected line.
const std::string kEnd = "code " + std::to_string(KIV_E_END_OF_STREAM);

// The line end is passed as unknown in all cases, so the stream has to find it in the data.
// Encoding and line end are compared after ReadAll because they are known only once bytes have
// been read: the empty stream still reports both as unknown.
TEST(KivBasTextStream, ReadingLines)
{
    const struct {
        const char* name;
        std::string bytes;
        TS::Encoding encoding;
        // The small capacities force a line across a refill. With 256, the 255 x and the CR fill
        // the buffer exactly and the LF arrives with the next one, yet both must count as one CR
        // LF and give no empty line. With 10, a line of 1000 characters has to be put together
        // from many pieces.
        unsigned capacity;
        // Lines come without their ends and, for UTF-16 input, as UTF-8: the unit E4 00 comes back
        // as C3 A4. A line end as the last bytes starts no further empty line, and a single byte
        // left over after the last UTF-16 unit is dropped.
        std::vector<std::string> lines;
        // Data without a mark is reported as single byte. An encoding named by the caller stays as
        // it is, even when the data starts with a UTF-8 mark; the mark is still skipped.
        TS::Encoding encodingAfter;
        // The first line end found decides. In "x\r\r\ny" the first CR stands alone and sets CR;
        // the CR LF after it is still one end, which gives "x", "", "y". With an encoding named by
        // the caller and no line end read, the expected value is CR LF for single byte and LF for
        // UTF-32 LE.
        TS::LineEnd lineEndAfter;
    } cases[] = {
        {"LF", "a\nb", TS::ENCODING_UNKNOWN, 0, {"a", "b", kEnd}, TS::ENCODING_SINGLE_BYTE, TS::LINE_END_LF},
        {"last line with its end", "a\r\n", TS::ENCODING_UNKNOWN, 0, {"a", kEnd}, TS::ENCODING_SINGLE_BYTE,
         TS::LINE_END_CRLF},
        {"empty", "", TS::ENCODING_UNKNOWN, 0, {kEnd}, TS::ENCODING_UNKNOWN, TS::LINE_END_UNKNOWN},
        {"CR CR LF", "x\r\r\ny", TS::ENCODING_UNKNOWN, 0, {"x", "", "y", kEnd}, TS::ENCODING_SINGLE_BYTE,
         TS::LINE_END_CR},
        {"empty lines at the end", "x\n\n\n", TS::ENCODING_UNKNOWN, 0, {"x", "", "", kEnd},
         TS::ENCODING_SINGLE_BYTE, TS::LINE_END_LF},
        {"UTF-16 LE mark", std::string("\xFF\xFEh\0i\0\r\0\n\0\xE4\0", 12), TS::ENCODING_UNKNOWN, 0,
         {"hi", "\xC3\xA4", kEnd}, TS::ENCODING_UTF16_LE, TS::LINE_END_CRLF},
        {"UTF-16 BE mark", std::string("\xFE\xFF\0a\0\n\0b", 8), TS::ENCODING_UNKNOWN, 0, {"a", "b", kEnd},
         TS::ENCODING_UTF16_BE, TS::LINE_END_LF},
        {"UTF-16 odd last byte", std::string("\xFF\xFE" "a\0b", 5), TS::ENCODING_UNKNOWN, 0, {"a", kEnd},
         TS::ENCODING_UTF16_LE, TS::LINE_END_UNKNOWN},
        {"UTF-8 mark", "\xEF\xBB\xBF\xC3\xA9\n", TS::ENCODING_UNKNOWN, 0, {"\xC3\xA9", kEnd}, TS::ENCODING_UTF8,
         TS::LINE_END_LF},
        {"mark against the configured encoding", "\xEF\xBB\xBFx", TS::ENCODING_SINGLE_BYTE, 0, {"x", kEnd},
         TS::ENCODING_SINGLE_BYTE, TS::LINE_END_CRLF},
        {"four-byte units", std::string("a\0\0\0\n\0\0\0", 8), TS::ENCODING_UTF32_LE, 0,
         {"code " + std::to_string(KIV_E_NOT_SUPPORTED)}, TS::ENCODING_UTF32_LE, TS::LINE_END_LF},
        {"CR at the end of the buffer", std::string(255, 'x') + "\r\nz", TS::ENCODING_UNKNOWN, 256,
         {std::string(255, 'x'), "z", kEnd}, TS::ENCODING_SINGLE_BYTE, TS::LINE_END_CRLF},
        {"lines longer than the buffer", std::string(1000, 'l') + "\n" + std::string(600, 'm'),
         TS::ENCODING_UNKNOWN, 10, {std::string(1000, 'l'), std::string(600, 'm'), kEnd},
         TS::ENCODING_SINGLE_BYTE, TS::LINE_END_LF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KivBasMemoryStream stream;
        kivtest::LoadMemoryStream(stream, c.bytes);
        TS text(stream, c.encoding, TS::LINE_END_UNKNOWN, c.capacity);
        EXPECT_EQ(c.lines, ReadAll(text));
        EXPECT_EQ(c.encodingAfter, text.GetEncoding());
        EXPECT_EQ(c.lineEndAfter, text.GetLineEnd());
    }
}

// The text goes in with LF as its line end, and the stream replaces each LF by the configured end
// and then encodes it. The bytes left in the memory stream are compared whole.
TEST(KivBasTextStream, WritingBytes)
{
    const struct {
        const char* name;
        TS::Encoding encoding;
        // Unknown is no obstacle when the encoding is single byte: the line then ends with CR LF.
        TS::LineEnd lineEnd;
        // True takes WriteLine, which adds a line end of its own; false takes Write, where just
        // the LFs inside the text become line ends.
        bool line;
        // For a UTF-16 target the text is read as UTF-8, so C3 A4 becomes 00 E4 in big-endian
        // order. Single byte does no conversion and passes the same two bytes through.
        std::string text;
        // UTF-16 output contains NUL bytes, so those cases give the length explicitly; a plain
        // literal would end at the first NUL.
        std::string bytes;
    } cases[] = {
        {"LF becomes CR LF", TS::ENCODING_SINGLE_BYTE, TS::LINE_END_CRLF, false, "a\nb", "a\r\nb"},
        {"default line end", TS::ENCODING_SINGLE_BYTE, TS::LINE_END_UNKNOWN, true, "a", "a\r\n"},
        {"UTF-16 LE line", TS::ENCODING_UTF16_LE, TS::LINE_END_LF, true, "hi", std::string("h\0i\0\n\0", 6)},
        {"UTF-16 BE with CR", TS::ENCODING_UTF16_BE, TS::LINE_END_CR, true, "\xC3\xA4", std::string("\0\xE4\0\r", 4)},
        {"UTF-16 LE CR LF", TS::ENCODING_UTF16_LE, TS::LINE_END_CRLF, false, "\n", std::string("\r\0\n\0", 4)},
        {"UTF-16 BE CR LF", TS::ENCODING_UTF16_BE, TS::LINE_END_CRLF, false, "\n", std::string("\0\r\0\n", 4)},
        {"UTF-8 kept", TS::ENCODING_UTF8, TS::LINE_END_LF, false, "\xE2\x82\xAC\n\n", "\xE2\x82\xAC\n\n"},
        {"single byte keeps the caller's bytes", TS::ENCODING_SINGLE_BYTE, TS::LINE_END_CR, false, "\xC3\xA4",
         "\xC3\xA4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KivBasMemoryStream stream;
        TS text(stream, c.encoding, c.lineEnd, 0);
        const int r = c.line ? text.WriteLine(c.text.data(), c.text.size()) : text.Write(c.text.data(), c.text.size());
        EXPECT_EQ(KIV_OK, r);
        EXPECT_EQ(c.bytes, kivtest::MemoryContent(stream));
    }
}

// Without a usable encoding, text is refused, even an empty line, which would consist of nothing
// but its end. Writing the mark succeeds all the same but adds nothing, so the stream must still
// be empty after all three calls.
TEST(KivBasTextStream, WhatCannotBeWritten)
{
    for (TS::Encoding encoding : {TS::ENCODING_UNKNOWN, TS::ENCODING_UTF32_LE}) {
        KivBasMemoryStream stream;
        TS text(stream, encoding, TS::LINE_END_UNKNOWN, 0);
        EXPECT_EQ(KIV_E_NOT_SUPPORTED, text.Write("x", 1));
        EXPECT_EQ(KIV_E_NOT_SUPPORTED, text.WriteLine("", 0));
        EXPECT_EQ(KIV_OK, text.WriteByteOrderMark());
        EXPECT_EQ(0u, stream.GetLength());
    }
    // Once a read has found the encoding and a line end, writing works.
    KivBasMemoryStream stream;
    // Six bytes: the UTF-16 LE mark, then "o" and a CR of two bytes each.
    kivtest::LoadMemoryStream(stream, std::string("\xFF\xFEo\0\r\0", 6));
    TS text(stream, TS::ENCODING_UNKNOWN, TS::LINE_END_UNKNOWN, 0);
    KivBasStringBase<char> line;
    // This read has to come before the write, because it sets the encoding to UTF-16 LE and the
    // line end to CR. It also uses up the six bytes, so the new line lands behind them: "k" and CR
    // make ten.
    ASSERT_EQ(KIV_OK, text.ReadLine(line));
    EXPECT_EQ(KIV_OK, text.WriteLine("k", 1));
    EXPECT_EQ(std::string("\xFF\xFEo\0\r\0k\0\r\0", 10), kivtest::MemoryContent(stream));
}

TEST(KivBasTextStream, ByteOrderMarks)
{
    const struct {
        TS::Encoding encoding;
        std::string mark;
    } cases[] = {
        {TS::ENCODING_SINGLE_BYTE, ""},
        {TS::ENCODING_UTF16_LE, "\xFF\xFE"},
        {TS::ENCODING_UTF16_BE, "\xFE\xFF"},
        {TS::ENCODING_UTF8, "\xEF\xBB\xBF"},
    };
    for (const auto& c : cases) {
        KivBasMemoryStream stream;
        TS text(stream, c.encoding, TS::LINE_END_UNKNOWN, 0);
        // Single byte has no mark, and asking for one is a success that writes nothing.
        EXPECT_EQ(KIV_OK, text.WriteByteOrderMark());
        EXPECT_EQ(c.mark, kivtest::MemoryContent(stream)) << c.encoding;
    }
}

// Each encoding's file is written here and read by python3, then written by
// python3 and read here; and what is written reads back the same.
TEST(KivBasTextStream, FilesAgreeWithPythonBothWays)
{
    kivtest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    // The characters take two and three bytes in UTF-8, and the empty line must survive the round
    // trip. The literal is split after \x9F because the "e" that follows would otherwise be read
    // as another hex digit.
    const std::vector<std::string> lines = {"Gr\xC3\xBC\xC3\x9F" "e, \xE2\x82\xAC 5", "", "last"};
    const struct {
        TS::Encoding encoding;
        const char* codec;  // python's codec for the bytes after the mark
    } cases[] = {
        {TS::ENCODING_SINGLE_BYTE, "utf-8"},
        {TS::ENCODING_UTF16_LE, "utf-16-le"},
        {TS::ENCODING_UTF16_BE, "utf-16-be"},
        {TS::ENCODING_UTF8, "utf-8"},
    };
    const KivBasFlags<KivBasSecurityDescriptor::Right> readWrite(KivBasSecurityDescriptor::RightRead |
                                                                 KivBasSecurityDescriptor::RightWrite);
    std::vector<std::string> input;
    // This loop prepares the files of all encodings and collects one input line for each, so
    // python3 has to run only once.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        const std::string ours = folder / ("ours" + std::to_string(c.encoding));
        const std::string theirs = folder / ("theirs" + std::to_string(c.encoding));
        KivBasFile file;
        ASSERT_EQ(KIV_OK, file.Open(ours.c_str(), KivBasFile::OpenModeCreateAlways, readWrite));
        TS writer(file, c.encoding, TS::LINE_END_CRLF, TS::DEFAULT_BUFFER_CAPACITY);
        ASSERT_EQ(KIV_OK, writer.WriteByteOrderMark());
        for (const std::string& line : lines)
            ASSERT_EQ(KIV_OK, writer.WriteLine(line.data(), line.size()));
        ASSERT_EQ(KIV_OK, file.Close());

        // The file reads back the same, with the encoding from its mark
        // (single-byte files have none).
        ASSERT_EQ(KIV_OK, file.Open(ours.c_str(), KivBasFile::OpenModeOpenExisting, readWrite));
        // Nothing is configured here, so the mark alone tells the reader the encoding; a file
        // without one falls back to single byte.
        TS reader(file, TS::ENCODING_UNKNOWN, TS::LINE_END_UNKNOWN, TS::DEFAULT_BUFFER_CAPACITY);
        std::vector<std::string> expected = lines;
        expected.push_back(kEnd);
        EXPECT_EQ(expected, ReadAll(reader));
        EXPECT_EQ(c.encoding, reader.GetEncoding());
        ASSERT_EQ(KIV_OK, file.Close());
        // The script splits this line at white space, so the paths must not contain any. The
        // encoding goes over as its number, which has to match the keys 1 to 4 of the script's
        // table of marks.
        input.push_back(std::string(c.codec) + " " + ours + " " + theirs + " " + std::to_string(c.encoding));
    }
    const auto checked = kivtest::RunPython(
        "import sys\n"
        "marks = {1: b'', 2: b'\\xff\\xfe', 3: b'\\xfe\\xff', 4: b'\\xef\\xbb\\xbf'}\n"
        "lines = ['Gr\\u00fc\\u00dfe, \\u20ac 5', '', 'last']\n"
        "for line in sys.stdin:\n"
        "    codec, ours, theirs, enc = line.split()\n"
        "    mark = marks[int(enc)]\n"
        "    data = open(ours, 'rb').read()\n"
        "    ok = data.startswith(mark) and data[len(mark):].decode(codec) == ''.join(l + '\\r\\n' for l in lines)\n"
        "    print('ok' if ok else 'differs: %r' % data)\n"
        "    open(theirs, 'wb').write(mark + '\\n'.join(lines).encode(codec))\n",
        input);
    // One "ok" per case also proves that the script handled all the input lines.
    EXPECT_EQ(std::vector<std::string>(std::size(cases), "ok"), checked);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        KivBasFile file;
        const std::string theirs = folder / ("theirs" + std::to_string(c.encoding));
        ASSERT_EQ(KIV_OK, file.Open(theirs.c_str(), KivBasFile::OpenModeOpenExisting, readWrite));
        TS reader(file, TS::ENCODING_UNKNOWN, TS::LINE_END_UNKNOWN, TS::DEFAULT_BUFFER_CAPACITY);
        std::vector<std::string> expected = lines;
        expected.push_back(kEnd);
        EXPECT_EQ(expected, ReadAll(reader));
        // The script joins the lines with LF and puts none after "last", so this checks a
        // different line end from the CR LF written above and a last line without an end.
        EXPECT_EQ(TS::LINE_END_LF, reader.GetLineEnd());
    }
}

TEST(KivBasConsoleOutputStream, RefusesReadingAndWritesOneLineFeed)
{
    KivBasConsoleOutputStream console;
    EXPECT_EQ(KIV_E_NOT_ACTIVE, console.Write("x", 1));
    KivBasStringBase<char> line;
    EXPECT_EQ(KIV_E_NOT_AVAILABLE, console.ReadLine(line));
    // Opening again without closing switches the same stream from standard error to standard
    // output. Reading is refused both before and after.
    ASSERT_EQ(KIV_OK, console.Open(true));
    EXPECT_TRUE(console.IsStandardError());
    ASSERT_EQ(KIV_OK, console.Open(false));
    EXPECT_FALSE(console.IsStandardError());
    EXPECT_EQ(KIV_E_NOT_AVAILABLE, console.ReadLine(line));

    kivtest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    const std::string path = folder / "out.txt";
    // Two threads open their first console streams together and write whole
    // lines; the child's standard output goes to a file.
    constexpr int kLines = 2000;
    // The redirection affects the whole process, so it happens in a child. The exit codes 10, 11
    // and 12 tell which step failed.
    const int status = kivtest::ChildExitStatus([&] {
        if (std::freopen(path.c_str(), "w", stdout) == nullptr)
            return 10;
        pthread_barrier_t barrier;
        pthread_barrier_init(&barrier, nullptr, 2);
        // Each thread writes its own element, and the values are read after both joins, so no lock
        // is needed.
        int results[2] = {-1, -1};
        auto writer = [&](int index) {
            KivBasConsoleOutputStream stream;
            // Both threads wait here, so that their calls of Open run as close together as
            // possible.
            pthread_barrier_wait(&barrier);
            results[index] = stream.Open(false);
            const std::string text(300, index == 0 ? 'A' : 'B');
            for (int i = 0; i < kLines && results[index] == KIV_OK; ++i)
                results[index] = stream.WriteLine(text.data(), text.size());
        };
        std::thread first(writer, 0), second(writer, 1);
        first.join();
        second.join();
        // Opened after both joins, so that its line is the last one in the file.
        KivBasConsoleOutputStream last;
        last.Open(false);
        // The 11 bytes are "end", a NUL and "ignored".
        if (last.WriteLine("end\0ignored", 11) != KIV_OK)
            return 11;
        std::fflush(stdout);
        return results[0] == KIV_OK && results[1] == KIV_OK ? 0 : 12;
    });
    ASSERT_EQ(0, status);
    std::ifstream in(path);
    std::string text;
    int a = 0, b = 0;
    std::vector<std::string> others;
    while (std::getline(in, text)) {
        // A line mixed from both threads matches neither pattern and ends up in others, where the
        // comparison below reports it.
        if (text == std::string(300, 'A'))
            ++a;
        else if (text == std::string(300, 'B'))
            ++b;
        else
            others.push_back(text);
    }
    EXPECT_EQ(kLines, a);
    EXPECT_EQ(kLines, b);
    // "end" stops at its NUL and still gets exactly one line feed.
    EXPECT_EQ(std::vector<std::string>{"end"}, others);
    // getline does not show whether the last line had a line feed, so the raw bytes are read
    // again. The five last ones are the feed of the line before, "end" and its own feed.
    std::ifstream whole(path, std::ios::binary);
    std::stringstream all;
    all << whole.rdbuf();
    EXPECT_EQ("\nend\n", all.str().substr(all.str().size() - 5));
}

}  // namespace
