#!/usr/bin/env bash
# Builds every fuzz harness with clang (the fuzz preset: everything the
# harnesses reach, which is all of src/, compiled by clang) and runs each one
# once over its corpus, so an error only clang reports fails here and not on
# the next person who builds the preset.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzzers
ctest --preset fuzz -L fuzz -j"$(nproc)"
