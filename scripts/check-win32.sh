#!/usr/bin/env bash
# Compiles the Windows sources with the mingw-w64 cross compiler (syntax only), so that
# the Windows code keeps compiling on a Linux machine: the Win32 platform sources, and
# the service's Windows builds of outgoing HTTP, the voice WebSocket and the digests
# (*_winhttp.cpp, *_cng.cpp), which see Debian's headers of the header-only libraries and
# no other Linux header.
set -euo pipefail
cd "$(dirname "$0")/.."

CXX=x86_64-w64-mingw32-g++-posix
headers=$(mktemp -d)
trap 'rm -rf "$headers"' EXIT
for folder in boost nlohmann spdlog fmt; do ln -s "/usr/include/$folder" "$headers/$folder"; done

status=0
for source in src/platform/win32/*.cpp; do
  if ! "$CXX" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -DWIN32_LEAN_AND_MEAN -DNOMINMAX \
      -Isrc "$source"; then
    status=1
  fi
done
for source in src/*/*_winhttp.cpp src/*/*_cng.cpp; do
  if ! "$CXX" -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -DWIN32_LEAN_AND_MEAN -DNOMINMAX \
      -D_WIN32_WINNT=0x0A00 -DFMT_HEADER_ONLY -DBOOST_ASIO_NO_DEPRECATED -Isrc -isystem "$headers" "$source"; then
    status=1
  fi
done
exit "$status"
