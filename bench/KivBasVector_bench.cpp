// Vectors: a million PushBacks of ints into a vector that starts empty.
#include "base/KivBasVector.h"

#include "KivBenchRatio.h"

#include <vector>

namespace {

constexpr int kCount = 1000000;

void PushBackKiv(benchmark::State& state)
{
    for (auto _ : state) {
        // Built inside the timed loop, so each iteration also pays for growth from empty and for
        // destruction.
        KivBasVector<int> numbers;
        for (int i = 0; i < kCount; ++i) {
            numbers.PushBack(i);
        }
        // Counts the pointer as used, so the optimizer has less freedom to drop the vector's work.
        benchmark::DoNotOptimize(numbers.Data());
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}

void PushBackStdVector(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<int> numbers;
        for (int i = 0; i < kCount; ++i) {
            numbers.push_back(i);
        }
        benchmark::DoNotOptimize(numbers.data());
    }
    state.SetItemsProcessed(state.iterations() * kCount);
}

// The lambda runs during static initialization, so the pair is registered before main runs the
// benchmarks.
const bool registered = [] {
    kivbench::Pair("push_back_1M_ints", PushBackKiv, "std::vector", PushBackStdVector);
    return true;
}();

}  // namespace
