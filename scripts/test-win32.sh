#!/usr/bin/env bash
# Builds the Win32 platform layer and its tests with the mingw-w64 cross compiler and
# runs them under Wine, headless, in a throw-away Wine prefix that is removed at the end.
# Arguments go to the test program (--gtest_filter=Suite.Case, ...).
#
# Wine runs with a Simplified Chinese locale (ANSI code page 936, system messages in
# Chinese), where text that is not UTF-8 shows itself; OSTRELO_WINE_LOCALE picks another
# (en_US.UTF-8, ...).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh windows

build=build/win32
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S tests/win32 -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/tests/win32/mingw-w64-x86_64.cmake" "${launcher[@]}" >/dev/null
cmake --build "$build"

source scripts/wine-prefix.sh
wine_prefix_create "${OSTRELO_WINE_LOCALE:-zh_CN.UTF-8}"

# Each test bounds its own waits; the outer limit only catches a hang of Wine itself.
env LC_ALL="$WINE_LOCALE" timeout 240 "$WINE" "$build/win32_tests.exe" --gtest_brief=1 "$@"
