// Header-field search and edits in a raw header text: a field counts only where
// its name starts the text or follows a line-end byte, with optional blanks
// before its colon.
#include "mime/HeaderField.h"

#include <algorithm>
#include <cctype>

namespace {

// Finds header fields by a case-blind name match at line starts and edits them directly in one
// text. The scanning functions pass positions around and return the text's size for "none", which
// is also the position where the iterator stops being valid. HeaderFieldIter borrows the text
// rather than owning it, so the text must outlive the iterator, and an edit made elsewhere leaves
// its position stale.
inline char Lower(char c)
{
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

inline bool IsLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

bool NameAt(std::string_view text, size_t pos, std::string_view name)
{
    // Needs pos <= text.size(), or the unsigned subtraction wraps; callers pass at most the text's
    // size.
    if (text.size() - pos < name.size()) {
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        if (Lower(text[pos + i]) != Lower(name[i])) {
            return false;
        }
    }
    return true;
}

// After a name ending just before pos: skips blanks; true when a colon or the
// end of the text follows. Sets stop to the byte that ended the skip.
bool ColonFollows(std::string_view text, size_t pos, size_t& stop)
{
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
        ++pos;
    }
    stop = pos;
    return pos == text.size() || text[pos] == ':';
}

}  // namespace

size_t SeekHeaderField(std::string_view text, size_t pos, std::string_view name)
{
    const size_t end = text.size();
    if (pos >= end) {
        return end;
    }
    size_t stop = 0;
    // The loop below only looks behind line ends, so a field that starts exactly at pos is tested
    // here.
    if (NameAt(text, pos, name) && ColonFollows(text, pos + name.size(), stop)) {
        return pos;
    }
    size_t f = pos;
    while (f < end) {
        if (IsLineEnd(text[f]) && NameAt(text, f + 1, name)) {
            if (ColonFollows(text, f + 1 + name.size(), stop)) {
                return f + 1;
            }
            // Resumes on the byte that ended the blank skip, not after it, because that byte may
            // itself be the line end before the wanted field. In "\nTo\nTo: a" the first "To"
            // stops at 3, the LF there is tested, and 4 is returned.
            f = stop;
            continue;
        }
        ++f;
    }
    return end;
}

size_t HeaderFieldEnd(std::string_view text, size_t pos)
{
    for (;;) {
        const size_t crlf = text.find("\r\n", pos);
        if (crlf == std::string_view::npos) {
            return text.size();
        }
        pos = crlf + 2;
        // White space after a CRLF means a folded line, so the search goes on. In "A: 1\r\n
        // 2\r\nB: 3" the CRLF at 4 is followed by a blank, the one at 8 by "B", and the result is
        // 10.
        if (pos == text.size() || !IsMimeSpace(static_cast<unsigned char>(text[pos]))) {
            return pos;
        }
    }
}

HeaderValueRange HeaderFieldValue(std::string_view text, size_t pos)
{
    if (pos >= text.size()) {
        return {text.size(), text.size()};
    }
    const size_t end = HeaderFieldEnd(text, pos);
    // Cutting the text at end keeps a colon of a later field from being taken for this one's.
    const size_t colon = text.substr(0, end).find(':', pos);
    if (colon == std::string_view::npos) {
        return {end, end};
    }
    size_t first = colon + 1;
    while (first < end && IsMimeSpace(static_cast<unsigned char>(text[first]))) {
        ++first;
    }
    return {first, end};
}

size_t SeekLastHeaderField(std::string_view text, std::string_view name)
{
    size_t found = SeekHeaderField(text, 0, name);
    if (found == text.size()) {
        return found;
    }
    for (;;) {
        // Starting one byte on keeps the same field from being found again.
        const size_t ahead = SeekHeaderField(text, found + 1, name);
        if (ahead == text.size()) {
            return found;
        }
        found = ahead;
    }
}

HeaderFieldIter::HeaderFieldIter(ByteArray& headerText, const CiString& name)
    : m_name(name), m_headerText(&headerText), m_position(0), m_erased(false)
{
    Seek();
}

void HeaderFieldIter::Seek()
{
    m_position = SeekHeaderField(*m_headerText, m_position, m_name.Str());
}

HeaderValueRange HeaderFieldIter::GetValue() const
{
    return HeaderFieldValue(*m_headerText, m_position);
}

// The view points into the header text, so it holds only until the next edit.
std::string_view HeaderFieldIter::GetValueText() const
{
    const HeaderValueRange range = GetValue();
    return std::string_view(*m_headerText).substr(range.first, range.last - range.first);
}

void HeaderFieldIter::Erase()
{
    if (!IsValid()) {
        return;
    }
    const size_t end = HeaderFieldEnd(*m_headerText, m_position);
    m_headerText->erase(m_position, end - m_position);
    // The position now marks whatever followed the removed field, of any name, until Next seeks
    // again.
    m_erased = true;
}

HeaderFieldIter& HeaderFieldIter::Next()
{
    // After an erase the following field has moved to this position; stepping first would miss it
    // if it has the same name.
    if (m_erased) {
        m_erased = false;
    } else if (m_position < m_headerText->size()) {
        ++m_position;
    }
    Seek();
    return *this;
}

HeaderFieldIter FindHeaderField(ByteArray& headerText, const CiString& name)
{
    return HeaderFieldIter(headerText, name);
}

HeaderFieldIter FindLastHeaderField(ByteArray& headerText, const CiString& name)
{
    HeaderFieldIter it(headerText, name);
    if (!it.IsValid()) {
        return it;
    }
    HeaderFieldIter ahead = it;
    // Only valid steps are copied back, so the result stays on the last match when ahead runs off
    // the end.
    while (ahead.Next().IsValid()) {
        it = ahead;
    }
    return it;
}

void InsertHeaderField(HeaderFieldIter& it, std::string_view name, std::string_view value)
{
    // Building the line before touching the text lets name and value be views into that same text.
    ByteArray line;
    line.reserve(name.size() + value.size() + 4);
    line.append(name).append(": ").append(value).append("\r\n");
    ByteArray& text = it.Text();
    text.insert(std::min(it.Position(), text.size()), line);
}

void SetHeaderField(ByteArray&, HeaderFieldIter& it, std::string_view name, std::string_view value)
{
    // Erase keeps the position, so the new line lands where the old field stood; at the end it
    // does nothing and the insert appends.
    it.Erase();
    InsertHeaderField(it, name, value);
}

// The text must be empty or end in a line end, or the new name joins the last line.
void AddHeaderField(ByteArray& headerText, std::string_view name, std::string_view value)
{
    headerText.append(name).append(": ").append(value).append("\r\n");
}
