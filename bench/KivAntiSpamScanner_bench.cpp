// kivspamd's scanner with the real engine and the scoring library stand-in
// matching its rules for real: 2,000 mails of 100 KB scored on five worker
// threads, against the same scanner with one worker thread as the baseline.
// Beside it the scoring library alone on five plain threads against one: the
// scaling the machine and the library allow without the engine and the pool.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KivBenchRatio.h"
#include "KivSpamBenchRules.h"
#include "aspam/daemon/KivAntiSpamScanner.h"
#include "aspam/engine/KivSpamCatcherApi.h"

namespace {

constexpr unsigned int kMails = 2000;
constexpr size_t kMailSize = 100 * 1024;
// Mails are windows into one text at offsets a prime apart, so each differs.
constexpr size_t kTextSize = 4 * 1024 * 1024;
constexpr size_t kWindowStep = 1931;
// Items the workers take from a full queue before the pusher adds more.
constexpr unsigned int kRefill = KIV_SYNC_POOL_MAX_QUEUED_ITEMS / 2;

// A temporary installation: lib/ with the engine, the configuration and the
// scoring library stand-ins, and the rules. KIV8INSTDIR is read once per
// process, so both runs share it.
class Installation {
public:
    Installation()
    {
        char folder[] = "/tmp/kivXXXXXX";
        if (mkdtemp(folder) == nullptr) {
            return;
        }
        m_root = folder;
        bool made = true;
        for (const char* sub : {"/lib", "/var", "/var/antispam", "/var/run", "/cfg"}) {
            made = made && mkdir((m_root + sub).c_str(), 0755) == 0;
        }
        made = made && symlink(KIV_ENGINE_MODULE, (m_root + "/lib/libkivaspam.so").c_str()) == 0 &&
               symlink(KIV_CONFIGURATION_MODULE, (m_root + "/lib/libkivcfg.so").c_str()) == 0 &&
               symlink(KIV_SPAMCATCHER_FULL, (m_root + "/lib/libspamcatcher.so").c_str()) == 0;
        std::ofstream rules(m_root + "/var/antispam/rules.txt", std::ios::binary);
        rules << kivbench::kSpamRules;
        m_ready = made && rules.good() && setenv("KIV8INSTDIR", m_root.c_str(), 1) == 0;
    }
    ~Installation()
    {
        if (!m_root.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_root, ignored);
        }
    }
    bool Ready() const { return m_ready; }
    std::string RulesFolder() const { return m_root + "/var/antispam"; }

private:
    std::string m_root;
    bool m_ready = false;
};

Installation& SharedInstallation()
{
    static Installation installation;
    return installation;
}

double ProcessorSeconds()
{
    timespec now{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) {
        return 0;
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The processor time of the whole process per mail: a figure that grows with
// the threads shows them sharing something (a lock spinning, a cache line, a
// core of the machine) rather than waiting.
void CountProcessorTime(benchmark::State& state, double processorSeconds)
{
    const double mails = static_cast<double>(state.iterations()) * kMails;
    state.counters["cpu_us/mail"] = mails > 0 ? processorSeconds * 1e6 / mails : 0;
}

size_t WindowOffset(unsigned int mail, size_t textSize)
{
    return (static_cast<size_t>(mail) * kWindowStep) % (textSize - kMailSize);
}

const std::string& Text()
{
    static const std::string text = kivbench::MailText(kTextSize);
    return text;
}

// Counts the answers of one batch. The pusher names the count it waits for
// and only the answer that reaches it wakes the pusher: a wake-up per answer
// would cost every worker a system call and the pusher a processor.
class Batch : public KivAntiSpamScanner::Callback {
public:
    void OnScanFinished(int result, unsigned int, unsigned char, bool) override
    {
        if (result < 0) {
            m_failures.fetch_add(1);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_done;
        if (m_done == m_awaited) {
            m_changed.notify_one();
        }
    }
    void Reset()
    {
        m_done = 0;
        m_awaited = 0;
    }
    // Waits until at least `done` answers are in.
    void AwaitAtLeast(unsigned int done)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_awaited = done;
        m_changed.wait(lock, [&] { return m_done >= done; });
    }
    unsigned int Failures() const { return m_failures.load(); }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    unsigned int m_done = 0;
    unsigned int m_awaited = 0;
    std::atomic<unsigned int> m_failures{0};
};

// One mail: a window of the shared text, not copied.
class WindowItem : public KivAntiSpamScanner::RequestItem {
public:
    WindowItem(unsigned int id, Batch& batch, const char* bytes) : RequestItem(id, &batch), m_bytes(bytes) {}
    int GetData(const void*& data, unsigned long& size) override
    {
        data = m_bytes;
        size = kMailSize;
        return 0;
    }

private:
    const char* m_bytes;
};

void ScoreBatches(benchmark::State& state, unsigned int threads)
{
    if (!SharedInstallation().Ready()) {
        state.SkipWithError("no installation");
        return;
    }
    KivAntiSpamScanner scanner;
    if (scanner.Initialize(threads, nullptr, nullptr) < 0) {
        state.SkipWithError("the scanner did not start");
        return;
    }
    const std::string& text = Text();
    std::vector<KivAntiSpamScanner::RequestItemPointer> items(kMails);
    Batch batch;
    for (unsigned int i = 0; i < kMails; ++i) {
        if (items[i].Attach(new WindowItem(i, batch, text.data() + WindowOffset(i, text.size()))) < 0) {
            state.SkipWithError("no memory for the items");
            return;
        }
    }
    const double started = ProcessorSeconds();
    for (auto _ : state) {
        batch.Reset();
        // At most the pool's named number of items wait: once one is
        // refused, the pusher sleeps until the workers have taken half of
        // them, so it neither spins nor wakes for every answer.
        for (unsigned int i = 0; i < kMails; ++i) {
            while (scanner.Push(items[i]) == KIV_E_SYNC_POOL_QUEUE_FULL) {
                batch.AwaitAtLeast(i > kRefill ? i - kRefill : 1);
            }
        }
        batch.AwaitAtLeast(kMails);
    }
    const double processor = ProcessorSeconds() - started;
    scanner.Stop();
    if (batch.Failures() != 0) {
        state.SkipWithError("mails failed to score");
    }
    kivbench::CountMails(state, kMails);
    CountProcessorTime(state, processor);
}

void FiveWorkers(benchmark::State& state) { ScoreBatches(state, KIV_ANTISPAM_SCANNER_THREADS); }
void OneWorker(benchmark::State& state) { ScoreBatches(state, 1); }

// The scoring library alone, without the engine or the pool: how far its
// own scoring scales with threads on this machine.
class Library {
public:
    Library() : m_module(dlopen(KIV_SPAMCATCHER_FULL, RTLD_NOW | RTLD_LOCAL))
    {
        if (m_module == nullptr) {
            return;
        }
        m_construct = reinterpret_cast<KivScEngineConstructor>(dlsym(m_module, "Mailshell_constructor"));
        m_destruct = reinterpret_cast<KivScEngineDestructor>(dlsym(m_module, "Mailshell_destructor"));
        m_message = reinterpret_cast<KivScMsgConstructor>(dlsym(m_module, "MailshellMsg_constructor"));
        m_release = reinterpret_cast<KivScMsgDestructor>(dlsym(m_module, "MailshellMsg_destructor"));
        m_score = reinterpret_cast<KivScMsgComputeScore>(dlsym(m_module, "MailshellMsg_computeScore"));
        if (m_construct != nullptr && m_destruct != nullptr && m_message != nullptr && m_release != nullptr &&
            m_score != nullptr) {
            m_engine = m_construct(SharedInstallation().RulesFolder().c_str());
        }
    }
    ~Library()
    {
        if (m_engine != nullptr) {
            m_destruct(m_engine);
        }
        if (m_module != nullptr) {
            dlclose(m_module);
        }
    }
    bool Ready() const { return m_engine != nullptr; }
    // One mail as the engine scores it: a message of its own per mail.
    bool Score(const char* bytes, unsigned long length) const
    {
        void* message = m_message(m_engine);
        int score = 0;
        const bool scored = message != nullptr && m_score(message, bytes, length, &score) == 0;
        if (message != nullptr) {
            m_release(message);
        }
        return scored;
    }

private:
    void* m_module;
    KivScEngineConstructor m_construct = nullptr;
    KivScEngineDestructor m_destruct = nullptr;
    KivScMsgConstructor m_message = nullptr;
    KivScMsgDestructor m_release = nullptr;
    KivScMsgComputeScore m_score = nullptr;
    void* m_engine = nullptr;
};

// Plain threads each take the next unscored mail of the batch.
void ScoreDirectly(benchmark::State& state, unsigned int threads)
{
    if (!SharedInstallation().Ready()) {
        state.SkipWithError("no installation");
        return;
    }
    const Library library;
    if (!library.Ready()) {
        state.SkipWithError("the scoring library did not load");
        return;
    }
    const std::string& text = Text();
    std::atomic<unsigned int> failures{0};
    const double started = ProcessorSeconds();
    for (auto _ : state) {
        std::atomic<unsigned int> next{0};
        std::vector<std::thread> scorers;
        for (unsigned int t = 0; t < threads; ++t) {
            scorers.emplace_back([&] {
                for (unsigned int i = next.fetch_add(1); i < kMails; i = next.fetch_add(1)) {
                    if (!library.Score(text.data() + WindowOffset(i, text.size()), kMailSize)) {
                        failures.fetch_add(1);
                    }
                }
            });
        }
        for (std::thread& scorer : scorers) {
            scorer.join();
        }
    }
    kivbench::CountMails(state, kMails);
    CountProcessorTime(state, ProcessorSeconds() - started);
    if (failures.load() != 0) {
        state.SkipWithError("mails failed to score");
    }
}

void FiveThreads(benchmark::State& state) { ScoreDirectly(state, KIV_ANTISPAM_SCANNER_THREADS); }
void OneThread(benchmark::State& state) { ScoreDirectly(state, 1); }

// The pushing thread mostly waits: both runs are timed by the clock.
const bool kRegistered = kivbench::Pair("AntiSpamScanner/2000x100KB", FiveWorkers, "one-worker", OneWorker,
                                        kivbench::ByWallClock);
const bool kLibraryRegistered = kivbench::Pair("ScoringLibrary/2000x100KB", FiveThreads, "one-thread", OneThread,
                                               kivbench::ByWallClock);

}  // namespace
