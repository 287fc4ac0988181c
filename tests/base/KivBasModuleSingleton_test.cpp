// Module singletons: one construction under racing threads, sharing and
// private instances after teardown, reference counts, and the teardown order
// of the module's table at exit (watched from a child process), and the
// teardown of a module's singletons when the module is unloaded before exit.
#include "base/KivBasModuleSingleton.h"

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each test uses a type of its own, so each starts with a fresh singleton.
template <int Tag>
struct Counted {
    static inline std::atomic<int> constructed{0};
    static inline std::atomic<int> destroyed{0};
    int value = 0;
    Counted()
    {
        constructed.fetch_add(1);
        KivSleep(2);  // widens the window in which other threads find creation under way
        value = 1000 + Tag;
    }
    ~Counted() { destroyed.fetch_add(1); }
};

template <class T, int N = 0>
int StateOf()
{
    return KivBasModuleSingleton<T, N>::Impl::ReadState();
}

TEST(KivBasModuleSingleton, RacingThreadsSeeOneConstruction)
{
    using T = Counted<1>;
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<T*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i]() {
            ready.fetch_add(1);
            while (!go.load()) {
            }
            auto pointer = KivBasModuleSingleton<T>::GetInstanceSmPtr();
            seen[i] = pointer.Get();
        });
    }
    while (ready.load() < kThreads) {
    }
    go.store(true);
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(T::constructed.load(), 1);
    for (T* object : seen) {
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object, seen[0]);
        EXPECT_EQ(object->value, 1001);
    }
    EXPECT_EQ(T::destroyed.load(), 0);  // the module's holder keeps it
    EXPECT_EQ(StateOf<T>(), detail::KIV_SINGLETON_READY);
}

TEST(KivBasModuleSingleton, TeardownLeavesPrivateInstances)
{
    using T = Counted<2>;
    auto before = KivBasModuleSingleton<T>::GetInstanceSmPtr();
    auto again = KivBasModuleSingleton<T>::GetInstanceSmPtr();
    EXPECT_EQ(before.Get(), again.Get());
    EXPECT_EQ(T::constructed.load(), 1);

    KivBasModuleSingleton<T>::DestroyInstance();
    EXPECT_EQ(StateOf<T>(), detail::KIV_SINGLETON_DESTROYED);
    EXPECT_EQ(T::destroyed.load(), 0);  // still held by the callers
    EXPECT_EQ(before->value, 1002);

    auto late1 = KivBasModuleSingleton<T>::GetInstanceSmPtr();
    auto late2 = KivBasModuleSingleton<T>::GetInstanceSmPtr();
    ASSERT_FALSE(late1.IsEmpty());
    ASSERT_FALSE(late2.IsEmpty());
    EXPECT_NE(late1.Get(), late2.Get());
    EXPECT_NE(late1.Get(), before.Get());
    EXPECT_EQ(T::constructed.load(), 3);

    late2 = late1;  // the second private object dies with its only pointer
    EXPECT_EQ(T::destroyed.load(), 1);
    EXPECT_EQ(late2.Get(), late1.Get());

    KivBasModuleSingleton<T>::DestroyInstance();  // a second teardown changes nothing
    EXPECT_EQ(StateOf<T>(), detail::KIV_SINGLETON_DESTROYED);

    {
        auto drop = std::move(before);  // a copy: the count grows, then shrinks again
    }
    EXPECT_EQ(T::destroyed.load(), 1);
    again = KivBasSingletonSmartPointer<T>();
    EXPECT_EQ(T::destroyed.load(), 1);
    before = KivBasSingletonSmartPointer<T>();
    EXPECT_EQ(T::destroyed.load(), 2);  // the last pointer to the shared object went
}

TEST(KivBasModuleSingleton, TeardownOfUnusedSingletonCreatesNothing)
{
    using T = Counted<3>;
    EXPECT_EQ(StateOf<T>(), detail::KIV_SINGLETON_NOT_CREATED);
    KivBasModuleSingleton<T>::DestroyInstance();
    EXPECT_EQ(StateOf<T>(), detail::KIV_SINGLETON_DESTROYED);
    EXPECT_EQ(T::constructed.load(), 0);
    auto late = KivBasModuleSingleton<T>::GetInstanceSmPtr();
    EXPECT_FALSE(late.IsEmpty());
    EXPECT_EQ(T::constructed.load(), 1);
}

TEST(KivBasModuleSingleton, EachNIsASingletonOfItsOwn)
{
    using T = Counted<4>;
    auto zero = KivBasModuleSingleton<T, 0>::GetInstanceSmPtr();
    auto one = KivBasModuleSingleton<T, 1>::GetInstanceSmPtr();
    EXPECT_NE(zero.Get(), one.Get());
    EXPECT_EQ((KivBasModuleSingleton<T, 1>::GetInstanceSmPtr().Get()), one.Get());
    EXPECT_EQ(T::constructed.load(), 2);
}

// Reads the count of the shared block through the protected member.
template <class T>
struct Inspect : KivBasSingletonSmartPointer<T> {
    static int CountOf(const KivBasSingletonSmartPointer<T>& pointer)
    {
        return (pointer.*(&Inspect::data))->count;
    }
};

TEST(KivBasModuleSingleton, SmartPointerCounts)
{
    using T = Counted<5>;
    using Pointer = KivBasSingletonSmartPointer<T>;
    Pointer empty;
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(empty.Get(), nullptr);

    Pointer full;
    ASSERT_EQ((KivBasModuleSingleton<T>::Impl::CreateInstance(full)), KIV_OK);
    EXPECT_EQ(Inspect<T>::CountOf(full), 1);
    empty = full;
    EXPECT_FALSE(empty.IsEmpty());
    EXPECT_EQ(Inspect<T>::CountOf(full), 2);
    const Pointer& same = empty;
    empty = same;  // self-assignment changes no count
    EXPECT_EQ(Inspect<T>::CountOf(full), 2);
    Pointer copy(full);
    EXPECT_EQ(Inspect<T>::CountOf(full), 3);

    // Creating again replaces only this pointer's share.
    ASSERT_EQ((KivBasModuleSingleton<T>::Impl::CreateInstance(copy)), KIV_OK);
    EXPECT_EQ(Inspect<T>::CountOf(full), 2);
    EXPECT_EQ(Inspect<T>::CountOf(copy), 1);
    EXPECT_EQ(T::destroyed.load(), 0);
    copy = Pointer();
    EXPECT_EQ(T::destroyed.load(), 1);
}

// The teardown table: stand-ins take the table's slots in a child process that
// creates them in the reverse of the table's order and then exits; each
// destructor reports on a pipe.
int reportFd = -1;

void Report(const char* text)
{
    if (write(reportFd, text, std::strlen(text)) < 0) {
        _exit(90);
    }
}

template <int Slot>
struct Stand {
    bool privateCopy = false;
    ~Stand();
};

}  // namespace

template <int Slot>
struct KivBasSingletonTeardownSlotOf<Stand<Slot>> {
    static constexpr KivBasSingletonTeardownSlot value = static_cast<KivBasSingletonTeardownSlot>(Slot);
};

namespace {

struct OwnHandler {
    ~OwnHandler() { Report("own "); }
};

template <int Slot>
Stand<Slot>::~Stand()
{
    static const char* const names[] = {"root", "loader", "platform", "random", "comm", "logmanager"};
    Report(names[Slot]);
    Report(privateCopy ? "(private) " : " ");
    if constexpr (Slot == KIV_SINGLETON_TEARDOWN_ROOT_CONNECTION_PARAMETERS) {
        if (privateCopy) {
            return;
        }
        // Torn down first: the log manager is still shared at this point.
        auto later = KivBasModuleSingleton<Stand<KIV_SINGLETON_TEARDOWN_LOG_MANAGER>>::GetInstanceSmPtr();
        Report(later.Get() != nullptr && !later->privateCopy ? "manager-shared " : "manager-lost ");
    }
    if constexpr (Slot == KIV_SINGLETON_TEARDOWN_LOG_MANAGER) {
        // Torn down last: the root parameters are gone, a caller gets its own.
        if (!privateCopy) {
            auto earlier = KivBasModuleSingleton<Stand<KIV_SINGLETON_TEARDOWN_ROOT_CONNECTION_PARAMETERS>>::GetInstanceSmPtr();
            earlier->privateCopy = true;
        }
    }
}

template <int Slot>
void Touch()
{
    auto pointer = KivBasModuleSingleton<Stand<Slot>>::GetInstanceSmPtr();
    (void)pointer;
}

// Runs body in a child that reports on a pipe and must exit cleanly through
// std::exit, and returns what it reported.
std::string ReportsOfChild(const std::function<void()>& body)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2";
        return {};
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        reportFd = fds[1];
        body();
        std::exit(0);  // runs the exit handlers
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        ADD_FAILURE() << "fork";
        return {};
    }
    std::string text;
    char buffer[256];
    ssize_t got = 0;
    while ((got = read(fds[0], buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "the child's exit crashed";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return text;
}

TEST(KivBasModuleSingleton, TeardownFollowsTheTableAtExit)
{
    const std::string text = ReportsOfChild([] {
        Touch<KIV_SINGLETON_TEARDOWN_LOG_MANAGER>();
        Touch<KIV_SINGLETON_TEARDOWN_COMMUNICATION_INSTANCE>();
        Touch<KIV_SINGLETON_TEARDOWN_RANDOM_NUMBER_GENERATOR>();
        Touch<KIV_SINGLETON_TEARDOWN_PLATFORM_VALUES>();
        Touch<KIV_SINGLETON_TEARDOWN_LOG_LIBRARY_LOADER>();
        Touch<KIV_SINGLETON_TEARDOWN_ROOT_CONNECTION_PARAMETERS>();
        auto own = KivBasModuleSingleton<OwnHandler>::GetInstanceSmPtr();
        own = KivBasSingletonSmartPointer<OwnHandler>();
    });
    // Whatever order the static initialisers registered them in, the table
    // runs in its fixed order; the singleton outside it is torn down as well.
    const std::string table =
        "root manager-shared loader platform random comm logmanager root(private) ";
    EXPECT_NE(text.find(table), std::string::npos) << text;
    EXPECT_NE(text.find("own "), std::string::npos) << text;
}

// A module's singletons go with the module: unloading it tears them down
// there and then, and the exit after it calls nothing of the unmapped code.
TEST(KivBasModuleSingleton, UnloadedModuleTearsDownAndLeavesACleanExit)
{
    const std::string text = ReportsOfChild([] {
        void* module = dlopen(KIV_TEST_MODULE_SINGLETONS, RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            _exit(80);
        }
        auto use = reinterpret_cast<int (*)(int)>(dlsym(module, "KivTestUseModuleSingletons"));
        if (use == nullptr || use(reportFd) != 0) {
            _exit(81);
        }
        if (dlclose(module) != 0) {
            _exit(82);
        }
        Report("unloaded ");
    });
    const size_t unloaded = text.find("unloaded ");
    ASSERT_NE(unloaded, std::string::npos) << text;
    EXPECT_LT(text.find("table "), unloaded) << text;
    EXPECT_LT(text.find("own "), unloaded) << text;
    EXPECT_EQ(text.size(), unloaded + std::strlen("unloaded ")) << text;
}

}  // namespace
