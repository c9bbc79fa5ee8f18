#!/bin/sh
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs them under the sanitizers:
#
#   1. each target over its saved crash inputs (fuzz/regressions/<name>);
#   2. the parser target once per parser family (the harness's
#      QV_FUZZ_FAMILY), each family from its own seeds: the records that
#      make_seeds writes for it (the simulators' dives, every header version
#      and model layout) plus the saved seeds and crash inputs of that
#      family (fuzz/corpus/parser, fuzz/regressions/parser);
#   3. every other target from its seed corpus (fuzz/corpus/<name>).
#
# Each run of step 2 and 3 lasts FUZZ_SECONDS seconds, or FUZZ_RUNS
# executions when that is set; FUZZ_JOBS runs go at the same time (one per
# core by default), each printing its output when it ends. The script exits
# non-zero when a target
# crashes; the crashing input is kept under <build>/fuzz-artifacts/ and
# should be added to fuzz/regressions/<name>. At the end it prints how many
# executions each run made.
#
# Environment:
#   FUZZ_SECONDS    seconds per parser family and per other target (default 10)
#   FUZZ_RUNS       executions per run instead of a time (a long run of one
#                   family: FUZZ_FAMILY=ostc FUZZ_RUNS=1000000)
#   FUZZ_FAMILY     fuzz only this parser family (vyper, atom2, smart, ostc,
#                   ostc3, predator, petrel, frog, i330r, vyper2, d9,
#                   solution, eon, eonsteel, aladin, memomouse, extreme,
#                   lynx, sp2, nitekq, aqualand, cobalt, cochran, edy,
#                   leonardo, goa, n2ition3, iconhd, sensus, sensuspro,
#                   sensusultra, vtpro, veo250, nemo, puck, darwin,
#                   divecomputereu, s1, excursion, screen, symbios,
#                   freedom, idive); the other
#                   targets are skipped, the saved crash inputs still replayed
#   FUZZ_JOBS       runs at the same time (default: the number of cores)
#   FUZZ_BUILD_DIR  build directory (default build-fuzz)
#   CC, CXX         compilers (default clang, clang++)
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${FUZZ_SECONDS:-10}
runs=${FUZZ_RUNS:-}
only=${FUZZ_FAMILY:-}
build=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}
cc=${CC:-clang}
cxx=${CXX:-clang++}

case "$seconds" in
'' | *[!0-9]*) echo "fuzz.sh: FUZZ_SECONDS must be a whole number of seconds" >&2; exit 2 ;;
esac
case "$runs" in
*[!0-9]*) echo "fuzz.sh: FUZZ_RUNS must be a whole number of executions" >&2; exit 2 ;;
esac
case "$jobs" in
'' | *[!0-9]*) echo "fuzz.sh: FUZZ_JOBS must be a whole number" >&2; exit 2 ;;
esac
[ "$seconds" -ge 1 ] || seconds=1
[ "$jobs" -ge 1 ] || jobs=1

if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "fuzz.sh: $cxx not found; the fuzz targets need clang" >&2
    exit 1
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "=== Building the fuzz targets in $build"
# Line tables only (-g1): the sanitizers' reports keep their files and lines.
CC=$cc CXX=$cxx cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
    -DQV_BUILD_FUZZ=ON -DQV_BUILD_TESTS=OFF -DQV_SANITIZE=ON >/dev/null
cmake --build "$build" -j 2 --target fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
case "$build" in
/*) artifacts="$build/fuzz-artifacts" ;;
*) artifacts="$root/$build/fuzz-artifacts" ;;
esac
mkdir -p "$artifacts"

if [ -n "$runs" ]; then
    limit="-runs=$runs"
    describe="$runs executions"
else
    limit="-max_total_time=$seconds"
    describe="$seconds s"
fi

status=0
summary="$work/summary"
: >"$summary"

# Fuzzes one corpus: fuzz_run LABEL BINARY CORPUS [FAMILY], in the
# background. Its output is kept in its own log and shown when it ends, with
# its line of the summary (the executions it made, or the crash).
running=0
pending=""
fuzz_run() {
    label=$1
    binary=$2
    corpus=$3
    family=${4:-}
    name=$(echo "$label" | tr / -)
    log="$work/$name.log"
    pending="$pending $name"
    {
        QV_FUZZ_FAMILY=$family "$binary" "$limit" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$artifacts/$name-" "$corpus" >"$log" 2>&1
        echo $? >"$work/$name.rc"
    } &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        fuzz_wait
    fi
}

# Waits for the runs started by fuzz_run, then reports each in the order
# they were started.
fuzz_wait() {
    wait
    for name in $pending; do
        log="$work/$name.log"
        label=$(echo "$name" | sed 's|^parser-|parser/|')
        echo "=== $label: fuzzing for $describe"
        cat "$log"
        executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
        if [ "$(cat "$work/$name.rc")" -ne 0 ]; then
            echo "fuzz.sh: $label crashed after ${executions:-?} executions; the input is in $artifacts" >&2
            echo "$label: CRASHED after ${executions:-?} executions" >>"$summary"
            status=1
        else
            echo "$label: ${executions:-?} executions, no finding" >>"$summary"
        fi
    done
    running=0
    pending=""
}

for source in fuzz/fuzz_*.cpp; do
    target=$(basename "$source" .cpp)
    name=${target#fuzz_}
    binary="$build/fuzz/$target"

    if [ -n "$only" ] && [ "$name" != parser ]; then
        continue
    fi

    regressions="fuzz/regressions/$name"
    if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
        echo "=== $target: replaying $regressions"
        if ! "$binary" "$regressions"/*; then
            echo "fuzz.sh: $target crashes on a saved input in $regressions" >&2
            echo "$target: CRASHES on a saved input in $regressions" >>"$summary"
            status=1
            continue
        fi
    fi

    if [ "$name" = parser ]; then
        # One folder of seeds per family, named as the family.
        mkdir -p "$work/parser"
        set --
        for dir in fuzz/corpus/parser fuzz/regressions/parser; do
            if [ -d "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
                set -- "$@" "$dir"/*
            fi
        done
        "$build/fuzz/make_seeds" "$work/parser" "$@"
        families=$(ls "$work/parser")
        if [ -n "$only" ]; then
            if [ ! -d "$work/parser/$only" ]; then
                echo "fuzz.sh: no parser family is called \"$only\"; the families are:" $families >&2
                exit 2
            fi
            families=$only
        fi
        for family in $families; do
            fuzz_run "parser/$family" "$binary" "$work/parser/$family" "$family"
        done
    else
        corpus="$work/$name"
        mkdir -p "$corpus"
        if [ -d "fuzz/corpus/$name" ]; then
            cp -R "fuzz/corpus/$name/." "$corpus/"
        fi
        fuzz_run "$name" "$binary" "$corpus"
    fi
done
fuzz_wait

echo "=== Summary"
cat "$summary"
exit $status
