#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and runs every check: the whole tree built
# with AddressSanitizer and UndefinedBehaviorSanitizer and every test run, the
# threaded test programs built and run once more under ThreadSanitizer, and a
# clang build of the libraries, fuzz targets and benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/kiv_packages.sh test

build=${KIV_BUILD_DIR:-build-asan}
tsan_build=${KIV_TSAN_BUILD_DIR:-build-tsan}
clang_build=${KIV_CLANG_BUILD_DIR:-build-clang}
jobs=$(nproc)
# Line tables are all a sanitizer report needs; full debug info only slows the
# compile and the links. The clang build is a build check and needs none.
lines=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)

echo "== AddressSanitizer and UndefinedBehaviorSanitizer: every test"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON "${lines[@]}"
cmake --build "$build" -j"$jobs"
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$build" -j"$jobs" --output-on-failure --timeout 300

echo "== ThreadSanitizer: the threaded test programs"
cmake -S . -B "$tsan_build" -DCMAKE_BUILD_TYPE=Debug -DKIV_TSAN=ON "${lines[@]}"
cmake --build "$tsan_build" -j"$jobs"
# Each test carries its ThreadSanitizer options, with libmilter's suppressions
# (tests/libmilter.tsan.supp).
ctest --test-dir "$tsan_build" -j"$jobs" --output-on-failure --timeout 300

echo "== clang: libraries and modules with sanitizers, libFuzzer targets, benchmarks (build only)"
cmake -S . -B "$clang_build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKIV_SANITIZE=ON -DKIV_LIBFUZZER=ON -DKIV_BENCH=ON -DKIV_BUILD_TESTS=OFF \
  -DCMAKE_C_FLAGS_DEBUG=-g0 -DCMAKE_CXX_FLAGS_DEBUG=-g0
cmake --build "$clang_build" -j"$jobs"
