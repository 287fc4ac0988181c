// kivspamd's scanner with the real engine: libkivaspam loaded through the
// object factory from a temporary installation whose scoring library stand-in
// scores, holds and fails mails as its rules say.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "KivAspamTestInstallation.h"
#include "aspam/daemon/KivAntiSpamScanner.h"
#include "base/KivBasTime.h"
#include "support/KivTestEvents.h"
#include "support/KivTestGates.h"
#include "support/KivTestLogger.h"

namespace {

using kivtest::AspamInstallation;
using kivtest::Gates;
using kivtest::RunInChild;
using kivtest::TestLogger;
using ItemPointer = KivAntiSpamScanner::RequestItemPointer;

// One answer as the callback delivered it. The score is widened from the callback's unsigned char
// so that it prints as a number, not as a character. The defaulted equality compares all four
// fields, so one EXPECT_EQ checks a whole answer.
struct Result {
    int result;
    unsigned int requestId;
    unsigned int score;
    bool phishing;
    bool operator==(const Result&) const = default;
};

// GoogleTest prints a Result through this when a comparison fails. It finds the operator by
// argument-dependent lookup, so the operator has to stay in the namespace of Result.
std::ostream& operator<<(std::ostream& out, const Result& r)
{
    return out << "{" << kivtest::CodeText(r.result) << ", id " << r.requestId << ", score " << r.score << ", "
               << (r.phishing ? "phishing" : "not phishing") << "}";
}

// The results as the request handler would receive them, on the workers.
class Results : public KivAntiSpamScanner::Callback {
public:
    explicit Results(Gates* gates = nullptr) : m_gates(gates) {}

    // Runs on several workers at once, so the list is changed only under the mutex.
    void OnScanFinished(int result, unsigned int requestId, unsigned char score, bool phishing) override
    {
        // Pairs with the Pass in MailItem::GetData. It comes before the result is stored, so once
        // AwaitCount sees an answer, that mail is no longer counted as inside the gates.
        if (m_gates != nullptr) {
            m_gates->Leave();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_results.push_back({result, requestId, score, phishing});
        m_changed.notify_all();
    }
    // False if fewer than count results have come within the bound. The predicate is tested under
    // the mutex before waiting, so results that arrived before the call count too and no
    // notification can be missed.
    bool AwaitCount(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, Gates::kBound, [&] { return m_results.size() >= count; });
    }
    // Returns a copy, so a test can walk the results while workers still append.
    std::vector<Result> Get()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_results;
    }

private:
    Gates* m_gates;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Result> m_results;
};

// A mail in memory; with gates, its scan waits at its gate before scoring.
class MailItem : public KivAntiSpamScanner::RequestItem {
public:
    // The item keeps only the address of results, so Results must outlive every scan. The tests
    // declare it before the scanner, which is therefore destroyed first.
    MailItem(unsigned int id, Results& results, std::string mail, Gates* gates = nullptr)
        : RequestItem(id, &results), m_mail(std::move(mail)), m_gates(gates)
    {
    }
    // Hands out a pointer into m_mail without copying, so the bytes are valid only as long as the
    // item lives. With gates, the calling worker blocks here, at the gate numbered like the
    // request id.
    int GetData(const void*& data, unsigned long& size) override
    {
        if (m_gates != nullptr) {
            // EXPECT rather than ASSERT, because a fatal assertion returns without a value and
            // cannot be used in a function that returns int.
            EXPECT_TRUE(m_gates->Pass(static_cast<int>(GetRequestId())));
        }
        data = m_mail.data();
        size = m_mail.size();
        return 0;
    }

private:
    std::string m_mail;
    Gates* m_gates;
};

ItemPointer MakeItem(KivAntiSpamScanner::RequestItem* item)
{
    ItemPointer pointer;
    EXPECT_EQ(pointer.Attach(item), 0);
    return pointer;
}

// The (line, level) of each record of the scanner's source id.
std::vector<std::pair<int, int>> ScannerRecords(const TestLogger& logger)
{
    std::vector<std::pair<int, int>> records;
    for (const kivtest::LogRecord& record : logger.Records()) {
        if (record.sourceFileId == KIV_LOG_SOURCE_ANTISPAM_SCANNER) {
            records.emplace_back(record.line, record.level);
        }
    }
    return records;
}

// True if a single record meets all the conditions at once: source, line, level, and the part
// anywhere in its text.
bool HasRecord(const TestLogger& logger, int line, int level, const std::string& part)
{
    for (const kivtest::LogRecord& record : logger.Records()) {
        if (record.sourceFileId == KIV_LOG_SOURCE_ANTISPAM_SCANNER && record.line == line && record.level == level &&
            record.plainText.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Tab-separated rules, each tied to a mark in the mail text. 300 and -200 lie outside one byte on
// either side, to reach both ends of the clamping. HELD-MARK stands in two rules, so a mail that
// is held also scores 7.
const char kRules[] =
    "score\t300\thigh\tHIGH-MARK\n"
    "score\t100\tmid\tMID-MARK\n"
    "score\t-200\tlow\tLOW-MARK\n"
    "phishing\tyes\tbank\tPHISH-MARK\n"
    "fail\t1001\tbroken\tFAIL-MARK\n"
    "hold\t50\tslow\tHELD-MARK\n"
    "score\t7\tseven\tHELD-MARK\n";

// An installation with the rules above and a scanner whose mails wait at
// gates before they are scored.
struct GatedScanner {
    // The rules are written once all members exist but before a test calls Initialize, so the
    // engine finds them when it starts.
    GatedScanner() { installation.Write("var/antispam/rules.txt", kRules); }
    // The order of the members matters. They are destroyed in reverse, the scanner first, so a
    // worker that is still finishing a mail finds results, gates and the installation alive.
    AspamInstallation installation;
    Gates gates;
    Results results{&gates};
    KivAntiSpamScanner scanner;
};

// Each mail gets exactly one answer: the score clamped to one byte, the
// phishing flag, or the failure with score 0 and not phishing.
TEST(KivAntiSpamScanner, ScoresAndFailuresReachTheCallback)
{
    RunInChild([] {
        AspamInstallation installation;
        installation.Write("var/antispam/rules.txt", kRules);
        TestLogger records("KIV8.ASPAM", KIV_LOG_LEVEL_ALL, 0);
        TestLogger texts("KIV8.ASPAM.TEXT", KIV_LOG_LEVEL_ALL, 0);
        Results results;
        // For example, HIGH-MARK scores 300 and is answered with 255, and LOW-MARK scores -200 and
        // is answered with 0. Mail 4 matches two rules, whose score and flag are reported side by
        // side. Mail 5 also matches the 300 rule, but its failure wins and the score is 0.
        const struct {
            unsigned int id;
            const char* mail;
            Result expected;
        } mails[] = {
            {1, "HIGH-MARK", {0, 1, 255, false}},
            {2, "MID-MARK", {0, 2, 100, false}},
            {3, "LOW-MARK", {0, 3, 0, false}},
            {4, "MID-MARK PHISH-MARK", {0, 4, 100, true}},
            {5, "HIGH-MARK FAIL-MARK", {KIV_E_OUT_OF_MEMORY, 5, 0, false}},
            {6, "", {0, 6, 0, false}},
        };
        {
            // The scanner lives in a block of its own, so its workers are gone before the results
            // and log records are examined.
            KivAntiSpamScanner scanner;
            ASSERT_EQ(scanner.Initialize(KIV_ANTISPAM_SCANNER_THREADS, &records, &texts), 0);
            for (const auto& m : mails) {
                ASSERT_EQ(scanner.Push(MakeItem(new MailItem(m.id, results, m.mail))), 0);
            }
            // An item without bytes of its own; and none at all, refused.
            ASSERT_EQ(scanner.Push(MakeItem(new KivAntiSpamScanner::RequestItem(7, &results))), 0);
            EXPECT_EQ(scanner.Push(ItemPointer()), KIV_E_INVALID_ARG);
            ASSERT_TRUE(results.AwaitCount(7));
            EXPECT_EQ(scanner.Stop(), 0);
        }
        std::vector<Result> got = results.Get();
        // Several workers answer in any order. Sorted by id, the answer to mail n stands at index
        // n - 1, and the size check that follows keeps the indexing below in range.
        std::sort(got.begin(), got.end(), [](const Result& a, const Result& b) { return a.requestId < b.requestId; });
        ASSERT_EQ(got.size(), 7u);
        for (const auto& m : mails) {
            EXPECT_EQ(got[m.id - 1], m.expected) << m.mail;
        }
        EXPECT_EQ(got[6], (Result{KIV_E_NOT_SUPPORTED, 7, 0, false}));

        // 36, 45, 52 and 28 are the line numbers carried by the scanner's log records. A change to
        // the lines that the scanner reports has to be repeated here.
        EXPECT_TRUE(HasRecord(records, 36, KIV_LOG_LEVEL_INFO, kivtest::CodeText(KIV_E_NOT_SUPPORTED)));
        EXPECT_TRUE(HasRecord(records, 45, KIV_LOG_LEVEL_INFO, "STR:"));
        EXPECT_TRUE(HasRecord(records, 52, KIV_LOG_LEVEL_DEBUG, ""));
        EXPECT_TRUE(HasRecord(records, 28, KIV_LOG_LEVEL_DEBUG, ""));
        bool explained = false;
        // The text logger explains the score before clamping: 300 here, where the callback got
        // 255. The comparison is exact, including the line end.
        for (const kivtest::LogRecord& record : texts.Records()) {
            explained = explained || (record.line == 53 && record.level == KIV_LOG_LEVEL_DEBUG &&
                                      record.plainText == "Scan results: high 300\n");
        }
        EXPECT_TRUE(explained);
    });
}

// Seven mails that the scoring library holds: five are scored at once, the
// sixth and seventh start in arrival order as scans end, and answers come as
// scans finish. Behind them at most the named number of items wait; one more
// is refused with the pool's own code and never answered.
TEST(KivAntiSpamScanner, HeldMailsWaitInArrivalOrder)
{
    RunInChild([] {
        GatedScanner held;
        Gates& gates = held.gates;
        Results& results = held.results;
        KivAntiSpamScanner& scanner = held.scanner;
        ASSERT_EQ(scanner.Initialize(KIV_ANTISPAM_SCANNER_THREADS, nullptr, nullptr), 0);
        for (unsigned int id = 1; id <= 7; ++id) {
            ASSERT_EQ(scanner.Push(MakeItem(new MailItem(id, results, "HELD-MARK", &gates))), 0);
        }
        for (int id = 1; id <= 5; ++id) {
            ASSERT_TRUE(gates.AwaitEntered(id)) << id;
        }
        // Waiting for all five first makes this check meaningful: every worker now stands at a
        // closed gate, so neither 6 nor 7 can start until one is opened.
        EXPECT_FALSE(gates.Entered(6));
        EXPECT_FALSE(gates.Entered(7));

        const unsigned int firstWaiting = 8;
        // Items 6 and 7 already wait, so the limit leaves room for two fewer. With a limit of 512,
        // ids 8 to 517 are 510 items, which makes 512 waiting behind the five that run.
        const unsigned int lastWaiting = firstWaiting + KIV_SYNC_POOL_MAX_QUEUED_ITEMS - 3;
        for (unsigned int id = firstWaiting; id <= lastWaiting; ++id) {
            ASSERT_EQ(scanner.Push(MakeItem(new MailItem(id, results, "MID-MARK", &gates))), 0) << id;
        }
        EXPECT_EQ(scanner.Push(MakeItem(new MailItem(lastWaiting + 1, results, "MID-MARK", &gates))),
                  KIV_E_SYNC_POOL_QUEUE_FULL);

        // Only the worker that finishes mail 2 can take mail 6. Seeing 6 enter therefore shows
        // that 2 is done, while 7 still has no worker.
        gates.Open(2);
        ASSERT_TRUE(gates.AwaitEntered(6));
        EXPECT_FALSE(gates.Entered(7));
        gates.Open(4);
        ASSERT_TRUE(gates.AwaitEntered(7));
        gates.OpenAll();
        ASSERT_TRUE(results.AwaitCount(lastWaiting));
        EXPECT_EQ(scanner.Stop(), 0);

        EXPECT_EQ(gates.MostInside(), static_cast<int>(KIV_ANTISPAM_SCANNER_THREADS));
        const std::vector<Result> got = results.Get();
        ASSERT_EQ(got.size(), lastWaiting);
        // The first two answers have a fixed order, since gates 2 and 4 were opened one after the
        // other, each followed by a wait for the next mail to enter. After OpenAll the order is
        // open, so the rest is checked by id.
        EXPECT_EQ(got[0], (Result{0, 2, 7, false}));
        EXPECT_EQ(got[1], (Result{0, 4, 7, false}));
        // Indexed by request id, with a slot for the unused 0 and for the refused item. As the
        // number of answers equals lastWaiting, finding no id twice and none beyond the limit
        // means that no accepted mail was left out.
        std::vector<bool> answered(lastWaiting + 2, false);
        for (const Result& r : got) {
            ASSERT_LE(r.requestId, lastWaiting);
            EXPECT_FALSE(answered[r.requestId]) << "twice: " << r.requestId;
            answered[r.requestId] = true;
            EXPECT_EQ(r.score, r.requestId <= 7 ? 7u : 100u);
        }
    });
}

// The rules time as the product's time value: 1 January 1970 without one.
TEST(KivAntiSpamScanner, RuleVersionAndVersionText)
{
    // The file holds seconds since 1970 as text, and the expected value adds them as ticks to the
    // epoch. So "1" gives the epoch plus the ticks of one second.
    const struct {
        const char* rulesTime;
        unsigned long long expected;
    } cases[] = {
        {nullptr, KIV_TIME_UNIX_EPOCH},
        {"1", KIV_TIME_UNIX_EPOCH + KIV_TIME_TICKS_PER_SECOND},
        {"1700000000", KIV_TIME_UNIX_EPOCH + 1700000000ull * KIV_TIME_TICKS_PER_SECOND},
    };
    for (const auto& c : cases) {
        RunInChild([&c] {
            AspamInstallation installation;
            installation.Write("var/antispam/rules.txt", kRules);
            if (c.rulesTime != nullptr) {
                installation.Write("var/antispam/rules.time", c.rulesTime);
            }
            TestLogger records("KIV8.ASPAM", KIV_LOG_LEVEL_ALL, 0);
            KivAntiSpamScanner scanner;
            ASSERT_EQ(scanner.Initialize(1, &records, nullptr), 0);
            unsigned long long time = 0;
            EXPECT_EQ(scanner.GetRuleVersion(time), 0);
            EXPECT_EQ(time, c.expected) << (c.rulesTime ? c.rulesTime : "no rules time");
            KivBasStringBase<char> version;
            EXPECT_EQ(scanner.GetVersion(version), 0);
            EXPECT_STREQ(version.GetValue(), "4.2.0 stand-in");
            // The engine's own messages arrive as records of the scanner.
            EXPECT_TRUE(HasRecord(records, 90, KIV_LOG_LEVEL_INFO, "MailShell Anti-Spam, version 4.2.0 stand-in"));
        });
    }
}

// A failed start: the factory's code or the engine's, one ERROR record, and a
// scanner that Stop and the destructor leave alone.
TEST(KivAntiSpamScanner, InitializeFailures)
{
    enum class Fault { NoEngineModule, NoScoringLibrary, LibraryFails };
    // Two faults share the engine's result code. The line of the ERROR record tells a module that
    // could not be loaded (122) from an engine that did not start (138).
    const struct {
        Fault fault;
        int result;
        int line;
    } cases[] = {
        {Fault::NoEngineModule, KIV_E_FILE_NOT_FOUND, 122},
        {Fault::NoScoringLibrary, KIV_E_ANTISPAM_ENGINE_INIT, 138},
        {Fault::LibraryFails, KIV_E_ANTISPAM_ENGINE_INIT, 138},
    };
    for (const auto& c : cases) {
        RunInChild([&c] {
            AspamInstallation installation(c.fault == Fault::NoScoringLibrary ? kivtest::ScoringLibrary::Missing
                                                                              : kivtest::ScoringLibrary::Full);
            if (c.fault == Fault::NoEngineModule) {
                ASSERT_EQ(unlink((installation.Root() + "/lib/libkivaspam.so").c_str()), 0);
            }
            if (c.fault == Fault::LibraryFails) {
                installation.Control("fail\tMailshell_initialize\t1001");
            }
            TestLogger records("KIV8.ASPAM", KIV_LOG_LEVEL_ALL, 0);
            KivAntiSpamScanner scanner;
            EXPECT_EQ(scanner.Initialize(KIV_ANTISPAM_SCANNER_THREADS, &records, nullptr), c.result);
            bool errorRecord = false;
            // One record with both the line and the level is enough; other records of the scanner
            // do not disturb the check.
            for (const auto& [line, level] : ScannerRecords(records)) {
                errorRecord = errorRecord || (line == c.line && level == KIV_LOG_LEVEL_ERROR);
            }
            EXPECT_TRUE(errorRecord) << "line " << c.line;
            // Stop succeeds even though Initialize failed, and again when repeated. The destructor
            // then runs on the same scanner.
            EXPECT_EQ(scanner.Stop(), 0);
            EXPECT_EQ(scanner.Stop(), 0);
        });
    }
}

// A one-mail processor the engine handed out with a failure is released: no
// leak per failed mail.
TEST(KivAntiSpamScanner, FailedProcessorIsReleased)
{
    RunInChild([] {
        AspamInstallation installation;
        installation.Write("var/antispam/rules.txt", kRules);
        // Set before Initialize and in force for every mail, so all three pushes below meet the
        // failure.
        installation.Control("null\tMailshellMsg_constructor");
        TestLogger records("KIV8.ASPAM", KIV_LOG_LEVEL_ALL, 0);
        Results results;
        {
            KivAntiSpamScanner scanner;
            ASSERT_EQ(scanner.Initialize(2, &records, nullptr), 0);
            for (unsigned int id = 1; id <= 3; ++id) {
                ASSERT_EQ(scanner.Push(MakeItem(new MailItem(id, results, "MID-MARK"))), 0);
            }
            ASSERT_TRUE(results.AwaitCount(3));
        }
        for (const Result& r : results.Get()) {
            // The expected id is taken from the answer itself, because two workers may answer the
            // three mails in any order.
            EXPECT_EQ(r, (Result{KIV_E_OUT_OF_MEMORY, r.requestId, 0, false}));
        }
        EXPECT_TRUE(HasRecord(records, 23, KIV_LOG_LEVEL_INFO, kivtest::CodeText(KIV_E_OUT_OF_MEMORY)));
#if defined(__SANITIZE_ADDRESS__)
        // Runs after the block has destroyed the scanner, so what is still unreachable now is a
        // leak. The recoverable check returns nonzero instead of ending the process, which lets it
        // fail as an ordinary expectation.
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
    });
}

// An item being scored when Stop runs is answered before Stop returns.
TEST(KivAntiSpamScanner, StopWaitsForTheRunningScan)
{
    RunInChild([] {
        GatedScanner held;
        Gates& gates = held.gates;
        Results& results = held.results;
        KivAntiSpamScanner& scanner = held.scanner;
        ASSERT_EQ(scanner.Initialize(1, nullptr, nullptr), 0);
        ASSERT_EQ(scanner.Push(MakeItem(new MailItem(1, results, "MID-MARK", &gates))), 0);
        ASSERT_TRUE(gates.AwaitEntered(1));
        // Stop needs a thread of its own: it waits for the running scan, and that scan waits for a
        // gate which this thread has yet to open.
        std::thread stopper([&] { EXPECT_EQ(scanner.Stop(), 0); });
        gates.Open(1);
        stopper.join();
        // Read without AwaitCount on purpose: the answer has to be there as soon as Stop has
        // returned.
        EXPECT_EQ(results.Get(), (std::vector<Result>{{0, 1, 100, false}}));
        // Stopped: further items are refused, and no callback follows; the
        // versions answer without the engine.
        EXPECT_EQ(scanner.Push(MakeItem(new MailItem(2, results, "MID-MARK"))), KIV_E_NOT_ACTIVE);
        KivBasStringBase<char> version;
        EXPECT_EQ(scanner.GetVersion(version), KIV_E_NOT_ACTIVE);
        // Starts at a value other than the expected one, so the check below shows that the call
        // wrote the time.
        unsigned long long time = 1;
        EXPECT_EQ(scanner.GetRuleVersion(time), 0);
        EXPECT_EQ(time, KIV_TIME_UNIX_EPOCH);
        EXPECT_EQ(scanner.Stop(), 0);
        // Still one answer: the mail refused after Stop got no callback.
        EXPECT_EQ(results.Get().size(), 1u);
    });
}

// Engine levels to the daemon's; a logger that does not admit the level, or
// none, gets nothing.
TEST(KivAntiSpamScanner, EngineLogLevels)
{
    // Engine levels outside the mapped ones, here 5 and -1, become INFO.
    const struct {
        int engineLevel;
        int daemonLevel;
    } cases[] = {
        {KIV_MP_LOG_INFO, KIV_LOG_LEVEL_INFO}, {1, KIV_LOG_LEVEL_WARN},        {KIV_MP_LOG_ERROR, KIV_LOG_LEVEL_ERROR},
        {KIV_MP_LOG_DEBUG, KIV_LOG_LEVEL_DEBUG}, {5, KIV_LOG_LEVEL_INFO},      {-1, KIV_LOG_LEVEL_INFO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.engineLevel);
        EXPECT_EQ(KivAntiSpamScanner::AntiSpamLogCallback::MapLevel(c.engineLevel), c.daemonLevel);
        TestLogger logger("KIV8.ASPAM", KIV_LOG_LEVEL_ALL, 0);
        KivAntiSpamScanner::AntiSpamLogCallback callback;
        EXPECT_FALSE(callback.IsLevelEnabled(c.engineLevel));
        callback.Log(c.engineLevel, "not logged");
        callback.SetLogger(&logger);
        EXPECT_TRUE(callback.IsLevelEnabled(c.engineLevel));
        callback.Log(c.engineLevel, "engine text");
        // From here on only WARN and above are admitted, so "maybe" is logged for the WARN and
        // ERROR cases and dropped for INFO and DEBUG.
        logger.SetLevel(KIV_LOG_LEVEL_WARN);
        EXPECT_EQ(callback.IsLevelEnabled(c.engineLevel), c.daemonLevel >= KIV_LOG_LEVEL_WARN);
        callback.Log(c.engineLevel, "maybe");
        // Compared as a whole list, so a record of "not logged" would fail the test as well.
        // Engine level 1 gives two WARN records, "engine text" and "maybe", while engine level 5
        // gives a single INFO record.
        std::vector<std::pair<int, int>> expected = {{90, c.daemonLevel}};
        if (c.daemonLevel >= KIV_LOG_LEVEL_WARN) {
            expected.push_back({90, c.daemonLevel});
        }
        EXPECT_EQ(ScannerRecords(logger), expected);
        EXPECT_TRUE(HasRecord(logger, 90, c.daemonLevel, "engine text"));
    }
}

}  // namespace
