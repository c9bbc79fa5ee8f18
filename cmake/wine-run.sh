#!/bin/sh
# Runs a Windows program of the cross build under wine, in a private wine
# prefix (QV_WINEPREFIX, by default one per user in the temporary folder), so
# that the tests neither use nor change the user's own wine set-up. The first
# run creates the prefix (under a lock: tests start in parallel, about 10 s);
# a wine server that stays up for a minute after its last program makes each
# later start take milliseconds instead of seconds.
#   cmake/wine-run.sh program.exe [arguments...]
set -eu

wine=""
for candidate in "${QV_WINE:-}" /usr/lib/wine/wine64 wine64 wine; do
    [ -n "$candidate" ] || continue
    if command -v "$candidate" >/dev/null 2>&1; then
        wine=$candidate
        break
    fi
done
if [ -z "$wine" ]; then
    echo "wine-run.sh: wine is not installed (Debian package wine64)" >&2
    exit 127
fi
wineserver=$(dirname "$(command -v "$wine")")/wineserver
[ -x "$wineserver" ] || wineserver=wineserver

export WINEPREFIX="${QV_WINEPREFIX:-${TMPDIR:-/tmp}/quivelmarine-wine-$(id -u)}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installation dialogs, no display needed.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY

# The wine server and wine's own background programs are started here, with
# neither the caller's output nor the lock (fd 9) inherited: a program that
# starts them would otherwise keep its caller's output pipe open after it
# ends (CTest would wait for it).
mkdir -p "$WINEPREFIX"
(
    flock 9
    "$wineserver" -p60 </dev/null >/dev/null 2>&1 9>&- || true
    "$wine" cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
) 9>"$WINEPREFIX.lock"

exec "$wine" "$@"
