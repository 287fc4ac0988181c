// Benchmarks in pairs: the project's operation and its baseline, registered
// under one name, run in the same process; the main prints their ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <string>

namespace kivbench {

// Registers "<name>/kiv" and "<name>/<baseline>"; the ratio printed at the end
// is the project's throughput divided by the baseline's.
benchmark::internal::Benchmark* Pair(const std::string& name, void (*project)(benchmark::State&),
                                     const std::string& baseline, void (*peer)(benchmark::State&));
// The same, with configure applied to both benchmarks of the pair.
bool Pair(const std::string& name, void (*project)(benchmark::State&), const std::string& baseline,
          void (*peer)(benchmark::State&), const std::function<void(benchmark::internal::Benchmark*)>& configure);

// For a pair whose timed thread mostly waits: milliseconds by the clock.
void ByWallClock(benchmark::internal::Benchmark* benchmark);

// Reports the mails of the run as items and as a "mails/s" rate.
void CountMails(benchmark::State& state, int64_t mailsPerIteration);

// About one megabyte of mail-like text (header lines, then body lines) from
// a fixed seed, without the characters '|' and '~' (left for search targets).
std::string MailText(size_t size);

}  // namespace kivbench
