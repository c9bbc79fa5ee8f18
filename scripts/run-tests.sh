#!/bin/sh
# Builds and runs the whole test suite:
#   1. a normal build with warnings as errors (benchmarks compiled too), every
#      test;
#   2. a build with AddressSanitizer and UndefinedBehaviorSanitizer, every test
#      but those labelled "realtime" (they wait at a simulated device's own
#      pace; the same code runs there through the virtual-clock tests);
#   3. the tests of the Bluetooth transports and the fake Bluetooth service,
#      which run the system's Bluetooth notification thread next to the
#      caller, under ThreadSanitizer;
#   4. a short run of the libFuzzer targets, every parser family for its own
#      slice (FUZZ_SECONDS per family; see scripts/fuzz.sh);
#   5. the Windows build (MinGW-w64, 64-bit) with its tests under wine: the
#      unit tests that need no Linux facility, the Windows transports, the
#      zip with a cross-built C11 consumer, and qvtool.exe downloading from
#      the Linux qvsim of step 1 through COM ports; and the 32-bit build of
#      the library and qvtool.exe, which must link.
# CTest runs with four slots per core: a test that computes takes four slots,
# one that mostly waits (pseudo-terminals, sockets, D-Bus, qvtool and qvsim
# processes) takes one (tests/CMakeLists.txt). CTest prints every test's
# duration; each step's time and the total follow at the end.
set -eu
cd "$(dirname "$0")/.."

jobs=$(nproc)
slots=$((jobs * 4))
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

started=$(date +%s)
timings=""
step_started=$started

# Ends a step: records how long it took since the previous one ended.
step_done() {
    now=$(date +%s)
    timings="$timings$(printf '%-34s %5d s' "$1" $((now - step_started)))
"
    step_started=$now
}

# Configures (the options follow the directory) and builds one tree.
build_tree() {
    dir=$1
    shift
    echo "=== Building $dir"
    cmake -S . -B "$dir" -G Ninja -DQV_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    step_done "build $dir"
}

# Runs CTest in one tree with the given extra arguments.
test_tree() {
    dir=$1
    shift
    echo "=== Testing $dir"
    ctest --test-dir "$dir" --output-on-failure -j "$slots" "$@"
    step_done "tests $dir"
}

# The suite's Linux builds carry line tables only (-g1): backtraces and the
# sanitizers' reports keep their files and lines, and the tree compiles in
# about a quarter less time than with full debug information.
release_flags="-O2 -g1 -DNDEBUG"

build_tree build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_BENCH=ON \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$release_flags" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$release_flags"
test_tree build
build_tree build-asan -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
test_tree build-asan -LE realtime

# ThreadSanitizer: only the programs whose code runs on several threads.
tsan_tests="unit_test_ble unit_test_bluetooth unit_test_fake_bluez"
echo "=== Building build-tsan"
cmake -S . -B build-tsan -G Ninja -DQV_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE_THREAD=ON \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$release_flags" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$release_flags" >/dev/null
# shellcheck disable=SC2086
cmake --build build-tsan -j "$jobs" --target $tsan_tests
step_done "build build-tsan"
echo "=== Testing build-tsan"
for t in $tsan_tests; do
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" "build-tsan/tests/$t"
done
step_done "tests build-tsan"

./scripts/fuzz.sh
step_done "fuzz"

# Windows: built as the release build is but at -O2 and without debug
# information (only the tests run it; GCC 12 warns falsely about the
# standard library's copies at -O3), the 32-bit build unoptimised (that it
# compiles and links is what is checked).
build_tree build-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE=-O2 -DCMAKE_C_FLAGS_RELEASE=-O2 -DCMAKE_CXX_FLAGS=-DNDEBUG -DCMAKE_C_FLAGS=-DNDEBUG \
    "-DQV_LINUX_BUILD_DIR=$(pwd)/build"
test_tree build-win -L windows
echo "=== Building build-win32"
cmake -S . -B build-win32 -G Ninja -DQV_WERROR=ON -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain/mingw-w64-i686.cmake \
    -DCMAKE_BUILD_TYPE=None -DQV_BUILD_TESTS=OFF -DQV_BUILD_SIM=OFF >/dev/null
cmake --build build-win32 -j "$jobs" --target quivelmarine qvtool
step_done "build build-win32"

echo "=== Time of each step"
printf '%s' "$timings"
printf '%-34s %5d s\n' "total" $(($(date +%s) - started))
