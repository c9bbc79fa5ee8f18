#!/bin/sh
# Checks that every source includes only what its layer may use:
#   src/core/       core headers only (and the revision header generated at
#                   build time);
#   src/io/         core and io headers (the operating-system code below the
#                   transports lives in src/io/platform/);
#   src/backends/   core, io and backend headers, never src/io/platform/;
#   examples/       (qvtool) the public headers and its own files only;
#   include/        each other and the standard C headers only.
# Prints every include that breaks a rule and exits 1 if there is one.
# Usage: scripts/check-layers.sh [SOURCE_DIR]
set -eu
cd "${1:-$(dirname "$0")/..}"

# Lists the quoted includes of the C and C++ files below a folder, one
# "file:name" a line.
quoted_includes() {
    find "$1" -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print | sort | while read -r file; do
        sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file" | sed "s|^|$file:|"
    done
}

broken=""

# Reports the quoted includes below a folder that do not match the allowed
# pattern (an extended regular expression over the included name).
allow() {
    found=$(quoted_includes "$1" | grep -v -E ":($2)" | sed "s|\$| ($3)|" || true)
    [ -z "$found" ] || broken="$broken$found
"
}

allow src/core 'core/|revision\.h$' 'the core includes only core headers'
allow src/io 'core/|io/' 'the stream layer includes only core and io headers'
allow src/backends 'core/|io/[^/]+$|backends/' 'backends include core, stream and backend headers, never io/platform'
allow include '$^' 'public headers include each other as <libquivelmarine/...>'

# qvtool: a quoted include must name a file of its own folder.
found=$(quoted_includes examples | while IFS=: read -r file name; do
    [ -f "examples/$name" ] || echo "$file:$name (qvtool includes only the public headers and its own files)"
done)
[ -z "$found" ] || broken="$broken$found
"
found=$(grep -rn -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*<' include examples |
    grep -v -E '<libquivelmarine/[a-z0-9_]+\.h>|<[a-z]+\.h>|<sys/[a-z]+\.h>|<[a-z_]+>' |
    sed 's|$| (only public and system headers in angle brackets)|' || true)
[ -z "$found" ] || broken="$broken$found
"

if [ -n "$broken" ]; then
    printf '%s' "$broken"
    exit 1
fi
echo "Every include keeps to its layer."
