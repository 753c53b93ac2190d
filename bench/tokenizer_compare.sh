#!/usr/bin/env bash
# Our o200k_base token counter beside the tiktoken package's WASM encoder run
# under node, on the same corpus: about 10 MB of prose, code, CJK and other
# scripts, emoji, numbers and whitespace from a fixed seed, written once to a
# temporary file. Checks that both give the same count and prints throughput
# (best of the repeats) and load times side by side. Needs the release build of
# tokenizer_bench and the pinned npm packages of scripts/install-deps.sh.
#
#   bash bench/tokenizer_compare.sh [build dir, default build/release]
#   MEGABYTES=20 SEED=7 REPEATS=5 bash bench/tokenizer_compare.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
ours="$build/bench/tokenizer_bench"
npm_dir="${NUVEX_NPM_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/nuvex-npm}"
repeats="${REPEATS:-3}"

if [[ ! -x $ours ]]; then
  echo "tokenizer_compare: $ours is missing; build it with: cmake --build $build --target tokenizer_bench" >&2
  exit 1
fi

corpus="$(mktemp --suffix=.txt)"
trap 'rm -f "$corpus"' EXIT
node "$root/bench/tokenizer_tiktoken.mjs" --make-corpus "$corpus" --megabytes "${MEGABYTES:-10}" --seed "${SEED:-2026}"

ours_json=$("$ours" --corpus "$corpus" --repeats "$repeats")
ref_json=$(node "$root/bench/tokenizer_tiktoken.mjs" --corpus "$corpus" --repeats "$repeats" --npm-dir "$npm_dir")

python3 - "$ours_json" "$ref_json" "$(stat -c %s "$corpus")" <<'PY'
import json, sys
ours, ref, size = json.loads(sys.argv[1]), json.loads(sys.argv[2]), int(sys.argv[3])
print(f"corpus {size / 1e6:.2f} MB")
print(f"{'':22}{'nuvex':>14}{'tiktoken WASM':>16}")
print(f"{'tokens':22}{ours['count']:>14}{ref['count']:>16}")
print(f"{'throughput (MB/s)':22}{ours['mb_per_s']:>14.2f}{ref['mb_per_s']:>16.2f}")
print(f"{'best pass (ms)':22}{ours['best_ms']:>14.1f}{ref['best_ms']:>16.1f}")
print(f"{'load (ms)':22}{ours['load_ms']:>14.2f}{ref['load_ms']:>16.2f}")
print(f"speed-up {ours['mb_per_s'] / ref['mb_per_s']:.1f}x")
if ours["count"] != ref["count"]:
    sys.exit("tokenizer_compare: the token counts differ")
print("counts identical")
PY
