// The keyword table, the argument splitter of the line servers' requests and
// the address check of the SMTP envelope commands.
#include "tcpd/frontends/TcpdRequestParser.h"

#include "tcpd/frontends/TcpdReplies.h"
#include "tcpd/frontends/TcpdResult.h"

namespace detail {
namespace {

// A request type is the index of its row, and the first matching row wins, so order matters.
// "spamver", "spamupdate" and "spamreload" must stand before "spam", and "MAIL FROM:" before
// "mail", or the shorter keyword would take their requests. A keyword that includes CR LF matches
// only a line that ends right there: "DATA x" matches no row.
constexpr TcpdKeyword KEYWORDS[TCPD_REQUEST_NONE] = {
    TcpdMakeFixedText("HELO"),
    TcpdMakeFixedText("EHLO"),
    TcpdMakeFixedText("MAIL FROM:"),
    TcpdMakeFixedText("RCPT TO:"),
    TcpdMakeFixedText("DATA\r\n"),
    TcpdMakeFixedText("NOOP"),
    TcpdMakeFixedText("RSET\r\n"),
    TcpdMakeFixedText("RESET\r\n"),
    TcpdMakeFixedText("mail"),
    TcpdMakeFixedText("parm"),
    TcpdMakeFixedText("scan"),
    TcpdMakeFixedText("kivver\r\n"),
    TcpdMakeFixedText("ubover\r\n"),
    TcpdMakeFixedText("spamver\r\n"),
    TcpdMakeFixedText("spamupdate\r\n"),
    TcpdMakeFixedText("spamreload\r\n"),
    TcpdMakeFixedText("learnspam"),
    TcpdMakeFixedText("spam"),
    TcpdMakeFixedText("learnham"),
    TcpdMakeFixedText("ham"),
    TcpdMakeFixedText("quit\r\n"),
};

// The splitter's states.
enum SplitState : int { BETWEEN = 0, AFTER_SEPARATOR = 1, IN_DOUBLE_QUOTES = 2, IN_SINGLE_QUOTES = 3, IN_WORD = 4 };

// ASCII only, as the C locale has it: bytes 0x80 and above are never folded.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithIgnoringCase(const char* text, unsigned int length, const TcpdKeyword& keyword)
{
    // Checked first so that the loop never reads past the text, which needs no terminating NUL.
    if (length < keyword.length)
        return false;
    for (unsigned int i = 0; i < keyword.length; ++i) {
        if (LowerAscii(text[i]) != LowerAscii(keyword.text[i]))
            return false;
    }
    return true;
}

// Control characters and white space of the C locale; bytes 0x80 and above
// are ordinary.
bool IsSeparator(char c)
{
    // Where char is signed, bytes from 0x80 up are negative and would pass the test below 0x20;
    // UTF-8 names would then be split.
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F || u == ' ';
}

}  // namespace
}  // namespace detail

// Has no range check: type must be below TCPD_REQUEST_NONE, which is itself one past the last row.
const TcpdKeyword& TcpdGetKeyword(int type) { return detail::KEYWORDS[type]; }

int TcpdMatchKeyword(const char* text, unsigned int length)
{
    for (int type = 0; type < TCPD_REQUEST_NONE; ++type) {
        if (detail::StartsWithIgnoringCase(text, length, detail::KEYWORDS[type]))
            return type;
    }
    return TCPD_REQUEST_NONE;
}

// Takes one request per object: after a success every further call is refused. After a failure
// m_parsed stays false, so the getters go on answering KIV_E_TCPD_WRONG_STATE and show no
// half-split arguments.
int TcpdRequestParser::SetRequest(const char* text, unsigned int length)
{
    if (m_parsed)
        return KIV_E_TCPD_WRONG_STATE;
    int result = m_request.Assign(text, text + length);
    if (KIV_FAILED(result))
        return result;
    result = Parse();
    if (KIV_SUCCEEDED(result))
        m_parsed = true;
    return result;
}

int TcpdRequestParser::GetRequestType(int& type) const
{
    if (!m_parsed)
        return KIV_E_TCPD_WRONG_STATE;
    type = m_type;
    return KIV_OK;
}

// The count and the error code share the return value, so a caller has to rule out a failure
// before using it as a count.
int TcpdRequestParser::GetArgumentCount() const
{
    if (!m_parsed)
        return KIV_E_TCPD_WRONG_STATE;
    return static_cast<int>(m_arguments.GetSize());
}

int TcpdRequestParser::GetArgument(KivBasStringBase<char>& text, unsigned int index) const
{
    if (!m_parsed)
        return KIV_E_TCPD_WRONG_STATE;
    if (index >= m_arguments.GetSize())
        return KIV_E_TCPD_FAILURE;
    return text.Assign(m_arguments[index]);
}

int TcpdRequestParser::MatchKeyword()
{
    m_type = TcpdMatchKeyword(m_request.GetValue(), m_request.GetSizeInElements());
    return m_type == TCPD_REQUEST_NONE ? KIV_E_TCPD_NO_KEYWORD : KIV_OK;
}

// Stores the bytes from first up to, but not including, last. The two are equal for an empty pair
// of quotes, which thus still counts as an argument.
int TcpdRequestParser::StoreArgument(unsigned int first, unsigned int last)
{
    KivBasStringBase<char> argument;
    int result = argument.Assign(m_request.GetValue() + first, last - first);
    if (KIV_SUCCEEDED(result))
        result = m_arguments.PushBack(argument);
    return result;
}

// Walks the text behind the keyword once. For scan "a b" c with its CR LF, the quote at 5 stores
// bytes 6 to 8 as one argument, the word starting at 11 is stored when the CR at 12 is met, and
// the LF is skipped. A word is stored only at the separator behind it, so the request must still
// have its line end.
int TcpdRequestParser::SplitArguments(bool singleQuotes)
{
    using namespace detail;
    const char* text = m_request.GetValue();
    const unsigned int length = m_request.GetSizeInElements();
    const auto isQuote = [singleQuotes](char c) { return c == '"' || (singleQuotes && c == '\''); };
    unsigned int wordStart = 0;
    // An argument may follow the keyword directly, as in MAIL FROM:<a@b>. Every keyword has at
    // least three characters, so looking at text[i - 1] stays inside the text.
    unsigned int i = TcpdGetKeyword(m_type).length;
    while (i < length) {
        const char c = text[i];
        switch (m_splitState) {
        case BETWEEN:
        case AFTER_SEPARATOR:
            if (IsSeparator(c)) {
                m_splitState = AFTER_SEPARATOR;
            } else if (isQuote(c) && text[i - 1] != '\\') {
                // The argument runs to the first matching quote that no
                // backslash escapes; the backslashes stay.
                unsigned int close = i + 1;
                // Only the kind of quote that opened the argument closes it: "it's" in double
                // quotes is one argument.
                while (close < length && (text[close] != c || text[close - 1] == '\\'))
                    ++close;
                if (close == length)
                    return KIV_E_TCPD_FAILURE;
                const int result = StoreArgument(i + 1, close);
                if (KIV_FAILED(result))
                    return result;
                // A closing quote acts as a separator, so another argument may follow it without a
                // space.
                m_splitState = AFTER_SEPARATOR;
                i = close;
            } else {
                wordStart = i;
                m_splitState = IN_WORD;
            }
            break;
        case IN_WORD:
            if (IsSeparator(c)) {
                const int result = StoreArgument(wordStart, i);
                if (KIV_FAILED(result))
                    return result;
                m_splitState = AFTER_SEPARATOR;
            } else if (isQuote(c)) {
                // A quote may not touch a word.
                return KIV_E_TCPD_FAILURE;
            }
            break;
        default:
            break;
        }
        ++i;
    }
    m_endReached = true;
    return KIV_OK;
}

// Both kinds of quotes group words here.
int KivRequestParser::Parse()
{
    const int result = MatchKeyword();
    return KIV_FAILED(result) ? result : SplitArguments(true);
}

int SmtpRequestParser::Parse()
{
    const int result = MatchKeyword();
    return KIV_FAILED(result) ? result : SplitArguments(false);
}

// Returns a reply id, not a result code: TCPD_REPLY_OK accepts the line. The path runs from the
// first '<' to the last '>'. In MAIL FROM:<a@b> plus CR LF these are at 10 and 14 of 17 bytes and
// the '@' is at 12, so every check passes.
int TcpdCheckAddressLine(const char* line, unsigned int length, bool nullPathAllowed)
{
    // Line ends inside an address would let one command smuggle another to
    // the next server; a NUL would cut the line short there.
    for (unsigned int i = 0; i + 2 < length; ++i) {
        if (line[i] == '\0' || line[i] == '\r' || line[i] == '\n')
            return TCPD_REPLY_BAD_ADDRESS;
    }
    unsigned int lt = length;
    unsigned int gt = length;
    unsigned int at = length;
    for (unsigned int i = 0; i < length; ++i) {
        if (line[i] == '<' && lt == length)
            lt = i;
        if (line[i] == '>')
            gt = i;
    }
    if (lt == length || gt == length)
        return TCPD_REPLY_BAD_ADDRESS;
    // The length test comes first, so line[length - 2] is read only when there are at least three
    // bytes.
    const bool lastBeforeCrLf = gt + 3 == length && line[length - 2] == '\r' && line[length - 1] == '\n';
    // Differences are unsigned: a '>' before the '<' counts as far apart.
    if (gt - lt <= 1) {
        // The empty path <> is accepted only where the caller allows it and the line ends right
        // behind it.
        if (nullPathAllowed && gt == lt + 1 && lastBeforeCrLf)
            return TCPD_REPLY_OK;
        return TCPD_REPLY_BAD_ADDRESS;
    }
    for (unsigned int i = 0; i <= gt; ++i) {
        if (line[i] == '@')
            at = i;
    }
    // The last '@' up to the '>' counts and needs at least one character on each side: <@b> and
    // <a@> are refused. Without any '@' the check is skipped, so a bare local name such as
    // <postmaster> passes.
    if (at != length && (gt - at <= 1 || at - lt <= 1))
        return TCPD_REPLY_BAD_ADDRESS;
    // Only the final CR LF may follow the address.
    return lastBeforeCrLf ? TCPD_REPLY_OK : TCPD_REPLY_GARBAGE;
}
