// Stream positions served from a shared window of the stream's bytes, which is
// read a block at a time; header blocks are read line by line into a CRLF
// header text.
#include "mime/StreamPos.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr int kCr = '\r';
constexpr int kLf = '\n';
constexpr size_t kInitialHeaderRoom = 1024;

inline bool IsLineEndByte(int c)
{
    return c == kCr || c == kLf;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// A header line equal to a delimiter pattern without its two line-end bytes.
bool IsDelimiterLine(const std::string& line, const DelimiterList& delimiters)
{
    for (const std::string& pattern : delimiters) {
        // A pattern carries one line-end byte on each side, so the compare starts at its index 1:
        // the line "--b" (3 bytes) matches the pattern "\n--b\n" (5 bytes). The size test comes
        // first because size() - 2 would wrap around on a shorter pattern.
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
    // A line that starts with a blank continues the field above, so a colon in it ends no name. In
    // a "From " line the first colon may belong to a time, and the blanks before it would be lost.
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
    // remove_if has only moved the kept bytes forward, so the colon still stands at its old index
    // and the erase closes the gap: "Subject : x" becomes "Subject: x".
    line.erase(nameEnd, line.begin() + static_cast<std::ptrdiff_t>(colon));
}

// The last byte of the line end at x that ends a header block: the LF of
// CR CR LF or CR LF, else x itself.
StreamPosIter BlankLineEnd(const StreamPosIter& x, const StreamPosIter& end)
{
    StreamPosIter bodyStart = x;
    if (x.Current() == kCr) {
        StreamPosIter y = x;
        y.Advance();
        // CR CR followed by something other than LF is two line ends, so the result stays at x,
        // the first CR.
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

std::string_view detail::StreamWindow::From(std::istream& stream, std::streamoff offset, std::streamoff limit)
{
    if (offset < 0 || (limit >= 0 && offset >= limit)) {
        return {};
    }
    // With m_size 0 no offset counts as held, so after a failed read the next call tries the
    // stream again.
    if (offset < m_start || offset >= m_start + static_cast<std::streamoff>(m_size)) {
        std::streambuf* buf = stream.rdbuf();
        m_size = 0;
        // Blocks start at multiples of the window size: offset 70000 gives m_start 65536, and with
        // limit 70100 only 4564 bytes are wanted.
        m_start = offset - offset % static_cast<std::streamoff>(kStreamWindowSize);
        if (buf == nullptr) {
            return {};
        }
        // A block past a known end is never read, so a small mail takes a
        // buffer of its own size.
        size_t want = kStreamWindowSize;
        if (limit >= 0 && limit - m_start < static_cast<std::streamoff>(want)) {
            want = static_cast<size_t>(limit - m_start);
        }
        if (want > m_capacity) {
            m_bytes = std::make_unique_for_overwrite<char[]>(want);
            m_capacity = want;
        }
        if (buf->pubseekpos(m_start, std::ios::in) == std::streampos(std::streamoff(-1))) {
            return {};
        }
        const std::streamsize got = buf->sgetn(m_bytes.get(), static_cast<std::streamsize>(want));
        m_size = got > 0 ? static_cast<size_t>(got) : 0;
        if (offset >= m_start + static_cast<std::streamoff>(m_size)) {
            return {};
        }
    }
    const size_t at = static_cast<size_t>(offset - m_start);
    size_t size = m_size - at;
    // The held block may have been read under a larger limit or none, so the piece is cut to this
    // call's limit as well.
    if (limit >= 0 && static_cast<std::streamoff>(size) > limit - offset) {
        size = static_cast<size_t>(limit - offset);
    }
    // The view points into the shared buffer, so it holds only until a later call loads another
    // block.
    return {m_bytes.get() + at, size};
}

detail::StreamWindow& StreamPosIter::Window() const
{
    if (!m_window) {
        m_window = std::make_shared<detail::StreamWindow>();
    }
    return *m_window;
}

std::string_view StreamPosIter::BytesAt(std::streamoff offset, std::streamoff limit) const
{
    if (m_stream == nullptr) {
        return {};
    }
    return Window().From(*m_stream, offset, limit);
}

void StreamPosIter::ReadCurrentAt(std::streampos offset)
{
    m_current = -1;
    const std::streamoff limit = m_hasEnd ? static_cast<std::streamoff>(m_end) : -1;
    const std::string_view bytes = BytesAt(static_cast<std::streamoff>(offset), limit);
    if (!bytes.empty()) {
        // The unsigned cast keeps the byte 0xFF at 255, apart from the -1 that means no byte.
        m_current = static_cast<unsigned char>(bytes.front());
    }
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
    // A stream that cannot report its end is given the end 0, so a position made in it finds no
    // byte to read.
    end.m_offset = last == std::streampos(std::streamoff(-1)) ? std::streampos(0) : last;
    return end;
}

void StreamPosIter::Advance()
{
    // EndOf leaves m_hasEnd false, so an end position, and one moved back from it with At or Plus,
    // stays where it is here.
    if (!m_hasEnd || Offset() >= static_cast<std::streamoff>(m_end)) {
        return;
    }
    ReadCurrentAt(m_offset + std::streamoff(1));
    if (m_current == -1) {
        // A failed read also lands on the end, so a loop that runs to the end of the stream stops
        // instead of trying the same offset again.
        m_offset = m_end;
    } else {
        m_offset += 1;
    }
}

// Unlike Advance, this is not held at the end: a step too far keeps its offset and only the byte
// becomes -1, so a later comparison with the end would miss it.
StreamPosIter StreamPosIter::Plus(int32_t n) const
{
    return At(Offset() + n);
}

StreamPosIter StreamPosIter::At(std::streamoff offset) const
{
    StreamPosIter moved = *this;
    moved.m_offset = m_offset + (offset - Offset());
    if (m_stream != nullptr) {
        // Later positions made from this one share the window too.
        Window();
        moved.m_window = m_window;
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
    ReadCurrentAt(m_offset);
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
            // CR LF and CR CR LF go as one line end. CR CR CR LF gives up only its first CR, and
            // the next call takes the remaining CR CR LF.
            if (crs <= 2) {
                q.Advance();
                p = q;
            } else {
                p = p.Plus(1);
            }
        } else if (crs >= 1) {
            // No LF follows the run, so each CR ends a line of its own: two CRs before a letter
            // take two calls.
            p = p.Plus(1);
        }
    }
    p.Refresh();
    return p;
}

void BackOverLineEnd(const StreamPosIter& lower, StreamPosIter& p)
{
    // An end position has no window of its own: it reads through lower's.
    if (!p.m_window && p.m_stream == lower.m_stream) {
        p.m_window = lower.m_window;
    }
    // The two bytes before p.
    int before[2] = {-1, -1};
    if (p.m_stream != nullptr && p.Offset() > 0) {
        const std::streamoff first = p.Offset() >= 2 ? p.Offset() - 2 : 0;
        for (std::streamoff at = first; at < p.Offset(); ++at) {
            const std::string_view bytes = p.BytesAt(at, at + 1);
            const int value = bytes.empty() ? -1 : static_cast<unsigned char>(bytes.front());
            // The byte just before p lands in before[1] and the one ahead of it in before[0]. With
            // p at offset 1 only before[1] is filled and before[0] stays -1.
            before[1 - (p.Offset() - 1 - at)] = value;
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
    if (first.Stream() == nullptr || !(first < last)) {
        return;
    }
    StreamPosIter from = first;
    from.Refresh();
    // One byte is enough for a bodyStart from ReadHeaderBlock, which rests on the last byte of the
    // blank line's line end.
    if (skipLineEnd && IsLineEndByte(from.Current())) {
        from = from.Plus(1);
    }
    ForEachChunk(from, last, [&out](const char* data, size_t size, std::streamoff) {
        if (!out.good()) {
            return true;
        }
        const std::streamsize want = static_cast<std::streamsize>(size);
        // sputn works on the buffer and leaves the stream's state alone, so a short write has to
        // set badbit here for the caller to see it.
        if (out.rdbuf()->sputn(data, want) != want) {
            out.setstate(std::ios::badbit);
            return true;
        }
        return false;
    });
}

HeaderBlock ReadHeaderBlock(StreamPosIter& s, const StreamPosIter& end, const DelimiterList& delimiters)
{
    HeaderBlock block;
    std::string line;
    line.reserve(kInitialHeaderRoom);
    for (;;) {  // once more after every delimiter line met inside the block
        // A fresh text each round: the fields gathered before a delimiter line are dropped with
        // the old one.
        auto text = std::make_unique<ByteArray>();
        text->reserve(kInitialHeaderRoom);
        s.Refresh();
        if (IsLineEndByte(s.Current())) {
            // Only one line end is stepped over, so a delimiter line followed at once by an empty
            // line gives an empty header text, not a null one.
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
                // Tested before the blank line: a last line without a line end, even an empty one,
                // closes no header, so headerText stays null.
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
            // Checked after the blank and delimiter tests, so a block that is exactly at a limit
            // can still end normally. The 2 counts the CR LF appended below. s has not moved
            // during the scan, so the bytes already copied to line stay part of the body.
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
