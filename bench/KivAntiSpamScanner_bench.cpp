// kivspamd's scanner with the real engine and the scoring library stand-in
// matching its rules for real: 2,000 mails of 100 KB scored on five worker
// threads, against the same scanner with one worker thread as the baseline.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "KivBenchRatio.h"
#include "KivSpamBenchRules.h"
#include "aspam/daemon/KivAntiSpamScanner.h"

namespace {

constexpr unsigned int kMails = 2000;
constexpr size_t kMailSize = 100 * 1024;
// Mails are windows into one text at offsets a prime apart, so each differs.
constexpr size_t kTextSize = 4 * 1024 * 1024;
constexpr size_t kWindowStep = 1931;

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

private:
    std::string m_root;
    bool m_ready = false;
};

Installation& SharedInstallation()
{
    static Installation installation;
    return installation;
}

const std::string& Text()
{
    static const std::string text = kivbench::MailText(kTextSize);
    return text;
}

// Counts the answers of one batch and wakes the pusher when all are in.
class Batch : public KivAntiSpamScanner::Callback {
public:
    void OnScanFinished(int result, unsigned int, unsigned char, bool) override
    {
        if (result < 0) {
            m_failures.fetch_add(1);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_done;
        if (m_waiting) {
            m_changed.notify_one();
        }
    }
    void Reset() { m_done = 0; }
    unsigned int Done()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_done;
    }
    // Waits until more than `done` answers are in.
    void AwaitMoreThan(unsigned int done)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_waiting = true;
        m_changed.wait(lock, [&] { return m_done > done; });
        m_waiting = false;
    }
    unsigned int Failures() const { return m_failures.load(); }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    unsigned int m_done = 0;
    bool m_waiting = false;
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
        const size_t offset = (static_cast<size_t>(i) * kWindowStep) % (text.size() - kMailSize);
        if (items[i].Attach(new WindowItem(i, batch, text.data() + offset)) < 0) {
            state.SkipWithError("no memory for the items");
            return;
        }
    }
    for (auto _ : state) {
        batch.Reset();
        // At most the pool's named number of items wait: a refused item is
        // pushed again once a worker has made room (waiting, not spinning,
        // so the pusher takes no processor from the workers).
        for (unsigned int i = 0; i < kMails; ++i) {
            for (;;) {
                const unsigned int done = batch.Done();
                if (scanner.Push(items[i]) != KIV_E_SYNC_POOL_QUEUE_FULL) {
                    break;
                }
                batch.AwaitMoreThan(done);
            }
        }
        batch.AwaitMoreThan(kMails - 1);
    }
    scanner.Stop();
    if (batch.Failures() != 0) {
        state.SkipWithError("mails failed to score");
    }
    kivbench::CountMails(state, kMails);
}

void FiveWorkers(benchmark::State& state) { ScoreBatches(state, KIV_ANTISPAM_SCANNER_THREADS); }
void OneWorker(benchmark::State& state) { ScoreBatches(state, 1); }

// The pushing thread mostly waits: both runs are timed by the clock.
const bool kRegistered = kivbench::Pair("AntiSpamScanner/2000x100KB", FiveWorkers, "one-worker", OneWorker,
                                        kivbench::ByWallClock);

}  // namespace
