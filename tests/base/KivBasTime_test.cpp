// Time values: conversions against known values and a python3 oracle, local
// time under several time zones (each in a child process), stamps and sleeps.
#include "base/KivBasTime.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/KivBasResult.h"
#include "support/KivTestChild.h"
#include "support/KivTestPython.h"

namespace {

// Exercises arithmetic on time values that count 100 ns ticks from 1601-01-01, so that 1970-01-01
// is tick 116444736000000000. The conversions return a result code and write an output argument;
// many tests load that argument with a marker first, to tell whether a failed call stored, cleared
// or left it alone. Structures are built by Make and mostly compared as text through Show, which
// makes failures readable and includes the weekday. Zone tests call SetZone inside the child
// before their first conversion, and there Check counts failures in place of the gtest macros.
constexpr unsigned long long kEpoch = 116444736000000000ull;
// Ten million ticks of 100 ns make one second. The 64-bit type keeps products such as
// 4102444800ull * kSecond from overflowing.
constexpr unsigned long long kSecond = 10000000ull;

// Month and weekday come in as plain int and are cast unchecked, so tests can build structures
// that are out of range, such as month 13 or weekday 7. The weekday defaults to 0 (Sunday)
// whatever the date is, so a test that compares it through Show must pass the right one.
KivTimeStruct Make(unsigned short y, int mo, unsigned short d, unsigned short h = 0,
                   unsigned short mi = 0, unsigned short s = 0, unsigned short ms = 0,
                   unsigned short us = 0, unsigned short ns = 0, int dow = 0)
{
    return KivTimeStruct(y, static_cast<KivMonth>(mo), d, static_cast<KivDayOfWeek>(dow), h, mi, s,
                         ms, us, ns);
}

// The layout has to match the print format of the python script in BreakdownAgreesWithPython
// character for character, because the two texts are compared directly. Unlike Compare, this text
// also shows a wrong weekday.
std::string Show(const KivTimeStruct& t)
{
    char text[96];
    std::snprintf(text, sizeof(text), "%04u-%02d-%02u %02u:%02u:%02u.%03u.%03u.%03u dow %d", t.year,
                  static_cast<int>(t.month), t.day, t.hour, t.minute, t.second, t.millisecond,
                  t.microsecond, t.nanosecond, static_cast<int>(t.dayOfWeek));
    return text;
}

// Local-time checks run in a child (TZ is process-wide): the child's exit
// status is the number of failed checks, which it describes on stderr.
using kivtest::ChildExitStatus;

// Returns 1 for a failure so that callers can sum the results into the child's exit status. An
// exit status keeps only 8 bits, so one child must stay below 256 checks; the zone test makes 12.
int Check(bool ok, const std::string& what)
{
    if (!ok) {
        std::fprintf(stderr, "child check failed: %s\n", what.c_str());
    }
    return ok ? 0 : 1;
}

void SetZone(const char* zone)
{
    // The final 1 overwrites a TZ inherited from the environment; with 0 an existing setting would
    // win and the expected offsets would not hold.
    setenv("TZ", zone, 1);
    // Must follow setenv: the C library caches the zone rules, and tzset makes it read TZ again.
    tzset();
}

// Each second count is converted to ticks and back. The way back starts from the last tick of the
// same second, so the conversion must cut off the fraction and not round it.
TEST(KivBasTime, TimeTRoundTrip)
{
    struct Case {
        time_t t;
        unsigned long long value;
    };
    const Case cases[] = {
        {0, kEpoch},
        {1, kEpoch + kSecond},
        {2147483647, kEpoch + 2147483647ull * kSecond},
        {2147483648, kEpoch + 2147483648ull * kSecond},      // 2038-01-19 03:14:08, past 32 bits
        {4102444800, kEpoch + 4102444800ull * kSecond},      // 2100-01-01
    };
    for (const Case& c : cases) {
        unsigned long long value = 0;
        EXPECT_EQ(KivConvertTimeTToKivTime(value, c.t), KIV_OK);
        EXPECT_EQ(value, c.value) << c.t;
        time_t back = 0;
        // For t = 1 this passes kEpoch + 19999999, which is 1.9999999 s after 1970 and must still
        // give 1.
        EXPECT_EQ(KivConvertKivTimeToTimeT(back, c.value + kSecond - 1), KIV_OK);
        EXPECT_EQ(back, c.t);
    }
    static_assert(sizeof(time_t) == 8, "time_t must not wrap in 2038");

    // The marker 77 shows that a refused conversion leaves the output as it was.
    time_t untouched = 77;
    EXPECT_EQ(KivConvertKivTimeToTimeT(untouched, kEpoch - 1), KIV_E_TIME_NOT_REPRESENTABLE);
    EXPECT_EQ(untouched, 77);

    // Before 1970 the signed formula gives a value before the epoch.
    unsigned long long early = 0;
    EXPECT_EQ(KivConvertTimeTToKivTime(early, -1), KIV_OK);
    // One second before 1970 is accepted in this direction, although the reverse conversion
    // refuses values below kEpoch.
    EXPECT_EQ(early, kEpoch - kSecond);
}

// timeval resolves microseconds, ten ticks each, so a round trip loses the last decimal digit of
// the tick count. The two directions also fail differently: towards timeval an early time is
// refused, while from timeval the value is stored along with the error.
TEST(KivBasTime, TimevalConversions)
{
    timeval tv{};
    // 1234567 ticks are 123456.7 microseconds, cut to 123456.
    EXPECT_EQ(KivConvertKivTimeToTimeval(tv, kEpoch + 3 * kSecond + 1234567), KIV_OK);
    EXPECT_EQ(tv.tv_sec, 3);
    EXPECT_EQ(tv.tv_usec, 123456);

    unsigned long long value = 0;
    EXPECT_EQ(KivConvertTimevalToKivTime(value, tv), KIV_OK);
    // The 7 odd ticks are gone: 123456 microseconds come back as 1234560 ticks.
    EXPECT_EQ(value, kEpoch + 3 * kSecond + 1234560);

    EXPECT_EQ(KivConvertKivTimeToTimeval(tv, kEpoch - 1), KIV_E_TIME_NOT_REPRESENTABLE);

    // A time before the epoch is still stored.
    timeval before{-1, 0};
    EXPECT_EQ(KivConvertTimevalToKivTime(value, before), KIV_E_TIME_NOT_REPRESENTABLE);
    EXPECT_EQ(value, kEpoch - kSecond);
    // So far before 1601 that the signed value is negative.
    timeval ancient{-20000000000ll, 0};
    EXPECT_EQ(KivConvertTimevalToKivTime(value, ancient), KIV_E_TIME_NOT_REPRESENTABLE);
}

TEST(KivBasTime, ValueToStructKnownValues)
{
    struct Case {
        unsigned long long value;
        int result;
        KivTimeStruct expected;
    };
    // The second row splits 12345678 ticks into 1 s, 234 ms, 567 us and 8 ticks, shown as 800 ns.
    // The fourth is the leap day of 2000, a century year that is a leap year because 400 divides
    // it. The last row maps the all-ones value to its own marker structure with an informational
    // result.
    const Case cases[] = {
        {kEpoch, KIV_OK, Make(1970, 1, 1, 0, 0, 0, 0, 0, 0, KIV_THURSDAY)},
        {kEpoch + 12345678, KIV_OK, Make(1970, 1, 1, 0, 0, 1, 234, 567, 800, KIV_THURSDAY)},
        {kEpoch + 2147483648ull * kSecond, KIV_OK, Make(2038, 1, 19, 3, 14, 8, 0, 0, 0, KIV_TUESDAY)},
        {kEpoch + 951782400ull * kSecond, KIV_OK, Make(2000, 2, 29, 0, 0, 0, 0, 0, 0, KIV_TUESDAY)},
        {KIV_UNDEFINED_TIME, KIV_I_UNDEFINED_TIME, KIV_UNDEFINED_TIME_STRUCT},
    };
    for (const Case& c : cases) {
        // Starts from a date that no row expects, so a call that returns the right code without
        // writing the structure still fails.
        KivTimeStruct got = Make(1999, 9, 9);
        EXPECT_EQ(KivConvertKivTimeToStruct(got, c.value), c.result) << c.value;
        EXPECT_EQ(Show(got), Show(c.expected)) << c.value;
    }
    EXPECT_EQ(KIV_UNDEFINED_TIME, 0xFFFFFFFFFFFFFFFFull);
    // The undefined structure is the day before tick 0, so it cannot collide with a date that a
    // tick count can express.
    EXPECT_EQ(Show(KIV_UNDEFINED_TIME_STRUCT), Show(Make(1600, 12, 31)));

    // Both error paths must leave this structure alone, the late one too, where the range is found
    // wrong only after the breakdown.
    KivTimeStruct unchanged = Make(1999, 9, 9);
    EXPECT_EQ(KivConvertKivTimeToStruct(unchanged, kEpoch - 1), KIV_E_TIME_NOT_REPRESENTABLE);
    // Far beyond year 30827: broken down, but out of the structure's range.
    EXPECT_EQ(KivConvertKivTimeToStruct(unchanged, KIV_UNDEFINED_TIME - 1), KIV_E_TIME_FIELD_RANGE);
    EXPECT_EQ(Show(unchanged), Show(Make(1999, 9, 9)));
}

// Covers the way from structure to ticks: the undefined marker, field ranges, day overflow within
// a month and the top of the range. The weekday must lie in 0 to 6 but is not compared with the
// date: 1970-01-01 is accepted here with weekday 0 although it was a Thursday.
TEST(KivBasTime, StructToValue)
{
    unsigned long long value = 0;
    EXPECT_EQ(KivConvertStructToKivTime(value, KIV_UNDEFINED_TIME_STRUCT), KIV_I_UNDEFINED_TIME);
    EXPECT_EQ(value, KIV_UNDEFINED_TIME);

    EXPECT_EQ(KivConvertStructToKivTime(value, Make(1970, 1, 1, 0, 0, 1, 234, 567, 800)), KIV_OK);
    EXPECT_EQ(value, kEpoch + 12345678);

    struct Bad {
        KivTimeStruct t;
        int result;
    };
    // Each row breaks one rule. Dates before 1970 are a different error from fields out of range,
    // and a single nanosecond added to the undefined structure turns it into an ordinary date that
    // is too early.
    const Bad bad[] = {
        {Make(1969, 12, 31), KIV_E_TIME_NOT_REPRESENTABLE},
        {Make(1600, 12, 31, 0, 0, 0, 0, 0, 1), KIV_E_TIME_NOT_REPRESENTABLE},  // not quite undefined
        {Make(1970, 13, 1), KIV_E_TIME_FIELD_RANGE},
        {Make(1970, 0, 1), KIV_E_TIME_FIELD_RANGE},
        {Make(1970, 1, 0), KIV_E_TIME_FIELD_RANGE},
        {Make(1970, 1, 1, 24), KIV_E_TIME_FIELD_RANGE},
        {Make(1970, 1, 1, 0, 60), KIV_E_TIME_FIELD_RANGE},
        {Make(1970, 1, 1, 0, 0, 60), KIV_E_TIME_FIELD_RANGE},
        {Make(1970, 1, 1, 0, 0, 0, 1000), KIV_E_TIME_FIELD_RANGE},
        {Make(1970, 1, 1, 0, 0, 0, 0, 0, 1000), KIV_E_TIME_FIELD_RANGE},
        {Make(1970, 1, 1, 0, 0, 0, 0, 0, 0, 7), KIV_E_TIME_FIELD_RANGE},
        {Make(30828, 1, 1), KIV_E_TIME_FIELD_RANGE},
    };
    for (const Bad& b : bad) {
        // Reset for each row, so that a value stored by one failing call cannot hide behind the
        // next.
        value = 5;
        EXPECT_EQ(KivConvertStructToKivTime(value, b.t), b.result) << Show(b.t);
        EXPECT_EQ(value, 5u) << Show(b.t);
    }

    // The day is not checked against the month: timegm normalises it.
    EXPECT_EQ(KivConvertStructToKivTime(value, Make(1970, 2, 31)), KIV_OK);
    KivTimeStruct normalised;
    EXPECT_EQ(KivConvertKivTimeToStruct(normalised, value), KIV_OK);
    // February 1970 has 28 days, so day 31 runs 3 days over and becomes March 3. The breakdown
    // also works out the real weekday, where the input had 0.
    EXPECT_EQ(Show(normalised), Show(Make(1970, 3, 3, 0, 0, 0, 0, 0, 0, KIV_TUESDAY)));

    // The last year the structure allows still converts and comes back.
    const KivTimeStruct last = Make(30827, 12, 31, 23, 59, 59, 999, 999, 900, KIV_SUNDAY);
    EXPECT_EQ(KivConvertStructToKivTime(value, last), KIV_OK);
    KivTimeStruct back;
    EXPECT_EQ(KivConvertKivTimeToStruct(back, value), KIV_OK);
    EXPECT_TRUE(back.Equal(last, KivTimeStruct::ResolutionNanosecond)) << Show(back);
}

// Breaks a spread of time values down and compares with python3's datetime.
TEST(KivBasTime, BreakdownAgreesWithPython)
{
    std::vector<unsigned long long> values;
    unsigned long long v = kEpoch;
    for (int i = 0; i < 60; ++i) {
        values.push_back(v);
        // The unit step is about 3.9 years and is multiplied by 1 to 7 in turn; the second term
        // shifts the fraction further each time. The 60 values reach roughly 900 years past 1970,
        // well within the range of python's datetime.
        v += 1234567890123457ull * (i % 7 + 1) + 98765431ull * i;  // years apart, odd fractions
    }
    // The last tick of the last year that python's datetime can hold; a later value would make the
    // script raise an exception.
    values.push_back(kEpoch + 253402300799ull * kSecond + 9999999);  // 9999-12-31 23:59:59.9999999

    std::ostringstream script;
    script << "import datetime\n"
           << "base = datetime.datetime(1601, 1, 1)\n"
           << "for v in [";
    for (unsigned long long value : values) {
        script << value << ",";
    }
    // datetime stops at microseconds, so v // 10 goes through timedelta and the leftover tick is
    // printed separately as (v % 10) * 100 ns. isoweekday() gives 7 for Sunday, and % 7 turns that
    // into the 0 used here.
    script << "]:\n"
           << "    d = base + datetime.timedelta(microseconds=v // 10)\n"
           << "    print('%04d-%02d-%02d %02d:%02d:%02d.%03d.%03d.%03d dow %d' % (d.year, d.month,"
           << " d.day, d.hour, d.minute, d.second, d.microsecond // 1000, d.microsecond % 1000,"
           << " (v % 10) * 100, d.isoweekday() % 7))\n";

    const std::vector<std::string> lines = kivtest::RunPython(script.str());
    size_t index = 0;
    // Bounded by both sizes, so missing output cannot cause a read past the end; the check after
    // the loop then reports how far it got.
    for (; index < lines.size() && index < values.size(); ++index) {
        const std::string& expected = lines[index];
        KivTimeStruct got;
        int result = KivConvertKivTimeToStruct(got, values[index]);
        EXPECT_EQ(result, KIV_OK) << values[index];
        EXPECT_EQ(Show(got), expected) << values[index];
        unsigned long long back = 0;
        EXPECT_EQ(KivConvertStructToKivTime(back, got), KIV_OK);
        // The structure resolves single ticks, so this round trip must be exact.
        EXPECT_EQ(back, values[index]);
    }
    EXPECT_EQ(index, values.size());
}

// tm counts years from 1900 and months from 0, so tm_year 150 with tm_mon 6 is July 2050. Going
// back, only what the structure holds can be restored: the daylight flag set in the source comes
// out as 0.
TEST(KivBasTime, TmConversions)
{
    tm source{};
    source.tm_year = 2050 - 1900;
    source.tm_mon = 6;
    source.tm_mday = 4;
    source.tm_wday = 1;
    source.tm_hour = 13;
    source.tm_min = 14;
    source.tm_sec = 15;
    source.tm_isdst = 1;
    KivTimeStruct t;
    EXPECT_EQ(KivConvertTMToKivTimeStruct(t, source), KIV_OK);
    EXPECT_EQ(Show(t), Show(Make(2050, 7, 4, 13, 14, 15, 0, 0, 0, KIV_MONDAY)));

    tm leap = source;
    leap.tm_sec = 60;  // a leap second is refused
    tm early = source;
    early.tm_year = 69;
    tm badDay = source;
    badDay.tm_wday = 7;
    // Each copy spoils one field of a valid tm: second 60, year 1969, weekday 7. All three are
    // refused without touching the output.
    for (const tm& bad : {leap, early, badDay}) {
        KivTimeStruct unchanged = Make(1999, 9, 9);
        EXPECT_EQ(KivConvertTMToKivTimeStruct(unchanged, bad), KIV_E_TIME_FIELD_RANGE);
        EXPECT_EQ(Show(unchanged), Show(Make(1999, 9, 9)));
    }

    tm out;
    // Filling with a non-zero pattern shows that tm_isdst and tm_yday are really written as 0 and
    // do not just happen to be 0.
    std::memset(&out, 0x5A, sizeof(out));
    EXPECT_EQ(KivConvertKivTimeStructToTM(out, t), KIV_OK);
    EXPECT_EQ(out.tm_year, 150);
    EXPECT_EQ(out.tm_mon, 6);
    EXPECT_EQ(out.tm_wday, 1);
    EXPECT_EQ(out.tm_isdst, 0);
    // July 4 is not day 0 of its year: tm_yday is not calculated, so callers must not rely on it.
    EXPECT_EQ(out.tm_yday, 0);

    std::memset(&out, 0x5A, sizeof(out));
    EXPECT_EQ(KivConvertKivTimeStructToTM(out, Make(1970, 1, 1, 0, 0, 0, 1000)), KIV_E_TIME_FIELD_RANGE);
    EXPECT_EQ(out.tm_year, 0);  // cleared even on failure
}

// Compare looks at fields from the year down to the given resolution and ignores finer ones, so
// January 1 and 2 are equal by month and differ by day. Resolutions outside the enumeration are
// pulled to the nearest end.
TEST(KivBasTime, Compare)
{
    const KivTimeStruct a = Make(2000, 1, 1);
    const KivTimeStruct b = Make(2000, 1, 2);
    EXPECT_EQ(a.Compare(b, KivTimeStruct::ResolutionDay), -1);
    EXPECT_EQ(b.Compare(a, KivTimeStruct::ResolutionDay), 1);
    EXPECT_EQ(a.Compare(b, KivTimeStruct::ResolutionMonth), 0);
    EXPECT_TRUE(a.Less(b, KivTimeStruct::ResolutionNanosecond));
    EXPECT_TRUE(a.Equal(b, static_cast<KivTimeStruct::ComparisonResolution>(0)));   // acts as year
    // Differs from a only in the nanoseconds and the weekday, which separates the two rules
    // checked below.
    const KivTimeStruct c = Make(2000, 1, 1, 0, 0, 0, 0, 0, 100, KIV_FRIDAY);
    EXPECT_EQ(a.Compare(c, static_cast<KivTimeStruct::ComparisonResolution>(42)), -1);  // acts as 9
    EXPECT_EQ(a.Compare(c, KivTimeStruct::ResolutionMicrosecond), 0);  // day of week ignored

    EXPECT_TRUE(a.IsValid());
    EXPECT_TRUE(KivTimeStruct().IsValid());
    // The undefined marker is recognised by the conversions but does not count as a valid time.
    EXPECT_FALSE(KIV_UNDEFINED_TIME_STRUCT.IsValid());
    EXPECT_FALSE(Make(1500, 6, 1).IsValid());

    KivTimeStruct init;
    init.Initialize(2001, KIV_MARCH, 4, KIV_SUNDAY, 5, 6, 7, 8, 9, 10);
    EXPECT_EQ(Show(init), Show(Make(2001, 3, 4, 5, 6, 7, 8, 9, 10, KIV_SUNDAY)));
    EXPECT_EQ(Show(KivTimeStruct()), Show(Make(1970, 1, 1)));
}

// Splits the distance between two values into fields. Days are the largest unit filled: 400 days
// stay 400 and are not carried into the two fields before them.
TEST(KivBasTime, Difference)
{
    KivTimeDifferenceStruct d(9, 9, 9, 9, 9, 9, 9, 9, 9);
    // 900612345670 ticks are 90061.234567 s: 1 day (86400 s), 1 h, 1 min, 1 s, 234 ms and 567 us.
    EXPECT_EQ(KivConvertKivTimeDifferenceToStruct(d, kEpoch, kEpoch + 900612345670ull), KIV_OK);
    EXPECT_TRUE(d.Equal(KivTimeDifferenceStruct(0, 0, 1, 1, 1, 1, 234, 567, 0)));

    EXPECT_EQ(KivConvertKivTimeDifferenceToStruct(d, kEpoch + 900612345670ull, kEpoch),
              KIV_W_NEGATIVE_TIME_DIFFERENCE);
    // A negative difference is only a warning, but it resets the structure to zeros; the errors
    // below leave it unchanged.
    EXPECT_TRUE(d.Equal(KivTimeDifferenceStruct()));

    EXPECT_EQ(KivConvertKivTimeDifferenceToStruct(d, kEpoch, kEpoch + 400ull * 86400 * kSecond + 3), KIV_OK);
    EXPECT_TRUE(d.Equal(KivTimeDifferenceStruct(0, 0, 400, 0, 0, 0, 0, 0, 300)));

    // Nine different numbers, so that a single overwritten or swapped field would show.
    d.Initialize(1, 2, 3, 4, 5, 6, 7, 8, 9);
    EXPECT_EQ(KivConvertKivTimeDifferenceToStruct(d, kEpoch, KIV_UNDEFINED_TIME), KIV_E_TIME_NOT_REPRESENTABLE);
    EXPECT_EQ(KivConvertKivTimeDifferenceToStruct(d, kEpoch - 1, kEpoch), KIV_E_TIME_NOT_REPRESENTABLE);
    EXPECT_TRUE(d.Equal(KivTimeDifferenceStruct(1, 2, 3, 4, 5, 6, 7, 8, 9)));
}

TEST(KivBasTime, ApplyDifference)
{
    KivTimeStruct t = Make(2040, 2, 28, 23, 0, 0);
    // The difference is a signed tick count, hence the cast. Two hours take 23:00 to 01:00 on the
    // next day, and 5 ticks appear as 500 ns; the weekday is recalculated from the default 0 to
    // Wednesday.
    EXPECT_EQ(KivTimeStructApplyDifference(t, 2 * 3600 * static_cast<long long>(kSecond) + 5), KIV_OK);
    EXPECT_EQ(Show(t), Show(Make(2040, 2, 29, 1, 0, 0, 0, 0, 500, KIV_WEDNESDAY)));  // leap year

    t = Make(1970, 1, 1);
    // One tick before 1970 is refused, and the structure keeps its old contents.
    EXPECT_EQ(KivTimeStructApplyDifference(t, -1), KIV_E_TIME_NOT_REPRESENTABLE);
    EXPECT_EQ(Show(t), Show(Make(1970, 1, 1)));
}

// Variant dates are days as a double, with 25569 for 1970-01-01 and the time of day as the
// fraction. 946684800 s are 10957 days, so noon on 2000-01-01 is 25569 + 10957 + 0.5 = 36526.5.
// That fraction is exact in binary, which is why the doubles can be compared with EXPECT_EQ.
TEST(KivBasTime, VariantTime)
{
    double date = 0;
    EXPECT_EQ(KivConvertKivTimeToVariantTime(date, kEpoch), KIV_OK);
    EXPECT_EQ(date, 25569.0);
    EXPECT_EQ(KivConvertKivTimeToVariantTime(date, kEpoch + 946684800ull * kSecond + 43200 * kSecond), KIV_OK);
    EXPECT_EQ(date, 36526.5);  // 2000-01-01 12:00

    unsigned long long value = 0;
    EXPECT_EQ(KivConvertVariantTimeToKivTime(value, 36526.5), KIV_OK);
    EXPECT_EQ(value, kEpoch + 946684800ull * kSecond + 43200 * kSecond);
    EXPECT_EQ(KivConvertVariantTimeToKivTime(value, 1.0), KIV_E_TIME_NOT_REPRESENTABLE);
    // Day 0 lies at tick 94353120000000000, and day 1 is 864000000000 ticks later. It is before
    // 1970, so the value comes with an error code.
    EXPECT_EQ(value, 94353120000000000ull + 864000000000ull);  // stored anyway
    // So far back that the tick count would be negative; only the result code is checked.
    EXPECT_EQ(KivConvertVariantTimeToKivTime(value, -1e12), KIV_E_TIME_NOT_REPRESENTABLE);

    EXPECT_EQ(KivConvertKivTimeToVariantTime(date, KIV_UNDEFINED_TIME), KIV_E_TIME_NOT_REPRESENTABLE);
    EXPECT_EQ(KivConvertKivTimeToVariantTime(date, kEpoch - 1), KIV_E_TIME_NOT_REPRESENTABLE);
}

// Setting the clock is refused for tick values and structures alike, so running this test does not
// change the host's time.
TEST(KivBasTime, NotSupported)
{
    EXPECT_EQ(KivSetSystemTime(kEpoch), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(KivSetSystemTime(KivTimeStruct()), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(KivSetLocalTime(kEpoch), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(KivSetLocalTime(KivTimeStruct()), KIV_E_NOT_SUPPORTED);
}

// The library's reading is taken between two gettimeofday calls and must lie between them. The
// order of the three calls is the whole check, and a clock set back in the middle would break it.
TEST(KivBasTime, SystemTimeFollowsWallClock)
{
    timeval before{};
    timeval after{};
    unsigned long long now = 0;
    gettimeofday(&before, nullptr);
    ASSERT_EQ(KivGetSystemTime(now), KIV_OK);
    gettimeofday(&after, nullptr);
    unsigned long long low = 0;
    unsigned long long high = 0;
    KivConvertTimevalToKivTime(low, before);
    KivConvertTimevalToKivTime(high, after);
    EXPECT_LE(low, now);
    EXPECT_GE(high, now);

    KivTimeStruct broken;
    ASSERT_EQ(KivGetSystemTime(broken), KIV_OK);
    // Only a plausibility check; it needs a host whose clock is set.
    EXPECT_GE(broken.year, 2024);
}

// Local time under fixed POSIX zone rules (no zone database needed).
struct ZoneCase {
    // POSIX notation counts hours west of Greenwich, so "JST-9" is nine hours ahead of UTC and
    // "EST5EDT" five behind.
    const char* zone;
    KivTimeStruct utc;
    KivTimeStruct local;
    // Seconds to add to UTC to get local time, so its sign is opposite to the one in the zone
    // text: "JST-9" goes with 32400.
    int offset;
};

TEST(KivBasTime, LocalTimeUnderSeveralZones)
{
    // The rows cover no shift, standard and daylight time under one rule (-18000 and -14400), a
    // shift across New Year that also changes the weekday, and a half-hour offset. Milliseconds
    // and finer fields must pass through unchanged.
    const ZoneCase cases[] = {
        {"UTC0", Make(2021, 1, 15, 12, 0, 0, 5, 6, 700, KIV_FRIDAY),
         Make(2021, 1, 15, 12, 0, 0, 5, 6, 700, KIV_FRIDAY), 0},
        {"EST5EDT,M3.2.0,M11.1.0", Make(2021, 1, 15, 12, 0, 0, 5, 6, 700, KIV_FRIDAY),
         Make(2021, 1, 15, 7, 0, 0, 5, 6, 700, KIV_FRIDAY), -18000},
        {"EST5EDT,M3.2.0,M11.1.0", Make(2021, 7, 15, 12, 30, 0, 0, 0, 0, KIV_THURSDAY),
         Make(2021, 7, 15, 8, 30, 0, 0, 0, 0, KIV_THURSDAY), -14400},
        {"JST-9", Make(2050, 12, 31, 20, 0, 0, 999, 0, 0, KIV_SATURDAY),
         Make(2051, 1, 1, 5, 0, 0, 999, 0, 0, KIV_SUNDAY), 32400},
        {"IST-5:30", Make(2100, 3, 1, 0, 0, 0, 0, 0, 0, KIV_MONDAY),
         Make(2100, 3, 1, 5, 30, 0, 0, 0, 0, KIV_MONDAY), 19800},
    };
    for (const ZoneCase& c : cases) {
        int failures = ChildExitStatus([&c]() {
            SetZone(c.zone);
            int bad = 0;
            unsigned long long utc = 0;
            unsigned long long local = 0;
            bad += Check(KivConvertStructToKivTime(utc, c.utc) == KIV_OK, "utc value");
            bad += Check(KivConvertStructToKivTime(local, c.local) == KIV_OK, "local value");

            // Converted in place to local and back, so the second step starts from the result of
            // the first and must return exactly to utc.
            unsigned long long value = utc;
            bad += Check(KivConvertSystemTimeToLocalTime(value) == KIV_OK, "to local");
            bad += Check(value == local, "to local value");
            bad += Check(KivConvertLocalTimeToSystemTime(value) == KIV_OK, "to system");
            bad += Check(value == utc, "to system value");

            KivTimeStruct t = c.utc;
            bad += Check(KivConvertSystemTimeToLocalTime(t) == KIV_OK, "struct to local");
            bad += Check(Show(t) == Show(c.local), "struct to local: " + Show(t));
            bad += Check(KivConvertLocalTimeToSystemTime(t) == KIV_OK, "struct to system");
            bad += Check(Show(t) == Show(c.utc), "struct to system: " + Show(t));

            time_t seconds = 0;
            KivConvertKivTimeToTimeT(seconds, utc);
            // Starts at 1, which no row expects, so the UTC row cannot pass with an offset that
            // was never written.
            int offset = 1;
            bad += Check(getCurrentTZDifferenceInSecs(offset, seconds) == KIV_OK, "offset");
            bad += Check(offset == c.offset, "offset " + std::to_string(offset));
            return bad;
        });
        EXPECT_EQ(failures, 0) << c.zone << " " << Show(c.utc);
    }
}

TEST(KivBasTime, LocalTimeUndefinedStaysUndefined)
{
    int failures = ChildExitStatus([]() {
        // A zone with a real offset is needed here: under UTC a wrongly shifted marker would look
        // the same as a kept one.
        SetZone("JST-9");
        int bad = 0;
        unsigned long long value = KIV_UNDEFINED_TIME;
        bad += Check(KivConvertSystemTimeToLocalTime(value) == KIV_I_UNDEFINED_TIME, "to local");
        bad += Check(KivConvertLocalTimeToSystemTime(value) == KIV_I_UNDEFINED_TIME, "to system");
        bad += Check(value == KIV_UNDEFINED_TIME, "value kept");
        KivTimeStruct t = KIV_UNDEFINED_TIME_STRUCT;
        bad += Check(KivConvertSystemTimeToLocalTime(t) == KIV_I_UNDEFINED_TIME, "struct");
        bad += Check(Show(t) == Show(KIV_UNDEFINED_TIME_STRUCT), "struct kept");
        // Nine hours ahead of UTC this tick would be past 1970 in local time; it is refused all
        // the same, in both directions.
        value = kEpoch - 1;
        bad += Check(KivConvertSystemTimeToLocalTime(value) == KIV_E_TIME_NOT_REPRESENTABLE, "early");
        bad += Check(KivConvertLocalTimeToSystemTime(value) == KIV_E_TIME_NOT_REPRESENTABLE, "early");
        return bad;
    });
    EXPECT_EQ(failures, 0);
}

// Local time is returned as ticks already moved by the zone offset, so it can be compared with
// system time plus nine hours. Two system readings enclose the local one.
TEST(KivBasTime, CurrentLocalTimeCarriesTheOffset)
{
    int failures = ChildExitStatus([]() {
        SetZone("JST-9");
        int bad = 0;
        unsigned long long before = 0;
        unsigned long long local = 0;
        unsigned long long after = 0;
        bad += Check(KivGetSystemTime(before) == KIV_OK, "system");
        bad += Check(KivGetLocalTime(local) == KIV_OK, "local");
        bad += Check(KivGetSystemTime(after) == KIV_OK, "system");
        const unsigned long long shift = 9ull * 3600 * kSecond;
        bad += Check(local % kSecond == 0, "whole seconds");
        // time() reads a coarser clock than gettimeofday, so allow one more second.
        bad += Check(local + 2 * kSecond > before + shift && local <= after + shift, "local value");

        KivTimeStruct broken;
        KivTimeStruct fromValue;
        bad += Check(KivGetLocalTime(broken) == KIV_OK, "local struct");
        bad += Check(KivConvertKivTimeToStruct(fromValue, local) == KIV_OK, "breakdown");
        // The structure is read later than the value, so midnight may fall between them. The dates
        // then differ, but the later reading has hour 0, which is accepted.
        bad += Check(broken.Equal(fromValue, KivTimeStruct::ResolutionDay) || broken.hour == 0,
                     "local date " + Show(broken));
        return bad;
    });
    EXPECT_EQ(failures, 0);
}

// The stamp is milliseconds cut to 32 bits, which wraps after about 49.7 days of the monotonic
// clock. Two stamps may therefore be subtracted but not compared directly.
TEST(KivBasTime, TimestampIsMonotonicMilliseconds)
{
    timespec before{};
    timespec after{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    const unsigned int stamp = KivGetTimestamp();
    clock_gettime(CLOCK_MONOTONIC, &after);
    const unsigned int low = static_cast<unsigned int>(before.tv_sec * 1000ull + before.tv_nsec / 1000000);
    const unsigned int high = static_cast<unsigned int>(after.tv_sec * 1000ull + after.tv_nsec / 1000000);
    // With low = 4294967290, stamp = 2 and high = 4 after a wrap, the differences are 8 and 10, so
    // the check still holds.
    EXPECT_LE(stamp - low, high - low);  // wrap-safe: low <= stamp <= high
    // The timeout class must count from the same origin as the stamp; a minute leaves room for a
    // slow machine.
    EXPECT_EQ(KivBasTimeout::GetCurrentTickCount() - stamp <= 60000u, true);
}

// Zero and negative durations are accepted as success and not reported as errors.
TEST(KivBasTime, SleepReturnsSuccess)
{
    EXPECT_EQ(KivSleep(0), KIV_OK);
    EXPECT_EQ(KivSleep(-5), KIV_OK);
    EXPECT_EQ(KivSleep(1), KIV_OK);
    EXPECT_EQ(KivSleep(1001), KIV_OK);  // crosses a whole second in the deadline
}

}  // namespace
