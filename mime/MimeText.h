// The text primitives every header parser of the library shares: the byte
// array, the case-insensitive string of MIME names, the MIME character classes
// and quote- and comment-aware scanning.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

// A growable byte array: header texts, body bytes, appended text.
using ByteArray = std::string;

// A byte string compared without regard to ASCII letter case and stored as
// written. The common length decides first, then the shorter string orders
// first: "Text" equals "text", "texts" orders after "text".
class CiString {
public:
    CiString() = default;
    CiString(const char* text) : m_text(text) {}
    CiString(std::string text) : m_text(std::move(text)) {}
    CiString(const char* first, const char* last) : m_text(first, last) {}

    const std::string& Str() const { return m_text; }
    std::string& Str() { return m_text; }
    size_t size() const { return m_text.size(); }
    bool empty() const { return m_text.empty(); }

    static int Compare(std::string_view a, std::string_view b);

    friend bool operator==(const CiString& a, const CiString& b) { return Compare(a.m_text, b.m_text) == 0; }
    friend bool operator==(const CiString& a, const char* b) { return Compare(a.m_text, b) == 0; }
    friend bool operator<(const CiString& a, const CiString& b) { return Compare(a.m_text, b.m_text) < 0; }
    friend std::ostream& operator<<(std::ostream& out, const CiString& s) { return out << s.m_text; }

private:
    std::string m_text;
};

// The character classes of MIME and RFC 822 header syntax.
extern const std::string_view CtlChars;
extern const std::string_view Rfc822Specials;
extern const std::string_view AtomDelimiters;
extern const std::string_view TSpecials;
extern const std::string_view TokenDelimiters;
extern const std::string_view LwspChars;
extern const std::string_view CrLf;
extern const std::string_view QuoteCommentChars;

// True for the six white-space bytes: space, tab, LF, VT, FF, CR.
inline bool IsMimeSpace(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

inline bool InClass(std::string_view cls, unsigned char c)
{
    return cls.find(static_cast<char>(c)) != std::string_view::npos;
}

// First position in [first, last) holding target outside quoted strings and
// comments, or last.
const char* FindUnquoted(const char* first, const char* last, char target);
// The sub-range left after dropping white space at both ends.
void TrimSpace(const char*& first, const char*& last);
// Removes complete comments from s in place.
void StripComments(CiString& s);
// A header value unfolded: every CRLF inside it, with the white space after
// it, becomes one space; a final CRLF adds nothing.
std::string UnfoldValue(const char* first, const char* last);
