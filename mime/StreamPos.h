// Positions and ranges in the seekable stream that holds a parsed mail, the
// line-end rules the parse shares (LF, CR LF and CR CR LF end one line, a lone
// CR ends one too), and the reader of one header block.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "mime/ContentType.h"

// A position in an input stream: its offset, the byte there (-1 at the end)
// and the end of the stream, which bounds Advance. Copies are independent.
class StreamPosIter {
public:
    StreamPosIter() = default;
    // Reads the byte at offset. Making a position (here, in EndOf, Plus and At)
    // moves the stream's read position; a forward walk starts with Refresh.
    StreamPosIter(std::istream& stream, std::streampos offset);
    static StreamPosIter EndOf(std::istream& stream);

    // One byte forward, reading from wherever the stream's buffer stands; never
    // past the end, never for an end position.
    void Advance();
    StreamPosIter Plus(int32_t n) const;
    // The position at offset in the same stream, with the same end.
    StreamPosIter At(std::streamoff offset) const;
    // Brings the stream to this position and reads the byte again.
    void Refresh();

    int Current() const { return m_current; }
    std::streamoff Offset() const { return static_cast<std::streamoff>(m_offset); }
    std::streampos Pos() const { return m_offset; }
    std::istream* Stream() const { return m_stream; }
    bool IsEnd() const { return m_hasEnd && Offset() == static_cast<std::streamoff>(m_end); }

    friend bool operator==(const StreamPosIter& a, const StreamPosIter& b)
    {
        return a.m_stream == b.m_stream && a.Offset() == b.Offset();
    }
    friend bool operator!=(const StreamPosIter& a, const StreamPosIter& b) { return !(a == b); }
    friend bool operator<(const StreamPosIter& a, const StreamPosIter& b) { return a.Offset() < b.Offset(); }

private:
    void ReadCurrentAt(std::streampos offset);

    std::istream* m_stream = nullptr;
    std::streampos m_offset = 0;
    int m_current = -1;
    bool m_hasEnd = false;
    std::streampos m_end = 0;
};

// The bytes from begin up to, not including, end.
struct StreamRange {
    StreamPosIter begin;
    StreamPosIter end;
};

// Moves p over one line end starting there, if any; returns a copy of it.
StreamPosIter SkipLineEnd(StreamPosIter& p, const StreamPosIter& end);
// Moves p back over one line end just before it, never below lower.
void BackOverLineEnd(const StreamPosIter& lower, StreamPosIter& p);

// Copies the stream bytes [first, last) to out through the streams' buffers;
// with skipLineEnd a CR or LF at first is left out. A refused write ends the
// copy silently (the output stream keeps its bad state).
void CopyStreamRange(const StreamPosIter& first, const StreamPosIter& last, std::ostream& out, bool skipLineEnd);

using DelimiterList = std::vector<std::string>;

struct HeaderBlock {
    // Every line followed by CRLF, no blank line; none when the data ended
    // before a blank line.
    std::unique_ptr<ByteArray> headerText;
    // The last byte of the blank line's line end; the stream stands here.
    StreamPosIter bodyStart;
};

// Limits of one header block. A block that would exceed them ends before the
// offending line, which then starts the body, so no byte of the mail is lost.
// Longest header line accepted (mail standards allow 998 bytes; long address
// lists from broken mailers still fit).
constexpr size_t kMaxHeaderLineLength = 256 * 1024;
// Header lines (fields and continuation lines) in one block.
constexpr size_t kMaxHeaderLines = 10000;
// Bytes of one header text.
constexpr size_t kMaxHeaderBlockSize = 4 * 1024 * 1024;

// Reads the header block that starts at s (a line end there is stepped over
// first). A line that is a delimiter line of an open multipart level makes the
// reading start over after it.
HeaderBlock ReadHeaderBlock(StreamPosIter& s, const StreamPosIter& end, const DelimiterList& delimiters);
