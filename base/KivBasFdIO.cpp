// The readiness wait on one descriptor: poll() with a deadline on the
// monotonic clock, so that signals and clock changes cannot stretch it.
#include "base/detail/KivBasFdIO.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <climits>

namespace {
long long MonotonicMilliseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
}  // namespace

int detail::KivBasFdWait(int descriptor, short events, int timeout)
{
    const long long deadline = timeout < 0 ? 0 : MonotonicMilliseconds() + timeout;
    int remaining = timeout;
    for (;;) {
        pollfd entry{descriptor, events, 0};
        const int r = poll(&entry, 1, remaining);
        if (r > 0)
            return entry.revents;
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return -1;
        if (timeout >= 0) {
            const long long left = deadline - MonotonicMilliseconds();
            remaining = left <= 0 ? 0 : static_cast<int>(left);
        }
    }
}
