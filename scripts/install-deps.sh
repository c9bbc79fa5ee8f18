#!/bin/sh
# Installs the Debian packages the build and the tests need. Does nothing when
# everything is present, so it is cheap to call before every build.
set -eu

# libxml2-dev and libxml2-utils (xmllint) serve the tests only: they read
# the UDDF files back and validate them against the UDDF schema. The MinGW-w64
# cross compilers build the Windows library and tools; wine64 runs the
# Windows tests (googletest holds the GoogleTest sources they are built from).
PACKAGES="cmake ninja-build g++ make pkg-config git clang libclang-rt-14-dev \
libgtest-dev libgmock-dev googletest libbenchmark-dev \
libsdbus-c++-dev libsystemd-dev dbus dbus-daemon python3 \
libxml2-dev libxml2-utils python3-pytest python3-setuptools python3-wheel python3-venv python3-pip \
g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine64"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

echo "Installing missing packages:$missing"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q </dev/null
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing </dev/null
