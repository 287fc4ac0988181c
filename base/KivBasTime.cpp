// Time values and their conversions, current time, local time, sleeps and
// millisecond stamps. Calendar work goes through the reentrant C library calls
// (gmtime_r, localtime_r, timegm, mktime) with a 64-bit time_t.
#include "base/KivBasTime.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/KivBasResult.h"
#include "base/sp_handle.h"

namespace {

// Converts between time values (64-bit counts of 100 ns ticks from 1601), calendar structures,
// time_t, timeval, tm and OLE dates, and reads the clocks. Calendar conversions take the whole
// seconds through time_t and a broken-down tm, while the part below a second is handled by plain
// arithmetic on the ticks. Conversions that start from a time value refuse dates before 1970.
// KIV_UNDEFINED_TIME is a marker, not a date, so it is tested before any arithmetic wherever it
// has a meaning of its own.
constexpr long long kEpochSeconds = 11644473600ll;  // 1601-01-01 to 1970-01-01
constexpr unsigned long long kTicksPerMicrosecond = 10;
constexpr unsigned long long kTicksPerMinute = 60 * KIV_TIME_TICKS_PER_SECOND;
constexpr unsigned long long kTicksPerHour = 60 * kTicksPerMinute;
constexpr unsigned long long kTicksPerDay = 24 * kTicksPerHour;
// 1899-12-30 00:00 UTC, day 0 of the OLE Automation date, as a time value.
constexpr unsigned long long kVariantZero = 94353120000000000ull;
// The length of kTicksPerDay as a double, 24 * 60 * 60 * 10,000,000, so that the division keeps
// the fraction of the day.
constexpr double kVariantTicksPerDay = 864000000000.0;
constexpr int kTmYearFirst = 70;      // 1970
constexpr int kTmYearLast = 28927;    // 30827
// The bounds of kTmYearFirst and kTmYearLast with 1900 added (28927 + 1900 = 30827); the two pairs
// have to change together.
constexpr unsigned short kYearFirst = 1970;
constexpr unsigned short kYearLast = 30827;
constexpr long long kNanosecondsPerMillisecond = 1000000;

// Seconds to ticks in wrapping 64-bit arithmetic: the two's-complement result
// of the signed formula, without overflow being undefined.
unsigned long long SecondsToTicks(long long seconds)
{
    // 0 seconds gives the 1970 epoch itself. For -1 the unsigned product wraps, and adding the
    // epoch wraps it back to the epoch less 10,000,000 ticks, one second earlier.
    return static_cast<unsigned long long>(seconds) * KIV_TIME_TICKS_PER_SECOND + KIV_TIME_UNIX_EPOCH;
}

bool InRange(int value, int low, int high) { return value >= low && value <= high; }

// The sign of a - b as -1, 0 or 1.
template <typename T>
int Sign(T a, T b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

// The whole seconds of a time value broken down by gmtime_r or localtime_r;
// the structure is unchanged on failure.
int BreakDownSeconds(KivTimeStruct& result, unsigned long long value, tm* (*breakDown)(const time_t*, tm*))
{
    // The function passed in decides between UTC and local fields. The ticks below a second are
    // lost here, so callers that need them take them from the value themselves.
    time_t t = 0;
    const int code = KivConvertKivTimeToTimeT(t, value);
    if (KIV_FAILED(code)) {
        return code;
    }
    tm broken{};
    if (breakDown(&t, &broken) == nullptr) {
        return KIV_E_FAILED;
    }
    return KivConvertTMToKivTimeStruct(result, broken);
}

}  // namespace

void KivTimeStruct::Initialize(unsigned short year_, KivMonth month_, unsigned short day_,
                               KivDayOfWeek dayOfWeek_, unsigned short hour_, unsigned short minute_,
                               unsigned short second_, unsigned short millisecond_,
                               unsigned short microsecond_, unsigned short nanosecond_)
{
    *this = KivTimeStruct(year_, month_, day_, dayOfWeek_, hour_, minute_, second_, millisecond_,
                          microsecond_, nanosecond_);
}

int KivTimeStruct::Compare(const KivTimeStruct& other, ComparisonResolution resolution) const
{
    // The depth says how many entries of the table below count; a resolution outside the
    // enumeration is clamped, which keeps the loop inside the table.
    int depth = resolution < ResolutionYear ? ResolutionYear
                : resolution > ResolutionNanosecond ? ResolutionNanosecond
                                                    : resolution;
    // Ordered from the most to the least significant field, because the first difference decides:
    // 2024-05-01 against 2024-04-30 gives 1 at the month, and the day's -1 is not looked at. The
    // order must match the ComparisonResolution values. The day of the week takes no part.
    const int results[] = {
        Sign(year, other.year),
        Sign(static_cast<int>(month), static_cast<int>(other.month)),
        Sign(day, other.day),
        Sign(hour, other.hour),
        Sign(minute, other.minute),
        Sign(second, other.second),
        Sign(millisecond, other.millisecond),
        Sign(microsecond, other.microsecond),
        Sign(nanosecond, other.nanosecond),
    };
    for (int i = 0; i < depth; ++i) {
        if (results[i] != 0) {
            return results[i];
        }
    }
    return 0;
}

// Valid means a date later than that of the undefined structure; the time of day and the ranges of
// the fields are not checked.
bool KivTimeStruct::IsValid() const { return Compare(KIV_UNDEFINED_TIME_STRUCT, ResolutionDay) > 0; }

void KivTimeDifferenceStruct::Initialize(unsigned short years_, unsigned short months_,
                                         unsigned short days_, unsigned short hours_,
                                         unsigned short minutes_, unsigned short seconds_,
                                         unsigned short milliseconds_, unsigned short microseconds_,
                                         unsigned short nanoseconds_)
{
    *this = KivTimeDifferenceStruct(years_, months_, days_, hours_, minutes_, seconds_, milliseconds_,
                                    microseconds_, nanoseconds_);
}

bool KivTimeDifferenceStruct::Equal(const KivTimeDifferenceStruct& other) const
{
    // Compares field by field without normalising, so 60 seconds and 1 minute are different.
    return years == other.years && months == other.months && days == other.days &&
           hours == other.hours && minutes == other.minutes && seconds == other.seconds &&
           milliseconds == other.milliseconds && microseconds == other.microseconds &&
           nanoseconds == other.nanoseconds;
}

int KivConvertKivTimeToTimeT(time_t& t, unsigned long long value)
{
    // This test also keeps the subtraction below from giving a negative time_t.
    if (value < KIV_TIME_UNIX_EPOCH) {
        return KIV_E_TIME_NOT_REPRESENTABLE;
    }
    t = static_cast<time_t>(static_cast<long long>(value / KIV_TIME_TICKS_PER_SECOND) - kEpochSeconds);
    return KIV_OK;
}

int KivConvertTimeTToKivTime(unsigned long long& value, time_t t)
{
    value = SecondsToTicks(t);
    return KIV_OK;
}

int KivConvertKivTimeToTimeval(timeval& tv, unsigned long long value)
{
    time_t seconds = 0;
    int result = KivConvertKivTimeToTimeT(seconds, value);
    if (KIV_FAILED(result)) {
        return result;
    }
    tv.tv_sec = seconds;
    // The remainder of the second in ticks, cut to microseconds: 1,234,567 ticks give 123,456, and
    // the last 7 ticks are dropped.
    tv.tv_usec = static_cast<suseconds_t>((value % KIV_TIME_TICKS_PER_SECOND) / kTicksPerMicrosecond);
    return KIV_OK;
}

int KivConvertTimevalToKivTime(unsigned long long& value, const timeval& tv)
{
    // The value is written even when the code returned reports a time before 1970.
    value = SecondsToTicks(tv.tv_sec) + static_cast<unsigned long long>(tv.tv_usec) * kTicksPerMicrosecond;
    // Read as signed: a second count before 1601 wraps to a negative value.
    return static_cast<long long>(value) < static_cast<long long>(KIV_TIME_UNIX_EPOCH)
               ? KIV_E_TIME_NOT_REPRESENTABLE
               : KIV_OK;
}

int KivConvertTMToKivTimeStruct(KivTimeStruct& result, const tm& source)
{
    // The seconds end at 59, so a leap second given as 60 is refused. On failure the result is
    // left as it was.
    if (!InRange(source.tm_year, kTmYearFirst, kTmYearLast) || !InRange(source.tm_mon, 0, 11) ||
        !InRange(source.tm_wday, 0, 6) || !InRange(source.tm_mday, 1, 31) ||
        !InRange(source.tm_hour, 0, 23) || !InRange(source.tm_min, 0, 59) ||
        !InRange(source.tm_sec, 0, 59)) {
        return KIV_E_TIME_FIELD_RANGE;
    }
    result = KivTimeStruct(static_cast<unsigned short>(source.tm_year + 1900),
                           static_cast<KivMonth>(source.tm_mon + 1),
                           static_cast<unsigned short>(source.tm_mday),
                           static_cast<KivDayOfWeek>(source.tm_wday),
                           static_cast<unsigned short>(source.tm_hour),
                           static_cast<unsigned short>(source.tm_min),
                           static_cast<unsigned short>(source.tm_sec), 0, 0, 0);
    return KIV_OK;
}

int KivConvertKivTimeStructToTM(tm& result, const KivTimeStruct& source)
{
    // Cleared before the checks, so a refused source leaves zeros, not old content. It also leaves
    // tm_isdst at 0, which a caller that means local time has to replace before mktime.
    std::memset(&result, 0, sizeof(result));
    // The day of the week must be in range although it is not checked against the date. A day of
    // 31 passes in every month.
    if (source.year < kYearFirst || source.year > kYearLast || !InRange(source.month, 1, 12) ||
        !InRange(source.dayOfWeek, 0, 6) || !InRange(source.day, 1, 31) || source.hour > 23 ||
        source.minute > 59 || source.second > 59 || source.millisecond > 999 ||
        source.microsecond > 999 || source.nanosecond > 999) {
        return KIV_E_TIME_FIELD_RANGE;
    }
    result.tm_year = source.year - 1900;
    result.tm_mon = source.month - 1;
    result.tm_wday = source.dayOfWeek;
    result.tm_mday = source.day;
    result.tm_hour = source.hour;
    result.tm_min = source.minute;
    result.tm_sec = source.second;
    return KIV_OK;
}

int KivConvertKivTimeToStruct(KivTimeStruct& result, unsigned long long value)
{
    // Has to come before the calendar conversion, which would take the marker for a number of
    // ticks.
    if (value == KIV_UNDEFINED_TIME) {
        result = KIV_UNDEFINED_TIME_STRUCT;
        return KIV_I_UNDEFINED_TIME;
    }
    // Built in a local structure, so that a failure leaves the caller's result alone.
    KivTimeStruct converted;
    const int code = BreakDownSeconds(converted, value, gmtime_r);
    if (KIV_FAILED(code)) {
        return code;
    }
    // Whole seconds from 1601 and from 1970 coincide, so these fields can be read straight from
    // the value: a remainder of 1,234,567 ticks gives 123 ms, 456 us and 700 ns.
    converted.millisecond = static_cast<unsigned short>((value / KIV_TIME_TICKS_PER_MILLISECOND) % 1000);
    converted.microsecond = static_cast<unsigned short>((value / kTicksPerMicrosecond) % 1000);
    converted.nanosecond = static_cast<unsigned short>((value % kTicksPerMicrosecond) * 100);
    result = converted;
    return KIV_OK;
}

int KivConvertStructToKivTime(unsigned long long& value, const KivTimeStruct& source)
{
    if (source.Equal(KIV_UNDEFINED_TIME_STRUCT, KivTimeStruct::ResolutionNanosecond)) {
        value = KIV_UNDEFINED_TIME;
        return KIV_I_UNDEFINED_TIME;
    }
    // Tested here to give an early year its own code; KivConvertKivTimeStructToTM would report it
    // as a field out of range.
    if (source.year < kYearFirst) {
        return KIV_E_TIME_NOT_REPRESENTABLE;
    }
    tm broken{};
    int code = KivConvertKivTimeStructToTM(broken, source);
    if (KIV_FAILED(code)) {
        return code;
    }
    // timegm reads the fields as UTC and normalises the day, so 31 April becomes 1 May. With the
    // year at 1970 or later no real result is negative, which leaves -1 to mean failure.
    time_t t = timegm(&broken);
    if (t == static_cast<time_t>(-1)) {
        return KIV_E_FAILED;
    }
    unsigned long long ticks = 0;
    KivConvertTimeTToKivTime(ticks, t);
    // The ticks below a second are added back here, since tm has no room for them. Nanoseconds are
    // cut to whole ticks: 150 ns count as 1 tick.
    value = ticks + source.millisecond * KIV_TIME_TICKS_PER_MILLISECOND +
            source.microsecond * kTicksPerMicrosecond + source.nanosecond / 100;
    return KIV_OK;
}

int KivConvertKivTimeDifferenceToStruct(KivTimeDifferenceStruct& result, unsigned long long start,
                                        unsigned long long end)
{
    if (start == KIV_UNDEFINED_TIME || end == KIV_UNDEFINED_TIME || start < KIV_TIME_UNIX_EPOCH ||
        end < KIV_TIME_UNIX_EPOCH) {
        return KIV_E_TIME_NOT_REPRESENTABLE;
    }
    // A reversed pair gives an empty difference and a warning, because the unsigned subtraction
    // below would wrap to a huge value.
    if (end < start) {
        result = KivTimeDifferenceStruct();
        return KIV_W_NEGATIVE_TIME_DIFFERENCE;
    }
    const unsigned long long d = end - start;
    KivTimeDifferenceStruct difference;
    // Each unit is the whole count of that unit modulo the next larger one. For 90,061 seconds
    // that gives 1 second, 1 minute, 1 hour and 1 day. Days are the largest unit filled in and are
    // not split into months or years, whose length varies.
    difference.nanoseconds = static_cast<unsigned short>((d % kTicksPerMicrosecond) * 100);
    difference.microseconds = static_cast<unsigned short>((d / kTicksPerMicrosecond) % 1000);
    difference.milliseconds = static_cast<unsigned short>((d / KIV_TIME_TICKS_PER_MILLISECOND) % 1000);
    difference.seconds = static_cast<unsigned short>((d / KIV_TIME_TICKS_PER_SECOND) % 60);
    difference.minutes = static_cast<unsigned short>((d / kTicksPerMinute) % 60);
    difference.hours = static_cast<unsigned short>((d / kTicksPerHour) % 24);
    difference.days = static_cast<unsigned short>(d / kTicksPerDay);
    result = difference;
    return KIV_OK;
}

int KivTimeStructApplyDifference(KivTimeStruct& value, long long ticks)
{
    unsigned long long time = 0;
    int code = KivConvertStructToKivTime(time, value);
    if (KIV_FAILED(code)) {
        return code;
    }
    // A negative difference becomes a large unsigned number, and the wrapping addition then
    // subtracts: -10 ticks moves the time back by one microsecond. The structure changes only when
    // the new time converts.
    code = KivConvertKivTimeToStruct(value, time + static_cast<unsigned long long>(ticks));
    // Informational codes from the conversion are folded into KIV_OK.
    return KIV_FAILED(code) ? code : KIV_OK;
}

int KivConvertKivTimeToVariantTime(double& date, unsigned long long value)
{
    if (value == KIV_UNDEFINED_TIME || value < KIV_TIME_UNIX_EPOCH) {
        return KIV_E_TIME_NOT_REPRESENTABLE;
    }
    // The whole part counts days from 1899-12-30 and the fraction is the time of day: noon on
    // 1970-01-01 gives 25569.5. The value is at least the 1970 epoch here, so the subtraction
    // cannot wrap.
    date = static_cast<double>(value - kVariantZero) / kVariantTicksPerDay;
    return KIV_OK;
}

int KivConvertVariantTimeToKivTime(unsigned long long& value, double date)
{
    const double ticks = date * kVariantTicksPerDay + static_cast<double>(kVariantZero);
    // Converting a double outside the 64-bit range is undefined: clamp instead.
    if (!(ticks >= 0.0)) {
        value = 0;
    } else if (ticks >= 18446744073709551616.0) {
        // The limit is 2 to the power of 64, the first double too large for the type.
        value = KIV_UNDEFINED_TIME;
    } else {
        value = static_cast<unsigned long long>(ticks);
    }
    return value < KIV_TIME_UNIX_EPOCH ? KIV_E_TIME_NOT_REPRESENTABLE : KIV_OK;
}

int KivGetSystemTime(unsigned long long& value)
{
    timeval now{};
    if (gettimeofday(&now, nullptr) != 0) {
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
    }
    // The clock is read in microseconds, so the value is a multiple of 10 ticks.
    return KivConvertTimevalToKivTime(value, now);
}

int KivGetSystemTime(KivTimeStruct& value)
{
    unsigned long long now = 0;
    int code = KivGetSystemTime(now);
    if (KIV_FAILED(code)) {
        return code;
    }
    return KivConvertKivTimeToStruct(value, now);
}

int KivGetLocalTime(unsigned long long& value)
{
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
    }
    int difference = 0;
    int code = getCurrentTZDifferenceInSecs(difference, now);
    if (KIV_FAILED(code)) {
        return code;
    }
    // The count is shifted by the zone's offset, so reading it as UTC shows the local wall clock.
    // It holds whole seconds only.
    return KivConvertTimeTToKivTime(value, now + difference);
}

int KivGetLocalTime(KivTimeStruct& value)
{
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
    }
    tm broken{};
    // The local fields come straight from the C library here, without the offset calculation of
    // the other overload; the fields below a second are 0.
    if (localtime_r(&now, &broken) == nullptr) {
        return KIV_E_FAILED;
    }
    return KivConvertTMToKivTimeStruct(value, broken);
}

// Setting the clock is refused in all four forms, and the argument is not looked at.
int KivSetSystemTime(unsigned long long) { return KIV_E_NOT_SUPPORTED; }
int KivSetSystemTime(const KivTimeStruct&) { return KIV_E_NOT_SUPPORTED; }
int KivSetLocalTime(unsigned long long) { return KIV_E_NOT_SUPPORTED; }
int KivSetLocalTime(const KivTimeStruct&) { return KIV_E_NOT_SUPPORTED; }

int getCurrentTZDifferenceInSecs(int& difference, time_t t)
{
    tm utc{};
    tm local{};
    if (gmtime_r(&t, &utc) == nullptr || localtime_r(&t, &local) == nullptr) {
        return KIV_E_FAILED;
    }
    // The UTC wall-clock reading taken as local time, with the local DST flag.
    utc.tm_isdst = local.tm_isdst;
    // mktime gives the moment at which local clocks show the UTC reading. One hour east of UTC, a
    // t of 12:00 UTC gives a t2 of 11:00 UTC, so t - t2 is 3600: positive east of UTC, negative
    // west of it.
    time_t t2 = mktime(&utc);
    if (t2 == static_cast<time_t>(-1)) {
        return KIV_E_FAILED;
    }
    difference = static_cast<int>(t - t2);
    return KIV_OK;
}

int KivConvertSystemTimeToLocalTime(unsigned long long& value)
{
    if (value == KIV_UNDEFINED_TIME) {
        return KIV_I_UNDEFINED_TIME;
    }
    if (value < KIV_TIME_UNIX_EPOCH) {
        return KIV_E_TIME_NOT_REPRESENTABLE;
    }
    // Set aside because BreakDownSeconds keeps whole seconds only; it is added back at the end.
    const unsigned long long fraction = value % KIV_TIME_TICKS_PER_SECOND;
    KivTimeStruct local;
    // West of UTC, the first hours of 1970 read as 1969 locally, and the conversion fails with the
    // field range code.
    int code = BreakDownSeconds(local, value, localtime_r);
    if (KIV_FAILED(code)) {
        return code;
    }
    // The local wall-clock reading taken as UTC.
    unsigned long long converted = 0;
    // Treating local fields as UTC moves the value by the zone's offset: 12:00 UTC, one hour east,
    // becomes the value of 13:00.
    code = KivConvertStructToKivTime(converted, local);
    if (KIV_FAILED(code)) {
        return code;
    }
    value = converted + fraction;
    return KIV_OK;
}

int KivConvertLocalTimeToSystemTime(unsigned long long& value)
{
    if (value == KIV_UNDEFINED_TIME) {
        return KIV_I_UNDEFINED_TIME;
    }
    if (value < KIV_TIME_UNIX_EPOCH) {
        return KIV_E_TIME_NOT_REPRESENTABLE;
    }
    const unsigned long long fraction = value % KIV_TIME_TICKS_PER_SECOND;
    KivTimeStruct local;
    // Broken down as UTC on purpose: the value already holds the local reading, and this gets its
    // fields back without a second shift.
    int code = KivConvertKivTimeToStruct(local, value);
    if (KIV_FAILED(code)) {
        return code;
    }
    tm broken{};
    code = KivConvertKivTimeStructToTM(broken, local);
    if (KIV_FAILED(code)) {
        return code;
    }
    broken.tm_isdst = -1;  // the C library decides whether daylight saving applies
    // mktime applies the zone's rules for that date; the ticks below a second did not fit into tm
    // and are added back from the saved fraction.
    time_t t = mktime(&broken);
    if (t == static_cast<time_t>(-1)) {
        return KIV_E_FAILED;
    }
    unsigned long long converted = 0;
    KivConvertTimeTToKivTime(converted, t);
    value = converted + fraction;
    return KIV_OK;
}

namespace {

// Runs a conversion of time values on a structure; unchanged on failure.
int ConvertStructThroughValue(KivTimeStruct& value, int (*convert)(unsigned long long&))
{
    unsigned long long time = 0;
    int code = KivConvertStructToKivTime(time, value);
    if (KIV_FAILED(code)) {
        return code;
    }
    // An undefined structure is passed back unchanged, together with its informational code.
    if (code == KIV_I_UNDEFINED_TIME) {
        return code;
    }
    code = convert(time);
    if (KIV_FAILED(code)) {
        return code;
    }
    return KivConvertKivTimeToStruct(value, time);
}

}  // namespace

int KivConvertSystemTimeToLocalTime(KivTimeStruct& value)
{
    return ConvertStructThroughValue(value, KivConvertSystemTimeToLocalTime);
}

int KivConvertLocalTimeToSystemTime(KivTimeStruct& value)
{
    return ConvertStructThroughValue(value, KivConvertLocalTimeToSystemTime);
}

int KivSleep(int milliseconds)
{
    // Negative lengths are treated like 0, which also makes the conversion to unsigned further
    // down lossless.
    if (milliseconds <= 0) {
        // A zero-length sleep still enters the scheduler: it gives up the processor.
        timespec zero{0, 0};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &zero, nullptr);
        return KIV_OK;
    }
    // The monotonic clock does not jump when the system time is set, so neither does the end of
    // the sleep.
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
    }
    const timespec deadline = detail::sp_deadline_after(now, static_cast<unsigned int>(milliseconds));
    // An absolute deadline: a signal's interruption resumes toward the same end.
    int error = 0;
    do {
        // This call returns its error number directly and does not set errno, hence the test on
        // the result.
        error = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
    } while (error == EINTR);
    return KIV_OK;
}

unsigned int KivGetTimestamp()
{
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return 0;
    }
    // Milliseconds of the monotonic clock cut to 32 bits, which wrap after about 49.7 days.
    // Unsigned subtraction of two stamps still gives the interval across one wrap: from 0xFFFFFFF0
    // to 0x10 is 32 ms. The stamp is no time of day, and a failed read gives 0.
    return static_cast<unsigned int>(static_cast<unsigned long long>(now.tv_sec) * 1000u +
                                     static_cast<unsigned long long>(now.tv_nsec / kNanosecondsPerMillisecond));
}
