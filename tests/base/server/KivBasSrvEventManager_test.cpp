// Tests of the poll loop: cancellation, handler registration from the loop
// and from other threads, dispatch of readiness and of hang-up, error and
// invalid-descriptor conditions, events changed during a pass, signals, timers.
#include "base/server/KivBasSrvEventManager.h"

#include "KivBasSrvTestSupport.h"
#include "../support/KivTestAllocFailure.h"
#include "../support/KivTestChild.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using kivtest::LoopThread;
using kivtest::Pipe;
using kivtest::Signal;

// A handler that records what it was called with and then runs an action.
class Recorder : public KivBasSrvEventHandler {
public:
    explicit Recorder(std::string name = "", std::vector<std::string>* log = nullptr) : m_name(name), m_log(log) {}
    // A null event is the start call that follows a registration; otherwise it is the event whose
    // descriptor became ready.
    int Handle(KivBasSrvEvent* event) override
    {
        if (m_log != nullptr)
            m_log->push_back(m_name);
        events.push_back(event);
        // The flags are copied before the action runs, because an action may delete the event.
        if (event != nullptr)
            flags.push_back(event->GetPollErrorFlags());
        if (action)
            action(event);
        return KIV_E_FAILED;  // the loop ignores it
    }
    std::vector<KivBasSrvEvent*> events;
    std::vector<unsigned int> flags;
    std::function<void(KivBasSrvEvent*)> action;

private:
    std::string m_name;
    std::vector<std::string>* m_log;
};

// Ends a loop run on the test's own thread: a timer due at once cancels it.
class CancelTimer : public KivBasTimerExpirationHandler {
public:
    explicit CancelTimer(KivBasSrvEventManager& manager) : m_manager(manager), m_timer(&manager) {}
    // The timer holds a pointer to this object, so it must be stopped before the object goes.
    ~CancelTimer() override { m_timer.Stop(); }
    int Arm() { return m_timer.Start(0, this, nullptr); }
    int OnTimerExpired(void*) override { return m_manager.Cancel(); }

private:
    KivBasSrvEventManager& m_manager;
    KivBasTimer m_timer;
};

// Builds an event on the heap and hands it to the manager, which frees what it still holds. A test
// that takes an event out with RemoveEvent owns it again and must delete it or add it back.
KivBasSrvEvent* AddEvent(KivBasSrvEventManager& manager, int descriptor, KivBasSrvEvent::EventTypes type,
                         KivBasSrvEventHandler* handler)
{
    KivBasSrvEvent* event = new KivBasSrvEvent(descriptor);
    event->CreateEvent(type, handler);
    EXPECT_EQ(manager.AddEvent(event), KIV_OK);
    return event;
}

class KivBasSrvEventManagerTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(manager.Initialize(), KIV_OK); }
    KivBasSrvEventManager manager;
};

// A cancel is remembered, not just delivered to a running loop: Run returns at once, twice in a
// row, and a second Cancel does no harm. After Cleanup the manager runs again without another
// Initialize, and needs the timer to end that run.
TEST_F(KivBasSrvEventManagerTest, CancelBeforeRunEndsTheRunAtOnce)
{
    EXPECT_EQ(manager.Cancel(), KIV_OK);
    EXPECT_EQ(manager.Cancel(), KIV_OK);
    EXPECT_EQ(manager.Run(), KIV_OK);
    EXPECT_EQ(manager.Run(), KIV_OK) << "a cancel stays in force until Cleanup";
    EXPECT_EQ(manager.Cleanup(), KIV_OK);
    CancelTimer stop(manager);
    ASSERT_EQ(stop.Arm(), KIV_OK);
    EXPECT_EQ(manager.Run(), KIV_OK);
}

TEST_F(KivBasSrvEventManagerTest, RegisteredHandlersStartInRegistrationOrder)
{
    std::vector<std::string> log;
    Recorder a("a", &log), b("b", &log), c("c", &log);
    ASSERT_EQ(manager.RegisterEventHandler(&a), KIV_OK);
    ASSERT_EQ(manager.RegisterEventHandler(&b), KIV_OK);
    // A second registration of the same handler counts on its own, so "a" gets two start calls.
    ASSERT_EQ(manager.RegisterEventHandler(&a), KIV_OK);
    // A handler registered from inside a start call is served in the same walk.
    b.action = [&](KivBasSrvEvent*) {
        // The recorder logs before it acts, so the size is 2 when "b" runs after "a". At that
        // point "c" goes behind the second "a" still waiting, which gives a, b, a, c.
        if (log.size() == 2)
            manager.RegisterEventHandler(&c);
    };
    CancelTimer stop(manager);
    ASSERT_EQ(stop.Arm(), KIV_OK);
    EXPECT_EQ(manager.Run(), KIV_OK);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "a", "c"}));
    EXPECT_EQ(a.events, (std::vector<KivBasSrvEvent*>{nullptr, nullptr}));
}

// Two registrations and two read events go in, and one unregister call takes out both events but
// just one registration. One start call with a null event is left.
TEST_F(KivBasSrvEventManagerTest, UnregisterRemovesOnePendingRegistrationAndAllEvents)
{
    Pipe pipe;
    Recorder handler;
    ASSERT_EQ(manager.RegisterEventHandler(&handler), KIV_OK);
    ASSERT_EQ(manager.RegisterEventHandler(&handler), KIV_OK);
    AddEvent(manager, pipe.readEnd, KivBasSrvEvent::EventRead, &handler);
    AddEvent(manager, pipe.readEnd, KivBasSrvEvent::EventRead, &handler);
    // Makes both events ready, so that one left behind would be dispatched and show up in the
    // recorded calls.
    ASSERT_TRUE(pipe.WriteByte());
    EXPECT_EQ(manager.UnregisterEventHandler(&handler), KIV_OK);
    CancelTimer stop(manager);
    ASSERT_EQ(stop.Arm(), KIV_OK);
    EXPECT_EQ(manager.Run(), KIV_OK);
    EXPECT_EQ(handler.events, (std::vector<KivBasSrvEvent*>{nullptr}));
}

TEST_F(KivBasSrvEventManagerTest, ReadablePipeReachesItsHandler)
{
    Pipe pipe;
    Recorder handler;
    KivBasSrvEvent* event = AddEvent(manager, pipe.readEnd, KivBasSrvEvent::EventRead, &handler);
    // The index is the event's place in the manager, and it is -1 for an event that is not in it.
    EXPECT_GE(event->GetIndex(), 0);
    // Draining takes away the readiness, since poll reports a pipe for as long as it holds data.
    handler.action = [&](KivBasSrvEvent*) {
        pipe.Drain();
        manager.Cancel();
    };
    ASSERT_TRUE(pipe.WriteByte());
    EXPECT_EQ(manager.Run(), KIV_OK);
    ASSERT_EQ(handler.events, (std::vector<KivBasSrvEvent*>{event}));
    EXPECT_EQ(handler.flags, (std::vector<unsigned int>{0}));
    EXPECT_FALSE(event->HasPollError());
}

// poll reports hang-up, error and invalid descriptor whether or not they were asked for, so the
// handler must get them for each event type, even for a value outside the enum. Otherwise the loop
// would wake up again and again for a condition nobody handles.
TEST_F(KivBasSrvEventManagerTest, ErrorConditionsReachTheHandlerWhateverTheEventType)
{
    struct Case {
        const char* what;
        KivBasSrvEvent::EventTypes type;
        // Runs before the event is added, so the condition already exists at the first poll.
        std::function<int(Pipe&)> prepare;  // gives the descriptor to watch
        unsigned int expectedFlags;
    } cases[] = {
        {"hang-up on a read event", KivBasSrvEvent::EventRead,
         [](Pipe& p) { p.CloseWrite(); return p.readEnd; }, KivBasSrvEvent::POLL_ERROR_HANG_UP},
        {"hang-up on a connect event", KivBasSrvEvent::EventConnect,
         [](Pipe& p) { p.CloseWrite(); return p.readEnd; }, KivBasSrvEvent::POLL_ERROR_HANG_UP},
        {"hang-up on a type outside the table", static_cast<KivBasSrvEvent::EventTypes>(7),
         [](Pipe& p) { p.CloseWrite(); return p.readEnd; }, KivBasSrvEvent::POLL_ERROR_HANG_UP},
        {"error on a write event whose reader is gone", KivBasSrvEvent::EventWrite,
         [](Pipe& p) { p.CloseRead(); return p.writeEnd; }, KivBasSrvEvent::POLL_ERROR_ERROR},
        {"invalid descriptor on an accept event", KivBasSrvEvent::EventAccept,
         [](Pipe& p) { const int gone = p.readEnd; p.CloseRead(); return gone; }, KivBasSrvEvent::POLL_ERROR_INVALID},
    };
    // Each case gets its own manager, because a cancel would stay in force for the next one.
    for (const Case& c : cases) {
        KivBasSrvEventManager loop;
        ASSERT_EQ(loop.Initialize(), KIV_OK);
        Pipe pipe;
        Recorder handler;
        KivBasSrvEvent* event = AddEvent(loop, c.prepare(pipe), c.type, &handler);
        bool hangUp = false;
        handler.action = [&](KivBasSrvEvent* e) {
            hangUp = e->IsHangUp();
            EXPECT_TRUE(e->HasPollError());
            // The condition does not go away by itself, so the event is taken out before the loop
            // could report it again. From then on the test owns it and deletes it after the run.
            loop.RemoveEvent(e);
            loop.Cancel();
        };
        EXPECT_EQ(loop.Run(), KIV_OK) << c.what;
        EXPECT_EQ(handler.events, (std::vector<KivBasSrvEvent*>{event})) << c.what;
        EXPECT_EQ(handler.flags, (std::vector<unsigned int>{c.expectedFlags})) << c.what;
        EXPECT_EQ(hangUp, c.expectedFlags == KivBasSrvEvent::POLL_ERROR_HANG_UP) << c.what;
        delete event;
    }
}

TEST_F(KivBasSrvEventManagerTest, ReadinessOfTheOtherDirectionIsNotDispatched)
{
    Pipe pipe;
    Recorder handler;
    // A pipe's write end is writable, never readable: the read event stays quiet.
    AddEvent(manager, pipe.writeEnd, KivBasSrvEvent::EventRead, &handler);
    Recorder writable;
    // Two events may watch the same descriptor. The write event ends the run, and by then the read
    // event has been through the same poll without being called.
    KivBasSrvEvent* write = AddEvent(manager, pipe.writeEnd, KivBasSrvEvent::EventWrite, &writable);
    writable.action = [&](KivBasSrvEvent*) { manager.Cancel(); };
    EXPECT_EQ(manager.Run(), KIV_OK);
    EXPECT_TRUE(handler.events.empty());
    EXPECT_EQ(writable.events, (std::vector<KivBasSrvEvent*>{write}));
}

// Both pipes are ready in the same poll, and the handler that runs first removes the other's
// event. The second must be skipped although its readiness was already reported, so the two
// handlers get one call in total.
TEST_F(KivBasSrvEventManagerTest, EventRemovedDuringAPassIsNotDispatched)
{
    Pipe first, second;
    Recorder a, b;
    KivBasSrvEvent* ea = AddEvent(manager, first.readEnd, KivBasSrvEvent::EventRead, &a);
    KivBasSrvEvent* eb = AddEvent(manager, second.readEnd, KivBasSrvEvent::EventRead, &b);
    // Whichever runs first takes the other's event out; both pipes are ready.
    a.action = [&](KivBasSrvEvent*) { manager.RemoveEvent(eb); manager.Cancel(); };
    b.action = [&](KivBasSrvEvent*) { manager.RemoveEvent(ea); manager.Cancel(); };
    ASSERT_TRUE(first.WriteByte());
    ASSERT_TRUE(second.WriteByte());
    EXPECT_EQ(manager.Run(), KIV_OK);
    EXPECT_EQ(a.events.size() + b.events.size(), 1u);
    // The event to delete is the removed one: if "a" has no calls, "b" ran and took out ea. The
    // other is still in the manager, which frees it.
    delete (a.events.empty() ? ea : eb);
}

TEST_F(KivBasSrvEventManagerTest, EventAddedFromAHandlerIsWatchedFromTheNextPoll)
{
    Pipe trigger, later;
    Recorder first, second;
    KivBasSrvEvent* added = nullptr;
    // Removes and deletes the event from inside its own handler, so the loop must not touch an
    // event again once its handler has returned.
    first.action = [&](KivBasSrvEvent* e) {
        trigger.Drain();
        manager.RemoveEvent(e);
        delete e;
        added = AddEvent(manager, later.readEnd, KivBasSrvEvent::EventRead, &second);
    };
    second.action = [&](KivBasSrvEvent*) { manager.Cancel(); };
    AddEvent(manager, trigger.readEnd, KivBasSrvEvent::EventRead, &first);
    ASSERT_TRUE(trigger.WriteByte());
    // The second pipe is readable from the beginning, but nothing watches it until the first
    // handler adds the event. The loop then finds the byte at its next poll.
    ASSERT_TRUE(later.WriteByte());
    EXPECT_EQ(manager.Run(), KIV_OK);
    EXPECT_EQ(first.events.size(), 1u);
    EXPECT_EQ(second.events, (std::vector<KivBasSrvEvent*>{added}));
}

// An event taken out after it was dispatched keeps the mask of that poll. Put
// back during a later pass whose remaining count still runs, it must wait for
// the next poll instead of being dispatched on the old mask.
TEST_F(KivBasSrvEventManagerTest, EventPutBackDuringAPassIsNotDispatchedOnAnOldMask)
{
    Pipe a, b, c, x;
    Recorder ha, hb, hc, hx;
    KivBasSrvEvent* ea = AddEvent(manager, a.readEnd, KivBasSrvEvent::EventRead, &ha);
    AddEvent(manager, b.readEnd, KivBasSrvEvent::EventRead, &hb);
    AddEvent(manager, c.readEnd, KivBasSrvEvent::EventRead, &hc);
    KivBasSrvEvent* ex = AddEvent(manager, x.readEnd, KivBasSrvEvent::EventRead, &hx);
    // First pass: only x is ready. Its event keeps the readable mask when it is taken out, and the
    // two writes make a and c ready for the second pass, with a count of 2.
    hx.action = [&](KivBasSrvEvent* e) {
        x.Drain();
        manager.RemoveEvent(e);  // x's pipe is empty from now on
        ASSERT_TRUE(a.WriteByte());
        ASSERT_TRUE(c.WriteByte());
    };
    // Second pass: after a, one ready entry is still expected. Removing c and adding x back leaves
    // a, b, x, so a walk looking for that entry passes b, which is not ready, and reaches x with
    // the mask of the first pass.
    ha.action = [&](KivBasSrvEvent*) {
        a.Drain();
        // c is ready in this pass too; its event goes, which moves the entries.
        manager.UnregisterEventHandler(&hc);
        // Adding the event back returns it to the manager, so the test does not delete it.
        EXPECT_EQ(manager.AddEvent(ex), KIV_OK);
        manager.Cancel();
    };
    ASSERT_TRUE(x.WriteByte());
    EXPECT_EQ(manager.Run(), KIV_OK);
    EXPECT_EQ(ha.events, (std::vector<KivBasSrvEvent*>{ea}));
    EXPECT_EQ(hx.events.size(), 1u) << "dispatched again without being ready";
}

TEST_F(KivBasSrvEventManagerTest, SignalsDuringTheWaitNeitherEndTheLoopNorFireTimers)
{
    struct sigaction action = {};
    struct sigaction previous = {};
    // A handler that does nothing, because the default action of SIGUSR2 would end the process and
    // an ignored signal would not interrupt the wait.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, &previous);

    class Never : public KivBasTimerExpirationHandler {
    public:
        int OnTimerExpired(void*) override { ++fired; return KIV_OK; }
        int fired = 0;
    } never;
    KivBasTimer distant(&manager);
    // An hour away, so any call would mean that an interrupted wait was taken for an expired one.
    ASSERT_EQ(distant.Start(3600 * 1000, &never, nullptr), KIV_OK);

    Pipe pipe;
    Signal handled;
    Recorder handler;
    handler.action = [&](KivBasSrvEvent*) { pipe.Drain(); handled.Notify(); };
    AddEvent(manager, pipe.readEnd, KivBasSrvEvent::EventRead, &handler);
    // Written by the loop thread and read only after the join, so it needs no lock.
    int result = KIV_E_FAILED;
    std::thread loop([&] { result = manager.Run(); });
    for (int i = 0; i < 200; ++i)
        pthread_kill(loop.native_handle(), SIGUSR2);
    // Sent after the signals: the loop must still be running to pass this byte to the handler.
    ASSERT_TRUE(pipe.WriteByte());
    EXPECT_TRUE(handled.WaitFor());
    manager.Cancel();
    loop.join();
    EXPECT_EQ(result, KIV_OK);
    EXPECT_EQ(never.fired, 0);
    distant.Stop();
    // Signal actions belong to the whole process, so the earlier one is put back for the tests
    // that follow.
    sigaction(SIGUSR2, &previous, nullptr);
}

TEST_F(KivBasSrvEventManagerTest, TimersFireOnTheLoopInExpiryOrder)
{
    class Ordered : public KivBasTimerExpirationHandler {
    public:
        explicit Ordered(KivBasSrvEventManager& m) : manager(m) {}
        int OnTimerExpired(void* cookie) override
        {
            // The cookie is not a pointer to anything; it carries the timer's delay as a number,
            // so the recorded order can be compared directly with 100, 200, 300.
            order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(cookie)));
            if (order.size() == 3)
                manager.Cancel();
            return KIV_OK;
        }
        KivBasSrvEventManager& manager;
        std::vector<int> order;
    } ordered(manager);
    // Started latest first, 100 ms apart, so that a slow start cannot swap them.
    KivBasTimer t300(&manager), t100(&manager), t200(&manager);
    ASSERT_EQ(t300.Start(300, &ordered, reinterpret_cast<void*>(300)), KIV_OK);
    ASSERT_EQ(t100.Start(100, &ordered, reinterpret_cast<void*>(100)), KIV_OK);
    ASSERT_EQ(t200.Start(200, &ordered, reinterpret_cast<void*>(200)), KIV_OK);
    EXPECT_EQ(manager.Run(), KIV_OK);
    EXPECT_EQ(ordered.order, (std::vector<int>{100, 200, 300}));
}

TEST_F(KivBasSrvEventManagerTest, HandlersRegisteredFromOtherThreadsRunOnTheLoopInOrder)
{
    LoopThread loop(manager);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    // The results are written before Notify, so they are complete when the test thread has counted
    // the call.
    struct Counted : KivBasSrvEventHandler {
        int Handle(KivBasSrvEvent*) override
        {
            thread = std::this_thread::get_id();
            order->push_back(index);
            done->Notify();
            return KIV_OK;
        }
        int index = 0;
        std::vector<int>* order = nullptr;
        Signal* done = nullptr;
        std::thread::id thread;
    };
    // One list per registering thread. Only the loop thread appends to them, so they need no lock
    // even though several threads register at once.
    std::vector<int> order[kThreads];
    Signal done;
    // Sized once and not grown afterwards, because the manager keeps the handlers' addresses. Each
    // thread uses its own range of 50: thread 2, for example, has the entries 100 to 149.
    std::vector<Counted> handlers(kThreads * kPerThread);
    std::vector<std::thread> registrars;
    for (int t = 0; t < kThreads; ++t)
        registrars.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                Counted& h = handlers[t * kPerThread + i];
                // The fields are filled in before the registration, since the loop may call the
                // handler before RegisterEventHandler returns.
                h.index = i;
                h.order = &order[t];
                h.done = &done;
                EXPECT_EQ(manager.RegisterEventHandler(&h), KIV_OK);
            }
        });
    for (std::thread& registrar : registrars)
        registrar.join();
    ASSERT_TRUE(done.WaitFor(kThreads * kPerThread));
    EXPECT_EQ(loop.Stop(), KIV_OK);
    for (const Counted& h : handlers)
        EXPECT_EQ(h.thread, loop.Id());
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(order[t].size(), static_cast<size_t>(kPerThread));
        // The order is checked within each thread only; how the registrations of different threads
        // mix is left open.
        for (int i = 0; i < kPerThread; ++i)
            EXPECT_EQ(order[t][i], i);
    }
}

// The loop serves a registration made on its own thread without a wake-up
// through the pipe; it must still come before the loop sleeps again, whether
// a readiness handler or a timer made it, with nothing else to wake the loop.
TEST_F(KivBasSrvEventManagerTest, HandlersRegisteredOnTheLoopStartBeforeItSleepsAgain)
{
    Pipe pipe;
    Signal started;
    Recorder fromTimer, fromReadiness, reader;
    std::vector<std::thread::id> threads;
    // Last link of a chain: the readable pipe calls reader, which registers fromReadiness; its
    // start call arms a timer that is due at once, and that timer registers this handler.
    fromTimer.action = [&](KivBasSrvEvent*) {
        threads.push_back(std::this_thread::get_id());
        started.Notify();
    };
    class Registrar : public KivBasTimerExpirationHandler {
    public:
        Registrar(KivBasSrvEventManager& m, KivBasSrvEventHandler& h) : manager(m), handler(h) {}
        int OnTimerExpired(void*) override { return manager.RegisterEventHandler(&handler); }
        KivBasSrvEventManager& manager;
        KivBasSrvEventHandler& handler;
    } registrar(manager, fromTimer);
    KivBasTimer timer(&manager);
    fromReadiness.action = [&](KivBasSrvEvent*) {
        threads.push_back(std::this_thread::get_id());
        EXPECT_EQ(timer.Start(0, &registrar, nullptr), KIV_OK);
        started.Notify();
    };
    KivBasSrvEvent* readable = AddEvent(manager, pipe.readEnd, KivBasSrvEvent::EventRead, &reader);
    reader.action = [&](KivBasSrvEvent*) {
        // The byte stays in the pipe, so the event has to go. Otherwise each poll would return at
        // once and hide a registration that the loop had left waiting.
        manager.RemoveEvent(readable);
        delete readable;
        EXPECT_EQ(manager.RegisterEventHandler(&fromReadiness), KIV_OK);
    };
    // Started after all reactions are set, because the loop thread reads them without a lock.
    LoopThread loop(manager);
    ASSERT_TRUE(pipe.WriteByte());
    ASSERT_TRUE(started.WaitFor(2)) << "registrations made on the loop were left waiting";
    EXPECT_EQ(loop.Stop(), KIV_OK);
    timer.Stop();
    EXPECT_EQ(threads, (std::vector<std::thread::id>{loop.Id(), loop.Id()}));
    EXPECT_EQ(fromReadiness.events, (std::vector<KivBasSrvEvent*>{nullptr}));
    EXPECT_EQ(fromTimer.events, (std::vector<KivBasSrvEvent*>{nullptr}));
}

// A handler registered while the loop was being stopped has not had its start
// call; a later run must give it, without waiting for another registration.
TEST_F(KivBasSrvEventManagerTest, RegistrationPendingAtStopIsServedByTheNextRun)
{
    Recorder late;
    ASSERT_EQ(manager.RegisterEventHandler(&late), KIV_OK);
    // The cancel comes before the run, so the run ends without giving the start call that is still
    // due.
    ASSERT_EQ(manager.Cancel(), KIV_OK);
    EXPECT_EQ(manager.Run(), KIV_OK);
    EXPECT_TRUE(late.events.empty());
    // Lifts the cancel but keeps the waiting registration, which the second run then serves.
    EXPECT_EQ(manager.Cleanup(), KIV_OK);

    CancelTimer stop(manager);
    ASSERT_EQ(stop.Arm(), KIV_OK);
    EXPECT_EQ(manager.Run(), KIV_OK);
    EXPECT_EQ(late.events, (std::vector<KivBasSrvEvent*>{nullptr}));
}

TEST(KivBasSrvEventManager, RunningALoopMakesTheProcessIgnoreSigpipe)
{
    // Runs in a child process, since the handling of SIGPIPE is shared by the whole process and
    // the changes made here must not reach other tests.
    kivtest::RunInChild([] {
        // A loop run earlier in this process may already have set SIGPIPE to be ignored, and a
        // child inherits that. Going back to the default makes the check below depend on this run
        // alone.
        signal(SIGPIPE, SIG_DFL);
        KivBasSrvEventManager manager;
        ASSERT_EQ(manager.Initialize(), KIV_OK);
        ASSERT_EQ(manager.Cancel(), KIV_OK);
        ASSERT_EQ(manager.Run(), KIV_OK);
        struct sigaction current = {};
        ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
        EXPECT_EQ(current.sa_handler, SIG_IGN);
        // A write to a pipe without reader now fails instead of killing.
        Pipe pipe;
        pipe.CloseRead();
        EXPECT_FALSE(pipe.WriteByte());
        EXPECT_EQ(errno, EPIPE);
    });
}

TEST(KivBasSrvEventManager, InitializeWithoutMemoryFailsAndFreesWhatItMade)
{
    // Calls the function with rising positions of the failing allocation. Its return value tells
    // whether the failure was reached, and once it was not, Initialize has got through with all
    // its memory.
    const unsigned int failures = KivTestForEachAllocationFailure([](unsigned int i) {
        KivBasSrvEventManager manager;
        // Declared after the manager and so destroyed first: the manager's own destructor runs
        // without the simulated failure.
        KivTestAllocFailure failure(i);
        const int result = manager.Initialize();
        if (failure.Fired()) {
            EXPECT_TRUE(kivtest::IsOutOfMemory(result)) << i << " " << std::hex << result;
            EXPECT_FALSE(manager.IsInitialized()) << i;
        } else {
            EXPECT_EQ(result, KIV_OK);
        }
        return failure.Fired();
    });
    EXPECT_GT(failures, 0u);
}

TEST(KivBasSrvEventManager, AddEventWithoutMemoryKeepsBothVectorsInStep)
{
    KivBasSrvEventManager manager;
    ASSERT_EQ(manager.Initialize(), KIV_OK);
    Pipe pipe;
    Recorder handler;
    // Appends until the vectors must grow: the events grow, the poll entries
    // cannot. The events that went in are the manager's to free.
    int result = KIV_OK;
    KivBasSrvEvent* refused = nullptr;
    for (int i = 0; i < 1000 && result == KIV_OK; ++i) {
        // The event is allocated before the failure is armed, so that its own memory does not
        // count. It watches for reading on a write end, which does not become readable, so these
        // events stay quiet in the run at the end.
        KivBasSrvEvent* event = new KivBasSrvEvent(pipe.writeEnd);
        event->CreateEvent(KivBasSrvEvent::EventRead, &handler);
        // Armed anew for each append. Most appends fit into the room already reserved and succeed;
        // the one in which both vectors must grow gets memory for the first and none for the
        // second.
        KivTestAllocFailure failure(2);
        result = manager.AddEvent(event);
        if (result != KIV_OK)
            refused = event;
    }
    ASSERT_EQ(result, KIV_E_OUT_OF_MEMORY);
    // A refused event is left out of the manager entirely, so the test still owns it and has to
    // delete it.
    EXPECT_EQ(refused->GetIndex(), -1);
    delete refused;
    // The loop still runs on consistent vectors.
    KivBasSrvEvent event(pipe.readEnd);
    event.CreateEvent(KivBasSrvEvent::EventRead, &handler);
    ASSERT_TRUE(pipe.WriteByte());
    ASSERT_EQ(manager.AddEvent(&event), KIV_OK);
    // This event lives on the stack, so the handler takes it out before the manager could try to
    // free it.
    handler.action = [&](KivBasSrvEvent* e) { manager.RemoveEvent(e); manager.Cancel(); };
    EXPECT_EQ(manager.Run(), KIV_OK);
    // If the failed append had left one vector longer than the other, the new event and its poll
    // entry would sit at different positions, and the byte would not reach this handler as this
    // event.
    EXPECT_EQ(handler.events, (std::vector<KivBasSrvEvent*>{&event}));
}

}  // namespace
