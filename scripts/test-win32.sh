#!/usr/bin/env bash
# Builds the Win32 platform layer, the service's Windows builds of outgoing HTTP, the
# voice WebSocket and the digests, and their tests with the mingw-w64 cross compiler and
# runs them under Wine, headless, in a throw-away Wine prefix that is removed at the end.
# The loopback fakes the tests talk to run on the host meanwhile (tests/win32/host), built
# with the machine's own compiler. Arguments go to the test program
# (--gtest_filter=Suite.Case, ...).
#
# Wine runs with a Simplified Chinese locale (ANSI code page 936, system messages in
# Chinese), where text that is not UTF-8 shows itself; OSTRELO_WINE_LOCALE picks another
# (en_US.UTF-8, ...).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=build/win32
host_build=build/win32-host
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

# Debian's wine64 package installs the loader outside PATH unless the wine package is there too.
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

prefix=$(mktemp -d "${TMPDIR:-/tmp}/ostrelo-wine.XXXXXX")
fakes=$(mktemp -d "${TMPDIR:-/tmp}/ostrelo-fakes.XXXXXX")
boot_pid=
fakes_pid=
cleanup() {
  if [ -n "$fakes_pid" ]; then kill "$fakes_pid" 2>/dev/null || true; fi
  if [ -n "$boot_pid" ]; then kill "$boot_pid" 2>/dev/null || true; fi
  WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true
  rm -rf "$prefix" "$fakes"
}
trap cleanup EXIT

# Wine takes the ANSI code page from the locale's name and the encoding of file names from
# the C library's locale, so the locale must exist: it is compiled into the build folder.
locale="${OSTRELO_WINE_LOCALE:-zh_CN.UTF-8}"
locales="$PWD/$build/locales"
if [ ! -d "$locales/$locale" ]; then
  mkdir -p "$locales"
  localedef -i "${locale%%.*}" -f "${locale#*.}" "$locales/$locale"
fi
# No display, no debug channels, and no offer to install Wine's .NET and HTML engines.
export LOCPATH="$locales" WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=

# The prefix is created while the programs build. Creating it prints messages about the
# missing display and 32-bit support; they are shown only when it fails.
echo "creating a Wine prefix in $prefix"
env LC_ALL="$locale" timeout 180 "$wine" wineboot --init >"$fakes/boot.log" 2>&1 &
boot_pid=$!

# The two builds run side by side: the host's is a few large files, the other many.
cmake -S tests/win32/host -B "$host_build" -G Ninja "${launcher[@]}" >/dev/null
cmake --build "$host_build" &
host_build_pid=$!
cmake -S tests/win32 -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/tests/win32/mingw-w64-x86_64.cmake" "${launcher[@]}" >/dev/null
cmake --build "$build"
wait "$host_build_pid"

if ! wait "$boot_pid"; then
  boot_pid=
  cat "$fakes/boot.log" >&2
  exit 1
fi
boot_pid=
"$wineserver" -w

# The fakes write their ports (and the file of the certificates to trust) once they
# listen; the test program finds them in its environment.
"$host_build/win32_fakes_host" "$fakes/ready.env" &
fakes_pid=$!
for _ in $(seq 100); do
  [ -f "$fakes/ready.env" ] && break
  kill -0 "$fakes_pid" 2>/dev/null || { echo "the loopback fakes did not start" >&2; exit 1; }
  sleep 0.1
done
[ -f "$fakes/ready.env" ] || { echo "the loopback fakes did not get ready" >&2; exit 1; }
set -a
. "$fakes/ready.env"
set +a

# Each test bounds its own waits; the outer limit only catches a hang of Wine itself.
env LC_ALL="$locale" timeout 240 "$wine" "$build/win32_tests.exe" --gtest_brief=1 "$@"
