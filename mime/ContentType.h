// Content-Type and Content-Disposition records: the type, the subtype and the
// parameters of a header value, parsed and printed.
#pragma once

#include <cstddef>
#include <map>
#include <ostream>
#include <string>

#include "mime/MimeText.h"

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
