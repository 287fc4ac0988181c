// Waitable handles over POSIX threads: events, recursive mutexes, counting
// semaphores and threads that can be waited for alone, for any or for all,
// with a time-out in milliseconds. Every function returns 0 or an errno value.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstddef>

// Handle kinds, as kept in a handle's type field.
constexpr int SP_EVENT = 0;
constexpr int SP_MUTEX = 1;
constexpr int SP_SEMAPHORE = 2;
constexpr int SP_THREAD = 3;

// Time-out that waits without limit.
constexpr unsigned int SP_INFINITE = 0xFFFFFFFFu;
// Outcome of a wait whose time ran out.
constexpr int SP_WAIT_TIMEOUT = -1;

// A handle: its record is private to the layer. All handle and waiter state is
// guarded by one process-wide mutex, sp_biglock.
struct sp_handle;

// A thread function: one pointer argument, its return value is the exit code.
using sp_thread_func = int (*)(void*);

int sp_event_create(sp_handle** handle, bool manualreset, bool signaled);
int sp_event_set(sp_handle* handle);
int sp_event_reset(sp_handle* handle);

// A mutex is recursive and owned by the POSIX thread that acquired it (through
// a wait); only the owner may release it (EPERM otherwise).
int sp_mutex_create(sp_handle** handle, bool owned);
int sp_mutex_release(sp_handle* handle);

int sp_semaphore_create(sp_handle** handle, int initial, int maximum);
int sp_semaphore_release(sp_handle* handle, int n);

// Starts func(arg) on a new POSIX thread (stackSize 0: the default). The handle
// is signalled once func has returned; its value is then the exit code.
int sp_thread_create(sp_handle** handle, size_t stackSize, sp_thread_func func, void* arg,
                     pthread_t* threadId);
// EBUSY while the thread has not finished.
int sp_thread_exit_code(sp_handle* handle, int* exitCode);

// Drops one reference; the last one destroys the handle. Closing the last
// reference of a thread that still runs detaches it, and its record lives on
// until the thread has stored its result.
int sp_handle_close(sp_handle* handle);

// Waits for any (waitall false) or all of count handles for at most timeoutMs
// milliseconds (SP_INFINITE: without limit) on CLOCK_MONOTONIC. The outcome is
// the index of the handle consumed (any), count (all) or SP_WAIT_TIMEOUT.
int sp_waitfor_multi(int* outcome, int count, sp_handle* const* handles, bool waitall,
                     unsigned int timeoutMs);
int sp_waitfor_single(int* outcome, sp_handle* handle, unsigned int timeoutMs);

// Prints one line about the handle to standard output; thread ids are the
// kernel's (gettid), -1 for a free mutex.
int sp_handle_dump(sp_handle* handle);

namespace detail {
// The absolute deadline timeoutMs after now, with the nanoseconds carried.
timespec sp_deadline_after(const timespec& now, unsigned int timeoutMs);
}  // namespace detail
