// Tests of the signal dispatcher with real signals, each in a child process
// of its own: kinds by signal, registration by mask, SIGALRM consumed, the
// stop that wakes its own thread even beside a rival sigwait thread, and a
// signal that the rival took handed on with Forward.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "component/KivSignalDispatcher.h"
#include "support/KivTestChild.h"

namespace {

// Generous: only a hang reaches it.
constexpr auto AWAIT_LIMIT = std::chrono::seconds(60);

class RecordingHandler : public KivSignalHandler {
public:
    int OnSignal(int kind) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_kinds.push_back(kind);
        m_changed.notify_all();
        return KIV_OK;
    }
    // Waits until count kinds arrived; the kinds then.
    std::vector<int> Await(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, AWAIT_LIMIT, [&] { return m_kinds.size() >= count; });
        return m_kinds;
    }
    std::vector<int> Kinds()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_kinds;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_kinds;
};

int ThreadCount()
{
    int count = 0;
    DIR* folder = opendir("/proc/self/task");
    if (folder == nullptr)
        return -1;
    for (dirent* entry = readdir(folder); entry != nullptr; entry = readdir(folder))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(folder);
    return count;
}

// Waits until the signal is no longer pending for the process, that is until
// the dispatcher took it.
bool AwaitTaken(int signalNumber)
{
    const auto deadline = std::chrono::steady_clock::now() + AWAIT_LIMIT;
    for (;;) {
        sigset_t pending;
        sigpending(&pending);
        if (!sigismember(&pending, signalNumber))
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        sched_yield();
    }
}

TEST(KivSignalDispatcher, KindsBySignal)
{
    const std::vector<std::pair<int, int>> table = {
        {SIGALRM, 255}, {SIGHUP, 2}, {SIGINT, 4}, {SIGTERM, 8}, {SIGQUIT, 16}, {SIGUSR1, -1}, {SIGSEGV, -1}, {0, -1},
    };
    for (const auto& [signalNumber, kind] : table)
        EXPECT_EQ(KivSignalDispatcher::KindOfSignal(signalNumber), kind) << signalNumber;
}

TEST(KivSignalDispatcher, SignalsReachTheHandlersOfTheirKind)
{
    kivtest::RunInChild([] {
        KivSignalDispatcher dispatcher;
        ASSERT_EQ(dispatcher.Start(), 0);
        const int threadsAfterStart = ThreadCount();
        ASSERT_EQ(dispatcher.Start(), 0);
        EXPECT_EQ(ThreadCount(), threadsAfterStart) << "a second Start starts no thread";

        RecordingHandler all;
        RecordingHandler hangupOnly;
        ASSERT_EQ(dispatcher.Register(KivSignalDispatcher::ALL_KINDS, &all), 0);
        ASSERT_EQ(dispatcher.Register(KivSignalDispatcher::BIT_HANGUP, &hangupOnly), 0);
        ASSERT_EQ(dispatcher.Register(KivSignalDispatcher::BIT_HANGUP, &hangupOnly), 0);
        RecordingHandler never;
        EXPECT_EQ(dispatcher.Unregister(KivSignalDispatcher::ALL_KINDS, &never), 0);

        // Alarm first, alone: consumed, no handler, the process runs on.
        ASSERT_EQ(kill(getpid(), SIGALRM), 0);
        ASSERT_TRUE(AwaitTaken(SIGALRM));
        const std::vector<int> signals = {SIGHUP, SIGINT, SIGTERM, SIGQUIT};
        for (size_t i = 0; i < signals.size(); ++i) {
            ASSERT_EQ(kill(getpid(), signals[i]), 0);
            all.Await(i + 1);
        }
        EXPECT_EQ(all.Kinds(), (std::vector<int>{2, 4, 8, 16}));
        EXPECT_EQ(hangupOnly.Kinds(), (std::vector<int>{2, 2})) << "registered twice, called twice";

        // One registration less; a disabled kind reaches nobody. The thread
        // looks at the enable bits only after sigwait has taken the SIGHUP
        // from the pending set, so the SIGINT sent after that, which the same
        // thread takes next, shows that the SIGHUP has been dealt with.
        ASSERT_EQ(dispatcher.Unregister(KivSignalDispatcher::BIT_HANGUP, &hangupOnly), 0);
        ASSERT_EQ(dispatcher.DisableKinds(KivSignalDispatcher::BIT_HANGUP), 0);
        ASSERT_EQ(kill(getpid(), SIGHUP), 0);
        ASSERT_TRUE(AwaitTaken(SIGHUP));
        ASSERT_EQ(kill(getpid(), SIGINT), 0);
        EXPECT_EQ(all.Await(5), (std::vector<int>{2, 4, 8, 16, 4}));
        EXPECT_EQ(hangupOnly.Kinds(), (std::vector<int>{2, 2}));
        ASSERT_EQ(dispatcher.EnableKinds(KivSignalDispatcher::BIT_HANGUP), 0);
        ASSERT_EQ(kill(getpid(), SIGHUP), 0);
        // hangupOnly was registered after all, so it is called last.
        EXPECT_EQ(hangupOnly.Await(3), (std::vector<int>{2, 2, 2}));
        EXPECT_EQ(all.Kinds(), (std::vector<int>{2, 4, 8, 16, 4, 2}));

        ASSERT_EQ(dispatcher.Unregister(KivSignalDispatcher::ALL_KINDS, &all), 0);
        ASSERT_EQ(dispatcher.Unregister(KivSignalDispatcher::BIT_HANGUP, &hangupOnly), 0);
        EXPECT_EQ(dispatcher.Stop(), 0);
        KivBasThread::ThreadState state = KivBasThread::Running;
        EXPECT_EQ(dispatcher.GetThreadState(state), 0);
        EXPECT_EQ(state, KivBasThread::Finished);
        EXPECT_EQ(dispatcher.Start(), 0);
        EXPECT_EQ(dispatcher.Forward(SIGHUP), KIV_E_NOT_ACTIVE) << "no new thread after a stop";
    });
}

TEST(KivSignalDispatcher, DispatchOfAKindWithoutListCallsNobody)
{
    kivtest::RunInChild([] {
        KivSignalDispatcher dispatcher;
        ASSERT_EQ(dispatcher.Start(), 0);
        RecordingHandler all;
        ASSERT_EQ(dispatcher.Register(KivSignalDispatcher::ALL_KINDS, &all), 0);
        for (int kind : {KivSignalDispatcher::KIND_ALARM, KivSignalDispatcher::KIND_NONE, 3, 32})
            EXPECT_EQ(dispatcher.Dispatch(kind), 0);
        EXPECT_TRUE(all.Kinds().empty());
        ASSERT_EQ(dispatcher.Unregister(KivSignalDispatcher::ALL_KINDS, &all), 0);
    });
}

TEST(KivSignalDispatcher, StopTellsTheTerminationHandlersOnceAndEndsTheThread)
{
    kivtest::RunInChild([] {
        KivSignalDispatcher dispatcher;
        ASSERT_EQ(dispatcher.Start(), 0);
        RecordingHandler terminate;
        ASSERT_EQ(dispatcher.Register(KivSignalDispatcher::BIT_TERMINATE, &terminate), 0);
        EXPECT_EQ(dispatcher.Stop(), 0);
        EXPECT_EQ(terminate.Kinds(), (std::vector<int>{8}));
        EXPECT_EQ(dispatcher.Stop(), 0);
        EXPECT_EQ(dispatcher.Forward(SIGHUP), KIV_E_NOT_ACTIVE);
    });
}

TEST(KivSignalDispatcher, StopOfADispatcherNeverStartedSendsNothing)
{
    // SIGTERM keeps its default action here: a signal sent would end the child.
    EXPECT_EQ(kivtest::ChildExitStatus([] {
                  KivSignalDispatcher dispatcher;
                  return dispatcher.Stop() == 0 ? 7 : 1;
              }),
              7);
}

// A rival thread that waits for the same signals, as libmilter's does, and
// reports the first one it takes.
struct Rival {
    pthread_t thread{};
    int taken = 0;
    KivSignalDispatcher* forwardTo = nullptr;

    static void* Run(void* argument)
    {
        Rival* rival = static_cast<Rival*>(argument);
        sigset_t set;
        sigemptyset(&set);
        for (int signalNumber : {SIGHUP, SIGINT, SIGTERM, SIGUSR1})
            sigaddset(&set, signalNumber);
        sigwait(&set, &rival->taken);
        if (rival->forwardTo != nullptr && rival->taken != SIGUSR1)
            rival->forwardTo->Forward(rival->taken);
        return nullptr;
    }
};

TEST(KivSignalDispatcher, StopWakesItsOwnThreadBesideARivalSigwait)
{
    kivtest::RunInChild([] {
        KivSignalDispatcher dispatcher;
        ASSERT_EQ(dispatcher.Start(), 0);
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);
        Rival rival;
        ASSERT_EQ(pthread_create(&rival.thread, nullptr, &Rival::Run, &rival), 0);
        EXPECT_EQ(dispatcher.Stop(), 0);
        ASSERT_EQ(pthread_kill(rival.thread, SIGUSR1), 0);
        ASSERT_EQ(pthread_join(rival.thread, nullptr), 0);
        EXPECT_EQ(rival.taken, SIGUSR1) << "the stop's SIGTERM went to the rival";
    });
}

TEST(KivSignalDispatcher, ASignalTheRivalTookIsHandedOnWithForward)
{
    kivtest::RunInChild([] {
        KivSignalDispatcher dispatcher;
        ASSERT_EQ(dispatcher.Start(), 0);
        RecordingHandler all;
        ASSERT_EQ(dispatcher.Register(KivSignalDispatcher::ALL_KINDS, &all), 0);
        Rival rival;
        rival.forwardTo = &dispatcher;
        ASSERT_EQ(pthread_create(&rival.thread, nullptr, &Rival::Run, &rival), 0);
        // Aimed at the rival: it wins the race for certain.
        ASSERT_EQ(pthread_kill(rival.thread, SIGINT), 0);
        ASSERT_EQ(pthread_join(rival.thread, nullptr), 0);
        EXPECT_EQ(rival.taken, SIGINT);
        EXPECT_EQ(all.Await(1), (std::vector<int>{4}));
        EXPECT_EQ(dispatcher.Forward(SIGUSR1), KIV_E_INVALID_ARG);
        ASSERT_EQ(dispatcher.Unregister(KivSignalDispatcher::ALL_KINDS, &all), 0);
    });
}

TEST(KivSignalDispatcher, TheModuleSingletonIsOneDispatcher)
{
    KivSignalDispatcherSingleton::Pointer first = KivSignalDispatcherSingleton::GetInstanceSmPtr();
    KivSignalDispatcherSingleton::Pointer second = KivSignalDispatcherSingleton::GetInstanceSmPtr();
    ASSERT_FALSE(first.IsEmpty());
    EXPECT_EQ(first.Get(), second.Get());
}

}  // namespace
