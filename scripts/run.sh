#!/usr/bin/env bash
# Installs what is missing, builds the release preset and runs the service in the
# foreground of this terminal. Arguments are passed on to ostrelo-console.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/ostrelo-console "$@"
