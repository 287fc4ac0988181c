// The wait a stand-in makes before it answers, as its control file sets it.
// It blocks the calling thread on the monotonic clock.
#pragma once

#include <time.h>

#include <cerrno>

inline void KivStandInDelay(unsigned int ms)
{
    constexpr unsigned int MS_PER_SECOND = 1000;
    constexpr long NS_PER_MS = 1000 * 1000;
    timespec left{static_cast<time_t>(ms / MS_PER_SECOND), static_cast<long>(ms % MS_PER_SECOND) * NS_PER_MS};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}
