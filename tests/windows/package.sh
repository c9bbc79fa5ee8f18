#!/bin/sh
# The Windows package as an application developer meets it: the zip that
# cpack makes holds the DLL with its import library, the static library,
# qvtool.exe, the headers, the CMake package and the pkg-config file; the DLL
# exports exactly the functions the public headers declare; and a C11
# program built by the cross compiler through find_package (the DLL and the
# static library) runs under wine, downloading from the Linux qvsim through a
# COM port that wine maps to qvsim's pseudo-terminal.
# Usage: package.sh BUILD_DIR SOURCE_DIR TOOLCHAIN_FILE QVSIM
set -eu
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
toolchain=$3
qvsim=$4
wine_run=$source/cmake/wine-run.sh
work=$(mktemp -d)
sim_pid=""
silent_pid=""
prefix_dir="${QV_WINEPREFIX:-${TMPDIR:-/tmp}/quivelmarine-wine-$(id -u)}"
# COM ports of this test only (the end-to-end tests use lower numbers).
com_sim=com250
com_silent=com251
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
    [ -n "$silent_pid" ] && kill "$silent_pid" 2>/dev/null
    rm -f "$prefix_dir/dosdevices/$com_sim" "$prefix_dir/dosdevices/$com_silent"
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "package: $*" >&2
    exit 1
}

# The zip, and what it holds.
(cd "$build" && cpack -G ZIP -B "$work/cpack" >/dev/null) || fail "cpack failed"
zip=$(find "$work/cpack" -maxdepth 1 -name '*.zip' | head -n 1)
[ -n "$zip" ] || fail "cpack made no zip"
python3 -m zipfile -l "$zip" | awk 'NR > 1 {print $1}' | sed 's|^[^/]*/||' >"$work/contents"
for f in bin/libquivelmarine.dll bin/qvtool.exe lib/libquivelmarine.dll.a lib/libquivelmarine.a \
    include/libquivelmarine/device.h include/libquivelmarine/serial.h \
    lib/cmake/libquivelmarine/libquivelmarineConfig.cmake lib/cmake/libquivelmarine/libquivelmarineTargets.cmake \
    lib/pkgconfig/libquivelmarine.pc LICENSE; do
    grep -qx "$f" "$work/contents" || fail "the zip lacks $f"
done
python3 -m zipfile -e "$zip" "$work/unpacked" || fail "the zip does not unpack"
prefix=$(find "$work/unpacked" -mindepth 1 -maxdepth 1 -type d | head -n 1)
[ -n "$prefix" ] || fail "the zip has no top folder"

# The DLL's exports are the declared functions, no more and no fewer.
grep -h '^QV_EXPORT ' "$source"/include/libquivelmarine/*.h | grep -o '[A-Za-z_][A-Za-z0-9_]*(' | tr -d '(' |
    sort -u >"$work/declared"
objdump=x86_64-w64-mingw32-objdump
"$objdump" -p "$prefix/bin/libquivelmarine.dll" |
    awk '/\[Ordinal\/Name Pointer\] Table/ {table = 1; next} table && /^\t\[/ {print $NF} table && /^$/ {table = 0}' |
    sort -u >"$work/exported"
if ! cmp -s "$work/declared" "$work/exported"; then
    echo "exported symbols differ from the declared functions (< declared only, > exported only):" >&2
    diff "$work/declared" "$work/exported" >&2 || true
    exit 1
fi

# qvtool.exe from the zip runs (the DLL beside it).
"$wine_run" "$prefix/bin/qvtool.exe" version >"$work/version.out" 2>&1 || fail "qvtool.exe version: $(cat "$work/version.out")"

# The consumers, built by the cross compiler against the unpacked package.
cmake -S "$source/tests/install" -B "$work/consumer" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_ROOT_PATH="$prefix" >"$work/configure.log" 2>&1 ||
    fail "the consumer does not configure: $(cat "$work/configure.log")"
cmake --build "$work/consumer" >"$work/build.log" 2>&1 || fail "the consumer does not build: $(cat "$work/build.log")"
# The DLL beside the programs, as an application ships it.
cp "$prefix/bin/libquivelmarine.dll" "$work/consumer/"

# qvsim serves a Seac Screen on a pseudo-terminal, and a second one on a
# line where nothing answers (for the cancelled open).
"$qvsim" -d "Seac Screen" >"$work/qvsim.out" 2>"$work/qvsim.err" &
sim_pid=$!
port=""
for _ in $(seq 1 100); do
    port=$(sed -n 's/^.*\(\/dev\/pts\/[0-9]*\).*$/\1/p' "$work/qvsim.out" | head -n 1)
    [ -n "$port" ] && break
    sleep 0.05
done
[ -n "$port" ] || fail "qvsim gave no port: $(cat "$work/qvsim.err")"
python3 -c 'import os, time, sys
master, slave = os.openpty()
print(os.ttyname(slave), flush=True)
time.sleep(600)' >"$work/silent.out" &
silent_pid=$!
silent=""
for _ in $(seq 1 100); do
    silent=$(head -n 1 "$work/silent.out")
    [ -n "$silent" ] && break
    sleep 0.05
done
[ -n "$silent" ] || fail "no silent pseudo-terminal"
"$wine_run" cmd /c exit >/dev/null 2>&1 || true
ln -sfn "$port" "$prefix_dir/dosdevices/$com_sim"
ln -sfn "$silent" "$prefix_dir/dosdevices/$com_silent"

for program in consumer consumer_static custom_consumer; do
    args=""
    [ "$program" = custom_consumer ] || args="COM250 COM251"
    # shellcheck disable=SC2086
    "$wine_run" "$work/consumer/$program.exe" $args >"$work/$program.out" 2>&1 ||
        fail "$program failed: $(cat "$work/$program.out")"
done
echo "package ok"
