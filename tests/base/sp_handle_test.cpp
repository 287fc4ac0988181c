// Waitable handles on real threads: who an event wakes, mutex recursion and
// ownership, waits for any and all, semaphores, thread handles and the dumps.
#include "base/sp_handle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

namespace {

constexpr long kPollIntervalNs = 1000000;  // 1 ms between looks at a state

// The sleep's result is ignored on purpose: callers loop on a condition, so a sleep cut short only
// makes them look again sooner.
void PollPause()
{
    timespec pause{0, kPollIntervalNs};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
}

// Catches what the dump prints on standard output and returns it with its line feed. GoogleTest
// allows one such capture at a time, so this must not run on two threads at once; the waiting
// threads here leave it to the test's own thread.
std::string Dump(sp_handle* handle)
{
    testing::internal::CaptureStdout();
    const int rc = sp_handle_dump(handle);
    std::string line = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);
    return line;
}

// Reads the number behind the first "name: " in a dump line; stoi stops at the comma or bracket
// after it. Being first matters for "cnt": in a semaphore's line it is the semaphore's count, in
// an event's line the handle's reference count. A missing name gives -1000, a value no test
// expects.
int Field(const std::string& line, const char* name)
{
    const std::string key = std::string(name) + ": ";
    const size_t at = line.find(key);
    if (at == std::string::npos)
        return -1000;
    return std::stoi(line.substr(at + key.size()));
}

int Waiters(sp_handle* handle) { return Field(Dump(handle), "wq_nr"); }

// Waits (by looking, not by a fixed time) until the handle has n waiters.
void AwaitWaiters(sp_handle* handle, int n)
{
    // There is no time limit and the count must match exactly, so call this only while nothing can
    // wake the waiters it counts; a queue that passes n between two looks would keep the loop
    // running.
    while (Waiters(handle) != n)
        PollPause();
}

// A thread that waits once and keeps what the wait returned.
struct WaitingThread {
    // Atomic because tests read it while the thread may still be waiting. The two results below
    // are plain ints and may be read only after Join.
    std::atomic<bool> done{false};
    int rc = -1000;
    int outcome = -1000;
    std::thread thread;

    // The lambda keeps the array's address, not a copy of the array, and writes into this object,
    // so both must stay in place until the wait ends. Follow each Start with Join before the
    // object goes away: destroying a joinable std::thread terminates the program.
    void Start(sp_handle* const* handles, int count, bool waitall, unsigned int timeoutMs = SP_INFINITE)
    {
        thread = std::thread([this, handles, count, waitall, timeoutMs] {
            rc = sp_waitfor_multi(&outcome, count, handles, waitall, timeoutMs);
            done = true;
        });
    }
    void Join() { thread.join(); }
};

// Handles made through the helpers are remembered and closed after the test, and each close must
// succeed. A test that creates a thread handle adds it to m_owned itself; a handle the test closes
// on its own must stay out of the list, or it would be closed twice.
class Handles : public testing::Test {
protected:
    // Runs once the test body has returned, so the body's local waiting threads are already joined
    // when the handles they used are closed.
    void TearDown() override
    {
        for (sp_handle* handle : m_owned)
            EXPECT_EQ(sp_handle_close(handle), 0);
    }
    sp_handle* Event(bool manual, bool signaled)
    {
        sp_handle* handle = nullptr;
        EXPECT_EQ(sp_event_create(&handle, manual, signaled), 0);
        m_owned.push_back(handle);
        return handle;
    }
    sp_handle* Mutex(bool owned)
    {
        sp_handle* handle = nullptr;
        EXPECT_EQ(sp_mutex_create(&handle, owned), 0);
        m_owned.push_back(handle);
        return handle;
    }
    sp_handle* Semaphore(int initial, int maximum)
    {
        sp_handle* handle = nullptr;
        EXPECT_EQ(sp_semaphore_create(&handle, initial, maximum), 0);
        m_owned.push_back(handle);
        return handle;
    }
    std::vector<sp_handle*> m_owned;
};

// The second thread starts only after the first is seen in the queue; this fixes their order, and
// without it either could be the earliest waiter.
TEST_F(Handles, AutoResetEventWakesOnlyTheEarliestWaiter)
{
    sp_handle* event = Event(false, false);
    WaitingThread first, second;
    first.Start(&event, 1, false);
    AwaitWaiters(event, 1);
    second.Start(&event, 1, false);
    AwaitWaiters(event, 2);

    ASSERT_EQ(sp_event_set(event), 0);
    first.Join();
    EXPECT_EQ(first.rc, 0);
    EXPECT_EQ(first.outcome, 0);
    // The flag alone could be read before a wrongly woken thread sets it; the queue length of 1
    // checked below confirms that the second thread is still waiting.
    EXPECT_FALSE(second.done);
    EXPECT_EQ(Field(Dump(event), "signaled"), 0);  // consumed by the first waiter
    EXPECT_EQ(Waiters(event), 1);

    ASSERT_EQ(sp_event_set(event), 0);
    second.Join();
    EXPECT_EQ(second.outcome, 0);
    EXPECT_EQ(Field(Dump(event), "signaled"), 0);
}

// One set must release all three waiters and leave the event signalled, since these waits do not
// consume it. Only the reset makes the following zero-time wait time out.
TEST_F(Handles, ManualResetEventWakesAllAndStaysSignalled)
{
    sp_handle* event = Event(true, false);
    WaitingThread waiters[3];
    for (int i = 0; i < 3; ++i) {
        waiters[i].Start(&event, 1, false);
        AwaitWaiters(event, i + 1);
    }
    ASSERT_EQ(sp_event_set(event), 0);
    for (auto& waiter : waiters) {
        waiter.Join();
        EXPECT_EQ(waiter.rc, 0);
        EXPECT_EQ(waiter.outcome, 0);
    }
    EXPECT_EQ(Field(Dump(event), "signaled"), 1);
    ASSERT_EQ(sp_event_reset(event), 0);
    int outcome = 0;
    EXPECT_EQ(sp_waitfor_single(&outcome, event, 0), 0);
    EXPECT_EQ(outcome, SP_WAIT_TIMEOUT);
}

// The event starts signalled and is set once more, yet only one of the two waits succeeds: sets do
// not add up.
TEST_F(Handles, SettingASignalledEventChangesNothing)
{
    sp_handle* event = Event(false, true);
    EXPECT_EQ(sp_event_set(event), 0);
    int outcome = -5;
    EXPECT_EQ(sp_waitfor_single(&outcome, event, 0), 0);
    EXPECT_EQ(outcome, 0);
    EXPECT_EQ(sp_waitfor_single(&outcome, event, 0), 0);
    EXPECT_EQ(outcome, SP_WAIT_TIMEOUT);  // one set, one wake
}

TEST_F(Handles, RecursiveMutexReentersAndRefusesForeignRelease)
{
    sp_handle* mutex = Mutex(false);
    int outcome = -5;
    ASSERT_EQ(sp_waitfor_single(&outcome, mutex, SP_INFINITE), 0);
    ASSERT_EQ(sp_waitfor_single(&outcome, mutex, 0), 0);
    EXPECT_EQ(outcome, 0);
    std::string line = Dump(mutex);
    // The state counts nested acquisitions: two waits by the same thread give 2, so two releases
    // are needed to free the mutex.
    EXPECT_EQ(Field(line, "state"), 2);
    EXPECT_EQ(Field(line, "owner"), static_cast<int>(gettid()));

    int foreignRelease = 0, foreignWait = 0, foreignOutcome = 0;
    // Joined on the spot, so the plain ints it writes can be read right after.
    std::thread([&] {
        foreignRelease = sp_mutex_release(mutex);
        foreignWait = sp_waitfor_single(&foreignOutcome, mutex, 0);
    }).join();
    EXPECT_EQ(foreignRelease, EPERM);
    EXPECT_EQ(foreignWait, 0);
    EXPECT_EQ(foreignOutcome, SP_WAIT_TIMEOUT);
    EXPECT_EQ(Field(Dump(mutex), "owner"), static_cast<int>(gettid()));

    // The other thread gets the mutex only after the second release.
    WaitingThread other;
    other.Start(&mutex, 1, false);
    AwaitWaiters(mutex, 1);
    // Takes the state from 2 to 1. The mutex stays owned and the other thread stays queued until
    // the next release brings it to 0.
    ASSERT_EQ(sp_mutex_release(mutex), 0);
    EXPECT_FALSE(other.done);
    EXPECT_EQ(Field(Dump(mutex), "state"), 1);
    ASSERT_EQ(sp_mutex_release(mutex), 0);
    // This thread ends without releasing, so the mutex still counts as held by it; TearDown closes
    // it in that state and expects success.
    other.Join();
    EXPECT_EQ(other.outcome, 0);
    EXPECT_EQ(sp_mutex_release(mutex), EPERM);  // now the other thread's
}

// Creation counts as one acquisition: one release takes the state from 1 to 0 and the owner to -1,
// and a second release is refused because nobody owns the mutex.
TEST_F(Handles, InitiallyOwnedMutexBelongsToItsCreator)
{
    sp_handle* mutex = Mutex(true);
    std::string line = Dump(mutex);
    EXPECT_EQ(Field(line, "state"), 1);
    EXPECT_EQ(Field(line, "owner"), static_cast<int>(gettid()));
    ASSERT_EQ(sp_mutex_release(mutex), 0);
    line = Dump(mutex);
    EXPECT_EQ(Field(line, "state"), 0);
    EXPECT_EQ(Field(line, "owner"), -1);
    EXPECT_EQ(sp_mutex_release(mutex), EPERM);
}

// Events 1 and 2 are both signalled, so the first wait reports 1 and consumes that event alone.
// The same call then finds only event 2 and reports 2.
TEST_F(Handles, WaitForAnyReportsTheLowestSignalledIndex)
{
    sp_handle* events[3] = {Event(false, false), Event(false, true), Event(false, true)};
    int outcome = -5;
    ASSERT_EQ(sp_waitfor_multi(&outcome, 3, events, false, 0), 0);
    EXPECT_EQ(outcome, 1);
    EXPECT_EQ(Field(Dump(events[1]), "signaled"), 0);
    EXPECT_EQ(Field(Dump(events[2]), "signaled"), 1);  // only the reported one consumed
    ASSERT_EQ(sp_waitfor_multi(&outcome, 3, events, false, 0), 0);
    EXPECT_EQ(outcome, 2);
}

TEST_F(Handles, WaitForAllConsumesEverythingOrNothing)
{
    sp_handle* events[2] = {Event(false, true), Event(false, false)};
    int outcome = -5;
    // Event 0 is signalled and event 1 is not, so the wait times out and must leave event 0 as it
    // was.
    ASSERT_EQ(sp_waitfor_multi(&outcome, 2, events, true, 0), 0);
    EXPECT_EQ(outcome, SP_WAIT_TIMEOUT);
    EXPECT_EQ(Field(Dump(events[0]), "signaled"), 1);

    WaitingThread all;
    all.Start(events, 2, true);
    AwaitWaiters(events[1], 1);
    EXPECT_EQ(Field(Dump(events[0]), "signaled"), 1);  // still not consumed while waiting
    ASSERT_EQ(sp_event_set(events[1]), 0);
    all.Join();
    EXPECT_EQ(all.rc, 0);
    // A successful wait for all reports the number of handles, here 2, and not an index as a wait
    // for any does.
    EXPECT_EQ(all.outcome, 2);
    EXPECT_EQ(Field(Dump(events[0]), "signaled"), 0);
    EXPECT_EQ(Field(Dump(events[1]), "signaled"), 0);
}

// One wait must acquire handles of different kinds: the mutex goes from state 0 to 1 and the
// semaphore from count 1 to 0. Releasing one unit then brings the semaphore back to its maximum of
// 1, which is still allowed.
TEST_F(Handles, WaitForAllTakesMutexAndSemaphoreTogether)
{
    sp_handle* handles[2] = {Mutex(false), Semaphore(1, 1)};
    int outcome = -5;
    ASSERT_EQ(sp_waitfor_multi(&outcome, 2, handles, true, SP_INFINITE), 0);
    EXPECT_EQ(outcome, 2);
    EXPECT_EQ(Field(Dump(handles[0]), "state"), 1);
    EXPECT_EQ(Field(Dump(handles[1]), "cnt"), 0);
    EXPECT_EQ(sp_mutex_release(handles[0]), 0);
    EXPECT_EQ(sp_semaphore_release(handles[1], 1), 0);
}

TEST_F(Handles, EmptyAndZeroTimeWaits)
{
    sp_handle* event = Event(false, false);
    int outcome = -5;
    EXPECT_EQ(sp_waitfor_single(&outcome, event, 0), 0);
    EXPECT_EQ(outcome, SP_WAIT_TIMEOUT);
    EXPECT_EQ(sp_waitfor_single(&outcome, event, 5), 0);
    EXPECT_EQ(outcome, SP_WAIT_TIMEOUT);

    // An array needs at least one element; the count of 0 passed below means there are no handles
    // to wait for.
    sp_handle* none[1] = {nullptr};
    // Waiting for all of nothing is satisfied at once, even without a time limit, and reports the
    // count 0. Waiting for any of nothing cannot be satisfied, so the call below runs out its 5
    // ms.
    EXPECT_EQ(sp_waitfor_multi(&outcome, 0, none, true, SP_INFINITE), 0);
    EXPECT_EQ(outcome, 0);
    outcome = -5;
    EXPECT_EQ(sp_waitfor_multi(&outcome, 0, none, false, 5), 0);
    EXPECT_EQ(outcome, SP_WAIT_TIMEOUT);
}

TEST(HandleDeadline, CarriesNanosecondsIntoTheNextSecond)
{
    // Each row states that now plus ms must give expected, with the nanoseconds kept below
    // 1,000,000,000.
    struct Case {
        timespec now;
        unsigned int ms;
        timespec expected;
    };
    // In the 999 ms row, 999,999,999 + 999,000,000 = 1,998,999,999 ns, which is one more second
    // and 998,999,999 ns. The last row is 4,294,967,294 ms, or 4,294,967 s and 294 ms; its length
    // in nanoseconds does not fit in 32 bits, so it catches arithmetic that is too narrow.
    const Case cases[] = {
        {{5, 999000000}, 1, {6, 0}},  // exactly 1,000,000,000 ns
        {{5, 400000000}, 600, {6, 0}},
        {{5, 0}, 1500, {6, 500000000}},
        {{5, 999999999}, 0, {5, 999999999}},
        {{5, 999999999}, 999, {6, 998999999}},
        {{0, 0}, 0xFFFFFFFEu, {4294967, 294000000}},
    };
    for (const Case& c : cases) {
        const timespec got = detail::sp_deadline_after(c.now, c.ms);
        EXPECT_EQ(got.tv_sec, c.expected.tv_sec) << c.ms;
        EXPECT_EQ(got.tv_nsec, c.expected.tv_nsec) << c.ms;
    }
}

TEST_F(Handles, SemaphoreCountsAndLimits)
{
    sp_handle* full = Semaphore(2, 2);
    // 2 + 1 would pass the maximum of 2, so the release is refused as a whole and the count stays
    // 2.
    EXPECT_EQ(sp_semaphore_release(full, 1), EINVAL);
    EXPECT_EQ(Field(Dump(full), "cnt"), 2);

    sp_handle* empty = Semaphore(0, 3);
    EXPECT_EQ(sp_semaphore_release(empty, 0), EINVAL);
    EXPECT_EQ(sp_semaphore_release(empty, -1), EINVAL);
    WaitingThread first, second;
    first.Start(&empty, 1, false);
    AwaitWaiters(empty, 1);
    second.Start(&empty, 1, false);
    AwaitWaiters(empty, 2);
    ASSERT_EQ(sp_semaphore_release(empty, 1), 0);
    first.Join();
    EXPECT_FALSE(second.done);
    EXPECT_EQ(Field(Dump(empty), "cnt"), 0);
    // Releasing 3 from a count of 0 just reaches the maximum of 3. The waiting second thread takes
    // one unit, which leaves 2; releasing 2 more would make 4 and is refused.
    ASSERT_EQ(sp_semaphore_release(empty, 3), 0);
    second.Join();
    EXPECT_EQ(Field(Dump(empty), "cnt"), 2);
    EXPECT_EQ(sp_semaphore_release(empty, 2), EINVAL);  // would pass the maximum

    sp_handle* handle = nullptr;
    // The initial count must lie between 0 and the maximum. No handle is expected from these
    // calls, so none is added to m_owned.
    EXPECT_EQ(sp_semaphore_create(&handle, -1, 3), EINVAL);
    EXPECT_EQ(sp_semaphore_create(&handle, 4, 3), EINVAL);
}

int ReturnSeven(void*) { return 7; }

// Thread body that blocks until the gate, passed as its void pointer, is set. Its fixed result 3
// lets a test recognise the exit code.
int WaitForGate(void* gate)
{
    int outcome = 0;
    sp_waitfor_single(&outcome, static_cast<sp_handle*>(gate), SP_INFINITE);
    return 3;
}

TEST_F(Handles, FinishedThreadReportsItsExitCodeAndStaysSignalled)
{
    sp_handle* thread = nullptr;
    pthread_t id{};
    ASSERT_EQ(sp_thread_create(&thread, 0, ReturnSeven, nullptr, &id), 0);
    m_owned.push_back(thread);
    int outcome = -5;
    ASSERT_EQ(sp_waitfor_single(&outcome, thread, SP_INFINITE), 0);
    EXPECT_EQ(outcome, 0);
    int code = 0;
    EXPECT_EQ(sp_thread_exit_code(thread, &code), 0);
    EXPECT_EQ(code, 7);
    // A second wait succeeds as well: a finished thread's handle is not consumed by waiting,
    // unlike an auto-reset event.
    EXPECT_EQ(sp_waitfor_single(&outcome, thread, 0), 0);
    EXPECT_EQ(outcome, 0);
    EXPECT_EQ(Field(Dump(thread), "finished"), 1);
}

TEST_F(Handles, RunningThreadIsBusyUntilItEnds)
{
    sp_handle* gate = Event(true, false);
    sp_handle* thread = nullptr;
    ASSERT_EQ(sp_thread_create(&thread, 64 * 1024, WaitForGate, gate, nullptr), 0);
    m_owned.push_back(thread);
    int code = -5;
    // The gate is still closed, so the thread cannot have finished, whether or not it has begun to
    // run. The refused call must also leave code untouched at -5.
    EXPECT_EQ(sp_thread_exit_code(thread, &code), EBUSY);
    EXPECT_EQ(code, -5);
    int outcome = -5;
    EXPECT_EQ(sp_waitfor_single(&outcome, thread, 0), 0);
    EXPECT_EQ(outcome, SP_WAIT_TIMEOUT);
    ASSERT_EQ(sp_event_set(gate), 0);
    // Setting the gate only lets the thread go on; without this wait the exit code could still be
    // reported as busy.
    ASSERT_EQ(sp_waitfor_single(&outcome, thread, SP_INFINITE), 0);
    EXPECT_EQ(sp_thread_exit_code(thread, &code), 0);
    EXPECT_EQ(code, 3);
}

// Shared between a test and its thread, and kept on the test's stack, so the test must not return
// before the thread is done with it. A tid of 0 means the thread has not started its body yet.
struct GatedBody {
    sp_handle* gate;
    std::atomic<pid_t> tid{0};
};

// Stores the thread ID before blocking on the gate, so a test that sees a non-zero tid knows the
// body is running and cannot end until the gate is set.
int RecordTidAndWait(void* arg)
{
    auto* body = static_cast<GatedBody*>(arg);
    body->tid = gettid();
    return WaitForGate(body->gate);
}

// Linux lists each live thread of the process under /proc/self/task, so the end of a thread can be
// seen without a handle or a join.
bool TaskExists(pid_t tid)
{
    struct stat st;
    return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

// Closing the last reference of a running thread detaches it; the thread
// still stores its result into its record, which must stay valid until then.
TEST_F(Handles, ClosingARunningThreadLeavesItsRecordToTheThread)
{
    GatedBody body;
    body.gate = Event(true, false);
    sp_handle* thread = nullptr;
    ASSERT_EQ(sp_thread_create(&thread, 0, RecordTidAndWait, &body, nullptr), 0);
    // Makes sure the body has started before the close below; it then stays held at the gate, so
    // the handle is closed while the thread is certainly running.
    while (body.tid == 0)
        PollPause();
    EXPECT_EQ(sp_handle_close(thread), 0);
    ASSERT_EQ(sp_event_set(body.gate), 0);
    // With the handle closed there is nothing left to wait on, so the thread's end is polled.
    // Returning earlier would destroy body, and let TearDown close the gate, while the thread may
    // still use them.
    while (TaskExists(body.tid))
        PollPause();
}

// A wait that holds the last reference destroys the handle at its end.
TEST(HandleLifetime, WaitOutlivesTheOwnersClose)
{
    sp_handle* event = nullptr;
    ASSERT_EQ(sp_event_create(&event, false, false), 0);
    sp_handle* gate = nullptr;
    ASSERT_EQ(sp_event_create(&gate, false, false), 0);
    // The gate comes first, so a wake through it is reported as index 0; the event at index 1 is
    // never set and is only held by the wait.
    sp_handle* both[2] = {gate, event};
    WaitingThread waiter;
    waiter.Start(both, 2, false);
    AwaitWaiters(event, 1);
    // One reference belongs to the creator and one to the running wait. The close below drops the
    // first, after which the test must not touch the event again.
    EXPECT_EQ(Field(Dump(event), "cnt"), 2);
    EXPECT_EQ(sp_handle_close(event), 0);
    ASSERT_EQ(sp_event_set(gate), 0);
    waiter.Join();
    EXPECT_EQ(waiter.outcome, 0);
    // Back to the creator's reference alone: the finished wait has given up the one it held on the
    // gate.
    EXPECT_EQ(Field(Dump(gate), "cnt"), 1);
    EXPECT_EQ(sp_handle_close(gate), 0);
}

// The queue starts with room for 8, as the dump lines show. Eleven waiters exceed that, and the
// expected size of 16 means it doubled once. All must still be woken after the growth, and the
// queue must end empty.
TEST_F(Handles, QueueGrowsPastEightWaiters)
{
    constexpr int kWaiters = 11;
    sp_handle* event = Event(true, false);
    WaitingThread waiters[kWaiters];
    for (int i = 0; i < kWaiters; ++i)
        waiters[i].Start(&event, 1, false);
    AwaitWaiters(event, kWaiters);
    EXPECT_EQ(Field(Dump(event), "wq_size"), 16);
    ASSERT_EQ(sp_event_set(event), 0);
    for (auto& waiter : waiters) {
        waiter.Join();
        EXPECT_EQ(waiter.outcome, 0);
    }
    EXPECT_EQ(Waiters(event), 0);
}

// Compares whole lines, since Field and the waits built on it depend on the exact "name: value"
// form. The thread is waited for first, so that finished is certain to be 1.
TEST_F(Handles, DumpLines)
{
    EXPECT_EQ(Dump(Event(true, false)),
              "<event: signaled: 0, manualreset: 1 [handle: cnt: 1, wq_nr: 0, wq_size: 8]>\n");
    EXPECT_EQ(Dump(Mutex(false)), "<mutex: state: 0, owner: -1 [handle: cnt: 1, wq_nr: 0, wq_size: 8]>\n");
    EXPECT_EQ(Dump(Semaphore(1, 4)),
              "<semaphore: cnt: 1, cnt_max: 4 [handle: cnt: 1, wq_nr: 0, wq_size: 8]>\n");
    sp_handle* thread = nullptr;
    ASSERT_EQ(sp_thread_create(&thread, 0, ReturnSeven, nullptr, nullptr), 0);
    m_owned.push_back(thread);
    int outcome = 0;
    ASSERT_EQ(sp_waitfor_single(&outcome, thread, SP_INFINITE), 0);
    EXPECT_EQ(Dump(thread), "<thread: finished: 1 [handle: cnt: 1, wq_nr: 0, wq_size: 8]>\n");
}

TEST_F(Handles, ArgumentsAndKindsAreChecked)
{
    sp_handle* event = Event(false, false);
    sp_handle* mutex = Mutex(false);
    // A valid place for results, so that each call below has just one wrong argument or a handle
    // of the wrong kind to be refused for.
    int value = 0;
    EXPECT_EQ(sp_event_create(nullptr, false, false), EINVAL);
    EXPECT_EQ(sp_mutex_create(nullptr, false), EINVAL);
    EXPECT_EQ(sp_semaphore_create(nullptr, 0, 1), EINVAL);
    EXPECT_EQ(sp_thread_create(nullptr, 0, ReturnSeven, nullptr, nullptr), EINVAL);
    sp_handle* unused = nullptr;
    EXPECT_EQ(sp_thread_create(&unused, 0, nullptr, nullptr, nullptr), EINVAL);
    EXPECT_EQ(sp_event_set(nullptr), EINVAL);
    EXPECT_EQ(sp_event_set(mutex), EINVAL);
    EXPECT_EQ(sp_event_reset(mutex), EINVAL);
    EXPECT_EQ(sp_mutex_release(event), EINVAL);
    EXPECT_EQ(sp_semaphore_release(event, 1), EINVAL);
    EXPECT_EQ(sp_thread_exit_code(event, &value), EINVAL);
    EXPECT_EQ(sp_handle_close(nullptr), EINVAL);
    EXPECT_EQ(sp_handle_dump(nullptr), EINVAL);
    EXPECT_EQ(sp_waitfor_single(nullptr, event, 0), EINVAL);
    EXPECT_EQ(sp_waitfor_single(&value, nullptr, 0), EINVAL);
    EXPECT_EQ(sp_waitfor_multi(&value, 1, nullptr, false, 0), EINVAL);
    // A null behind a valid first handle must be found too, so checking the first entry alone is
    // not enough.
    sp_handle* withNull[2] = {event, nullptr};
    EXPECT_EQ(sp_waitfor_multi(&value, 2, withNull, false, 0), EINVAL);
}

}  // namespace
