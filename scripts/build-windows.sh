#!/usr/bin/env bash
# Cross-builds the Windows executables (the windows preset: mingw-w64, release) into
# build/windows, and checks what their headers and resources say about them
# (scripts/check-windows-executables.sh). Arguments go to the build (-j2, --target ...).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh windows
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake --preset windows "${launcher[@]}" >/dev/null
cmake --build --preset windows "$@"
scripts/check-windows-executables.sh build/windows
