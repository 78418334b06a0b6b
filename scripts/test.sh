#!/usr/bin/env bash
# Installs what is missing (the build's packages and the test group), builds the speech
# recognition component for the tests (once; later runs find it in build/asr-test), builds
# the sanitizer preset and runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test
scripts/install-asr.sh --dest build/asr-test --headers
cmake --preset sanitize
cmake --build --preset sanitize
ctest --preset sanitize "$@"
