// The MIME character classes, the case-insensitive comparison of names, and
// the scanning of header values around quoted strings and comments.
#include "mime/MimeText.h"

#include <cctype>

namespace {

// Supplies the character classes, the case-blind name comparison and the header-value scanners.
// The classes are strings put together during start-up in the order written, and the public views
// point into them, so initializers in other source files must not count on them. The scanners
// share no state: FindUnquoted and TrimSpace work on pointer ranges without copying, StripComments
// edits its argument, and UnfoldValue builds a new string.
inline unsigned char Fold(char c)
{
    // The cast keeps bytes above 127 from reaching tolower as negative values, for which its
    // behaviour is undefined.
    return static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string MakeCtlChars()
{
    std::string s;
    // Starts at 1, so the NUL byte is not in the class.
    for (int c = 1; c < 32; ++c) {
        s.push_back(static_cast<char>(c));
    }
    s.push_back('\x7f');
    return s;
}

const std::string kCtlChars = MakeCtlChars();
const std::string kRfc822Specials = "()<>,;:\\.[]@\"";
const std::string kAtomDelimiters = kCtlChars + kRfc822Specials + " ";
const std::string kTSpecials = "()<>,;:\\/[]?=@\"";
const std::string kTokenDelimiters = kTSpecials + kCtlChars + " ";

}  // namespace

// These views own nothing: the strings above must be defined first and must not change afterwards.
const std::string_view CtlChars = kCtlChars;
const std::string_view Rfc822Specials = kRfc822Specials;
const std::string_view AtomDelimiters = kAtomDelimiters;
const std::string_view TSpecials = kTSpecials;
const std::string_view TokenDelimiters = kTokenDelimiters;
const std::string_view LwspChars = " \t";
const std::string_view CrLf = "\r\n";
const std::string_view QuoteCommentChars = "\\\"()";

int CiString::Compare(std::string_view a, std::string_view b)
{
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    // The first differing byte decides before any length does, so "b" orders after "AB" although
    // it is shorter.
    for (size_t i = 0; i < common; ++i) {
        const unsigned char x = Fold(a[i]);
        const unsigned char y = Fold(b[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

// Walks once from the left, tracking quotes and comment depth. In a="x;y";b a search for ';'
// passes offset 4, which is quoted, and returns offset 7.
const char* FindUnquoted(const char* first, const char* last, char target)
{
    const bool special = InClass(QuoteCommentChars, static_cast<unsigned char>(target));
    bool escaped = false;
    bool quoted = false;
    long depth = 0;
    for (const char* p = first; p != last; ++p) {
        const char c = *p;
        // Tested before the state changes below, so a target of '"' or '(' is found at its opening
        // byte, while quoted is still false and depth still 0.
        if (c == target && !quoted && depth == 0 && (!special || !escaped)) {
            return p;
        }
        if (c == '\\') {
            escaped = !escaped;
        } else if (c == '"') {
            // Quotes inside a comment are plain text, just as parentheses inside a quoted string
            // are.
            if (!escaped && depth == 0) {
                quoted = !quoted;
            }
        } else if (c == '(') {
            if (!escaped && !quoted) {
                ++depth;
            }
        } else if (c == ')') {
            if (!escaped && !quoted) {
                --depth;
            }
        } else {
            escaped = false;
        }
    }
    return last;
}

// For a range of white space only, the first loop runs up to last and leaves an empty range there.
void TrimSpace(const char*& first, const char*& last)
{
    while (first != last && IsMimeSpace(static_cast<unsigned char>(*first))) {
        ++first;
    }
    while (last != first && IsMimeSpace(static_cast<unsigned char>(last[-1]))) {
        --last;
    }
}

void StripComments(CiString& s)
{
    std::string& text = s.Str();
    size_t from = 0;
    for (;;) {
        bool escaped = false;
        long depth = 0;
        size_t start = std::string::npos;
        size_t end = std::string::npos;
        for (size_t i = from; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '(' && !escaped) {
                if (++depth == 1) {
                    start = i;
                }
            } else if (c == ')' && !escaped) {
                if (--depth == 0 && start != std::string::npos) {
                    end = i;
                    break;
                }
            }
            if (c == '\\') {
                escaped = true;
            } else if (c != '"' && c != '(' && c != ')') {
                escaped = false;
            }
        }
        // No further complete comment: an unclosed one stays in the text as written.
        if (end == std::string::npos) {
            return;
        }
        const bool inside = start > 0 && end + 1 < text.size();
        // Worked out before the erase, while start and end still fit the text. It makes "a(x)b"
        // into "a b", where plain removal would fuse two atoms into "ab".
        const bool joinsAtoms = inside && !InClass(AtomDelimiters, static_cast<unsigned char>(text[start - 1])) &&
                                !InClass(AtomDelimiters, static_cast<unsigned char>(text[end + 1]));
        text.erase(start, end - start + 1);
        if (joinsAtoms) {
            text.insert(start, 1, ' ');
        }
        from = start;
    }
}

std::string UnfoldValue(const char* first, const char* last)
{
    std::string out;
    const std::string_view value(first, static_cast<size_t>(last - first));
    size_t pos = 0;
    for (;;) {
        const size_t crlf = value.find("\r\n", pos);
        if (crlf == std::string_view::npos) {
            out.append(value.substr(pos));
            return out;
        }
        out.append(value.substr(pos, crlf - pos));
        pos = crlf + 2;
        // A CRLF at the very end returns before the space is added.
        if (pos == value.size()) {
            return out;
        }
        out.push_back(' ');
        // CR and LF count as white space here, so several line ends in a row collapse into the one
        // space: "a\r\n\r\n  b" gives "a b".
        while (pos < value.size() && IsMimeSpace(static_cast<unsigned char>(value[pos]))) {
            ++pos;
        }
    }
}
