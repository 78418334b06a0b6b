#!/usr/bin/env bash
# Compiles the Win32 platform sources with the mingw-w64 cross compiler (syntax only),
# so that the Windows code keeps compiling on a Linux machine.
set -euo pipefail
cd "$(dirname "$0")/.."

CXX=x86_64-w64-mingw32-g++-posix
status=0
for source in src/platform/win32/*.cpp; do
  if ! "$CXX" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -DWIN32_LEAN_AND_MEAN -DNOMINMAX \
      -Isrc "$source"; then
    status=1
  fi
done
exit "$status"
