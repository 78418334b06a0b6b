#!/usr/bin/env bash
# Compiles the Windows sources with the mingw-w64 cross compiler (syntax only), so that
# the Windows code keeps compiling on a Linux machine: the Win32 platform sources, the
# service's Windows builds of outgoing HTTP, the voice WebSocket and the digests
# (*_winhttp.cpp, *_cng.cpp), and the OCR sources. The latter two see only Debian's
# headers of the header-only libraries they use (Boost, nlohmann/json, spdlog, fmt, stb),
# through a folder of links to them: no other Linux header reaches them.
set -euo pipefail
cd "$(dirname "$0")/.."

CXX=x86_64-w64-mingw32-g++-posix
FLAGS=(-std=c++20 -fsyntax-only -Wall -Wextra -Werror -DWIN32_LEAN_AND_MEAN -DNOMINMAX -Isrc)
headers="$(mktemp -d)"
trap 'rm -rf "$headers"' EXIT
for library in boost nlohmann spdlog fmt stb; do ln -s "/usr/include/$library" "$headers/$library"; done

status=0
for source in src/platform/win32/*.cpp; do
  if ! "$CXX" "${FLAGS[@]}" "$source"; then
    status=1
  fi
done
for source in src/*/*_winhttp.cpp src/*/*_cng.cpp; do
  if ! "$CXX" "${FLAGS[@]}" -Wpedantic -D_WIN32_WINNT=0x0A00 -DFMT_HEADER_ONLY -DBOOST_ASIO_NO_DEPRECATED \
      -isystem "$headers" "$source"; then
    status=1
  fi
done
for source in src/ocr/*.cpp; do
  if ! "$CXX" "${FLAGS[@]}" -Wpedantic -D_WIN32_WINNT=0x0A00 -DSPDLOG_FMT_EXTERNAL -isystem "$headers" "$source"; then
    status=1
  fi
done
exit "$status"
