// Double formatting goes through one narrow scratch text, which the UTF-16
// form widens: every character of it is ASCII. Parsing is one template for
// both character types.
#include "base/daemon/KivBasNumberConversion.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/KivBasNumberText.h"

#include "base/KivBasFormat.h"
#include "base/KivBasResult.h"

namespace {

// Sign, one digit, the point, 19 digits, "e", the exponent's sign, three
// exponent digits and the NUL.
constexpr unsigned kDoubleTextRoom = 28;
constexpr unsigned kMaxDigitsAfterPoint = 19;
constexpr unsigned kMaxPrecisionWithOwnDigits = 20;

// A parsed value that reached infinity from its digits.
constexpr int KIV_W_NUMBER_OVERFLOW = static_cast<int>(0xA0010045u);
// Exponents beyond this give 0 or infinity at once.
constexpr unsigned kMaxExponent = 700;
constexpr unsigned kDecimal = 10;

// Accepts only ASCII digits; digits of other scripts in UTF-16 text end a number.
template <typename C>
bool IsDigit(C c)
{
    return c >= static_cast<C>('0') && c <= static_cast<C>('9');
}

// Only meaningful after IsDigit has accepted c; other characters would give a wrong or wrapped
// value.
template <typename C>
unsigned DigitValue(C c)
{
    return static_cast<unsigned>(c - static_cast<C>('0'));
}

// Whether text starts with the lower-case word, in any case.
template <typename C>
bool StartsWithWord(const C* text, const char* word)
{
    // No length is checked here, so the caller must make sure that text has as many characters as
    // word. Only ASCII capitals are lowered before the comparison.
    for (; *word != 0; ++text, ++word) {
        C c = *text;
        if (c >= static_cast<C>('A') && c <= static_cast<C>('Z'))
            c = static_cast<C>(c - 'A' + 'a');
        if (c != static_cast<C>(*word))
            return false;
    }
    return true;
}

// The shared exit for an unwanted character. stop must not be null, so callers test it first.
template <typename C>
int Stopped(const C** stop, const C* at)
{
    *stop = at;
    return KIV_E_INVALID_ARG;
}

template <typename C>
int ParseDouble(double& out, const C* text, unsigned length, const C** stop, int wordsAllowed)
{
    // The marker is replaced by the real length here, so the rest of the parser needs only one
    // bound and never looks for the NUL.
    if (length == 0xFFFFFFFFu) {
        length = 0;
        while (text[length] != 0)
            ++length;
    }
    unsigned pos = 0;
    bool negative = false;
    if (pos < length && (text[pos] == static_cast<C>('-') || text[pos] == static_cast<C>('+')))
        negative = text[pos++] == static_cast<C>('-');

    // pos never exceeds length, so the subtraction cannot wrap. Three characters are what the two
    // short words need for their comparison.
    if (wordsAllowed == 1 && length - pos >= 3) {
        unsigned word = 0;
        if (StartsWithWord(text + pos, "nan")) {
            out = std::numeric_limits<double>::quiet_NaN();
            word = 3;
        } else if (StartsWithWord(text + pos, "inf")) {
            out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
            // The long word is compared only when 8 characters are left. "infin" therefore counts
            // as "inf", and stop, if given, points at the second "i".
            word = length - pos >= 8 && StartsWithWord(text + pos, "infinity") ? 8 : 3;
        }
        // out is already stored when trailing text is refused: "nanx" with stop gives
        // KIV_E_INVALID_ARG and still a NaN. Errors in the numeric part below leave out unchanged.
        if (word != 0)
            return stop && pos + word < length ? Stopped(stop, text + pos + word) : KIV_OK;
    }

    // Gathered in long double, to lose less in the repeated steps of ten. Empty text passes
    // through all steps and gives 0 with KIV_OK.
    long double value = 0;
    bool anyDigit = false;
    for (; pos < length && IsDigit(text[pos]); ++pos, anyDigit = true)
        value = value * kDecimal + DigitValue(text[pos]);
    if (pos < length && (text[pos] == static_cast<C>(',') || text[pos] == static_cast<C>('.'))) {
        long double scale = 1;
        // For "12.5" the scale becomes 0.1 and 5 * 0.1 is added to 12. Digits here count for
        // anyDigit too, so ".5e1" is accepted.
        for (++pos; pos < length && IsDigit(text[pos]); ++pos, anyDigit = true) {
            scale /= kDecimal;
            value += DigitValue(text[pos]) * scale;
        }
    }
    bool stopped = false;
    int result = KIV_OK;
    if (pos < length && (text[pos] == static_cast<C>('e') || text[pos] == static_cast<C>('E'))) {
        // Kept because an exponent without digits is reported at its letter: "1e+x" sets stop to
        // the "e", not to the "x".
        const unsigned ePos = pos++;
        // An exponent with no digit before it, as in "e5", is an error even without stop, unlike
        // other misplaced characters.
        if (!anyDigit) {
            if (stop)
                *stop = text + ePos;
            return KIV_E_INVALID_ARG;
        }
        bool negativeExponent = false;
        if (pos < length && (text[pos] == static_cast<C>('-') || text[pos] == static_cast<C>('+')))
            negativeExponent = text[pos++] == static_cast<C>('-');
        unsigned exponent = 0;
        // Without stop, "2ex" is read as 2, the exponent staying 0. Text that ends right after the
        // "e" is accepted in the same way, with or without stop.
        if (pos < length && !IsDigit(text[pos])) {
            if (stop)
                return Stopped(stop, text + ePos);
            stopped = true;
        }
        // Past the limit the exponent stays there instead of wrapping round.
        for (; !stopped && pos < length && IsDigit(text[pos]); ++pos)
            if (exponent <= kMaxExponent)
                exponent = exponent * kDecimal + DigitValue(text[pos]);
        // The exponent had digits, so here stop points at the character after them: the "x" in
        // "1e5x".
        if (!stopped && pos < length) {
            if (stop)
                return Stopped(stop, text + pos);
            stopped = true;
        }
        // A zero value is kept apart so that "0e999" gives 0 and not infinity. The digit loop lets
        // exponent pass the limit once, to 7009 at most, which is enough to get here.
        if (exponent > kMaxExponent)
            value = negativeExponent || value == 0 ? 0 : std::numeric_limits<long double>::infinity();
        else
            for (unsigned i = 0; i < exponent; ++i)
                value = negativeExponent ? value / kDecimal : value * kDecimal;
    } else if (pos < length && stop) {
        return Stopped(stop, text + pos);
    }
    // Narrowing can itself reach infinity: "1e400" may fit a long double but not a double. The
    // test therefore looks at out, not at value.
    out = static_cast<double>(negative ? -value : value);
    if (std::isinf(out))
        result = KIV_W_NUMBER_OVERFLOW;
    return result;
}

int FormatDouble(char (&scratch)[kDoubleTextRoom], unsigned& length, double value, unsigned precision)
{
    if (std::isnan(value))
        return KivFormatString(KivCodePageDefault, scratch, kDoubleTextRoom, "nan", &length, 0);
    if (std::isinf(value))
        return KivFormatString(KivCodePageDefault, scratch, kDoubleTextRoom, value < 0 ? "-inf" : "inf", &length,
                               0);
    // The "*" in the format takes an int, hence the cast. Precision 3 shows two digits after the
    // point, so 1234.5 becomes "1.23e+03".
    return KivFormatString(KivCodePageDefault, scratch, kDoubleTextRoom, "%.*e", &length, 0,
                           static_cast<int>(KivBasDoublePrecisionDigits(precision)), value);
}

// Formats into scratch before looking at buffer, so a call with a null buffer can ask for the room
// needed.
template <typename C>
int ConvertDouble(C* buffer, unsigned bufferLength, double value, unsigned precision, unsigned* outLength)
{
    char scratch[kDoubleTextRoom];
    unsigned length = 0;
    const int r = FormatDouble(scratch, length, value, precision);
    if (KIV_FAILED(r))
        return r;
    // Equality is too small as well, because the NUL needs a place: 8 characters in a buffer of 8
    // report 9.
    if (buffer == nullptr || length >= bufferLength) {
        if (outLength)
            *outLength = length + 1;
        return KIV_E_BUFFER_TOO_SMALL;
    }
    // Runs to length inclusive to copy the NUL.
    for (unsigned i = 0; i <= length; ++i)
        buffer[i] = static_cast<C>(static_cast<unsigned char>(scratch[i]));
    if (outLength)
        *outLength = length;
    return KIV_OK;
}

}  // namespace

unsigned KivBasDoublePrecisionDigits(unsigned precision)
{
    // Handled apart because 0 - 1 would wrap to a huge count. Precisions 0 and 1 both give 0,
    // while 20 and 21 both give 19.
    if (precision == 0)
        return 0;
    return precision <= kMaxPrecisionWithOwnDigits ? precision - 1 : kMaxDigitsAfterPoint;
}

int KivBasConvertNumber2String(KivCodePage, char* buffer, unsigned bufferLength, double value, unsigned precision,
                               unsigned* outLength)
{
    return ConvertDouble(buffer, bufferLength, value, precision, outLength);
}

int KivBasConvertNumber2String(KivCodePage, unsigned short* buffer, unsigned bufferLength, double value,
                               unsigned precision, unsigned* outLength)
{
    return ConvertDouble(buffer, bufferLength, value, precision, outLength);
}

char* KivBasUInt64ToText(unsigned long long value, char* buffer, int radix)
{
    // Written first, so that a refused radix leaves an empty text. The conversion's result can be
    // ignored because even 64 binary digits and the NUL fit the room.
    buffer[0] = 0;
    if (radix >= detail::KIV_NUMBER_BASE_MIN && radix <= detail::KIV_NUMBER_BASE_MAX)
        (void)detail::KivBasConvertNumber2StringTemplate<unsigned long long, false, char>(
            buffer, KIV_INT64_TEXT_ROOM, value, radix, nullptr);
    return buffer;
}

char* KivBasInt64ToText(long long value, char* buffer, int radix)
{
    buffer[0] = 0;
    // Checked here too, before the sign is written; otherwise a refused radix would leave a lone
    // "-".
    if (radix < detail::KIV_NUMBER_BASE_MIN || radix > detail::KIV_NUMBER_BASE_MAX)
        return buffer;
    if (value >= 0)
        return KivBasUInt64ToText(static_cast<unsigned long long>(value), buffer, radix);
    // The sign takes one place and the digits follow at buffer + 1. The most negative value in
    // radix 2 fills the room exactly: sign, 64 digits and NUL make 66.
    buffer[0] = '-';
    // Negated in unsigned arithmetic, so that the most negative value stays exact.
    KivBasUInt64ToText(0 - static_cast<unsigned long long>(value), buffer + 1, radix);
    return buffer;
}

// The null test comes first because atoll must not be given a null pointer.
long long KivBasTextToInt64(const char* text) { return text ? std::atoll(text) : 0; }

int KivBasConvertString2Number(KivCodePage, double& value, const char* text, unsigned length, const char** stop,
                               int wordsAllowed)
{
    return ParseDouble(value, text, length, stop, wordsAllowed);
}

int KivBasConvertString2Number(KivCodePage, double& value, const unsigned short* text, unsigned length,
                               const unsigned short** stop, int wordsAllowed)
{
    return ParseDouble(value, text, length, stop, wordsAllowed);
}

int KivBasConvertString2Number(KivCodePage, unsigned& value, const unsigned short* text, unsigned length,
                               int radix, const unsigned short** stop)
{
    return detail::KivBasConvertString2NumberTemplate<unsigned, false, unsigned short>(value, text, length, radix,
                                                                                      stop);
}
