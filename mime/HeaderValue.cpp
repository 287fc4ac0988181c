// Cleaning of header values from outside and the MIME token test, shared by
// the mail editor and the milter's header changes.
#include "mime/HeaderValue.h"

#include "mime/MimeText.h"

namespace {
bool IsFoldBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

std::string CleanHeaderValue(std::string_view value)
{
    std::string clean;
    clean.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\r' && i + 2 < value.size() && value[i + 1] == '\n' && IsFoldBlank(value[i + 2])) {
            clean += "\r\n";
            ++i;
        } else if (c != '\r' && c != '\n' && c != '\0') {
            clean += c;
        }
    }
    return clean;
}

bool IsMimeToken(std::string_view text)
{
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= ' ' || b >= 0x7f || InClass(TSpecials, b)) {
            return false;
        }
    }
    return true;
}
