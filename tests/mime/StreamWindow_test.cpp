// Parsing and printing through the positions' window of stream bytes: mails
// whose delimiter lines, header lines and line ends straddle the edge of a
// window print exactly as they did when every position read the stream, and
// the stream is read a window at a time, not once per position.
#include "mime/StreamPos.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <istream>
#include <sstream>
#include <streambuf>
#include <string>

#include "MimeTestSupport.h"
#include "mime/MimeParser.h"
#include "support/KivTestTempFolder.h"

namespace {

// A nested mail whose printing gives back every byte but the final line end.
// The single body line of the first inner part is pad bytes long, which moves
// everything after it across a window's edge as pad grows.
std::string EdgeMail(size_t pad)
{
    return "Content-Type: multipart/mixed; boundary=outer\r\n\r\npre\r\n--outer\r\n"
           "Content-Type: multipart/alternative; boundary=inner\r\n\r\ninner pre\r\n--inner\r\n"
           "Content-Type: text/plain\r\n\r\n" +
           std::string(pad, 'x') +
           "\r\n--inner\r\nX: 1\r\n\r\ntwo\r\n--inner--\r\ninner epilogue\r\n--outer\r\n\r\nlast\r\n--outer--\r\n"
           "epilogue\r\n";
}

struct Printed {
    std::string structure;
    std::string bytes;
};

Printed ParseAndPrint(std::istream& in)
{
    Printed printed;
    ParsedPart part = kivtest::ParseMail(in);
    if (part.entity) {
        std::ostringstream structure;
        part.entity->PrintStructure(structure, "");
        printed.structure = structure.str();
        std::ostringstream out;
        part.entity->Print(out);
        printed.bytes = out.str();
    }
    return printed;
}

TEST(StreamWindow, MailsAcrossAWindowEdgePrintAsBefore)
{
    kivtest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    const std::string path = folder.Path() + "/edge.eml";
    // Bytes before the pad line and after it: the window's edge meets every
    // byte from the end of the pad line to the end of the mail.
    const size_t before = EdgeMail(0).find("\r\n--inner\r\nX");
    const size_t after = EdgeMail(0).size() - before;
    for (size_t k = 0; k <= after + 2; ++k) {
        const size_t pad = kStreamWindowSize + 2 - before - k;
        const std::string mail = EdgeMail(pad);
        SCOPED_TRACE(pad);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << mail;
        std::ifstream in(path, std::ios::binary);
        const Printed printed = ParseAndPrint(in);
        EXPECT_EQ(printed.structure, "multipart/mixed\n  multipart/alternative\n    text/plain\n    text/plain\n"
                                     "  text/plain\n");
        EXPECT_EQ(printed.bytes, mail.substr(0, mail.size() - 2));
    }
}

// A stream over bytes in memory that counts how often it goes to its source:
// refills of its small buffer and direct reads count as reads, every seek
// (also a query of the position) as a seek.
class CountingBuf : public std::streambuf {
public:
    explicit CountingBuf(std::string bytes) : m_bytes(std::move(bytes)) {}

    int reads = 0;
    int seeks = 0;

protected:
    int_type underflow() override
    {
        if (gptr() < egptr()) {
            return traits_type::to_int_type(*gptr());
        }
        if (m_next >= m_bytes.size()) {
            return traits_type::eof();
        }
        const size_t n = std::min(sizeof m_buffer, m_bytes.size() - m_next);
        std::memcpy(m_buffer, m_bytes.data() + m_next, n);
        m_next += n;
        ++reads;
        setg(m_buffer, m_buffer, m_buffer + n);
        return traits_type::to_int_type(*gptr());
    }

    std::streamsize xsgetn(char* s, std::streamsize n) override
    {
        std::streamsize got = std::min<std::streamsize>(n, egptr() - gptr());
        std::memcpy(s, gptr(), static_cast<size_t>(got));
        gbump(static_cast<int>(got));
        if (got < n && m_next < m_bytes.size()) {
            const size_t more = std::min(static_cast<size_t>(n - got), m_bytes.size() - m_next);
            std::memcpy(s + got, m_bytes.data() + m_next, more);
            m_next += more;
            got += static_cast<std::streamsize>(more);
            ++reads;
        }
        return got;
    }

    pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode) override
    {
        ++seeks;
        const off_type current = static_cast<off_type>(m_next) - (egptr() - gptr());
        const off_type base = dir == std::ios::beg ? 0 : dir == std::ios::cur ? current : m_bytes.size();
        const off_type target = base + off;
        if (target < 0 || target > static_cast<off_type>(m_bytes.size())) {
            return pos_type(off_type(-1));
        }
        setg(m_buffer, m_buffer, m_buffer);
        m_next = static_cast<size_t>(target);
        return pos_type(target);
    }

    pos_type seekpos(pos_type pos, std::ios::openmode which) override
    {
        return seekoff(off_type(pos), std::ios::beg, which);
    }

private:
    std::string m_bytes;
    size_t m_next = 0;
    char m_buffer[4096];
};

// Multiparts nested levels deep, each with a text part of partBytes before
// the next level.
std::string Deep(int levels, size_t partBytes)
{
    std::string mail;
    std::string tail;
    for (int level = 0; level < levels; ++level) {
        const std::string b = "level" + std::to_string(level);
        mail += "Content-Type: multipart/mixed; boundary=" + b + "\r\n\r\n--" + b + "\r\nContent-Type: text/plain\r\n\r\n" +
                std::string(partBytes, 'a') + "\r\n--" + b + "\r\n";
        tail = "\r\n--" + b + "--" + tail;
    }
    return mail + "\r\ninnermost" + tail + "\r\n";
}

// Every byte the parse and the print look at comes from a window that was
// read once: a mail costs a few stream calls per window it spans, however
// many positions, lines and parts it has.
TEST(StreamWindow, StreamIsReadAWindowAtATime)
{
    struct Case {
        const char* name;
        std::string mail;
    };
    const Case cases[] = {
        {"20 levels in 16 KB", Deep(20, 800)},
        {"20 levels in 400 KB", Deep(20, 20000)},
        {"many small parts", [] {
             std::string mail = "Content-Type: multipart/mixed; boundary=p\r\n\r\n";
             for (int i = 0; i < 2000; ++i) {
                 mail += "--p\r\nX: " + std::to_string(i) + "\r\n\r\npart\r\n";
             }
             return mail + "--p--\r\n";
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream plain(c.mail, std::ios::in | std::ios::binary);
        const Printed expected = ParseAndPrint(plain);
        ASSERT_FALSE(expected.bytes.empty());

        CountingBuf counting(c.mail);
        std::istream in(&counting);
        const Printed printed = ParseAndPrint(in);
        EXPECT_EQ(printed.structure, expected.structure);
        EXPECT_EQ(printed.bytes, expected.bytes);
        // One pass of the parse and one of the print over the windows, a look
        // back over a window's edge now and then, and the seeks to the end
        // that find where the data ends.
        const int windows = static_cast<int>(c.mail.size() / kStreamWindowSize) + 1;
        EXPECT_LE(counting.reads, 3 * windows);
        EXPECT_LE(counting.seeks, 3 * windows + 3);
    }
}

}  // namespace
