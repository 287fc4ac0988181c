// The "I64" rewrite in front of vsnprintf and the caller-buffer formatting
// functions.
#include "base/KivBasFormat.h"

#include <cstdio>
#include <cstring>

namespace {

// The replacement must not be longer than the searched text: Kiv_vsnprintf_Wrapper sizes its
// buffer by the original format.
constexpr char kSearchedModifier[] = "I64";
constexpr char kReplacementModifier[] = "ll";
// sizeof counts the terminating NUL, hence 4 - 1 = 3.
constexpr int kSearchedModifierLength = sizeof kSearchedModifier - 1;

// Where the scan stands: in plain text, or in the named field of a conversion that began with '%'.
enum class ScanState { Text, Flags, Width, Precision, Modifier };

bool IsModifierStart(char c) { return c == 'I' || c == 'h' || c == 'l' || c == 'w'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace detail {

// Walks the format one character at a time. In "%08I64x" the '%' leads to Flags, '0' is skipped,
// '8' leads to Width, and 'I' leads to Modifier, where the match is returned. An "I64" in plain
// text is passed over, since Modifier is reached only after a '%'.
const char* FindElementToTranslate(const char* format, int& length, const char*& replacement)
{
    ScanState state = ScanState::Text;
    const char* p = format;
    while (*p != 0) {
        const char c = *p;
        switch (state) {
        case ScanState::Text:
            if (c == '%')
                state = ScanState::Flags;
            ++p;
            break;
        case ScanState::Flags:
            if (c == ' ' || c == '#' || c == '+' || c == '-' || c == '0') {
                ++p;
            } else if (c == '*' || (c >= '1' && c <= '9')) {
                // The state changes without advancing, so the next round reads the same character
                // again under the new state.
                state = ScanState::Width;
            } else if (c == '.') {
                state = ScanState::Precision;
                ++p;
            } else if (IsModifierStart(c)) {
                state = ScanState::Modifier;
            } else {
                state = ScanState::Text;  // the conversion character, "%" of "%%" included
                ++p;
            }
            break;
        case ScanState::Width:
        case ScanState::Precision:
            // Digits and '*' of either field; only a width may be followed by a precision.
            if (c == '*' || IsDigit(c)) {
                ++p;
            } else if (c == '.' && state == ScanState::Width) {
                state = ScanState::Precision;
                ++p;
            } else if (IsModifierStart(c)) {
                state = ScanState::Modifier;
            } else {
                state = ScanState::Text;
                ++p;
            }
            break;
        case ScanState::Modifier:
            if (std::strncmp(p, kSearchedModifier, kSearchedModifierLength) == 0) {
                length = kSearchedModifierLength;
                replacement = kReplacementModifier;
                return p;
            }
            // Another modifier such as "ll" needs no change. One character is skipped and the rest
            // of the conversion is read as text, which does no harm because it holds no '%'.
            state = ScanState::Text;
            ++p;
            break;
        }
    }
    return nullptr;
}

int KivFormatErrorFromErrno(int errnoValue)
{
    if (errnoValue == ENOMEM)
        return KIV_E_OUT_OF_MEMORY;
    // A C library that fails without saying why is taken as refusing the format.
    return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, errnoValue != 0 ? errnoValue : EINVAL);
}

}  // namespace detail

int Kiv_vsnprintf_Wrapper(char* buffer, unsigned size, const char* format, va_list arguments)
{
    // Formats without the modifier need no copy. A hit here may still be plain text; the loop
    // below then finds nothing and the format is copied unchanged.
    if (std::strstr(format, kSearchedModifier) == nullptr)
        return std::vsnprintf(buffer, size, format, arguments);

    // The rewrite only shortens the format, so its own length plus NUL is room enough.
    const unsigned formatLength = static_cast<unsigned>(std::strlen(format));
    KivBasStringBase<char> rewritten;
    char* out = rewritten.GetBuffer(formatLength);
    if (out == nullptr) {
        // Fails the way vsnprintf does, so that KivBasFormatV can turn errno into its
        // out-of-memory code.
        errno = ENOMEM;
        return -1;
    }
    const char* rest = format;
    int length = 0;
    const char* replacement = nullptr;
    // Each round copies the text before the match, writes the replacement and goes on behind the
    // match: "a%I64d b%I64u" becomes "a%lld b%llu".
    while (const char* element = detail::FindElementToTranslate(rest, length, replacement)) {
        const std::size_t before = static_cast<std::size_t>(element - rest);
        std::memcpy(out, rest, before);
        out += before;
        const std::size_t replacementLength = std::strlen(replacement);
        std::memcpy(out, replacement, replacementLength);
        out += replacementLength;
        // The next scan starts in the Text state, right at the conversion character, which is then
        // passed over as text.
        rest = element + length;
    }
    // The + 1 brings the terminating NUL along.
    std::memcpy(out, rest, std::strlen(rest) + 1);
    return std::vsnprintf(buffer, size, rewritten.GetValue(), arguments);
}

int Kiv_vsnwprintf_Wrapper(wchar_t*, unsigned, const wchar_t*, va_list) { return 0; }

int KivFormatStringV(KivCodePage codePage, char* target, unsigned targetLength, const char* format,
                     unsigned* outLength, unsigned formatLength, va_list arguments)
{
    // The shared template does the length checks and clears the target on failure; it gives the
    // wrapper a copy of the argument list.
    return KivFormatStringVImpl<char, char>(codePage, target, targetLength, format, outLength, formatLength,
                                            arguments, Kiv_vsnprintf_Wrapper);
}

int KivFormatStringV(KivCodePage, unsigned short*, unsigned, const unsigned short*, unsigned*, unsigned, va_list)
{
    return KIV_E_NOT_SUPPORTED;
}

int KivFormatString(KivCodePage codePage, char* target, unsigned targetLength, const char* format,
                    unsigned* outLength, unsigned formatLength, ...)
{
    va_list arguments;
    va_start(arguments, formatLength);
    // The result is kept so that va_end runs before the return, whatever the outcome.
    const int r = KivFormatStringV(codePage, target, targetLength, format, outLength, formatLength, arguments);
    va_end(arguments);
    return r;
}
