#!/bin/sh
# Builds and runs the whole test suite:
#   1. a normal build with warnings as errors (benchmarks compiled too),
#   2. a build with AddressSanitizer and UndefinedBehaviorSanitizer,
#   3. the tests of the Bluetooth transports, which run the system's
#      Bluetooth notification thread next to the caller, under
#      ThreadSanitizer,
#   4. a short run of every libFuzzer target under the sanitizers
#      (FUZZ_SECONDS per target, default 20).
set -eu
cd "$(dirname "$0")/.."

jobs=$(nproc)
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

run_suite() {
    dir=$1
    shift
    echo "=== Building $dir"
    cmake -S . -B "$dir" -G Ninja -DQV_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    echo "=== Testing $dir"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_BENCH=ON
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON

# ThreadSanitizer: only the programs whose code runs on several threads.
tsan_tests="unit_test_ble unit_test_bluetooth unit_test_fake_bluez"
if [ -n "$tsan_tests" ]; then
    echo "=== Building build-tsan"
    cmake -S . -B build-tsan -G Ninja -DQV_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE_THREAD=ON >/dev/null
    # shellcheck disable=SC2086
    cmake --build build-tsan -j "$jobs" --target $tsan_tests
    echo "=== Testing build-tsan"
    for t in $tsan_tests; do
        TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" "build-tsan/tests/$t"
    done
fi

FUZZ_SECONDS=${FUZZ_SECONDS:-20} ./scripts/fuzz.sh
