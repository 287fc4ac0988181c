// Allocation-failure injection for tests: makes the n-th non-throwing allocation
// of the current thread return null, so that every out-of-memory path of the
// containers, strings and smart pointers can be driven deterministically.
//
// How it works: this header replaces the global non-throwing allocation operators
// (`operator new(size, nothrow)` and `operator new[](size, nothrow)`) of the test
// program. The library takes all of its memory through them, while GoogleTest and
// the standard library use the throwing forms and are never counted. A counted
// request that is not made to fail is served by the ordinary throwing operator
// (whatever it is: the C++ runtime's or the sanitizer's), so allocation and
// release stay matched and AddressSanitizer checks everything as usual.
//
// Include it in exactly ONE source file of a test program (it defines the
// replacement operators; every tests/base/<Name>_test.cpp is its own program):
//   #include "support/KivTestAllocFailure.h"
//
// Use:
//   KivTestAllocFailure failure(2);      // the 2nd counted allocation from now fails
//   EXPECT_EQ(v.Insert(...), KIV_E_OUT_OF_MEMORY);
//   EXPECT_TRUE(failure.Fired());
//
//   // How many allocations does an operation make? Then fail each in turn:
//   unsigned n = KivTestCountAllocations([&] { Build(); });
//   for (unsigned i = 1; i <= n; ++i) { Setup(); KivTestAllocFailure f(i); ... }
//
//   // Or let the helper drive the loop over i = 1, 2, ... until a run no
//   // longer meets its failure (op returns whether it did):
//   KivTestForEachAllocationFailure([&](unsigned i) {
//       Fixture f;                        // setup, before arming
//       KivTestAllocFailure failure(i);
//       int r = f.Operation();
//       if (failure.Fired()) { EXPECT_EQ(r, KIV_E_OUT_OF_MEMORY); /* unchanged */ }
//       else { EXPECT_EQ(r, KIV_OK); }
//       return failure.Fired();
//   });
//
// The countdown is per thread: allocations of other threads are neither counted
// nor failed. Arrange any setup before arming, so that only the operation under
// test is counted.
#pragma once

#include <cstddef>
#include <new>

namespace kivtest::detail {
struct AllocFailureState {
    unsigned long long count = 0;  // counted allocations of this thread so far
    unsigned long long failAt = 0; // count value whose request fails; 0 when disarmed
    bool fired = false;
    std::size_t largest = 0;       // largest counted request so far
};

inline thread_local AllocFailureState g_allocFailureState;

// Counts one request of size bytes; true when it is the one to fail.
inline bool AllocFailureShouldFail(std::size_t size)
{
    AllocFailureState& state = g_allocFailureState;
    ++state.count;
    if (size > state.largest) {
        state.largest = size;
    }
    if (state.failAt != 0 && state.count == state.failAt) {
        state.failAt = 0;
        state.fired = true;
        return true;
    }
    return false;
}
}  // namespace kivtest::detail

// Number of non-throwing allocations the current thread has made.
inline unsigned long long KivTestAllocationCount()
{
    return kivtest::detail::g_allocFailureState.count;
}

// Arms the countdown: the n-th non-throwing allocation from now on fails (n = 1:
// the next one); n = 0 disarms. Only one failure is injected per arming.
inline void KivTestFailAllocationAt(unsigned int n)
{
    kivtest::detail::AllocFailureState& state = kivtest::detail::g_allocFailureState;
    state.failAt = n == 0 ? 0 : state.count + n;
    state.fired = false;
}

// True once the armed failure has been injected.
inline bool KivTestAllocationFailureFired()
{
    return kivtest::detail::g_allocFailureState.fired;
}

// Arms the countdown for its lifetime.
class KivTestAllocFailure {
public:
    explicit KivTestAllocFailure(unsigned int n) { KivTestFailAllocationAt(n); }
    KivTestAllocFailure(const KivTestAllocFailure&) = delete;
    KivTestAllocFailure& operator=(const KivTestAllocFailure&) = delete;
    ~KivTestAllocFailure() { KivTestFailAllocationAt(0); }

    bool Fired() const { return KivTestAllocationFailureFired(); }
};

// Runs op and returns how many non-throwing allocations it made.
template <class Op>
unsigned int KivTestCountAllocations(Op&& op)
{
    const unsigned long long before = KivTestAllocationCount();
    op();
    return static_cast<unsigned int>(KivTestAllocationCount() - before);
}

// Runs op and returns the size of the largest non-throwing allocation it asked for.
template <class Op>
std::size_t KivTestLargestAllocation(Op&& op)
{
    std::size_t& largest = kivtest::detail::g_allocFailureState.largest;
    const std::size_t before = largest;
    largest = 0;
    op();
    const std::size_t during = largest;
    largest = before > during ? before : during;
    return during;
}

// Calls op(i) for i = 1, 2, ...; op arms the i-th allocation of the operation
// under test to fail and returns whether the failure fired. Stops after the first
// run that did not meet it (the operation made fewer than i allocations and should
// have succeeded). Returns the number of runs that met a failure.
template <class Op>
unsigned int KivTestForEachAllocationFailure(Op&& op)
{
    for (unsigned int i = 1;; ++i) {
        if (!op(i)) {
            return i - 1;
        }
    }
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (kivtest::detail::AllocFailureShouldFail(size)) {
        return nullptr;
    }
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    if (kivtest::detail::AllocFailureShouldFail(size)) {
        return nullptr;
    }
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}
