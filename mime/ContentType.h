// Content-Type and Content-Disposition records, the case-insensitive string of
// MIME names, the MIME character classes and the quote- and comment-aware
// scanning that every header parser of the library shares.
#pragma once

#include <cstddef>
#include <map>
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

// Parameters by name; the first occurrence of a name wins, iteration runs in
// name order.
class ParamMap {
public:
    // A hostile header may repeat parameters without end; past this many the
    // rest are ignored (real mail carries a handful).
    static constexpr size_t kMaxParams = 64;

    using Map = std::map<CiString, std::string>;

    bool HasParam(const CiString& name) const { return m_params.count(name) != 0; }
    // Throws the constant text "missing content type param" for a missing name.
    const std::string& GetParam(const CiString& name) const;
    // Adds the parameter unless one of that name is present (or the map is full).
    void SetParam(const CiString& name, const std::string& value);
    void Clear() { m_params.clear(); }
    bool Empty() const { return m_params.empty(); }
    size_t Size() const { return m_params.size(); }
    Map::const_iterator begin() const { return m_params.begin(); }
    Map::const_iterator end() const { return m_params.end(); }

private:
    Map m_params;
};

class ContentType {
public:
    // text/plain; charset=us-ascii
    ContentType();
    // The content type of an entity whose header block is headerText: its last
    // Content-Type field, or the default.
    explicit ContentType(const ByteArray& headerText);

    // Replaces the whole record with the parsed value; never fails.
    void Parse(const char* first, const char* last);
    void PrintType(std::ostream& out) const;
    void PrintDetails(std::ostream& out) const;
    // The header-field form, folded after the type, ending in CRLF.
    void PrintHeader(std::ostream& out) const;

    bool HasParam(const CiString& name) const { return params.HasParam(name); }
    const std::string& GetParam(const CiString& name) const { return params.GetParam(name); }
    void SetParam(const CiString& name, const std::string& value) { params.SetParam(name, value); }

    CiString type;
    CiString subtype;
    ParamMap params;
};

class ContentDisposition {
public:
    ContentDisposition() = default;

    void Parse(const char* first, const char* last);
    void PrintType(std::ostream& out) const;
    void PrintDetails(std::ostream& out) const;

    bool HasParam(const CiString& name) const { return params.HasParam(name); }
    const std::string& GetParam(const CiString& name) const { return params.GetParam(name); }

    CiString type;
    ParamMap params;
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
