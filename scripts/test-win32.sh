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

scripts/install-deps.sh windows

build=build/win32
host_build=build/win32-host
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

source scripts/wine-prefix.sh
fakes=$(mktemp -d "${TMPDIR:-/tmp}/ostrelo-fakes.XXXXXX")
fakes_pid=
stop_fakes() {
  if [ -n "$fakes_pid" ]; then kill "$fakes_pid" 2>/dev/null || true; fi
  rm -rf "$fakes"
}
# The prefix is made while the programs build.
wine_prefix_start "${OSTRELO_WINE_LOCALE:-zh_CN.UTF-8}"
at_exit stop_fakes

# The two builds run side by side: the host's is a few large files, the other many.
cmake -S tests/win32/host -B "$host_build" -G Ninja "${launcher[@]}" >/dev/null
cmake --build "$host_build" &
host_build_pid=$!
cmake -S tests/win32 -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/tests/win32/mingw-w64-x86_64.cmake" "${launcher[@]}" >/dev/null
cmake --build "$build"
wait "$host_build_pid"

wine_prefix_ready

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
env LC_ALL="$WINE_LOCALE" timeout 240 "$WINE" "$build/win32_tests.exe" --gtest_brief=1 "$@"
