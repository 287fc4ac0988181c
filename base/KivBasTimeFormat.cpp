// Time texts in the ISO 8601, mail-date and log forms, and the parser of mail
// dates and log stamps with the module's own strptime for the C locale.
#include "base/KivBasTimeFormat.h"

#include <cctype>
#include <cstring>

#include "base/KivBasCharacter.h"
#include "base/KivBasCodePageConversion.h"
#include "base/KivBasFormat.h"
#include "base/KivBasResult.h"

namespace {

constexpr long long kSecondsPerHour = 3600;
constexpr long long kSecondsPerMinute = 60;
constexpr unsigned int kMaxMillisecond = 999;
constexpr int kTmYearBase = 1900;

// The index of a name is the value stored in tm_wday or tm_mon, so the full and the abbreviated
// tables must keep the same order and start with Sunday and January.
const char* const kWeekdayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
const char* const kAbWeekdayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
const char* const kAbMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// These counts bound each search and lookup in the name tables, so they must match the tables'
// lengths.
constexpr int kDaysPerWeek = 7;
constexpr int kMonthsPerYear = 12;

// std::isspace is undefined for negative values other than EOF; the cast keeps bytes above 127
// valid where char is signed.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Stops at the terminator at the latest, because a null character is not white space.
const char* SkipSpace(const char* p)
{
    while (IsSpace(*p)) {
        ++p;
    }
    return p;
}

// A decimal field of at most maxDigits digits within [low, high], after any
// white space, as POSIX strptime reads its numeric conversions.
const char* ReadNumber(const char* p, int maxDigits, int low, int high, int& value)
{
    p = SkipSpace(p);
    // At least one digit is required, so a sign or an empty rest is a mismatch.
    if (!KivIsASCIIDigitChar(*p)) {
        return nullptr;
    }
    int number = 0;
    // Reading stops at maxDigits even when more digits follow: with four digits, "20261" gives
    // 2026 and leaves "1" for the next part of the format. The limit of four in the conversion
    // table also keeps the number far from overflow.
    for (int digits = 0; digits < maxDigits && KivIsASCIIDigitChar(*p); ++digits, ++p) {
        number = number * 10 + (*p - '0');
    }
    if (number < low || number > high) {
        return nullptr;
    }
    value = number;
    return p;
}

// The numeric conversions of KivStrptime: at most `digits` digits within
// [low, high], stored in `field` less `bias`.
struct NumericConversion {
    char conversion;
    int digits;
    int low;
    int high;
    int bias;
    int tm::*field;
};

// Seconds go up to 60, so a leap second passes the parser here and is refused later by
// KivConvertTMToKivTimeStruct.
constexpr NumericConversion kNumericConversions[] = {
    {'d', 2, 1, 31, 0, &tm::tm_mday},
    {'e', 2, 1, 31, 0, &tm::tm_mday},
    {'m', 2, 1, 12, 1, &tm::tm_mon},
    {'Y', 4, 0, 9999, kTmYearBase, &tm::tm_year},
    {'H', 2, 0, 23, 0, &tm::tm_hour},
    {'M', 2, 0, 59, 0, &tm::tm_min},
    {'S', 2, 0, 60, 0, &tm::tm_sec},
};

const NumericConversion* FindNumericConversion(char conversion)
{
    for (const NumericConversion& numeric : kNumericConversions) {
        if (numeric.conversion == conversion) {
            return &numeric;
        }
    }
    return nullptr;
}

// Full names are tried before abbreviations, so "March" is not read as "Mar".
const char* ReadName(const char* p, const char* const* full, const char* const* abbreviated, int count,
                     int& value)
{
    // A failed match_string leaves p where it was, so the second attempt starts at the same
    // character. "May" stands in both month tables and gives index 4 either way.
    int index = detail::match_string(&p, full, count);
    if (index < 0) {
        index = detail::match_string(&p, abbreviated, count);
    }
    if (index < 0) {
        return nullptr;
    }
    value = index;
    return p;
}

// Formats with strftime into a string of the given limit; 0 when the output
// did not fit (or was empty), else 1; a negative result when the string cannot grow.
int TryStrftime(KivBasStringBase<char>& out, unsigned int limit, const char* format, const tm& broken)
{
    const int r = out.ResizeElements(limit);
    if (KIV_FAILED(r)) {
        return r;
    }
    // The limit passed to strftime includes the terminating null, so a limit of 255 holds at most
    // 254 characters. Output that did not fit cannot be used, and a retry writes the text again
    // from the start.
    return std::strftime(out.Begin(), limit, format, &broken) == 0 ? 0 : 1;
}

// The mail form ends in a space and the log form in a comma because the caller appends the zone or
// the milliseconds directly behind the result. An unknown type gives null, which the caller
// reports as KIV_E_INVALID_ARG.
const char* FormatOfType(KivTimeFormatType type)
{
    switch (type) {
    case KivTimeFormatIso8601:
        return "%Y-%m-%dT%H:%M:%S";
    case KivTimeFormatMailDate:
        return "%a, %d %b %Y %H:%M:%S ";
    case KivTimeFormatLog:
        return "%Y-%m-%d %H:%M:%S,";
    }
    return nullptr;
}

const char* UniversalSuffix(KivTimeFormatType type) { return type == KivTimeFormatIso8601 ? "Z" : "GMT"; }

// The local zone suffix: the difference between the UTC and the local value.
int AppendLocalSuffix(KivBasStringBase<char>& text, KivTimeFormatType type, unsigned long long utc,
                      unsigned long long local)
{
    KivTimeDifferenceStruct difference;
    // The earlier value must be passed as the start, since a negative difference would zero the
    // structure; the sign is recovered below from comparing the two values. With 12:00 UTC and
    // 07:00 local the difference is five hours, and local < utc gives "-05:00".
    const int r = local >= utc ? KivConvertKivTimeDifferenceToStruct(difference, utc, local)
                               : KivConvertKivTimeDifferenceToStruct(difference, local, utc);
    if (KIV_FAILED(r)) {
        return r;
    }
    // A local time equal to UTC gets the universal suffix instead of "+00:00".
    if (difference.hours == 0 && difference.minutes == 0) {
        return text.Append(UniversalSuffix(type));
    }
    return KivBasAppendFormat(text, "%s%02u:%02u", KIV_STRING_NPOS, local > utc ? "+" : "-",
                              static_cast<unsigned int>(difference.hours),
                              static_cast<unsigned int>(difference.minutes));
}

// hours is the zone's offset from UTC, negative to the west. It is negated when it becomes a
// correction.
struct NamedZone {
    const char* name;
    int hours;
};

// Zones by name with their offsets from UTC; the one-letter ones are those
// military zones of RFC 822 that the mail date accepts, with RFC 822's signs.
const NamedZone kNamedZones[] = {
    {"GMT", 0}, {"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6},
    {"PST", -8}, {"PDT", -7}, {"UT", 0},  {"A", -1},   {"M", -12},  {"N", 1},    {"Y", 12},
    {"Z", 0},
};

// The correction in seconds that brings a time in the zone to UTC.
int ReadZoneCorrection(const char* zone, long long& correction)
{
    const size_t length = std::strlen(zone);
    // Five characters can only be a numeric zone such as "+0100", because no name in the table is
    // longer than three.
    if (length == 5) {
        if ((zone[0] != '+' && zone[0] != '-') || !KivIsASCIIDigitChar(zone[1]) ||
            !KivIsASCIIDigitChar(zone[2]) || !KivIsASCIIDigitChar(zone[3]) || !KivIsASCIIDigitChar(zone[4])) {
            return KIV_E_MALFORMED_INPUT;
        }
        const long long hours = (zone[1] - '0') * 10 + (zone[2] - '0');
        const long long minutes = (zone[3] - '0') * 10 + (zone[4] - '0');
        const long long offset = hours * kSecondsPerHour + minutes * kSecondsPerMinute;
        // The correction has the opposite sign of the offset: "+0100" gives -3600, so 21:05 in
        // that zone becomes 20:05 UTC.
        correction = zone[0] == '+' ? -offset : offset;
        return KIV_OK;
    }
    if (length >= 1 && length <= 3) {
        for (const NamedZone& named : kNamedZones) {
            // The whole name must match, in upper case as in the table.
            if (std::strcmp(named.name, zone) == 0) {
                // EST with -5 hours gives +18000 seconds, which brings 07:00 EST to 12:00 UTC.
                correction = -named.hours * kSecondsPerHour;
                return KIV_OK;
            }
        }
    }
    return KIV_E_MALFORMED_INPUT;
}

int ParseMailDate(KivTimeStruct& time, char* text)
{
    tm broken{};
    broken.tm_isdst = -1;

    // The zone is what follows the last white space.
    char* cut = nullptr;
    // Searches backwards, looking at the character before p, so the start of the text is never
    // passed. A text that ends in white space leaves an empty zone, which ReadZoneCorrection
    // refuses.
    for (char* p = text + std::strlen(text); p != text; --p) {
        if (KivIsWhiteSpaceChar(p[-1])) {
            cut = p - 1;
            break;
        }
    }
    if (cut == nullptr) {
        return KIV_E_MALFORMED_INPUT;
    }
    *cut = '\0';
    long long correction = 0;
    // The zone starts just behind the terminator written over the white space; the date parser
    // below therefore sees only the part before it.
    int r = ReadZoneCorrection(cut + 1, correction);
    if (KIV_FAILED(r)) {
        return r;
    }

    // The day name is optional.
    const char* rest = detail::KivStrptime(text, "%a, ", &broken);
    if (rest == nullptr) {
        // The failed attempt may already have stored a weekday, for example when the name matched
        // but the comma was missing, so the field is reset before parsing restarts at the
        // beginning.
        broken.tm_wday = 0;
        rest = text;
    }
    rest = detail::KivStrptime(rest, "%d %b %Y %H:%M:%S ", &broken);
    // Covers both a failed match, where rest is null, and leftover text behind the seconds. A
    // "GMT" left there is accepted, as in "21:05:09 GMT +0100", where the correction comes from
    // the last part.
    if (!check_end(rest)) {
        return KIV_E_MALFORMED_INPUT;
    }
    KivTimeStruct parsed;
    r = KivConvertTMToKivTimeStruct(parsed, broken);
    if (KIV_FAILED(r)) {
        return r;
    }
    // The cast keeps the product signed; the tick constant is unsigned and would otherwise turn a
    // negative correction into a huge positive one. The shift can carry across day, month and
    // year: 00:30 +0100 on 1 January becomes 23:30 on 31 December.
    r = KivTimeStructApplyDifference(parsed, correction * static_cast<long long>(KIV_TIME_TICKS_PER_SECOND));
    if (KIV_FAILED(r)) {
        return r;
    }
    time = parsed;
    return r;
}

int ParseLogStamp(KivTimeStruct& time, const char* text)
{
    tm broken{};
    const char* rest = detail::KivStrptime(text, "%Y-%m-%d %T,", &broken);
    // The comma is part of the format, and at least one character must follow it.
    if (rest == nullptr || *rest == '\0') {
        return KIV_E_MALFORMED_INPUT;
    }
    KivTimeStruct parsed;
    const int r = KivConvertTMToKivTimeStruct(parsed, broken);
    if (KIV_FAILED(r)) {
        return r;
    }
    // The log form has no day name, so a parsed stamp carries Sunday whatever its date; the field
    // says nothing about the real weekday.
    parsed.dayOfWeek = KIV_SUNDAY;
    // Digits up to the first non-digit; what follows them is ignored. A value
    // beyond the field's range would make a structure no conversion accepts.
    // Like the number converter, a leading minus sign is refused.
    if (*rest == '-') {
        return KIV_E_INVALID_ARG;
    }
    unsigned int millisecond = 0;
    for (; KivIsASCIIDigitChar(*rest); ++rest) {
        millisecond = millisecond * 10 + static_cast<unsigned int>(*rest - '0');
        // Testing after each digit also keeps the number from overflowing on long input. "0007"
        // gives 7, while "1000" is refused at its fourth digit. The digits count whole
        // milliseconds, so "5" means 5, not 500.
        if (millisecond > kMaxMillisecond) {
            return KIV_E_MALFORMED_INPUT;
        }
    }
    parsed.millisecond = static_cast<unsigned short>(millisecond);
    time = parsed;
    return KIV_OK;
}

}  // namespace

int KivFormatTimeStructure(KivTimeStruct time, const char* format, KivBasStringBase<char>& text)
{
    if (format == nullptr) {
        return KIV_E_INVALID_ARG;
    }
    unsigned long long value = 0;
    int r = KivConvertStructToKivTime(value, time);
    if (KIV_FAILED(r)) {
        return r;
    }
    // The undefined time is no date: formatting it would print a year near 60000.
    if (value == KIV_UNDEFINED_TIME) {
        return KIV_E_TIME_NOT_REPRESENTABLE;
    }
    // time_t holds whole seconds, so milliseconds and smaller fields do not reach the strftime
    // output.
    time_t t = 0;
    r = KivConvertKivTimeToTimeT(t, value);
    if (KIV_FAILED(r)) {
        return r;
    }
    tm broken{};
    // The weekday and day of the year printed come from this calculation, not from time.dayOfWeek.
    if (gmtime_r(&t, &broken) == nullptr) {
        return KIV_E_FAILED;
    }
    KivBasStringBase<char> out;
    r = TryStrftime(out, KIV_TIME_TEXT_FIRST_LIMIT, format, broken);
    // An empty output looks the same to strftime's caller as one that did not fit, so it is also
    // retried and then reported as KIV_E_FAILED.
    if (r == 0) {
        r = TryStrftime(out, KIV_TIME_TEXT_SECOND_LIMIT, format, broken);
        if (r == 0) {
            return KIV_E_FAILED;
        }
    }
    if (KIV_FAILED(r)) {
        return r;
    }
    r = out.ResizeElements(KIV_STRING_NPOS);
    if (KIV_FAILED(r)) {
        return r;
    }
    text.Swap(out);
    return KIV_OK;
}

int KivFormatTimeStructure(KivTimeStruct time, KivTimeFormatType type, KivBasStringBase<char>& text,
                           bool universal)
{
    const char* format = FormatOfType(type);
    if (format == nullptr) {
        return KIV_E_INVALID_ARG;
    }
    KivBasStringBase<char> out;
    unsigned long long utc = 0;
    unsigned long long local = 0;
    int r = KIV_OK;
    // The log form skips the conversion even when universal is false.
    if (!universal && type != KivTimeFormatLog) {
        r = KivConvertStructToKivTime(utc, time);
        if (KIV_FAILED(r)) {
            return r;
        }
        // The conversion reports the undefined time without failing, so the value itself has to be
        // tested.
        if (utc == KIV_UNDEFINED_TIME) {
            return KIV_E_TIME_NOT_REPRESENTABLE;
        }
        // The conversion works in place; utc keeps the original value, which AppendLocalSuffix
        // needs to work out the offset.
        local = utc;
        r = KivConvertSystemTimeToLocalTime(local);
        if (KIV_FAILED(r)) {
            return r;
        }
        KivTimeStruct localStruct;
        r = KivConvertKivTimeToStruct(localStruct, local);
        if (KIV_FAILED(r)) {
            return r;
        }
        // The structure already holds local time and is formatted as if it were UTC, so no second
        // shift is applied.
        r = KivFormatTimeStructure(localStruct, format, out);
    } else {
        r = KivFormatTimeStructure(time, format, out);
    }
    if (KIV_FAILED(r)) {
        return r;
    }

    if (type == KivTimeFormatLog) {
        // Taken from the caller's structure because the strftime step dropped the milliseconds; 7
        // is padded to "007".
        r = KivBasAppendFormat(out, "%03u", KIV_STRING_NPOS, static_cast<unsigned int>(time.millisecond));
    } else if (universal) {
        r = out.Append(UniversalSuffix(type));
    } else {
        r = AppendLocalSuffix(out, type, utc, local);
    }
    if (KIV_FAILED(r)) {
        return r;
    }
    text.Swap(out);
    return r;
}

int KivParseTimeStructure(KivTimeStruct& time, KivTimeFormatType type, const KivBasStringBase<char>& text)
{
    // A private copy is needed because ParseMailDate writes a terminator into the text it parses.
    KivBasStringBase<char> work;
    int r = KivBasConvertString(work, text);
    if (KIV_FAILED(r)) {
        return r;
    }
    // An empty source leaves the work string without storage.
    char* value = work.GetBuffer(KIV_STRING_NPOS);
    if (value == nullptr) {
        return KIV_E_OUT_OF_MEMORY;
    }
    switch (type) {
    case KivTimeFormatIso8601:
        return KIV_E_NOT_SUPPORTED;
    case KivTimeFormatMailDate:
        return ParseMailDate(time, value);
    case KivTimeFormatLog:
        return ParseLogStamp(time, value);
    }
    return KIV_E_INVALID_ARG;
}

bool check_end(const char* rest)
{
    if (rest == nullptr) {
        return false;
    }
    rest = SkipSpace(rest);
    if (*rest == '\0' || std::strncmp(rest, "GMT", 3) == 0) {
        return true;
    }
    // The second character may be read because the first is a sign and so not the terminator.
    return (*rest == '+' || *rest == '-') && KivIsASCIIDigitChar(rest[1]);
}

namespace detail {

const char* get_abweekday_name(int day)
{
    return day >= 0 && day < kDaysPerWeek ? kAbWeekdayNames[day] : nullptr;
}

const char* get_abmonth_name(int month)
{
    // The month counts from zero like tm_mon, so 11 gives "Dec" and KIV_DECEMBER, which is 12,
    // gives null.
    return month >= 0 && month < kMonthsPerYear ? kAbMonthNames[month] : nullptr;
}

int match_string(const char** text, const char* const* names, int count)
{
    for (int i = 0; i < count; ++i) {
        const size_t length = std::strlen(names[i]);
        // The comparison stops at the end of a shorter text. Only the name's own length is
        // compared, so the first entry that is a prefix of the text wins and whatever follows it
        // is left to the caller.
        if (std::strncmp(*text, names[i], length) == 0) {
            *text += length;
            return i;
        }
    }
    return -1;
}

// Writes each field as soon as it is read: fields the format does not name keep the caller's
// values, and a later mismatch leaves the earlier ones changed. Callers therefore clear the tm
// first.
const char* KivStrptime(const char* text, const char* format, tm* result)
{
    if (text == nullptr || format == nullptr || result == nullptr) {
        return nullptr;
    }
    const char* p = text;
    int value = 0;
    while (*format != '\0') {
        if (IsSpace(*format)) {
            // White space in the format also matches none at all, so "%d %b" accepts "14Dec".
            p = SkipSpace(p);
            ++format;
            continue;
        }
        if (*format != '%') {
            // A text that has ended fails here too, since its terminator differs from the expected
            // character.
            if (*p != *format) {
                return nullptr;
            }
            ++p;
            ++format;
            continue;
        }
        ++format;
        // For a lone "%" at the end this reads the terminator and steps past it; the failed table
        // lookup below returns before format is read again.
        const char conversion = *format++;
        switch (conversion) {
        case '%':
            if (*p++ != '%') {
                return nullptr;
            }
            break;
        case 'n':
        case 't':
            p = SkipSpace(p);
            break;
        case 'a':
        case 'A':
            // Names, unlike numbers, do not skip leading white space; the format must provide for
            // it.
            p = ReadName(p, kWeekdayNames, kAbWeekdayNames, kDaysPerWeek, value);
            if (p == nullptr) {
                return nullptr;
            }
            result->tm_wday = value;
            break;
        case 'b':
        case 'B':
        case 'h':
            p = ReadName(p, kMonthNames, kAbMonthNames, kMonthsPerYear, value);
            if (p == nullptr) {
                return nullptr;
            }
            result->tm_mon = value;
            break;
        case 'T':
            // The nested call continues at p and fills the same tm. Its format contains no "%T",
            // so the recursion goes one level deep.
            p = KivStrptime(p, "%H:%M:%S", result);
            if (p == nullptr) {
                return nullptr;
            }
            break;
        default: {
            // Conversions this module does not know, and a lone "%" at the end, fail.
            const NumericConversion* numeric = FindNumericConversion(conversion);
            if (numeric == nullptr) {
                return nullptr;
            }
            p = ReadNumber(p, numeric->digits, numeric->low, numeric->high, value);
            if (p == nullptr) {
                return nullptr;
            }
            result->*(numeric->field) = value - numeric->bias;
            break;
        }
        }
    }
    return p;
}

}  // namespace detail
