#!/usr/bin/env bash
# Runs the service's process tests (tests/process) against the Windows executables under
# Wine: the Linux test program with its loopback fakes, told by OSTRELO_TEST_WINDOWS_BUILD
# and OSTRELO_TEST_WINE to start build/windows/*.exe through Wine. Headless, in a
# throw-away Wine prefix whose user has a non-ASCII name, with every data folder of the
# tests under a non-ASCII temporary folder. Arguments go to the test program
# (--gtest_filter=Suite.Case, ...). OSTRELO_WINE_LOCALE picks the locale (zh_CN.UTF-8).
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/wine-prefix.sh
# The prefix is made while the programs build.
scripts/install-deps.sh test windows
wine_prefix_start "${OSTRELO_WINE_LOCALE:-zh_CN.UTF-8}" "测试 用户"
scripts/build-windows.sh
# The program that trusts the voice fake's authority in the prefix (tests/win32).
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S tests/win32 -B build/win32 -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/tests/win32/mingw-w64-x86_64.cmake" "${launcher[@]}" >/dev/null
cmake --build build/win32 --target trust_certificates
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize --target process_tests
wine_prefix_ready
# The tests give each service its own data folder through LOCALAPPDATA. Wine sets that
# variable from the user's volatile environment at every process start unless it is
# removed there; the persistent wine server keeps the change for the whole run.
"$WINE" reg delete 'HKCU\Volatile Environment' /v LOCALAPPDATA /f >/dev/null

scratch="$WINEPREFIX/临时 目录"
mkdir -p "$scratch"
# The user's temporary folder (TEMP, TMP) is the test program's own (TMPDIR), where the
# tests look for the log that a service writes when its data folder cannot be written.
scratch_windows=$(env LC_ALL="$WINE_LOCALE" "$WINE" winepath -w "$scratch" 2>/dev/null)
for variable in TEMP TMP; do
  env LC_ALL="$WINE_LOCALE" "$WINE" reg add 'HKCU\Environment' /v "$variable" /t REG_SZ /d "$scratch_windows" /f >/dev/null
done
# Each test bounds its own waits; the outer limit only catches a hang of Wine itself.
env LC_ALL="$WINE_LOCALE" TMPDIR="$scratch" \
  OSTRELO_TEST_WINDOWS_BUILD="$PWD/build/windows" OSTRELO_TEST_WINE="$WINE" \
  OSTRELO_TEST_WINE_TRUST="$PWD/build/win32/trust_certificates.exe" \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=print_suppressions=0 \
  timeout 900 build/sanitize/tests/process_tests --gtest_brief=1 "$@"
