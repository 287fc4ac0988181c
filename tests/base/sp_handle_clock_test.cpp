// Waits run on the monotonic clock: a finite wait is woken by its signal (a
// deadline on one clock read against another would end it at once), and no
// wait reads the wall clock, so a wall-clock step can neither shorten nor
// stretch it. The wall-clock reads are seen through interposed clock calls.
#include "base/sp_handle.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

constexpr unsigned int kLongTimeoutMs = 600000;
constexpr long kPollIntervalNs = 1000000;

thread_local bool t_watching = false;
std::atomic<int> g_wallClockReads{0};

void NoteClock(clockid_t clock)
{
    if (t_watching && clock != CLOCK_MONOTONIC && clock != CLOCK_MONOTONIC_RAW && clock != CLOCK_BOOTTIME &&
        clock != CLOCK_THREAD_CPUTIME_ID && clock != CLOCK_PROCESS_CPUTIME_ID)
        ++g_wallClockReads;
}

int Waiters(sp_handle* handle)
{
    testing::internal::CaptureStdout();
    sp_handle_dump(handle);
    const std::string line = testing::internal::GetCapturedStdout();
    return std::stoi(line.substr(line.find("wq_nr: ") + 7));
}

}  // namespace

// The process's clock calls pass through here.
extern "C" int clock_gettime(clockid_t clock, struct timespec* ts)
{
    NoteClock(clock);
    return static_cast<int>(syscall(SYS_clock_gettime, clock, ts));
}

extern "C" int gettimeofday(struct timeval* tv, void* tz)
{
    if (t_watching)
        ++g_wallClockReads;
    return static_cast<int>(syscall(SYS_gettimeofday, tv, tz));
}

namespace {

TEST(HandleClock, FiniteWaitIsWokenBySignalNotByTimeOut)
{
    sp_handle* event = nullptr;
    ASSERT_EQ(sp_event_create(&event, false, false), 0);
    int rc = -1, outcome = -5;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        t_watching = true;
        rc = sp_waitfor_single(&outcome, event, kLongTimeoutMs);
        t_watching = false;
        done = true;
    });
    while (!done && Waiters(event) != 1) {
        timespec pause{0, kPollIntervalNs};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
    }
    ASSERT_EQ(sp_event_set(event), 0);
    waiter.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(outcome, 0);
    EXPECT_EQ(g_wallClockReads, 0);
    EXPECT_EQ(sp_handle_close(event), 0);
}

TEST(HandleClock, TimedOutWaitReadsNoWallClock)
{
    sp_handle* event = nullptr;
    ASSERT_EQ(sp_event_create(&event, true, false), 0);
    g_wallClockReads = 0;
    int outcome = -5;
    t_watching = true;
    const int rc = sp_waitfor_single(&outcome, event, 2);
    t_watching = false;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(outcome, SP_WAIT_TIMEOUT);
    EXPECT_EQ(g_wallClockReads, 0);
    EXPECT_EQ(sp_handle_close(event), 0);
}

}  // namespace
