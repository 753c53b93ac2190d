#!/usr/bin/env bash
# Installs what is missing, builds the release preset and runs nuvex with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target nuvex vestrel
exec ./build/release/src/cli/nuvex "$@"
