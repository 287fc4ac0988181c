// Header fields found, read, removed, replaced and added in place in an
// entity's header text (its raw header block, every line ended by CRLF), by a
// value-type iterator over the fields of one name.
#pragma once

#include <cstddef>
#include <string_view>

#include "mime/MimeText.h"

// Byte positions [first, last) of a field value in a header text.
struct HeaderValueRange {
    size_t first = 0;
    size_t last = 0;
};

// Field scanning on a read-only text; the iterator below is built on these.
// The first field of name that starts at or after pos, or text.size().
size_t SeekHeaderField(std::string_view text, size_t pos, std::string_view name);
// The end of the field starting at pos: after its last CRLF that is not
// followed by white space, or the end of the text.
size_t HeaderFieldEnd(std::string_view text, size_t pos);
// The value of the field starting at pos: after the colon and the white space
// that follows it, up to the field end (continuation lines and final CRLF
// included); empty when the line has no colon.
HeaderValueRange HeaderFieldValue(std::string_view text, size_t pos);
// The start of the last field of name, or text.size().
size_t SeekLastHeaderField(std::string_view text, std::string_view name);

class HeaderFieldIter {
public:
    HeaderFieldIter(ByteArray& headerText, const CiString& name);

    bool IsValid() const { return m_position < m_headerText->size(); }
    // The range of the current field's value in the header text; empty at the end.
    HeaderValueRange GetValue() const;
    std::string_view GetValueText() const;
    // Removes the current field; the iterator stays usable and Next reaches
    // the field of the name after it.
    void Erase();
    HeaderFieldIter& Next();
    size_t Position() const { return m_position; }
    ByteArray& Text() const { return *m_headerText; }

private:
    void Seek();

    CiString m_name;
    ByteArray* m_headerText;
    size_t m_position;
    bool m_erased;
};

HeaderFieldIter FindHeaderField(ByteArray& headerText, const CiString& name);
HeaderFieldIter FindLastHeaderField(ByteArray& headerText, const CiString& name);
// Inserts the line name ": " value CRLF before the iterator's field (at the end
// when it is at the end). Invalidates every other iterator on the text.
void InsertHeaderField(HeaderFieldIter& it, std::string_view name, std::string_view value);
// Replaces the iterator's field by the new line, or appends it when the
// iterator is at the end.
void SetHeaderField(ByteArray& headerText, HeaderFieldIter& it, std::string_view name, std::string_view value);
void AddHeaderField(ByteArray& headerText, std::string_view name, std::string_view value);
