#!/bin/sh
# Installs the build into a temporary prefix, then builds two consumers of
# the installed library: one through find_package, one through pkg-config.
set -eu
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -x "$work/prefix/bin/qvtool"
test -f "$work/prefix/include/libquivelmarine/device.h"

cmake -S "$source/tests/install" -B "$work/cmake" -G Ninja \
    -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib:${LD_LIBRARY_PATH:-}" "$work/cmake/consumer"
LD_LIBRARY_PATH="$work/prefix/lib:${LD_LIBRARY_PATH:-}" "$work/cmake/custom_consumer"

libdir=$(dirname "$(find "$work/prefix" -name libquivelmarine.pc | head -n 1)")
export PKG_CONFIG_PATH="$libdir"
cc -o "$work/pkgconfig-consumer" "$source/tests/install/consumer.c" $(pkg-config --cflags --libs libquivelmarine)
LD_LIBRARY_PATH="$work/prefix/lib:${LD_LIBRARY_PATH:-}" "$work/pkgconfig-consumer"
cc -std=c11 -pedantic -Wall -Wextra -Werror -o "$work/pkgconfig-custom-consumer" \
    "$source/tests/install/custom_consumer.c" $(pkg-config --cflags --libs libquivelmarine)
LD_LIBRARY_PATH="$work/prefix/lib:${LD_LIBRARY_PATH:-}" "$work/pkgconfig-custom-consumer"

# Only the functions the public headers declare (QV_EXPORT) are exported:
# the qv_ API and the backends' extra operations named after their device.
grep -h 'QV_EXPORT' "$source"/include/libquivelmarine/*.h | grep -o '[A-Za-z_][A-Za-z0-9_]*(' | tr -d '(' |
    sort -u >"$work/declared"
lib=$(find "$work/prefix" -name 'libquivelmarine.so.*.*' | head -n 1)
others=$(nm -D --defined-only "$lib" | awk '$2 ~ /[TDBRW]/ {print $3}' | grep -v '^_' |
    grep -vxF -f "$work/declared" || true)
if [ -n "$others" ]; then
    echo "unexpected exported symbols:" >&2
    echo "$others" >&2
    exit 1
fi
echo "install ok"
