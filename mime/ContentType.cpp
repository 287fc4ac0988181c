// Parsing and printing of Content-Type and Content-Disposition values. The
// parsers never fail: malformed values fall back to defaults or lose the
// malformed parameters, as mail in the wild needs.
#include "mime/ContentType.h"

#include <cctype>

#include "mime/HeaderField.h"

namespace {

inline unsigned char Fold(char c)
{
    return static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string MakeCtlChars()
{
    std::string s;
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

// Whether a printed parameter value needs double quotes around it.
bool NeedsQuotes(const std::string& value)
{
    if (value.empty()) {
        return true;
    }
    for (char c : value) {
        if (InClass(TokenDelimiters, static_cast<unsigned char>(c))) {
            return true;
        }
    }
    return false;
}

// The parameter list from the first semicolon on (shared by both records).
void ParseParams(const char* semicolon, const char* last, ParamMap& params)
{
    size_t taken = 0;
    while (semicolon != last && taken < ParamMap::kMaxParams) {
        const char* p = semicolon + 1;
        const char* next = FindUnquoted(p, last, ';');
        const char* equals = FindUnquoted(p, next, '=');
        semicolon = next;
        if (equals == next) {
            continue;
        }
        const char* nameFirst = p;
        const char* nameLast = equals;
        TrimSpace(nameFirst, nameLast);
        CiString name(nameFirst, nameLast);
        StripComments(name);
        if (name.empty()) {
            continue;
        }
        const char* v = equals + 1;
        while (v != last && IsMimeSpace(static_cast<unsigned char>(*v))) {
            ++v;
        }
        if (v == last) {
            return;
        }
        std::string value;
        if (*v == '"') {
            const char* close = v + 1;
            while (close != last && !(*close == '"' && close[-1] != '\\')) {
                ++close;
            }
            if (close == last) {
                return;
            }
            value.assign(v + 1, close);
        } else {
            const char* stop = v + 1;
            while (stop != last && !InClass(TokenDelimiters, static_cast<unsigned char>(*stop))) {
                ++stop;
            }
            value.assign(v, stop);
        }
        params.SetParam(name, value);
        ++taken;
    }
}

void PrintParamDetails(std::ostream& out, const ParamMap& params)
{
    if (params.Empty()) {
        return;
    }
    out << "; ";
    for (const auto& [name, value] : params) {
        out << '<' << name << ">=";
        if (NeedsQuotes(value)) {
            out << '"' << value << '"';
        } else {
            out << '<' << value << '>';
        }
    }
}

}  // namespace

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

const std::string& ParamMap::GetParam(const CiString& name) const
{
    const auto found = m_params.find(name);
    if (found == m_params.end()) {
        throw "missing content type param";
    }
    return found->second;
}

void ParamMap::SetParam(const CiString& name, const std::string& value)
{
    if (m_params.size() < kMaxParams) {
        m_params.emplace(name, value);
    }
}

const char* FindUnquoted(const char* first, const char* last, char target)
{
    const bool special = InClass(QuoteCommentChars, static_cast<unsigned char>(target));
    bool escaped = false;
    bool quoted = false;
    long depth = 0;
    for (const char* p = first; p != last; ++p) {
        const char c = *p;
        if (c == target && !quoted && depth == 0 && (!special || !escaped)) {
            return p;
        }
        if (c == '\\') {
            escaped = !escaped;
        } else if (c == '"') {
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
        if (end == std::string::npos) {
            return;
        }
        const bool inside = start > 0 && end + 1 < text.size();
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
        if (pos == value.size()) {
            return out;
        }
        out.push_back(' ');
        while (pos < value.size() && IsMimeSpace(static_cast<unsigned char>(value[pos]))) {
            ++pos;
        }
    }
}

ContentType::ContentType() : type("text"), subtype("plain")
{
    params.SetParam("charset", "us-ascii");
}

ContentType::ContentType(const ByteArray& headerText) : ContentType()
{
    const size_t field = SeekLastHeaderField(headerText, "Content-Type");
    if (field == headerText.size()) {
        return;
    }
    const HeaderValueRange range = HeaderFieldValue(headerText, field);
    const std::string value = UnfoldValue(headerText.data() + range.first, headerText.data() + range.last);
    Parse(value.data(), value.data() + value.size());
}

void ContentType::Parse(const char* first, const char* last)
{
    type = CiString();
    subtype = CiString();
    params.Clear();
    const char* slash = FindUnquoted(first, last, '/');
    if (slash == last) {
        type = "text";
        subtype = "plain";
        return;
    }
    const char* semicolon = FindUnquoted(slash, last, ';');
    const char* typeFirst = first;
    const char* typeLast = slash;
    TrimSpace(typeFirst, typeLast);
    type = CiString(typeFirst, typeLast);
    StripComments(type);
    const char* subFirst = slash + 1;
    const char* subLast = semicolon;
    TrimSpace(subFirst, subLast);
    subtype = CiString(subFirst, subLast);
    StripComments(subtype);
    ParseParams(semicolon, last, params);
}

void ContentType::PrintType(std::ostream& out) const
{
    out << type << '/' << subtype;
}

void ContentType::PrintDetails(std::ostream& out) const
{
    PrintType(out);
    PrintParamDetails(out, params);
}

void ContentType::PrintHeader(std::ostream& out) const
{
    out << "Content-Type: " << type << '/' << subtype;
    bool first = true;
    for (const auto& [name, value] : params) {
        out << ';' << (first ? "\r\n\t" : " ") << name << '=';
        if (NeedsQuotes(value)) {
            out << '"' << value << '"';
        } else {
            out << value;
        }
        first = false;
    }
    out << "\r\n";
}

void ContentDisposition::Parse(const char* first, const char* last)
{
    type = CiString();
    params.Clear();
    const char* semicolon = first;
    while (semicolon != last && *semicolon != ';') {
        ++semicolon;
    }
    const char* typeFirst = first;
    const char* typeLast = semicolon;
    TrimSpace(typeFirst, typeLast);
    type = CiString(typeFirst, typeLast);
    ParseParams(semicolon, last, params);
}

void ContentDisposition::PrintType(std::ostream& out) const
{
    out << type;
}

void ContentDisposition::PrintDetails(std::ostream& out) const
{
    PrintType(out);
    PrintParamDetails(out, params);
}
