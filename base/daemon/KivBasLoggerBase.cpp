// The shared steps of every logger: the per-call record's one Log call, the
// typed-value form of a message and the building of a message text.
#include "base/daemon/KivBasLoggerBase.h"

#include <atomic>

#include "base/KivBasFormat.h"
#include "base/daemon/KivBasLogTextEncoding.h"
#include "base/daemon/KivBasNumberConversion.h"

namespace {

// Turns the arguments of one log call into the text that a logger stores, and keeps the
// program-wide values sent along with each log statement. A log statement collects its variable
// arguments, adds the build number, revision and text mode, and calls the logger's Log. The logger
// comes back here to build the text: typed values, an expanded format or a literal text, then the
// single-line rewrite, then the encoding. The three program values are separate atomics, so a
// reader running alongside a change may see old and new ones mixed; they belong before the first
// log call.
std::atomic<unsigned> g_buildNumber{KIV_LOG_DAEMON_BUILD_NUMBER};
std::atomic<unsigned> g_revision{KIV_LOG_DAEMON_REVISION};
std::atomic<bool> g_textModeFromEncodeFlag{false};

constexpr char kHexDigits[] = "0123456789abcdef";

// Room for 16 hex digits or a double's text.
constexpr unsigned kValueTextRoom = 32;

// Fills the buffer from the right, four bits at a time, so the text has leading zeros and higher
// bits are cut off: 0x2f with 4 digits gives "002f". digits may be at most 16, or the shift would
// exceed the value's width.
int AppendHex(KivBasStringBase<char>& message, unsigned long long value, unsigned digits)
{
    char text[kValueTextRoom];
    for (unsigned i = 0; i < digits; ++i)
        text[digits - 1 - i] = kHexDigits[(value >> (4 * i)) & 0xF];
    return message.Append(text, digits);
}

// Texts are kept on one line and inside their quotes: NUL becomes "\0", line
// breaks a vertical tab, a quote is doubled.
int AppendEscaped(KivBasStringBase<char>& message, const char* text, unsigned length)
{
    for (unsigned i = 0; i < length; ++i) {
        int r;
        switch (text[i]) {
        case '\0':
            r = message.Append("\\0", 2);
            break;
        case '\n':
        // Each character is replaced on its own, so a CR LF pair becomes two vertical tabs.
        case '\r':
            r = message.Append(KIV_LOG_LINE_BREAK_REPLACEMENT);
            break;
        case '\'':
            r = message.Append("''", 2);
            break;
        default:
            r = message.Append(text[i]);
            break;
        }
        if (KIV_FAILED(r))
            return r;
    }
    return KIV_OK;
}

int AppendDouble(KivBasStringBase<char>& message, double value)
{
    char text[kValueTextRoom];
    unsigned length = 0;
    const int r = KivBasConvertNumber2String(KivCodePageDefault, text, sizeof text, value,
                                             KIV_LOG_DOUBLE_PRECISION, &length);
    // A failed conversion leaves the message as it was.
    if (KIV_FAILED(r))
        return r;
    return message.Append(text, length);
}

const char* TagName(int tag)
{
    // Indexed directly by tag, so the order must match KivBasLogTypedValueTag. The caller has
    // checked the range. The last entry makes a counted text look like any other "STR:".
    static constexpr const char* kNames[] = {
        "ERRORCODE:0x", "SIZE:0x", "FILESIZE:0x", "INT8:0x",  "BYTE:0x", "INT16:0x",
        "WORD:",        "INT32:0x", "DWORD:0x",   "INT64:0x", "QWORD:0x", "BOOL:",
        "DOUBLE:",      "CHAR:0x",  "STR:",       "TIME:",    "STR:",
    };
    return kNames[tag];
}

// Reads the value of one item and appends its text.
int AppendValue(KivBasStringBase<char>& message, int tag, va_list& arguments)
{
    // The list comes by reference, so that each value read here also moves the caller's loop on to
    // the next tag. Types narrower than int arrive as int through an ellipsis and must be read as
    // such.
    switch (tag) {
    case KIV_LOG_TAG_ERRORCODE:
    case KIV_LOG_TAG_SIZE:
    case KIV_LOG_TAG_INT32:
    case KIV_LOG_TAG_DWORD:
        return AppendHex(message, static_cast<unsigned>(va_arg(arguments, int)), 8);
    case KIV_LOG_TAG_FILESIZE:
    case KIV_LOG_TAG_INT64:
    case KIV_LOG_TAG_QWORD:
        // Must be read at full width: taking an int here would leave the list out of step for the
        // items that follow.
        return AppendHex(message, static_cast<unsigned long long>(va_arg(arguments, long long)), 16);
    case KIV_LOG_TAG_INT8:
    case KIV_LOG_TAG_BYTE:
    case KIV_LOG_TAG_CHAR:
        // Only the low 8 bits are shown, so -1 prints as "ff".
        return AppendHex(message, static_cast<unsigned>(va_arg(arguments, int)), 2);
    case KIV_LOG_TAG_INT16:
    case KIV_LOG_TAG_WORD:
        return AppendHex(message, static_cast<unsigned>(va_arg(arguments, int)), 4);
    case KIV_LOG_TAG_BOOL:
        return message.Append(va_arg(arguments, int) != 0 ? "TRUE" : "FALSE");
    case KIV_LOG_TAG_DOUBLE:
        return AppendDouble(message, va_arg(arguments, double));
    case KIV_LOG_TAG_STR:
    case KIV_LOG_TAG_TIME: {
        const char* text = va_arg(arguments, const char*);
        // A null text adds nothing after the name, which gives 'STR:'.
        return text ? AppendEscaped(message, text, KivGetStringSizeInElements(text)) : KIV_OK;
    }
    default: {
        // Reached by KIV_LOG_TAG_COUNTED_STR alone. Pointer and count are both read before either
        // is tested, so the next tag is found even when nothing is written.
        const char* text = va_arg(arguments, const char*);
        const int length = va_arg(arguments, int);
        // A negative count would read far beyond the text: it writes nothing.
        return text && length > 0 ? AppendEscaped(message, text, static_cast<unsigned>(length)) : KIV_OK;
    }
    }
}

}  // namespace

int KivBasLoggerBase::LogEx(int level, const char* format, const char* sourceFileId, int line, unsigned buildNumber,
                            unsigned revision, int, int textMode, va_list* arguments)
{
    // Goes through the virtual Log, so a logger that overrides only Log serves this entry too.
    return Log(level, format, sourceFileId, line, buildNumber, revision, textMode, arguments);
}

int KivBasLoggerBase::LogEx2(int level, const char* format, const char* sourceFileId, int line,
                             unsigned buildNumber, unsigned revision, int, int textMode, va_list* arguments)
{
    return Log(level, format, sourceFileId, line, buildNumber, revision, textMode, arguments);
}

void KivBasSetLogProgramInfo(unsigned buildNumber, unsigned revision, bool textModeFromEncodeFlag)
{
    g_buildNumber = buildNumber;
    g_revision = revision;
    g_textModeFromEncodeFlag = textModeFromEncodeFlag;
}

unsigned KivBasGetLogBuildNumber() { return g_buildNumber; }

unsigned KivBasGetLogRevision() { return g_revision; }

int KivBasGetLogTextMode(bool encode)
{
    // Without the program's rule the encode flag has no effect. With it, true gives the public-key
    // mode and false still gives scrambled text, never plain.
    if (!g_textModeFromEncodeFlag)
        return KIV_LOG_TEXT_PLAIN;
    return encode ? KIV_LOG_TEXT_PUBLIC_KEY : KIV_LOG_TEXT_SCRAMBLED;
}

int detail::KivBasPrivateLogFormat::operator()(const char* format, KivBasLoggerBase* logger, ...) const
{
    va_list arguments;
    // The variable arguments follow logger, the last named parameter. The list passed on is never
    // null, so a null format selects the typed-value form.
    va_start(arguments, logger);
    const int r = logger->Log(level, format, sourceFileId, line, KivBasGetLogBuildNumber(), KivBasGetLogRevision(),
                              KivBasGetLogTextMode(encode), &arguments);
    va_end(arguments);
    return r;
}

int KivBasFormatLogTypedValues(KivBasStringBase<char>& message, va_list* arguments)
{
    message.Clear();
    for (bool first = true;; first = false) {
        // Items are read until a tag falls outside 0 to 16. BOOL, 1, INT16, 255, END gives
        // 'BOOL:TRUE', 'INT16:0x00ff'; a list that starts with END gives an empty message. A
        // failed append leaves the items written so far.
        const int tag = va_arg(*arguments, int);
        if (tag < KIV_LOG_TAG_ERRORCODE || tag >= KIV_LOG_TAG_END)
            return KIV_OK;
        int r = message.Append(first ? "'" : ", '");
        if (KIV_SUCCEEDED(r))
            r = message.Append(TagName(tag));
        if (KIV_SUCCEEDED(r))
            r = AppendValue(message, tag, *arguments);
        if (KIV_SUCCEEDED(r))
            r = message.Append('\'');
        if (KIV_FAILED(r))
            return r;
    }
}

int KivBasBuildLogMessage(KivBasStringBase<char>& message, int options, const char* format, va_list* arguments,
                          int textMode)
{
    KivBasStringBase<char> text;
    int r;
    // Without an argument list the format is stored literally, so percent signs in it are not
    // expanded.
    const bool typed = arguments != nullptr && format == nullptr;
    if (typed)
        r = KivBasFormatLogTypedValues(text, arguments);
    else if (arguments != nullptr)
        r = KivBasFormatV(text, format, 0, *arguments);
    else
        r = text.Assign(format);
    if (KIV_FAILED(r))
        return r;

    // Done before the encoding, which would hide the line breaks. One character replaces another,
    // so the length stays the same.
    if (!typed && (options & KIV_LOG_OPTION_SINGLE_LINE) != 0) {
        for (unsigned i = 0; i < text.GetSizeInElements(); ++i)
            if (text[i] == '\n' || text[i] == '\r')
                text[i] = KIV_LOG_LINE_BREAK_REPLACEMENT;
    }

    // An empty text stays empty in every mode and gets no encoding mark.
    if (textMode != KIV_LOG_TEXT_PLAIN && !text.IsEmpty()) {
        KivBasStringBase<char> encoded;
        if (textMode == KIV_LOG_TEXT_PUBLIC_KEY || textMode == KIV_LOG_TEXT_PUBLIC_KEY_ALIAS)
            r = KivBasEncryptTextRsa(encoded, text);
        else
            r = KivBasScrambleText(encoded, text);
        // A failed encoding fails the whole call, so the readable text is not passed on in its
        // place.
        if (KIV_FAILED(r))
            return r;
        text.Swap(encoded);
    }
    // The work was done in a local string, so every failure above leaves the caller's message
    // untouched.
    message.Swap(text);
    return KIV_OK;
}
