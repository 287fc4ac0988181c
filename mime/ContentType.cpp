// Parsing and printing of Content-Type and Content-Disposition values. The
// parsers never fail: malformed values fall back to defaults or lose the
// malformed parameters, as mail in the wild needs.
#include "mime/ContentType.h"

#include "mime/HeaderField.h"

namespace {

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
