// Stream positions read one byte at a time through the stream's buffer (consume,
// then peek), seeking only when a position is made or refreshed; header blocks
// are read line by line into a CRLF header text.
#include "mime/StreamPos.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr int kCr = '\r';
constexpr int kLf = '\n';
constexpr size_t kInitialHeaderRoom = 1024;
// Bytes moved per read and write when a range is copied to the output.
constexpr size_t kCopyChunk = 64 * 1024;

inline bool IsLineEndByte(int c)
{
    return c == kCr || c == kLf;
}

std::streampos Where(std::streambuf* buf)
{
    return buf->pubseekoff(0, std::ios::cur, std::ios::in);
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// A header line equal to a delimiter pattern without its two line-end bytes.
bool IsDelimiterLine(const std::string& line, const DelimiterList& delimiters)
{
    for (const std::string& pattern : delimiters) {
        if (pattern.size() >= 2 && line.size() == pattern.size() - 2 &&
            line.compare(0, line.size(), pattern, 1, pattern.size() - 2) == 0) {
            return true;
        }
    }
    return false;
}

bool BeginsWithFrom(const std::string& line)
{
    static const char kFrom[] = "from ";
    if (line.size() < sizeof(kFrom) - 1) {
        return false;
    }
    for (size_t i = 0; i + 1 < sizeof(kFrom); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != kFrom[i]) {
            return false;
        }
    }
    return true;
}

// A field name keeps only the bytes 33 to 126: a blank before the colon or
// inside the name goes.
void CleanFieldName(std::string& line)
{
    if (line.empty() || IsBlank(line[0]) || BeginsWithFrom(line)) {
        return;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
        return;
    }
    const auto nameEnd = std::remove_if(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return u < 33 || u > 126;
    });
    line.erase(nameEnd, line.begin() + static_cast<std::ptrdiff_t>(colon));
}

// The last byte of the line end at x that ends a header block: the LF of
// CR CR LF or CR LF, else x itself. The stream is left standing there.
StreamPosIter BlankLineEnd(const StreamPosIter& x, const StreamPosIter& end)
{
    StreamPosIter bodyStart = x;
    if (x.Current() == kCr) {
        StreamPosIter y = x;
        y.Advance();
        if (y != end && y.Current() == kCr) {
            StreamPosIter z = y;
            z.Advance();
            if (z != end && z.Current() == kLf) {
                bodyStart = z;
            }
        } else if (y != end && y.Current() == kLf) {
            bodyStart = y;
        }
    }
    bodyStart.Refresh();
    return bodyStart;
}

}  // namespace

void StreamPosIter::ReadCurrentAt(std::streampos offset)
{
    std::streambuf* buf = m_stream->rdbuf();
    m_current = -1;
    if (buf == nullptr || static_cast<std::streamoff>(offset) < 0 ||
        (m_hasEnd && static_cast<std::streamoff>(offset) >= static_cast<std::streamoff>(m_end))) {
        return;
    }
    // The stream is left standing at offset: every forward walk of the
    // library starts with a Refresh, and seeking back would cost two more
    // system calls per position on a file.
    if (buf->pubseekpos(offset, std::ios::in) == std::streampos(std::streamoff(-1))) {
        return;
    }
    const auto c = buf->sgetc();
    m_current = std::char_traits<char>::eq_int_type(c, std::char_traits<char>::eof())
                    ? -1
                    : std::char_traits<char>::to_int_type(std::char_traits<char>::to_char_type(c));
}

StreamPosIter::StreamPosIter(std::istream& stream, std::streampos offset) : m_stream(&stream), m_offset(offset)
{
    const StreamPosIter end = EndOf(stream);
    m_hasEnd = true;
    m_end = end.m_offset;
    ReadCurrentAt(offset);
}

StreamPosIter StreamPosIter::EndOf(std::istream& stream)
{
    StreamPosIter end;
    end.m_stream = &stream;
    std::streambuf* buf = stream.rdbuf();
    if (buf == nullptr) {
        return end;
    }
    const std::streampos last = buf->pubseekoff(0, std::ios::end, std::ios::in);
    end.m_offset = last == std::streampos(std::streamoff(-1)) ? std::streampos(0) : last;
    return end;
}

void StreamPosIter::Advance()
{
    if (!m_hasEnd || Offset() >= static_cast<std::streamoff>(m_end)) {
        return;
    }
    std::streambuf* buf = m_stream->rdbuf();
    using Traits = std::char_traits<char>;
    if (Traits::eq_int_type(buf->sbumpc(), Traits::eof())) {
        m_current = -1;
    } else {
        const auto c = buf->sgetc();
        m_current = Traits::eq_int_type(c, Traits::eof()) ? -1 : Traits::to_int_type(Traits::to_char_type(c));
    }
    if (m_current == -1) {
        m_offset = m_end;
    } else {
        m_offset += 1;
    }
}

StreamPosIter StreamPosIter::Plus(int32_t n) const
{
    return At(Offset() + n);
}

StreamPosIter StreamPosIter::At(std::streamoff offset) const
{
    StreamPosIter moved = *this;
    moved.m_offset = m_offset + (offset - Offset());
    if (m_stream != nullptr) {
        moved.ReadCurrentAt(moved.m_offset);
    }
    return moved;
}

void StreamPosIter::Refresh()
{
    if (m_stream == nullptr) {
        return;
    }
    m_stream->clear();
    std::streambuf* buf = m_stream->rdbuf();
    m_current = -1;
    if (buf == nullptr || Offset() < 0 || (m_hasEnd && Offset() >= static_cast<std::streamoff>(m_end))) {
        if (buf != nullptr && Offset() >= 0 && static_cast<std::streamoff>(Where(buf)) != Offset()) {
            buf->pubseekpos(m_offset, std::ios::in);
        }
        return;
    }
    if (static_cast<std::streamoff>(Where(buf)) != Offset() &&
        buf->pubseekpos(m_offset, std::ios::in) == std::streampos(std::streamoff(-1))) {
        return;
    }
    using Traits = std::char_traits<char>;
    const auto c = buf->sgetc();
    m_current = Traits::eq_int_type(c, Traits::eof()) ? -1 : Traits::to_int_type(Traits::to_char_type(c));
}

StreamPosIter SkipLineEnd(StreamPosIter& p, const StreamPosIter& end)
{
    if (p != end) {
        p.Refresh();
        StreamPosIter q = p;
        int crs = 0;
        while (q != end && q.Current() == kCr) {
            q.Advance();
            ++crs;
        }
        if (q != end && q.Current() == kLf) {
            if (crs <= 2) {
                q.Advance();
                p = q;
            } else {
                p = p.Plus(1);
            }
        } else if (crs >= 1) {
            p = p.Plus(1);
        }
    }
    p.Refresh();
    return p;
}

void BackOverLineEnd(const StreamPosIter& lower, StreamPosIter& p)
{
    // The two bytes before p, read with one seek.
    int before[2] = {-1, -1};
    std::istream* stream = p.Stream();
    if (stream != nullptr && stream->rdbuf() != nullptr && p.Offset() > 0) {
        const std::streamoff first = p.Offset() >= 2 ? p.Offset() - 2 : 0;
        char bytes[2];
        stream->clear();
        if (stream->rdbuf()->pubseekpos(first, std::ios::in) != std::streampos(std::streamoff(-1))) {
            const std::streamsize want = p.Offset() - first;
            if (stream->rdbuf()->sgetn(bytes, want) == want) {
                before[1] = static_cast<unsigned char>(bytes[want - 1]);
                before[0] = want == 2 ? static_cast<unsigned char>(bytes[0]) : -1;
            }
        }
    }
    std::streamoff back = 0;
    if (before[1] == kLf) {
        back = before[0] == kCr ? 2 : 1;
    } else if (before[1] == kCr) {
        back = 1;
    }
    p = back == 0 ? p : p.At(p.Offset() - back);
    if (p < lower) {
        p = lower;
    }
    p.Refresh();
}

void CopyStreamRange(const StreamPosIter& first, const StreamPosIter& last, std::ostream& out, bool skipLineEnd)
{
    std::istream* stream = first.Stream();
    if (stream == nullptr || !(first < last)) {
        return;
    }
    StreamPosIter from = first;
    from.Refresh();
    if (skipLineEnd && IsLineEndByte(from.Current())) {
        from = from.Plus(1);
        from.Refresh();
    }
    std::streambuf* in = stream->rdbuf();
    std::streamoff left = last.Offset() - from.Offset();
    std::vector<char> chunk(static_cast<size_t>(std::min<std::streamoff>(left > 0 ? left : 0, kCopyChunk)));
    while (left > 0 && out.good()) {
        const std::streamsize want = static_cast<std::streamsize>(std::min<std::streamoff>(left, kCopyChunk));
        const std::streamsize got = in->sgetn(chunk.data(), want);
        if (got <= 0) {
            return;
        }
        const std::streamsize put = out.rdbuf()->sputn(chunk.data(), got);
        if (put != got) {
            out.setstate(std::ios::badbit);
            return;
        }
        left -= got;
    }
}

HeaderBlock ReadHeaderBlock(StreamPosIter& s, const StreamPosIter& end, const DelimiterList& delimiters)
{
    HeaderBlock block;
    std::string line;
    line.reserve(kInitialHeaderRoom);
    for (;;) {  // once more after every delimiter line met inside the block
        auto text = std::make_unique<ByteArray>();
        text->reserve(kInitialHeaderRoom);
        s.Refresh();
        if (IsLineEndByte(s.Current())) {
            SkipLineEnd(s, end);
        }
        size_t lines = 0;
        bool restart = false;
        for (;;) {
            line.clear();
            StreamPosIter x = s;
            bool tooLong = false;
            while (x != end && !IsLineEndByte(x.Current())) {
                if (line.size() >= kMaxHeaderLineLength) {
                    tooLong = true;
                    break;
                }
                // NUL bytes are dropped; 8-bit bytes (raw UTF-8 names and
                // subjects) are kept.
                if (x.Current() != 0) {
                    line.push_back(static_cast<char>(x.Current()));
                }
                x.Advance();
            }
            if (!tooLong) {
                if (x == end) {
                    block.bodyStart = end;
                    return block;
                }
                if (std::all_of(line.begin(), line.end(), IsBlank)) {
                    block.headerText = std::move(text);
                    block.bodyStart = BlankLineEnd(x, end);
                    return block;
                }
                if (IsDelimiterLine(line, delimiters)) {
                    s = x;
                    restart = true;
                    break;
                }
            }
            if (tooLong || lines >= kMaxHeaderLines || text->size() + line.size() + 2 > kMaxHeaderBlockSize) {
                // The offending line starts the body.
                s.Refresh();
                block.headerText = std::move(text);
                block.bodyStart = s;
                return block;
            }
            CleanFieldName(line);
            text->append(line).append("\r\n");
            ++lines;
            s = x;
            SkipLineEnd(s, end);
        }
        if (!restart) {
            return block;
        }
    }
}
