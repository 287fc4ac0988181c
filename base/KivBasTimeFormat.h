// Time texts: a KivTimeStruct written in the ISO 8601, mail-date and log forms
// (or with any strftime format), and mail dates and log stamps parsed back into
// a structure. Parsing runs on the module's own strptime for the C locale.
#pragma once

#include <ctime>

#include "base/KivBasStringBase.h"
#include "base/KivBasTime.h"

enum KivTimeFormatType : int {
    // "2026-12-14T21:05:09Z", or with "+01:00" for local time.
    KivTimeFormatIso8601 = 0,
    // "Mon, 14 Dec 2026 21:05:09 GMT", or with "-05:00" for local time.
    KivTimeFormatMailDate = 1,
    // "2026-12-14 21:05:09,007": never converted, no zone.
    KivTimeFormatLog = 2,
};

// Longest strftime output tried first, and the one retry before giving up.
constexpr unsigned int KIV_TIME_TEXT_FIRST_LIMIT = 255;
constexpr unsigned int KIV_TIME_TEXT_SECOND_LIMIT = 1024;

// Formats the structure, read as UTC, with strftime. An output that is empty or
// longer than the second limit gives KIV_E_FAILED; the undefined time
// structure gives KIV_E_TIME_NOT_REPRESENTABLE. text changes only on success.
int KivFormatTimeStructure(KivTimeStruct time, const char* format, KivBasStringBase<char>& text);

// Writes the form of the type. universal false (ISO and mail date): the
// structure is taken as UTC, shown as local time with the local zone suffix;
// universal true: shown unchanged with "Z" or "GMT". Other types:
// KIV_E_INVALID_ARG. text changes only on success.
int KivFormatTimeStructure(KivTimeStruct time, KivTimeFormatType type, KivBasStringBase<char>& text,
                           bool universal);

// Parses a mail date (into UTC) or a log stamp. The ISO form is not read
// (KIV_E_NOT_SUPPORTED); a text that does not match its form gives
// KIV_E_MALFORMED_INPUT. time changes only on success.
int KivParseTimeStructure(KivTimeStruct& time, KivTimeFormatType type, const KivBasStringBase<char>& text);

// Accepts what may follow a parsed mail date: nothing but white space, "GMT",
// or a sign followed by a digit. A null pointer (a failed match) is refused.
bool check_end(const char* rest);

namespace detail {

// POSIX strptime in the C locale, under a name of its own so that it never
// stands in for the C library's. Supports %a %A %b %B %h %d %e %m %Y %H %M %S
// %T %n %t %%; white space in the format matches any amount of white space.
// Names match case-sensitively, the full name before the abbreviation.
// Returns the first character not consumed, or null when the text does not match.
const char* KivStrptime(const char* text, const char* format, tm* result);

// Matches one of count names at *text; on a match advances *text past it and
// returns the index, else -1.
int match_string(const char** text, const char* const* names, int count);

// English abbreviations: day 0 is "Sun", month 0 is "Jan"; null out of range.
const char* get_abweekday_name(int day);
const char* get_abmonth_name(int month);

}  // namespace detail
