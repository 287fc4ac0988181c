// The benchmarks' main: runs every registered pair and prints, for each, the
// project's throughput as a multiple of the baseline's (best run of each).
#include "KivBenchRatio.h"

#include <malloc.h>

#include <cstdio>
#include <map>
#include <utility>
#include <random>
#include <vector>

namespace kivbench {
namespace {

struct PairNames {
    std::string project;
    std::string peer;
    std::string baseline;
};

std::vector<PairNames>& Pairs()
{
    static std::vector<PairNames> pairs;
    return pairs;
}

// Keeps the best time per iteration of every benchmark besides the usual output.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) {
                continue;
            }
            // In nanoseconds whatever unit the benchmark reports in.
            const double time =
                run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            auto found = best.find(run.run_name.function_name);
            if (found == best.end() || time < found->second) {
                best[run.run_name.function_name] = time;
            }
        }
    }

    void PrintRatios() const
    {
        std::printf("\nratio (project throughput / baseline throughput):\n");
        for (const PairNames& pair : Pairs()) {
            const auto project = best.find(pair.project);
            const auto peer = best.find(pair.peer);
            if (project == best.end() || peer == best.end() || project->second <= 0) {
                continue;
            }
            std::printf("  %-36s %.2f x %-12s (best %.0f ns against %.0f ns)\n", pair.project.c_str(),
                        peer->second / project->second, pair.baseline.c_str(), project->second, peer->second);
        }
    }

private:
    std::map<std::string, double> best;
};

}  // namespace

namespace {
// Registers "<name>/kiv" and "<name>/<baseline>": the project's and the peer's benchmark.
std::pair<benchmark::internal::Benchmark*, benchmark::internal::Benchmark*> Register(
    const std::string& name, void (*project)(benchmark::State&), const std::string& baseline,
    void (*peer)(benchmark::State&))
{
    Pairs().push_back({name + "/kiv", name + "/" + baseline, baseline});
    return {benchmark::RegisterBenchmark((name + "/kiv").c_str(), project),
            benchmark::RegisterBenchmark((name + "/" + baseline).c_str(), peer)};
}
}  // namespace

benchmark::internal::Benchmark* Pair(const std::string& name, void (*project)(benchmark::State&),
                                     const std::string& baseline, void (*peer)(benchmark::State&))
{
    return Register(name, project, baseline, peer).second;
}

bool Pair(const std::string& name, void (*project)(benchmark::State&), const std::string& baseline,
          void (*peer)(benchmark::State&), const std::function<void(benchmark::internal::Benchmark*)>& configure)
{
    const auto both = Register(name, project, baseline, peer);
    configure(both.first);
    configure(both.second);
    return true;
}

void ByWallClock(benchmark::internal::Benchmark* benchmark)
{
    benchmark->Unit(benchmark::kMillisecond)->UseRealTime();
}

void CountMails(benchmark::State& state, int64_t mailsPerIteration)
{
    const int64_t mails = static_cast<int64_t>(state.iterations()) * mailsPerIteration;
    state.SetItemsProcessed(mails);
    state.counters["mails/s"] = benchmark::Counter(static_cast<double>(mails), benchmark::Counter::kIsRate);
}

std::string MailText(size_t size)
{
    static const char* const words[] = {
        "the",  "message", "from",    "server", "mail",   "received", "with", "ESMTP", "id",     "for",
        "<user@example.org>", "Subject:", "offer", "free", "click", "here", "unsubscribe", "=?utf-8?q?",
        "Content-Type:", "text/plain;", "charset=us-ascii", "boundary=\"b1\"", "2026", "Dec", "+0000",
    };
    std::mt19937 random(20261217);
    std::string text;
    text.reserve(size + 64);
    size_t line = 0;
    while (text.size() < size) {
        line += 1;
        const unsigned count = 4 + random() % 10;
        for (unsigned i = 0; i < count; ++i) {
            text += words[random() % (sizeof words / sizeof words[0])];
            text += ' ';
        }
        text += line % 7 == 0 ? "\r\n\t" : "\r\n";
    }
    text.resize(size);
    return text;
}

}  // namespace kivbench

namespace {
// Above the largest block any benchmark takes (a 64 MB message and its copy).
constexpr int kHeapThreshold = 256 << 20;
}  // namespace

int main(int argc, char** argv)
{
    // Fixed heap thresholds: glibc otherwise adapts them to the first large
    // blocks it frees, so whichever benchmark runs first pays for fresh pages
    // on every growth and the ratio would depend on the order of the run.
    mallopt(M_MMAP_THRESHOLD, kHeapThreshold);
    mallopt(M_TRIM_THRESHOLD, 2 * kHeapThreshold);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    kivbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
