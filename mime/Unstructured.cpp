// Leaf bodies: printing streams an on-disk body from the source to the output
// without holding it; the marker search reads it a window at a time.
#include "mime/Unstructured.h"

#include <algorithm>
#include <cctype>

namespace {

// Prints and edits leaf bodies, either re-read from a source stream or held as bytes in memory. An
// on-disk body is never altered: InsertBeforeMarker searches the stream at once and records a
// position and a text, appends collect in a tail, and PrintBody joins range, text and tail. An
// in-memory body takes appends straight into its bytes. Lower is applied to both marker and data,
// so the search ignores letter case.
void Lower(std::string& text)
{
    for (char& c : text) {
        // tolower is undefined for most negative arguments, which a byte of 0x80 or above would be
        // where char is signed; hence the cast.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
}

// Offset of the first occurrence of marker in [first, last), letter case
// ignored, or last's offset.
std::streamoff FindMarker(const StreamPosIter& first, const StreamPosIter& last, std::string marker)
{
    // An empty marker matches at the start. Returning here also keeps marker.size() - 1 below from
    // wrapping round.
    if (first.Stream() == nullptr || marker.empty() || !(first < last)) {
        return marker.empty() ? first.Offset() : last.Offset();
    }
    Lower(marker);
    std::string window;
    std::streamoff windowStart = first.Offset();
    std::streamoff found = last.Offset();
    ForEachChunk(first, last, [&](const char* data, size_t size, std::streamoff) {
        std::string piece(data, size);
        Lower(piece);
        window += piece;
        const size_t at = window.find(marker);
        if (at != std::string::npos) {
            found = windowStart + static_cast<std::streamoff>(at);
            return true;
        }
        // Keep what could still begin an occurrence.
        const size_t keep = std::min(window.size(), marker.size() - 1);
        // windowStart follows the dropped bytes. With a 7-byte marker and a first chunk covering
        // offsets 1000 to 5095, 6 bytes stay and windowStart becomes 5090; a hit at index 2 of the
        // next window is then offset 5092, although the marker spans both chunks.
        windowStart += static_cast<std::streamoff>(window.size() - keep);
        window.erase(0, window.size() - keep);
        return false;
    });
    return found;
}

}  // namespace

namespace UnstructuredImpl {

OnDisk::OnDisk(const ContentType& contentType, std::unique_ptr<ByteArray> headerText, const StreamRange& body)
    : Unstructured(contentType, std::move(headerText)), m_range(body)
{
}

OnDisk::OnDisk(const ContentType& contentType, const char* first, const char* last, const StreamRange& body)
    : Unstructured(contentType, first, last), m_range(body)
{
}

void OnDisk::Print(std::ostream& out)
{
    PrintHeadersAndBody(out);
}

void OnDisk::PrintBody(std::ostream& out)
{
    if (m_range.begin != m_range.end) {
        if (!m_insertPos) {
            CopyStreamRange(m_range.begin, m_range.end, out, true);
        } else {
            // With the insert position at the end of the range, this copies the whole range and
            // the last copy is empty.
            CopyStreamRange(m_range.begin, *m_insertPos, out, true);
            detail::WriteBytes(out, m_insertText);
            // A marker found on the line-end byte that opens the range must
            // not bring that byte back after the blank line.
            CopyStreamRange(*m_insertPos, m_range.end, out, *m_insertPos == m_range.begin);
        }
    }
    detail::WriteBytes(out, m_tail);
}

void OnDisk::AppendRange(const char* first, const char* last)
{
    m_tail.append(first, last);
}

void OnDisk::AppendText(const std::string& text)
{
    m_tail += text;
}

void OnDisk::InsertBeforeMarker(const ByteArray& text, const std::string& marker)
{
    // The search covers the range alone, so a marker that occurs in the appended tail is not
    // found.
    const std::streamoff at = FindMarker(m_range.begin, m_range.end, marker);
    StreamPosIter position = at == m_range.end.Offset() ? m_range.end : m_range.begin.At(at);
    if (m_insertPos) {
        *m_insertPos = position;
    } else {
        m_insertPos = std::make_unique<StreamPosIter>(position);
    }
    m_insertText = text;
}

InCore::InCore(std::unique_ptr<ByteArray> headerText, const char* first, const char* last)
    : Unstructured(std::move(headerText)), m_bytes(first, last)
{
}

InCore::InCore(const ContentType& contentType, std::unique_ptr<ByteArray> headerText, const char* first,
               const char* last)
    : Unstructured(contentType, std::move(headerText)), m_bytes(first, last)
{
}

InCore::InCore(const ContentType& contentType, const char* headerFirst, const char* headerLast, const char* first,
               const char* last)
    : Unstructured(contentType, headerFirst, headerLast), m_bytes(first, last)
{
}

void InCore::Print(std::ostream& out)
{
    PrintHeadersAndBody(out);
}

void InCore::PrintBody(std::ostream& out)
{
    detail::WriteBytes(out, m_bytes);
}

void InCore::AppendRange(const char* first, const char* last)
{
    m_bytes.append(first, last);
}

void InCore::AppendText(const std::string& text)
{
    m_bytes += text;
}

void InCore::InsertBeforeMarker(const ByteArray&, const std::string&) {}

}  // namespace UnstructuredImpl
