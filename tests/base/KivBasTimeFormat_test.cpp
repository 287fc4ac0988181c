// Time texts: the three forms for UTC and for local zones (each zone in a child
// process), strftime limits, mail-date and log-stamp parsing, and agreement with
// python3's email.utils, time and datetime modules as independent oracles.
#include "base/KivBasTimeFormat.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/KivBasResult.h"
#include "support/KivTestChild.h"
#include "support/KivTestPython.h"

namespace {

// Checks that a time structure turns into ISO 8601, mail-date and log text, that mail dates and
// log stamps turn back, and which inputs are refused with which code. Tables of cases go through
// Format and Parse, which hide the library's string type and hand on the result code. Local zones
// are tried in a child process, whose exit status counts the failed checks. The last two tests
// give the same inputs to python3 and compare by position, so input and output order must match.
// Refused calls must leave the caller's text or structure as it was.
KivTimeStruct Make(unsigned short y, int mo, unsigned short d, unsigned short h, unsigned short mi,
                   unsigned short s, unsigned short ms = 0, int dow = 0)
{
    // Month and weekday come in as ints and are cast without a check, so that a table can hold
    // month 13. The constructor wants the weekday before the hour; Make takes it last so that
    // callers can leave it out, which gives 0.
    return KivTimeStruct(y, static_cast<KivMonth>(mo), d, static_cast<KivDayOfWeek>(dow), h, mi, s, ms, 0, 0);
}

std::string Show(const KivTimeStruct& t)
{
    char text[96];
    std::snprintf(text, sizeof(text), "%04u-%02d-%02u %02u:%02u:%02u.%03u dow %d", t.year,
                  static_cast<int>(t.month), t.day, t.hour, t.minute, t.second, t.millisecond,
                  static_cast<int>(t.dayOfWeek));
    return text;
}

std::string Format(const KivTimeStruct& t, KivTimeFormatType type, bool universal, int* result = nullptr)
{
    KivBasStringBase<char> text;
    const int r = KivFormatTimeStructure(t, type, text, universal);
    if (result != nullptr) {
        *result = r;
    }
    return text.GetValue();
}

int Parse(KivTimeStruct& t, KivTimeFormatType type, const char* text)
{
    KivBasStringBase<char> source;
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and so works only in
    // void functions.
    EXPECT_EQ(source.Assign(text), KIV_OK);
    return KivParseTimeStructure(t, type, source);
}

// Zone checks run in a child (the time zone is process-wide): the exit status
// is the number of failed checks, each described on stderr.
using kivtest::ChildExitStatus;

// Returns 1 for a mismatch and 0 for a match, so that callers can add several checks up into one
// exit status.
int Check(const std::string& got, const std::string& expected, const char* zone)
{
    if (got != expected) {
        std::fprintf(stderr, "TZ=%s: got \"%s\", expected \"%s\"\n", zone, got.c_str(), expected.c_str());
        return 1;
    }
    return 0;
}

using kivtest::RunPython;

time_t ToTimeT(const KivTimeStruct& t)
{
    unsigned long long value = 0;
    EXPECT_EQ(KivConvertStructToKivTime(value, t), KIV_OK);
    time_t seconds = 0;
    EXPECT_EQ(KivConvertKivTimeToTimeT(seconds, value), KIV_OK);
    return seconds;
}

// Single-digit minute, second and millisecond make missing zero padding visible, and 21:05 UTC
// already falls on the next day in zones far enough east.
const KivTimeStruct kSample = Make(2026, 12, 14, 21, 5, 9, 7, KIV_MONDAY);

TEST(KivBasTimeFormat, UniversalForms)
{
    EXPECT_EQ(Format(kSample, KivTimeFormatIso8601, true), "2026-12-14T21:05:09Z");
    EXPECT_EQ(Format(kSample, KivTimeFormatMailDate, true), "Mon, 14 Dec 2026 21:05:09 GMT");
    EXPECT_EQ(Format(kSample, KivTimeFormatLog, true), "2026-12-14 21:05:09,007");
    // The log form never converts, whatever the flag.
    EXPECT_EQ(Format(kSample, KivTimeFormatLog, false), "2026-12-14 21:05:09,007");
    // The day name comes from the date, not from the structure's day of week.
    EXPECT_EQ(Format(Make(2026, 12, 14, 21, 5, 9, 0, KIV_FRIDAY), KivTimeFormatMailDate, true),
              "Mon, 14 Dec 2026 21:05:09 GMT");
    EXPECT_EQ(Format(Make(2028, 2, 29, 0, 0, 0, 999), KivTimeFormatLog, true), "2028-02-29 00:00:00,999");
}

TEST(KivBasTimeFormat, LocalZoneSuffixes)
{
    struct Case {
        const char* zone;
        KivTimeFormatType type;
        const char* expected;
    };
    // POSIX zone strings count hours west of Greenwich as positive, the reverse of the suffix in
    // the text: CET-1 is +01:00 and turns 21:05:09 into 22:05:09. LINT-14 gives 35:05:09, which is
    // 11:05:09 on Tuesday the 15th, so the day name must follow the local date. A zero offset is
    // written as Z or GMT, not as +00:00.
    const Case cases[] = {
        {"CET-1", KivTimeFormatIso8601, "2026-12-14T22:05:09+01:00"},
        {"CET-1", KivTimeFormatMailDate, "Mon, 14 Dec 2026 22:05:09 +01:00"},
        {"EST5", KivTimeFormatMailDate, "Mon, 14 Dec 2026 16:05:09 -05:00"},
        {"EST5", KivTimeFormatIso8601, "2026-12-14T16:05:09-05:00"},
        {"UTC0", KivTimeFormatIso8601, "2026-12-14T21:05:09Z"},
        {"UTC0", KivTimeFormatMailDate, "Mon, 14 Dec 2026 21:05:09 GMT"},
        {"IST-5:30", KivTimeFormatIso8601, "2026-12-15T02:35:09+05:30"},
        {"NST3:30", KivTimeFormatMailDate, "Mon, 14 Dec 2026 17:35:09 -03:30"},
        {"LINT-14", KivTimeFormatMailDate, "Tue, 15 Dec 2026 11:05:09 +14:00"},
        {"XYZ11", KivTimeFormatIso8601, "2026-12-14T10:05:09-11:00"},
        // Daylight saving time in summer, none in winter.
        {"EST5EDT,M3.2.0,M11.1.0", KivTimeFormatIso8601, "2026-12-14T16:05:09-05:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChildExitStatus([&c] {
                      setenv("TZ", c.zone, 1);
                      // Makes the C library take over the TZ value just set, so it has to come
                      // after setenv and before the first conversion.
                      tzset();
                      int result = 0;
                      const std::string text = Format(kSample, c.type, false, &result);
                      // A wrong text and a wrong result code count one each, so 0 means that both
                      // were right.
                      return Check(text, c.expected, c.zone) + (result == KIV_OK ? 0 : 1);
                  }),
                  0)
            << c.zone << " " << c.expected;
    }
    // On 4 July this zone is on daylight saving time, four hours west: 12:00:00 becomes 08:00:00,
    // where the winter case above has -05:00.
    EXPECT_EQ(ChildExitStatus([] {
                  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
                  tzset();
                  return Check(Format(Make(2026, 7, 4, 12, 0, 0), KivTimeFormatIso8601, false),
                               "2026-07-04T08:00:00-04:00", "EST5EDT");
              }),
              0);
}

TEST(KivBasTimeFormat, StrftimeFormatLimits)
{
    KivBasStringBase<char> text;
    // strftime returns 0 both for an empty result and for a buffer that is too small, so an empty
    // format cannot be told from an overflow by that value and is expected to fail too.
    ASSERT_EQ(text.Assign("old"), KIV_OK);
    // Nothing produced is a failure, and the target keeps its text.
    EXPECT_EQ(KivFormatTimeStructure(kSample, "", text), KIV_E_FAILED);
    EXPECT_STREQ(text.GetValue(), "old");

    // Beyond the first limit the second one is tried.
    const std::string medium = std::string(600, 'x') + "%Y";
    EXPECT_EQ(KivFormatTimeStructure(kSample, medium.c_str(), text), KIV_OK);
    EXPECT_EQ(std::string(text.GetValue()), std::string(600, 'x') + "2026");
    EXPECT_EQ(text.GetSizeInElements(), 604u);

    // Just within and just beyond the second limit (which holds the terminator).
    const std::string fits(KIV_TIME_TEXT_SECOND_LIMIT - 1, 'y');
    EXPECT_EQ(KivFormatTimeStructure(kSample, fits.c_str(), text), KIV_OK);
    EXPECT_EQ(text.GetSizeInElements(), KIV_TIME_TEXT_SECOND_LIMIT - 1);
    // One character more: these characters and the terminator need one place beyond the limit, so
    // the call fails and text keeps what the call before put there, one character less than the
    // limit.
    const std::string tooLong(KIV_TIME_TEXT_SECOND_LIMIT, 'y');
    EXPECT_EQ(KivFormatTimeStructure(kSample, tooLong.c_str(), text), KIV_E_FAILED);
    EXPECT_EQ(text.GetSizeInElements(), KIV_TIME_TEXT_SECOND_LIMIT - 1);

    // The day of the year is not among the fields given to Make and has to be worked out: 334 days
    // up to the end of November plus 14 make 348.
    EXPECT_EQ(KivFormatTimeStructure(kSample, "%j|%H", text), KIV_OK);
    EXPECT_STREQ(text.GetValue(), "348|21");
}

TEST(KivBasTimeFormat, FormatRefusals)
{
    struct Case {
        KivTimeStruct time;
        int type;
        int result;
    };
    // Two kinds of refused time meet here: a field outside its range, such as month 13 or hour 24,
    // and a time whose fields are in range but which lies one second before 1970. The undefined
    // structure is reported with the same code as the second kind. Types 3 and -1 are refused
    // although the time itself is good.
    const Case cases[] = {
        {KIV_UNDEFINED_TIME_STRUCT, KivTimeFormatIso8601, KIV_E_TIME_NOT_REPRESENTABLE},
        {KIV_UNDEFINED_TIME_STRUCT, KivTimeFormatLog, KIV_E_TIME_NOT_REPRESENTABLE},
        {Make(1969, 12, 31, 23, 59, 59), KivTimeFormatMailDate, KIV_E_TIME_NOT_REPRESENTABLE},
        {Make(2026, 13, 1, 0, 0, 0), KivTimeFormatLog, KIV_E_TIME_FIELD_RANGE},
        {Make(2026, 1, 1, 24, 0, 0), KivTimeFormatIso8601, KIV_E_TIME_FIELD_RANGE},
        {kSample, 3, KIV_E_INVALID_ARG},
        {kSample, -1, KIV_E_INVALID_ARG},
    };
    for (const Case& c : cases) {
        for (bool universal : {true, false}) {
            KivBasStringBase<char> text;
            ASSERT_EQ(text.Assign("old"), KIV_OK);
            EXPECT_EQ(KivFormatTimeStructure(c.time, static_cast<KivTimeFormatType>(c.type), text, universal),
                      c.result)
                << Show(c.time) << " type " << c.type;
            EXPECT_STREQ(text.GetValue(), "old");
        }
    }
    KivBasStringBase<char> text;
    EXPECT_EQ(KivFormatTimeStructure(kSample, static_cast<const char*>(nullptr), text), KIV_E_INVALID_ARG);
}

struct ParseCase {
    const char* text;
    int result;
    // Read only when result is KIV_OK; the refused cases leave it empty.
    KivTimeStruct expected;
};

// Parses each text into a structure filled beforehand: an accepted text gives
// the expected structure, a refused one leaves the structure untouched.
template <size_t N>
void CheckParses(KivTimeFormatType type, const ParseCase (&cases)[N], int untouchedDay)
{
    for (const ParseCase& c : cases) {
        // The fields from year to millisecond all differ, so a parser that wrote part of the
        // structure before failing is caught. The caller picks untouchedDay to differ from the
        // weekdays it expects.
        const KivTimeStruct untouched = Make(2000, 1, 2, 3, 4, 5, 6, untouchedDay);
        KivTimeStruct t = untouched;
        EXPECT_EQ(Parse(t, type, c.text), c.result) << c.text;
        const KivTimeStruct& expected = c.result == KIV_OK ? c.expected : untouched;
        // The weekday is compared apart from Equal, so a case also fails when nothing but the day
        // of week is wrong.
        EXPECT_TRUE(t.Equal(expected, KivTimeStruct::ResolutionNanosecond) && t.dayOfWeek == expected.dayOfWeek)
            << c.text << ": " << Show(t) << " expected " << Show(expected);
    }
}

TEST(KivBasTimeFormat, ParseMailDates)
{
    // The zone offset is subtracted to get UTC: 21:05:09 +0100 gives 20:05:09, and EST, five hours
    // west, gives 26:05:09, which is 02:05:09 on Tuesday the 15th. The expected weekdays are
    // therefore those of the UTC date. In the last case 00:30 +0100 on 1 January 1970 is 23:30 on
    // 31 December 1969, so the text is well formed but the instant lies before the epoch.
    const ParseCase cases[] = {
        {"Mon, 14 Dec 2026 21:05:09 +0100", KIV_OK, Make(2026, 12, 14, 20, 5, 9, 0, KIV_MONDAY)},
        {"14 Dec 2026 21:05:09 +0100", KIV_OK, Make(2026, 12, 14, 20, 5, 9, 0, KIV_MONDAY)},
        {"Mon, 14 Dec 2026 21:05:09 EST", KIV_OK, Make(2026, 12, 15, 2, 5, 9, 0, KIV_TUESDAY)},
        {"Mon, 14 Dec 2026 21:05:09 -0530", KIV_OK, Make(2026, 12, 15, 2, 35, 9, 0, KIV_TUESDAY)},
        {"Mon, 14 Dec 2026 21:05:09 GMT", KIV_OK, Make(2026, 12, 14, 21, 5, 9, 0, KIV_MONDAY)},
        {"Mon, 14 Dec 2026 21:05:09 UT", KIV_OK, Make(2026, 12, 14, 21, 5, 9, 0, KIV_MONDAY)},
        {"Mon, 14 Dec 2026 21:05:09 Z", KIV_OK, Make(2026, 12, 14, 21, 5, 9, 0, KIV_MONDAY)},
        // RFC 822's military letters, with its signs: A is one hour west.
        {"Mon, 14 Dec 2026 21:05:09 A", KIV_OK, Make(2026, 12, 14, 22, 5, 9, 0, KIV_MONDAY)},
        {"Mon, 14 Dec 2026 21:05:09 N", KIV_OK, Make(2026, 12, 14, 20, 5, 9, 0, KIV_MONDAY)},
        {"Mon, 14 Dec 2026 21:05:09 M", KIV_OK, Make(2026, 12, 15, 9, 5, 9, 0, KIV_TUESDAY)},
        {"Mon, 14 Dec 2026 21:05:09 Y", KIV_OK, Make(2026, 12, 14, 9, 5, 9, 0, KIV_MONDAY)},
        // Across a year and into a leap day.
        {"Thu, 31 Dec 2026 23:30:00 -0100", KIV_OK, Make(2027, 1, 1, 0, 30, 0, 0, KIV_FRIDAY)},
        {"1 Mar 2028 00:10:00 +0100", KIV_OK, Make(2028, 2, 29, 23, 10, 0, 0, KIV_TUESDAY)},
        // White space between the fields may be any amount; full names are read too.
        {"Monday,  14\tDecember 2026   21:05:09\t+0000", KIV_OK, Make(2026, 12, 14, 21, 5, 9, 0, KIV_MONDAY)},
        // The day name is not checked against the date; the day of week is computed.
        {"Fri, 14 Dec 2026 21:05:09 GMT", KIV_OK, Make(2026, 12, 14, 21, 5, 9, 0, KIV_MONDAY)},
        // No zone: the time is taken as the zone.
        {"Mon, 14 Dec 2026 21:05:09", KIV_E_MALFORMED_INPUT, {}},
        {"Mon, 14 Dec 2026 21:05:09 +01000", KIV_E_MALFORMED_INPUT, {}},
        {"Mon, 14 Dec 2026 21:05:09 +01x0", KIV_E_MALFORMED_INPUT, {}},
        {"Mon, 14 Dec 2026 21:05:09 *0100", KIV_E_MALFORMED_INPUT, {}},
        {"Mon, 14 Dec 2026 21:05:09 CET", KIV_E_MALFORMED_INPUT, {}},
        {"Mon, 14 Dec 2026 21:05:09 est", KIV_E_MALFORMED_INPUT, {}},
        {"Mon, 14 Dec 2026 21:05:09 UC", KIV_E_MALFORMED_INPUT, {}},
        {"Mon, 14 Dec 2026 21:05:09 B", KIV_E_MALFORMED_INPUT, {}},
        {"Mon, 14 Dec 2026 21:05:09 +0100 ", KIV_E_MALFORMED_INPUT, {}},
        {"Mon,14Dec2026", KIV_E_MALFORMED_INPUT, {}},
        {"", KIV_E_MALFORMED_INPUT, {}},
        // Month names match case-sensitively.
        {"Mon, 14 dec 2026 21:05:09 GMT", KIV_E_MALFORMED_INPUT, {}},
        {"Mon, 32 Dec 2026 21:05:09 GMT", KIV_E_MALFORMED_INPUT, {}},
        {"Mon, 14 Dec 2026 24:05:09 GMT", KIV_E_MALFORMED_INPUT, {}},
        // Text left between the date and the zone.
        {"Mon, 14 Dec 2026 21:05:09 junk GMT", KIV_E_MALFORMED_INPUT, {}},
        {"Mon, 14 Dec 2026 21:05 GMT", KIV_E_MALFORMED_INPUT, {}},
        // Accepted by the parser, refused by the conversion.
        {"Mon, 14 Dec 2026 21:05:60 GMT", KIV_E_TIME_FIELD_RANGE, {}},
        {"Mon, 14 Dec 1969 21:05:09 GMT", KIV_E_TIME_FIELD_RANGE, {}},
        {"Thu, 01 Jan 1970 00:30:00 +0100", KIV_E_TIME_NOT_REPRESENTABLE, {}},
    };
    // No expected result above falls on a Sunday, so a weekday left unwritten shows up.
    CheckParses(KivTimeFormatMailDate, cases, KIV_SUNDAY);
}

TEST(KivBasTimeFormat, ParseLogStamps)
{
    // Log stamps carry no zone, so the fields are taken over as they stand. The millisecond part
    // is read as a number, not by digit position: 12x gives 12 and 0007 gives 7. Its range has to
    // be checked before it is narrowed to an unsigned short, since 65543 is 65536 + 7 and would
    // otherwise pass as 7.
    const ParseCase cases[] = {
        {"2026-12-14 21:05:09,007", KIV_OK, Make(2026, 12, 14, 21, 5, 9, 7)},
        {"2026-12-14 21:05:09,999", KIV_OK, Make(2026, 12, 14, 21, 5, 9, 999)},
        {"2026-12-14 21:05:09,12x", KIV_OK, Make(2026, 12, 14, 21, 5, 9, 12)},
        {"2026-12-14 21:05:09,0007", KIV_OK, Make(2026, 12, 14, 21, 5, 9, 7)},
        {"2026-12-14 21:05:09,", KIV_E_MALFORMED_INPUT, {}},
        {"2026-12-14 21:05:09", KIV_E_MALFORMED_INPUT, {}},
        {"2026-12-14T21:05:09,007", KIV_E_MALFORMED_INPUT, {}},
        {"2026-13-14 21:05:09,007", KIV_E_MALFORMED_INPUT, {}},
        // A millisecond field out of its range would give a structure no
        // conversion accepts.
        {"2026-12-14 21:05:09,1000", KIV_E_MALFORMED_INPUT, {}},
        {"2026-12-14 21:05:09,65543", KIV_E_MALFORMED_INPUT, {}},
        {"2026-12-14 21:05:09,-5", KIV_E_INVALID_ARG, {}},  // a sign, as the number converter refuses it
        {"1969-12-14 21:05:09,007", KIV_E_TIME_FIELD_RANGE, {}},
    };
    CheckParses(KivTimeFormatLog, cases, KIV_SATURDAY);
}

TEST(KivBasTimeFormat, ParseOtherTypes)
{
    KivTimeStruct t = kSample;
    // ISO 8601 can be written but not read back, and that has a code of its own. An unknown type
    // is an invalid argument even when the text is a good log stamp.
    EXPECT_EQ(Parse(t, KivTimeFormatIso8601, "2026-12-14T21:05:09Z"), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(Parse(t, static_cast<KivTimeFormatType>(3), "2026-12-14 21:05:09,007"), KIV_E_INVALID_ARG);
    EXPECT_TRUE(t.Equal(kSample, KivTimeStruct::ResolutionNanosecond));
}

TEST(KivBasTimeFormat, FormattedTextsParseBack)
{
    // The second instant is the epoch itself, the lowest edge of the range. 2038-01-19 03:14:08 is
    // 2147483648 seconds after it, one more than a signed 32-bit count can hold.
    for (const KivTimeStruct& t : {kSample, Make(1970, 1, 1, 0, 0, 0, 0, KIV_THURSDAY),
                                   Make(2038, 1, 19, 3, 14, 8, 500, KIV_TUESDAY),
                                   Make(2099, 12, 31, 23, 59, 59, 1, KIV_THURSDAY)}) {
        KivTimeStruct back;
        EXPECT_EQ(Parse(back, KivTimeFormatMailDate, Format(t, KivTimeFormatMailDate, true).c_str()), KIV_OK);
        // Mail dates have no milliseconds, so the 500 and the 1 are lost and only whole seconds
        // can be compared; the log form below keeps them.
        EXPECT_TRUE(back.Equal(t, KivTimeStruct::ResolutionSecond)) << Show(back);
        EXPECT_EQ(back.dayOfWeek, t.dayOfWeek);
        EXPECT_EQ(Parse(back, KivTimeFormatLog, Format(t, KivTimeFormatLog, true).c_str()), KIV_OK);
        EXPECT_TRUE(back.Equal(t, KivTimeStruct::ResolutionNanosecond)) << Show(back);
    }
    // A local text read back gives the same instant, also with a half-hour zone.
    EXPECT_EQ(ChildExitStatus([] {
                  setenv("TZ", "IST-5:30", 1);
                  tzset();
                  // The text is Tue, 15 Dec 2026 02:35:09 +05:30; with the zone rewritten as +0530
                  // it must lead back to 21:05:09 on Monday the 14th.
                  const std::string local = Format(kSample, KivTimeFormatMailDate, false);
                  // The local suffix has a colon; the mail date's numeric zone has none.
                  std::string zone = local.substr(local.rfind(' ') + 1);
                  zone.erase(zone.find(':'), 1);
                  const std::string text = local.substr(0, local.rfind(' ') + 1) + zone;
                  KivTimeStruct back;
                  if (Parse(back, KivTimeFormatMailDate, text.c_str()) != KIV_OK) {
                      return 1;
                  }
                  return Check(Show(back), Show(Make(2026, 12, 14, 21, 5, 9, 0, KIV_MONDAY)), "IST-5:30");
              }),
              0);
}

TEST(KivBasTimeFormat, CheckEnd)
{
    struct Case {
        const char* rest;
        bool accepted;
    };
    // After white space, the rest may be empty, start with GMT, or be a sign followed by a digit.
    // What follows GMT does not count, so GMTX passes, while a lone sign, a lone G and UTC do not.
    const Case cases[] = {
        {"", true},        {"   ", true},   {" \t\n", true}, {"GMT", true}, {"  GMTX", true},
        {"+1", true},      {" -0", true},   {"+", false},    {"-x", false}, {"G", false},
        {"x", false},      {" UTC", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_end(c.rest), c.accepted) << "\"" << c.rest << "\"";
    }
    EXPECT_FALSE(check_end(nullptr));
}

TEST(KivBasTimeFormat, OwnStrptime)
{
    struct Case {
        const char* text;
        const char* format;
        int consumed;  // -1: no match
        int mon;
        int wday;
    };
    // With %m0%% the month takes two digits, 10, which is tm_mon 9; the literal 0 and the percent
    // sign then use up the rest of 100%. A space in the format matches a run of white space of any
    // length, even none, as ab against a b shows. Day 0, minute 61, %j and a lone percent sign are
    // refused.
    const Case cases[] = {
        {"March 5", "%B %d", 7, 2, 0},
        {"Mar 5", "%b %d", 5, 2, 0},
        {"Marx", "%h", 3, 2, 0},
        {"mar", "%b", -1, 0, 0},
        {"Thursday,", "%A,", 9, 0, 4},
        {"Thu,", "%a,", 4, 0, 4},
        {"   7", "%d", 4, 0, 0},
        {"0", "%d", -1, 0, 0},
        {"100%", "%m0%%", 4, 9, 0},
        {"12:61:00", "%T", -1, 0, 0},
        {"1", "%j", -1, 0, 0},
        {"1", "%", -1, 0, 0},
        {"x", "y", -1, 0, 0},
        {"a \t\n b", "a b", 6, 0, 0},
        {"ab", "a b", 2, 0, 0},
    };
    for (const Case& c : cases) {
        // Zeroed for each case, so fields that the format does not set compare as 0.
        tm broken{};
        const char* end = detail::KivStrptime(c.text, c.format, &broken);
        if (c.consumed < 0) {
            EXPECT_EQ(end, nullptr) << c.text << " / " << c.format;
            continue;
        }
        ASSERT_NE(end, nullptr) << c.text << " / " << c.format;
        EXPECT_EQ(end - c.text, c.consumed) << c.text << " / " << c.format;
        EXPECT_EQ(broken.tm_mon, c.mon) << c.text;
        EXPECT_EQ(broken.tm_wday, c.wday) << c.text;
    }
    tm broken{};
    ASSERT_NE(detail::KivStrptime("2026-12-14 21:05:09", "%Y-%m-%d %T", &broken), nullptr);
    // tm counts years from 1900 and months from 0: 2026 is 126 and December is 11.
    EXPECT_EQ(broken.tm_year, 126);
    EXPECT_EQ(broken.tm_mon, 11);
    EXPECT_EQ(broken.tm_mday, 14);
    EXPECT_EQ(broken.tm_hour, 21);
    EXPECT_EQ(broken.tm_min, 5);
    EXPECT_EQ(broken.tm_sec, 9);

    // The C library's strptime is still its own: it reads %j, which ours refuses.
    tm library{};
    EXPECT_NE(strptime("348", "%j", &library), nullptr);
    EXPECT_EQ(library.tm_yday, 347);

    EXPECT_STREQ(detail::get_abweekday_name(0), "Sun");
    EXPECT_STREQ(detail::get_abweekday_name(6), "Sat");
    // One past the last valid index; the name lookups answer null outside their range, as for -1
    // below.
    EXPECT_EQ(detail::get_abweekday_name(7), nullptr);
    EXPECT_STREQ(detail::get_abmonth_name(11), "Dec");
    EXPECT_EQ(detail::get_abmonth_name(-1), nullptr);
}

// Mail dates that python's email.utils reads as well: both must give the same instant.
TEST(KivBasTimeFormat, MailDatesAgreeWithPython)
{
    const std::vector<std::string> texts = {
        "Mon, 14 Dec 2026 21:05:09 +0100", "14 Dec 2026 21:05:09 +0100",
        "Mon, 14 Dec 2026 21:05:09 -0530", "Mon, 14 Dec 2026 21:05:09 +0000",
        "Mon, 14 Dec 2026 21:05:09 -0000", "Tue, 1 Jan 2030 00:00:00 +1400",
        "Sat, 1 Jan 2000 00:00:00 -1200",  "Thu, 31 Dec 2026 23:59:59 -2359",
        "Fri, 29 Feb 2028 12:00:00 +0930", "Mon, 14 Dec 2026 21:05:09 GMT",
        "Mon, 14 Dec 2026 21:05:09 UT",    "Mon, 14 Dec 2026 21:05:09 Z",
        "Mon, 14 Dec 2026 21:05:09 EST",   "Mon, 14 Dec 2026 21:05:09 EDT",
        "Mon, 14 Dec 2026 21:05:09 CST",   "Mon, 14 Dec 2026 21:05:09 CDT",
        "Mon, 14 Dec 2026 21:05:09 MST",   "Mon, 14 Dec 2026 21:05:09 MDT",
        "Mon, 14 Dec 2026 21:05:09 PST",   "Mon, 14 Dec 2026 21:05:09 PDT",
        "Thu, 01 Jan 1970 05:00:00 EST",   "Tue, 19 Jan 2038 03:14:08 +0000",
        "Sun, 7 Jun 2099 08:09:10 +0200",  "Wed, 30 Sep 2026 12:34:56 -0800",
        "Monday, 14 December 2026 21:05:09 +0100",
    };
    // Prints one line for each input, even for a date python cannot read, so that output line i
    // belongs to text i.
    const std::string script =
        "import sys, email.utils\n"
        "for line in sys.stdin:\n"
        "    parsed = email.utils.parsedate_tz(line.strip())\n"
        "    print('none' if parsed is None else email.utils.mktime_tz(parsed))\n";
    const std::vector<std::string> oracle = RunPython(script, texts);
    ASSERT_EQ(oracle.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        KivTimeStruct t;
        ASSERT_EQ(Parse(t, KivTimeFormatMailDate, texts[i].c_str()), KIV_OK) << texts[i];
        EXPECT_EQ(std::to_string(ToTimeT(t)), oracle[i]) << texts[i];
    }
}

// A spread of instants written in the three universal forms, compared with
// python's email.utils.formatdate, datetime.isoformat and the logging stamp.
TEST(KivBasTimeFormat, UniversalFormsAgreeWithPython)
{
    std::vector<std::string> input;
    std::vector<KivTimeStruct> times;
    unsigned long long state = 0x2545F4914F6CDD1Dull;
    for (int i = 0; i < 200; ++i) {
        // A linear congruential generator with a fixed start value, so each run tries the same 200
        // instants; the unsigned product wraps modulo 2^64, which is defined. The low bits of such
        // a generator repeat quickly, so the values below are taken after a shift. The modulus for
        // the seconds is 84006 days of 86400 seconds, which ends at the start of 2200.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Seconds from 1970 to about 2200, and a millisecond.
        const unsigned long long seconds = (state >> 11) % 7258118400ull;
        const unsigned int millisecond = static_cast<unsigned int>((state >> 3) % 1000);
        KivTimeStruct t;
        ASSERT_EQ(KivConvertKivTimeToStruct(t, KIV_TIME_UNIX_EPOCH + seconds * KIV_TIME_TICKS_PER_SECOND +
                                                   millisecond * KIV_TIME_TICKS_PER_MILLISECOND),
                  KIV_OK);
        times.push_back(t);
        input.push_back(std::to_string(seconds) + " " + std::to_string(millisecond));
    }
    // fromtimestamp is given UTC because it would use the local zone otherwise; tzinfo is then
    // removed so that isoformat writes no +00:00 before the added Z. Each input yields three
    // lines: mail date, ISO 8601 and log stamp.
    const std::string script =
        "import sys, email.utils, datetime\n"
        "for line in sys.stdin:\n"
        "    s, ms = (int(x) for x in line.split())\n"
        "    d = datetime.datetime.fromtimestamp(s, datetime.timezone.utc).replace(tzinfo=None)\n"
        "    print(email.utils.formatdate(s, usegmt=True))\n"
        "    print(d.isoformat() + 'Z')\n"
        "    print(d.strftime('%Y-%m-%d %H:%M:%S') + ',%03d' % ms)\n";
    const std::vector<std::string> oracle = RunPython(script, input);
    ASSERT_EQ(oracle.size(), 3 * times.size());
    for (size_t i = 0; i < times.size(); ++i) {
        EXPECT_EQ(Format(times[i], KivTimeFormatMailDate, true), oracle[3 * i]) << input[i];
        EXPECT_EQ(Format(times[i], KivTimeFormatIso8601, true), oracle[3 * i + 1]) << input[i];
        EXPECT_EQ(Format(times[i], KivTimeFormatLog, true), oracle[3 * i + 2]) << input[i];
    }
}

}  // namespace
