#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer preset and runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test
cmake --preset sanitize
cmake --build --preset sanitize
ctest --preset sanitize "$@"
