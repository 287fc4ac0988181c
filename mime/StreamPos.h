// Positions and ranges in the seekable stream that holds a parsed mail, the
// line-end rules the parse shares (LF, CR LF and CR CR LF end one line, a lone
// CR ends one too), and the reader of one header block.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "mime/MimeText.h"

// Bytes one stream window holds: a mail smaller than this is read with one
// system call; a larger one a window at a time.
constexpr size_t kStreamWindowSize = 64 * 1024;

namespace detail {

// One aligned block of a stream's bytes, shared by every position made from
// the same position, so that looking at a byte reads the stream only when the
// byte lies outside the block. The stream must not change while it is read.
class StreamWindow {
public:
    // The bytes from offset to the end of the block that holds it, reading that
    // block first when it is not the one held; never past limit (-1: the
    // stream's end). Empty at or past the end, or when the stream fails.
    std::string_view From(std::istream& stream, std::streamoff offset, std::streamoff limit);

private:
    std::streamoff m_start = 0;
    size_t m_size = 0;
    size_t m_capacity = 0;
    std::unique_ptr<char[]> m_bytes;
};

}  // namespace detail

// A position in an input stream: its offset, the byte there (-1 at the end)
// and the end of the stream, which bounds Advance. Copies are independent
// values that share one window of the stream's bytes; the stream's own read
// position is left wherever the last window read put it, so code that reads
// the stream directly seeks first (or uses ForEachChunk).
class StreamPosIter {
public:
    StreamPosIter() = default;
    // Reads the byte at offset.
    StreamPosIter(std::istream& stream, std::streampos offset);
    static StreamPosIter EndOf(std::istream& stream);

    // One byte forward; never past the end, never for an end position.
    void Advance();
    StreamPosIter Plus(int32_t n) const;
    // The position at offset in the same stream, with the same end.
    StreamPosIter At(std::streamoff offset) const;
    // Clears the stream's error state and reads the byte again.
    void Refresh();

    int Current() const { return m_current; }
    std::streamoff Offset() const { return static_cast<std::streamoff>(m_offset); }
    std::streampos Pos() const { return m_offset; }
    std::istream* Stream() const { return m_stream; }
    bool IsEnd() const { return m_hasEnd && Offset() == static_cast<std::streamoff>(m_end); }

    // The bytes of the stream from offset on that the window holds after at
    // most one read, never past limit (-1: no limit but the data's end);
    // empty at the end of the data.
    std::string_view BytesAt(std::streamoff offset, std::streamoff limit) const;

    friend bool operator==(const StreamPosIter& a, const StreamPosIter& b)
    {
        return a.m_stream == b.m_stream && a.Offset() == b.Offset();
    }
    friend bool operator!=(const StreamPosIter& a, const StreamPosIter& b) { return !(a == b); }
    friend bool operator<(const StreamPosIter& a, const StreamPosIter& b) { return a.Offset() < b.Offset(); }
    friend void BackOverLineEnd(const StreamPosIter& lower, StreamPosIter& p);

private:
    void ReadCurrentAt(std::streampos offset);
    detail::StreamWindow& Window() const;

    std::istream* m_stream = nullptr;
    std::streampos m_offset = 0;
    int m_current = -1;
    bool m_hasEnd = false;
    std::streampos m_end = 0;
    // Made on first use, so that end positions and empty ones cost nothing.
    mutable std::shared_ptr<detail::StreamWindow> m_window;
};

// Hands the bytes of [from, to) to take(data, size, offset of data) piece by
// piece through the positions' window, until take returns true or the data
// ends.
template <class Take>
void ForEachChunk(const StreamPosIter& from, const StreamPosIter& to, Take take)
{
    std::streamoff offset = from.Offset();
    const std::streamoff last = to.Offset();
    while (offset < last) {
        const std::string_view bytes = from.BytesAt(offset, last);
        if (bytes.empty() || take(bytes.data(), bytes.size(), offset)) {
            return;
        }
        offset += static_cast<std::streamoff>(bytes.size());
    }
}

// The bytes from begin up to, not including, end.
struct StreamRange {
    StreamPosIter begin;
    StreamPosIter end;
};

// Moves p over one line end starting there, if any; returns a copy of it.
StreamPosIter SkipLineEnd(StreamPosIter& p, const StreamPosIter& end);
// Moves p back over one line end just before it, never below lower.
void BackOverLineEnd(const StreamPosIter& lower, StreamPosIter& p);

// Copies the stream bytes [first, last) to out; with skipLineEnd a CR or LF at first is left out. A refused write ends the
// copy silently (the output stream keeps its bad state).
void CopyStreamRange(const StreamPosIter& first, const StreamPosIter& last, std::ostream& out, bool skipLineEnd);

using DelimiterList = std::vector<std::string>;

struct HeaderBlock {
    // Every line followed by CRLF, no blank line; none when the data ended
    // before a blank line.
    std::unique_ptr<ByteArray> headerText;
    // The last byte of the blank line's line end.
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
