// Time values of the product: a 64-bit count of 100-nanosecond ticks since
// 1601-01-01 00:00 UTC, its broken-down form KivTimeStruct, the conversions to
// and from time_t, timeval, struct tm and OLE dates, local time, sleeps and stamps.
#pragma once

#include <ctime>
#include <sys/time.h>

// The time value with all bits set: no time at all.
constexpr unsigned long long KIV_UNDEFINED_TIME = 0xFFFFFFFFFFFFFFFFull;
// The Unix epoch, 1970-01-01 00:00:00 UTC, as a time value.
constexpr unsigned long long KIV_TIME_UNIX_EPOCH = 116444736000000000ull;
constexpr unsigned long long KIV_TIME_TICKS_PER_SECOND = 10000000ull;
constexpr unsigned long long KIV_TIME_TICKS_PER_MILLISECOND = 10000ull;

enum KivMonth : int {
    KIV_JANUARY = 1,
    KIV_FEBRUARY,
    KIV_MARCH,
    KIV_APRIL,
    KIV_MAY,
    KIV_JUNE,
    KIV_JULY,
    KIV_AUGUST,
    KIV_SEPTEMBER,
    KIV_OCTOBER,
    KIV_NOVEMBER,
    KIV_DECEMBER,
};

enum KivDayOfWeek : int {
    KIV_SUNDAY = 0,
    KIV_MONDAY,
    KIV_TUESDAY,
    KIV_WEDNESDAY,
    KIV_THURSDAY,
    KIV_FRIDAY,
    KIV_SATURDAY,
};

// Broken-down time. The constructors store their arguments unchecked; the
// conversions below check the ranges.
struct KivTimeStruct {
    // Down to which field Compare looks; values below 1 act as 1, above 9 as 9.
    enum ComparisonResolution : int {
        ResolutionYear = 1,
        ResolutionMonth = 2,
        ResolutionDay = 3,
        ResolutionHour = 4,
        ResolutionMinute = 5,
        ResolutionSecond = 6,
        ResolutionMillisecond = 7,
        ResolutionMicrosecond = 8,
        ResolutionNanosecond = 9,
    };

    unsigned short year = 1970;
    KivMonth month = KIV_JANUARY;
    KivDayOfWeek dayOfWeek = KIV_SUNDAY;
    unsigned short day = 1;
    unsigned short hour = 0;
    unsigned short minute = 0;
    unsigned short second = 0;
    unsigned short millisecond = 0;
    unsigned short microsecond = 0;
    unsigned short nanosecond = 0;

    constexpr KivTimeStruct() = default;
    // Note the order: day comes before dayOfWeek here, unlike the fields.
    constexpr KivTimeStruct(unsigned short year_, KivMonth month_, unsigned short day_,
                            KivDayOfWeek dayOfWeek_, unsigned short hour_, unsigned short minute_,
                            unsigned short second_, unsigned short millisecond_,
                            unsigned short microsecond_, unsigned short nanosecond_)
        : year(year_), month(month_), dayOfWeek(dayOfWeek_), day(day_), hour(hour_),
          minute(minute_), second(second_), millisecond(millisecond_), microsecond(microsecond_),
          nanosecond(nanosecond_)
    {
    }

    void Initialize(unsigned short year_, KivMonth month_, unsigned short day_,
                    KivDayOfWeek dayOfWeek_, unsigned short hour_, unsigned short minute_,
                    unsigned short second_, unsigned short millisecond_, unsigned short microsecond_,
                    unsigned short nanosecond_);

    // -1, 0 or 1, field by field from the year down to the resolution; the day
    // of week is never compared.
    int Compare(const KivTimeStruct& other, ComparisonResolution resolution) const;
    bool Equal(const KivTimeStruct& other, ComparisonResolution resolution) const
    {
        return Compare(other, resolution) == 0;
    }
    bool Less(const KivTimeStruct& other, ComparisonResolution resolution) const
    {
        return Compare(other, resolution) == -1;
    }
    // True when the date lies after that of KIV_UNDEFINED_TIME_STRUCT.
    bool IsValid() const;
};

// The broken-down form of KIV_UNDEFINED_TIME: 1600-12-31 00:00:00.000.
constexpr KivTimeStruct KIV_UNDEFINED_TIME_STRUCT{1600, KIV_DECEMBER, 31, KIV_SUNDAY, 0, 0, 0, 0, 0, 0};

// A time difference; the conversion below puts all whole days into days.
struct KivTimeDifferenceStruct {
    unsigned short years = 0;
    unsigned short months = 0;
    unsigned short days = 0;
    unsigned short hours = 0;
    unsigned short minutes = 0;
    unsigned short seconds = 0;
    unsigned short milliseconds = 0;
    unsigned short microseconds = 0;
    unsigned short nanoseconds = 0;

    constexpr KivTimeDifferenceStruct() = default;
    constexpr KivTimeDifferenceStruct(unsigned short years_, unsigned short months_,
                                      unsigned short days_, unsigned short hours_,
                                      unsigned short minutes_, unsigned short seconds_,
                                      unsigned short milliseconds_, unsigned short microseconds_,
                                      unsigned short nanoseconds_)
        : years(years_), months(months_), days(days_), hours(hours_), minutes(minutes_),
          seconds(seconds_), milliseconds(milliseconds_), microseconds(microseconds_),
          nanoseconds(nanoseconds_)
    {
    }

    void Initialize(unsigned short years_, unsigned short months_, unsigned short days_,
                    unsigned short hours_, unsigned short minutes_, unsigned short seconds_,
                    unsigned short milliseconds_, unsigned short microseconds_,
                    unsigned short nanoseconds_);
    bool Equal(const KivTimeDifferenceStruct& other) const;
};

// Conversions. A time value before the Unix epoch fails with
// KIV_E_TIME_NOT_REPRESENTABLE; time_t is 64-bit, so dates after 2038 work.
int KivConvertKivTimeToTimeT(time_t& t, unsigned long long value);
int KivConvertTimeTToKivTime(unsigned long long& value, time_t t);
int KivConvertKivTimeToTimeval(timeval& tv, unsigned long long value);
// Stores the value in every case; fails when it lies before the epoch.
int KivConvertTimevalToKivTime(unsigned long long& value, const timeval& tv);
// Range-checked; a leap second is refused. The structure is unchanged on failure.
int KivConvertTMToKivTimeStruct(KivTimeStruct& result, const tm& source);
// Clears the tm first; the day is not checked against the month's length.
int KivConvertKivTimeStructToTM(tm& result, const KivTimeStruct& source);
// KIV_UNDEFINED_TIME gives KIV_UNDEFINED_TIME_STRUCT and KIV_I_UNDEFINED_TIME.
// The structure is unchanged on failure.
int KivConvertKivTimeToStruct(KivTimeStruct& result, unsigned long long value);
// Reads the structure as UTC; KIV_UNDEFINED_TIME_STRUCT gives KIV_UNDEFINED_TIME
// and KIV_I_UNDEFINED_TIME.
int KivConvertStructToKivTime(unsigned long long& value, const KivTimeStruct& source);
// end before start: the structure is zeroed and the result is
// KIV_W_NEGATIVE_TIME_DIFFERENCE.
int KivConvertKivTimeDifferenceToStruct(KivTimeDifferenceStruct& result, unsigned long long start,
                                        unsigned long long end);
// Moves the structure by a signed number of ticks; unchanged on failure.
int KivTimeStructApplyDifference(KivTimeStruct& value, long long ticks);
// The OLE Automation date: days since 1899-12-30 00:00, fraction = time of day.
int KivConvertKivTimeToVariantTime(double& date, unsigned long long value);
// Stores the value in every case; fails when it lies before the epoch.
int KivConvertVariantTimeToKivTime(unsigned long long& value, double date);

// Current time: UTC with microsecond resolution, local time in whole seconds.
int KivGetSystemTime(unsigned long long& value);
int KivGetSystemTime(KivTimeStruct& value);
int KivGetLocalTime(unsigned long long& value);
int KivGetLocalTime(KivTimeStruct& value);
// Not supported on this platform: KIV_E_NOT_SUPPORTED.
int KivSetSystemTime(unsigned long long value);
int KivSetSystemTime(const KivTimeStruct& value);
int KivSetLocalTime(unsigned long long value);
int KivSetLocalTime(const KivTimeStruct& value);

// The local offset from UTC at t in seconds, positive east of Greenwich.
int getCurrentTZDifferenceInSecs(int& difference, time_t t);
// UTC value to local value and back, through the process's time-zone setting.
// KIV_UNDEFINED_TIME stays undefined (KIV_I_UNDEFINED_TIME). The structure
// forms are unchanged on failure.
int KivConvertSystemTimeToLocalTime(unsigned long long& value);
int KivConvertSystemTimeToLocalTime(KivTimeStruct& value);
int KivConvertLocalTimeToSystemTime(unsigned long long& value);
int KivConvertLocalTimeToSystemTime(KivTimeStruct& value);

// Sleeps at least the given time on the monotonic clock, so a step of the wall
// clock neither shortens nor stretches it; 0 (or less) gives up the processor.
int KivSleep(int milliseconds);
// Milliseconds of the monotonic clock, wrapping in 32 bits (about 49.7 days):
// only differences between two stamps mean anything.
unsigned int KivGetTimestamp();

class KivBasTimeout {
public:
    static unsigned int GetCurrentTickCount() { return KivGetTimestamp(); }
};
