// python3's email package as an independent reader of the mails our code
// writes: the top-level header fields and every entity with its decoded body.
#pragma once

#include <string>
#include <vector>

#include "support/KivTestPython.h"

namespace kivtest {

inline std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// A quoted-printable text as the email package decodes it: each CR LF line
// break comes back as "\n".
inline std::string QpDecoded(std::string text)
{
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) {
        text.erase(at, 1);
    }
    return text;
}

struct MailReading {
    // "name\tvalue" per top-level field, CR and LF in values shown as \r, \n.
    std::vector<std::string> fields;
    // Per entity, depth first: content type, charset, x-kiv parameter and for
    // a leaf its decoded body in hex, joined by "|"; a "defects" line before
    // an entity the parser found faults in.
    std::vector<std::string> entities;

    // The value of the first field of the name, or "(none)".
    std::string Field(const std::string& name) const
    {
        for (const std::string& line : fields) {
            if (line.compare(0, name.size() + 1, name + "\t") == 0) {
                return line.substr(name.size() + 1);
            }
        }
        return "(none)";
    }
};

inline MailReading ReadMailWithPython(const std::string& path)
{
    const std::string script = R"(
import email, sys
with open(sys.stdin.readline().rstrip("\n"), "rb") as f:
    msg = email.message_from_binary_file(f)
for name, value in msg.items():
    print("field", name, value.replace("\r", "\\r").replace("\n", "\\n"), sep="\t")
for part in msg.walk():
    if part.defects:
        print("entity", "defects " + " ".join(type(d).__name__ for d in part.defects), sep="\t")
    body = "" if part.is_multipart() else part.get_payload(decode=True).hex()
    print("entity", "|".join([part.get_content_type(), part.get_param("charset") or "-",
                              part.get_param("x-kiv") or "-", body]), sep="\t")
)";
    MailReading reading;
    for (const std::string& line : RunPython(script, {path})) {
        const size_t tab = line.find('\t');
        (line.compare(0, tab, "field") == 0 ? reading.fields : reading.entities).push_back(line.substr(tab + 1));
    }
    return reading;
}

}  // namespace kivtest
