#!/usr/bin/env bash
# Our MCP stdio client beside the reference SDK's, both against the fake MCP
# server in its fast mode with the same parameters: spawn-to-ready connect,
# sequential tools/call round trips (mean, p50, p99) and a tools/list of many
# tools. Needs the release build (for the fake server and our benchmark) and
# the pinned npm packages of scripts/install-deps.sh.
#
#   bash bench/mcp_compare.sh [build dir, default build/release]
#   CALLS=10000 TOOLS=1000 LIST_REPEATS=50 CONNECTS=20 bash bench/mcp_compare.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
fake="$build/tests/fake_mcp_server"
npm_dir="${NUVEX_NPM_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/nuvex-npm}"
params=(--server "$fake" --calls "${CALLS:-10000}" --tools "${TOOLS:-1000}"
  --list-repeats "${LIST_REPEATS:-50}" --connects "${CONNECTS:-20}")

if [[ ! -x $fake ]]; then
  echo "mcp_compare: $fake is missing; build it with: cmake --build $build --target fake_mcp_server" >&2
  exit 1
fi

sdk_json=$(node "$root/bench/mcp_sdk_client.mjs" --npm-dir "$npm_dir" "${params[@]}")

# --- our client ---------------------------------------------------------
# Runs once mcp_stdio_bench exists. It takes the same parameters and prints
# one JSON object with the same keys as mcp_sdk_client.mjs
# (connect_mean_us, connect_p50_us, call_mean_us, call_p50_us, call_p99_us,
# list_mean_us, list_p50_us).
ours_json='{}'
ours="$build/bench/mcp_stdio_bench"
if [[ -x $ours ]]; then
  ours_json=$("$ours" "${params[@]}")
else
  echo "mcp_compare: $ours not built; showing the SDK alone" >&2
fi
# ------------------------------------------------------------------------

python3 - "$sdk_json" "$ours_json" <<'PY'
import json, sys
sdk, ours = json.loads(sys.argv[1]), json.loads(sys.argv[2])
print(f"{'':20}{'nuvex':>14}{'reference SDK':>16}")
for key, label in [("connect_mean_us", "connect mean"), ("connect_p50_us", "connect p50"),
                   ("call_mean_us", "call mean"), ("call_p50_us", "call p50"), ("call_p99_us", "call p99"),
                   ("list_mean_us", "list mean"), ("list_p50_us", "list p50")]:
    mine = ours.get(key)
    print(f"{label + ' (us)':20}{'-' if mine is None else mine:>14}{sdk[key]:>16}")
print(f"calls {sdk['calls']}, tools {sdk['tools']}, list repeats {sdk['list_repeats']}, "
      f"connects {sdk['connects']}; {sdk['client']}")
PY
