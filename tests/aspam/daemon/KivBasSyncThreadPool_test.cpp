// The worker-thread pool as kivspamd's scanner drives it: a pool that records
// which thread ran each item, holds every item at a gate until the test opens
// it, and records the hooks, so each case steps through one life of the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "aspam/daemon/KivBasSyncThreadPool.h"
#include "support/KivTestAllocFailure.h"
#include "support/KivTestGates.h"

namespace {

using kivtest::Gates;

class RecordingPool : public KivBasSyncThreadPool<int> {
public:
    ~RecordingPool() override
    {
        m_gates.OpenAll();
        Stop();
    }

    Gates& ItemGates() { return m_gates; }
    // Text events in the order they happened: "start <item>", "done <item>", "discard <item>",
    // "thread+ <index>", "thread- <index>", and "stopped" (written by the test).
    void Note(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
    }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // Item and thread index of each item that entered, in entering order.
    std::vector<std::pair<int, unsigned int>> Processed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_processed;
    }

protected:
    void ProcessItem(int& item, unsigned int threadIndex) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_processed.emplace_back(item, threadIndex);
        }
        Note("start " + std::to_string(item));
        EXPECT_TRUE(m_gates.Pass(item)) << "item " << item << " never let through";
        Note("done " + std::to_string(item));
        m_gates.Leave();
    }
    void DiscardItem(int& item) override { Note("discard " + std::to_string(item)); }
    void OnThreadStart(unsigned int index) override { Note("thread+ " + std::to_string(index)); }
    void OnThreadEnd(unsigned int index) override { Note("thread- " + std::to_string(index)); }

private:
    Gates m_gates;
    std::mutex m_mutex;
    std::vector<std::string> m_events;
    std::vector<std::pair<int, unsigned int>> m_processed;
};

enum class Op {
    Start,
    Stop,         // returns 0 at once (nothing runs)
    StopBegin,    // Stop on a thread of its own, while items run
    StopEnd,      // waits for that Stop to return
    Push,         // item; value: the expected result
    PushRange,    // items item..value, each accepted
    Open,         // item's gate; 0 opens every gate
    AwaitStart,   // item has entered on thread index value
    NotStarted,   // item has not entered (every running item is held)
    AwaitIdle,    // value threads are idle
    AwaitStopping,
    AwaitThreadEnd,  // the thread of index value has ended
};

struct Step {
    Op op;
    int item = 0;
    int value = 0;
};

struct Case {
    const char* name;
    unsigned int limits[3];
    std::vector<Step> steps;
    // Item and thread of every processed item: in entering order when ordered,
    // else by item.
    bool ordered;
    std::vector<std::pair<int, unsigned int>> processed;
    std::vector<int> discarded;
    // Index of every thread start, sorted.
    std::vector<unsigned int> threadStarts;
};

std::vector<std::pair<int, unsigned int>> Sequence(int first, int last, unsigned int index)
{
    std::vector<std::pair<int, unsigned int>> items;
    for (int item = first; item <= last; ++item) {
        items.emplace_back(item, index);
    }
    return items;
}

std::vector<Case> Cases()
{
    std::vector<Case> cases = {
        {"five threads, then the queue in arrival order to the first thread done",
         {5, 5, 0},
         {{Op::Start}, {Op::Push, 1}, {Op::Push, 2}, {Op::Push, 3}, {Op::Push, 4}, {Op::Push, 5}, {Op::Push, 6},
          {Op::Push, 7}, {Op::AwaitStart, 1, 0}, {Op::AwaitStart, 2, 1}, {Op::AwaitStart, 3, 2},
          {Op::AwaitStart, 4, 3}, {Op::AwaitStart, 5, 4}, {Op::NotStarted, 6}, {Op::NotStarted, 7}, {Op::Open, 3},
          {Op::AwaitStart, 6, 2}, {Op::NotStarted, 7}, {Op::Open, 1}, {Op::AwaitStart, 7, 0}},
         false,
         {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 2}, {7, 0}},
         {},
         {0, 1, 2, 3, 4}},
        {"a push goes to the thread idle longest",
         {5, 5, 0},
         {{Op::Start}, {Op::Push, 1}, {Op::Push, 2}, {Op::AwaitStart, 1, 0}, {Op::AwaitStart, 2, 1}, {Op::Open, 2},
          {Op::AwaitIdle, 0, 1}, {Op::Open, 1}, {Op::AwaitIdle, 0, 2}, {Op::Push, 3}, {Op::AwaitStart, 3, 1}},
         false,
         {{1, 0}, {2, 1}, {3, 1}},
         {},
         {0, 1}},
        {"stop finishes the running item and drops the queued ones",
         {1, 1, 0},
         {{Op::Start}, {Op::Push, 1}, {Op::Push, 2}, {Op::Push, 3}, {Op::AwaitStart, 1, 0}, {Op::StopBegin},
          {Op::AwaitStopping}, {Op::Open, 1}, {Op::StopEnd}, {Op::Push, 4, KIV_E_NOT_ACTIVE}},
         true,
         {{1, 0}},
         {2, 3},
         {0}},
        {"stop on a pool never started, and pushes before start",
         {2, 2, 0},
         {{Op::Stop}, {Op::Push, 1, KIV_E_NOT_ACTIVE}, {Op::Start}, {Op::Push, 2}, {Op::AwaitStart, 2, 0}},
         true,
         {{2, 0}},
         {},
         {0}},
        {"after stop and start thread indexes begin at 0 again",
         {5, 5, 0},
         {{Op::Start}, {Op::Push, 1}, {Op::Push, 2}, {Op::AwaitStart, 1, 0}, {Op::AwaitStart, 2, 1}, {Op::Open, 0},
          {Op::Stop}, {Op::Start}, {Op::Push, 3}, {Op::AwaitStart, 3, 0}},
         false,
         {{1, 0}, {2, 1}, {3, 0}},
         {},
         {0, 0, 1}},
        {"a thread beyond the keep limit ends and the next push reuses it",
         {3, 1, 0},
         {{Op::Start}, {Op::Push, 1}, {Op::Push, 2}, {Op::Push, 3}, {Op::AwaitStart, 1, 0}, {Op::AwaitStart, 2, 1},
          {Op::AwaitStart, 3, 2}, {Op::Open, 1}, {Op::AwaitIdle, 0, 1}, {Op::Open, 2}, {Op::AwaitThreadEnd, 0, 1},
          {Op::Open, 3}, {Op::AwaitThreadEnd, 0, 2}, {Op::Push, 4}, {Op::AwaitStart, 4, 0}, {Op::Push, 5},
          {Op::AwaitStart, 5, 1}},
         false,
         {{1, 0}, {2, 1}, {3, 2}, {4, 0}, {5, 1}},
         {},
         {0, 1, 1, 2}},
    };
    // 512 items wait behind the running one; one more is refused and never
    // runs, and once the queue has drained a push is taken again.
    const int last = 1 + static_cast<int>(KIV_SYNC_POOL_MAX_QUEUED_ITEMS);
    std::vector<std::pair<int, unsigned int>> all = Sequence(1, last, 0);
    all.emplace_back(last + 2, 0);
    cases.push_back({"at most the named number of items wait, in arrival order",
                     {1, 1, 0},
                     {{Op::Start}, {Op::Push, 1}, {Op::AwaitStart, 1, 0}, {Op::PushRange, 2, last},
                      {Op::Push, last + 1, KIV_E_SYNC_POOL_QUEUE_FULL}, {Op::Open, 0}, {Op::AwaitStart, last, 0},
                      {Op::AwaitIdle, 0, 1}, {Op::Push, last + 2}, {Op::AwaitStart, last + 2, 0}},
                     true,
                     all,
                     {},
                     {0}});
    return cases;
}

bool AwaitCounts(RecordingPool& pool, bool (*holds)(const RecordingPool::Counts&, int), int value)
{
    const auto deadline = std::chrono::steady_clock::now() + Gates::kBound;
    while (!holds(pool.GetCounts(), value)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

bool AwaitEvent(RecordingPool& pool, const std::string& event)
{
    const auto deadline = std::chrono::steady_clock::now() + Gates::kBound;
    for (;;) {
        const std::vector<std::string> events = pool.Events();
        if (std::find(events.begin(), events.end(), event) != events.end()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
}

unsigned int IndexOf(RecordingPool& pool, int item)
{
    for (const auto& [processed, index] : pool.Processed()) {
        if (processed == item) {
            return index;
        }
    }
    return ~0u;
}

void RunStep(RecordingPool& pool, std::thread& stopper, const Step& step)
{
    Gates& gates = pool.ItemGates();
    switch (step.op) {
    case Op::Start:
        EXPECT_EQ(pool.Start(), 0);
        break;
    case Op::Stop:
        EXPECT_EQ(pool.Stop(), 0);
        pool.Note("stopped");
        break;
    case Op::StopBegin:
        stopper = std::thread([&pool] {
            EXPECT_EQ(pool.Stop(), 0);
            pool.Note("stopped");
        });
        break;
    case Op::StopEnd:
        stopper.join();
        break;
    case Op::Push:
        EXPECT_EQ(pool.Push(step.item), step.value) << "item " << step.item;
        break;
    case Op::PushRange:
        for (int item = step.item; item <= step.value; ++item) {
            ASSERT_EQ(pool.Push(item), 0) << "item " << item;
        }
        break;
    case Op::Open:
        if (step.item == 0) {
            gates.OpenAll();
        } else {
            gates.Open(step.item);
        }
        break;
    case Op::AwaitStart:
        ASSERT_TRUE(gates.AwaitEntered(step.item)) << "item " << step.item;
        EXPECT_EQ(IndexOf(pool, step.item), static_cast<unsigned int>(step.value)) << "item " << step.item;
        break;
    case Op::NotStarted:
        EXPECT_FALSE(gates.Entered(step.item)) << "item " << step.item;
        break;
    case Op::AwaitIdle:
        ASSERT_TRUE(AwaitCounts(
            pool, [](const RecordingPool::Counts& c, int n) { return c.idle == static_cast<unsigned int>(n); },
            step.value));
        break;
    case Op::AwaitStopping:
        ASSERT_TRUE(AwaitCounts(pool, [](const RecordingPool::Counts& c, int) { return c.stopping; }, 0));
        break;
    case Op::AwaitThreadEnd:
        ASSERT_TRUE(AwaitEvent(pool, "thread- " + std::to_string(step.value)));
        break;
    }
}

// No item runs while a Stop returns: as many items started as were done.
void ExpectStopsWaitedForRunningItems(const std::vector<std::string>& events)
{
    int running = 0;
    for (const std::string& event : events) {
        if (event.rfind("start ", 0) == 0) {
            ++running;
        } else if (event.rfind("done ", 0) == 0) {
            --running;
        } else if (event == "stopped") {
            EXPECT_EQ(running, 0);
        }
    }
}

TEST(KivBasSyncThreadPool, Lives)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> events;
        std::vector<std::pair<int, unsigned int>> processed;
        {
            RecordingPool pool;
            ASSERT_EQ(pool.Initialize(c.limits[0], c.limits[1], c.limits[2]), 0);
            std::thread stopper;
            for (const Step& step : c.steps) {
                RunStep(pool, stopper, step);
                if (::testing::Test::HasFatalFailure()) {
                    break;
                }
            }
            if (stopper.joinable()) {
                pool.ItemGates().OpenAll();
                stopper.join();
            }
            pool.ItemGates().OpenAll();
            EXPECT_EQ(pool.Stop(), 0);
            pool.Note("stopped");
            EXPECT_LE(pool.ItemGates().MostInside(), static_cast<int>(c.limits[0]));
            events = pool.Events();
            processed = pool.Processed();
        }
        std::vector<std::pair<int, unsigned int>> got = processed;
        if (!c.ordered) {
            std::sort(got.begin(), got.end());
        }
        EXPECT_EQ(got, c.processed);
        std::vector<int> discarded;
        std::vector<unsigned int> starts;
        for (const std::string& event : events) {
            if (event.rfind("discard ", 0) == 0) {
                discarded.push_back(std::stoi(event.substr(8)));
            } else if (event.rfind("thread+ ", 0) == 0) {
                starts.push_back(static_cast<unsigned int>(std::stoul(event.substr(8))));
            }
        }
        std::sort(starts.begin(), starts.end());
        EXPECT_EQ(discarded, c.discarded);
        EXPECT_EQ(starts, c.threadStarts);
        ExpectStopsWaitedForRunningItems(events);
    }
}

// With every gate held, as many items run at once as the pool allows, never more.
TEST(KivBasSyncThreadPool, RunsAtMostTheMaximumAtOnce)
{
    RecordingPool pool;
    constexpr unsigned int kMaximum = 5;
    ASSERT_EQ(pool.Initialize(kMaximum, kMaximum, 0), 0);
    ASSERT_EQ(pool.Start(), 0);
    for (int item = 1; item <= 12; ++item) {
        ASSERT_EQ(pool.Push(item), 0);
    }
    for (int item = 1; item <= static_cast<int>(kMaximum); ++item) {
        ASSERT_TRUE(pool.ItemGates().AwaitEntered(item));
    }
    EXPECT_EQ(pool.GetCounts().queued, 12 - kMaximum);
    pool.ItemGates().OpenAll();
    ASSERT_TRUE(pool.ItemGates().AwaitEntered(12));
    EXPECT_EQ(pool.Stop(), 0);
    EXPECT_EQ(pool.ItemGates().MostInside(), static_cast<int>(kMaximum));
    EXPECT_EQ(pool.Processed().size(), 12u);
}

// Memory running out at each allocation of a Push, on each of its paths: a
// push that fails never runs its item and frees its copy once (the sanitizers
// watch), and the pool goes on taking items.
TEST(KivBasSyncThreadPool, PushWithoutMemory)
{
    enum class Path { NewThread, IdleThread, Queue, EndedThread };
    const struct {
        const char* name;
        Path path;
        unsigned int limits[3];
    } cases[] = {
        {"a new thread", Path::NewThread, {2, 2, 0}},
        {"an idle thread", Path::IdleThread, {2, 2, 0}},
        {"the queue", Path::Queue, {1, 1, 0}},
        {"an ended thread", Path::EndedThread, {2, 1, 0}},
    };
    static constexpr int kProbe = 100;
    static constexpr int kLater = 200;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned int refused = 0;
        KivTestForEachAllocationFailure([&c, &refused](unsigned int n) {
            RecordingPool pool;
            Gates& gates = pool.ItemGates();
            EXPECT_EQ(pool.Initialize(c.limits[0], c.limits[1], c.limits[2]), 0);
            EXPECT_EQ(pool.Start(), 0);
            if (c.path != Path::NewThread) {
                EXPECT_EQ(pool.Push(1), 0);
                EXPECT_TRUE(gates.AwaitEntered(1));
            }
            if (c.path == Path::IdleThread) {
                gates.Open(1);
                EXPECT_TRUE(AwaitCounts(
                    pool, [](const RecordingPool::Counts& counts, int) { return counts.idle == 1; }, 0));
            }
            if (c.path == Path::EndedThread) {
                // Thread 1 goes idle, thread 0 beyond the keep limit ends, and
                // item 3 takes the idle thread: the next push needs the ended one.
                EXPECT_EQ(pool.Push(2), 0);
                EXPECT_TRUE(gates.AwaitEntered(2));
                gates.Open(2);
                EXPECT_TRUE(AwaitCounts(
                    pool, [](const RecordingPool::Counts& counts, int) { return counts.idle == 1; }, 0));
                gates.Open(1);
                EXPECT_TRUE(AwaitEvent(pool, "thread- 0"));
                EXPECT_EQ(pool.Push(3), 0);
                EXPECT_TRUE(gates.AwaitEntered(3));
            }
            int result = 0;
            bool fired = false;
            {
                KivTestAllocFailure failure(n);
                result = pool.Push(kProbe);
                fired = failure.Fired();
            }
            // Some allocations below the pool have a fallback: a push that
            // still succeeded must run its item like any other.
            if (!fired) {
                EXPECT_EQ(result, 0);
            }
            gates.OpenAll();
            EXPECT_EQ(pool.Push(kLater), 0);
            EXPECT_TRUE(gates.AwaitEntered(kLater));
            EXPECT_EQ(pool.Stop(), 0);
            EXPECT_EQ(gates.Entered(kProbe), result >= 0) << "allocation " << n << ", result " << result;
            refused += result < 0 ? 1 : 0;
            return fired;
        });
        EXPECT_GT(refused, 0u);
    }
}

TEST(KivBasSyncThreadPool, RefusesAPoolWithoutThreads)
{
    RecordingPool pool;
    EXPECT_EQ(pool.Initialize(0, 0, 0), KIV_E_INVALID_ARG);
}

}  // namespace
