#!/usr/bin/env bash
# `nuvex mcp memory` beside the reference memory server
# (@modelcontextprotocol/server-memory), each driven by the same reference SDK
# client through one whole session: initialize, tools/list, one read call
# (retrieve_memories of every category; read_graph), end of input and exit.
# hyperfine -N times both in one run. Needs the release build and the pinned
# npm packages of scripts/install-deps.sh.
#
#   bash bench/builtin_servers_compare.sh [build dir, default build/release]
#   RUNS=50 bash bench/builtin_servers_compare.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
nuvex="$build/src/cli/nuvex"
npm_dir="${NUVEX_NPM_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/nuvex-npm}"
reference="$npm_dir/node_modules/@modelcontextprotocol/server-memory/dist/index.js"
client="$root/bench/builtin_server_session.mjs"
runs="${RUNS:-30}"

for tool in hyperfine node; do
  if ! command -v "$tool" >/dev/null; then
    echo "builtin_servers_compare: $tool is not installed (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done
if [[ ! -x $nuvex ]]; then
  echo "builtin_servers_compare: $nuvex is missing; build it with: cmake --build --preset release --target nuvex" >&2
  exit 1
fi
if [[ ! -f $reference ]]; then
  echo "builtin_servers_compare: $reference is missing; run bash scripts/install-deps.sh" >&2
  exit 1
fi

# Both servers keep their files in a folder of this run, each with one saved
# entry to read back.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export NUVEX_PATH_ROOT="$work/nuvex" HOME="$work/home" NUVEX_DISABLE_KEYRING=1 MEMORY_FILE_PATH="$work/graph.jsonl"
mkdir -p "$NUVEX_PATH_ROOT/config/memory" "$HOME"
printf '# editor\nvim\n\n' >"$NUVEX_PATH_ROOT/config/memory/prefs.txt"
printf '%s\n' '{"type":"entity","name":"editor","entityType":"preference","observations":["vim"]}' >"$MEMORY_FILE_PATH"

cd "$work"
hyperfine -N --style basic --warmup 3 --runs "$runs" --export-json "$work/times.json" \
  -n "nuvex mcp memory" \
  "node $client --npm-dir $npm_dir --tool retrieve_memories --arguments '{\"category\":\"*\",\"is_global\":true}' -- $nuvex mcp memory" \
  -n "reference server-memory" \
  "node $client --npm-dir $npm_dir --tool read_graph -- node $reference"

python3 - "$work/times.json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
ours, ref = results["nuvex mcp memory"], results["reference server-memory"]
print(f"\n{'':28}{'mean (ms)':>12}{'median (ms)':>14}")
for name, r in (("nuvex mcp memory", ours), ("reference server-memory", ref)):
    print(f"{name:28}{r['mean'] * 1000:>12.1f}{r['median'] * 1000:>14.1f}")
print(f"nuvex / reference (mean): {ours['mean'] / ref['mean']:.2f}x")
PY
