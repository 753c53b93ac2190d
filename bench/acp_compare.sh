#!/usr/bin/env bash
# `nuvex acp` beside two peers, all driven by the protocol library's own
# client (bench/acp_client.mjs) over the same pipes: the bare JSON-lines
# echo (bench/acp_echo.cpp, the floor for a round trip) and the library's own
# example agent (node, the peer for start-up). Figures: spawn-to-`initialize`-
# answer over fresh processes and sequential `authenticate` round trips, then
# nuvex's ratios against the aims (authenticate mean <= 1.3x the echo's;
# spawn-to-initialize <= 0.1x the example agent's). Needs the release build
# and the pinned npm packages of scripts/install-deps.sh. nuvex runs in a
# temporary NUVEX_PATH_ROOT with the keyring off, so nothing of the user's is
# read or written.
#
#   bash bench/acp_compare.sh [build dir, default build/release]
#   CALLS=10000 SPAWNS=20 bash bench/acp_compare.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
nuvex="$build/src/cli/nuvex"
echo_peer="$build/bench/acp_echo"
npm_dir="${NUVEX_NPM_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/nuvex-npm}"
example="$npm_dir/node_modules/@agentclientprotocol/sdk/dist/examples/agent.js"
params=(--npm-dir "$npm_dir" --calls "${CALLS:-10000}" --spawns "${SPAWNS:-20}")

for need in "$nuvex:nuvex" "$echo_peer:acp_echo"; do
  if [[ ! -x ${need%%:*} ]]; then
    echo "acp_compare: ${need%%:*} is missing; build it with: cmake --build $build --target ${need##*:}" >&2
    exit 1
  fi
done
if [[ ! -f $example ]]; then
  echo "acp_compare: $example is missing; run scripts/install-deps.sh" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
client="$root/bench/acp_client.mjs"
nuvex_json=$(env -u NUVEX_PROVIDER -u NUVEX_MODEL -u NUVEX_LOG NUVEX_PATH_ROOT="$work" HOME="$work/home" \
  NUVEX_DISABLE_KEYRING=1 NUVEX_MODEL_CATALOG_URL= NUVEX_GLOBAL_CONFIG_PATH="$work/etc/config.yaml" \
  node "$client" "${params[@]}" -- "$nuvex" acp)
echo_json=$(node "$client" "${params[@]}" -- "$echo_peer")
example_json=$(node "$client" "${params[@]}" -- node "$example")

python3 - "$nuvex_json" "$echo_json" "$example_json" <<'PY'
import json, sys
nuvex, echo, example = (json.loads(a) for a in sys.argv[1:4])
print(f"{'':28}{'nuvex acp':>14}{'echo':>14}{'example agent':>16}")
for key, label in [("spawn_to_initialize_mean_us", "spawn to initialize mean"),
                   ("spawn_to_initialize_p50_us", "spawn to initialize p50"),
                   ("authenticate_mean_us", "authenticate mean"),
                   ("authenticate_p50_us", "authenticate p50"),
                   ("authenticate_p99_us", "authenticate p99")]:
    print(f"{label + ' (us)':28}{nuvex[key]:>14}{echo[key]:>14}{example[key]:>16}")
print(f"spawns {nuvex['spawns']}, calls {nuvex['calls']}; {nuvex['client']}")

def aim(name, ratio, limit):
    print(f"{name:44}{ratio:>8.3f}x  (aim <= {limit}x: {'met' if ratio <= limit else 'NOT met'})")
aim("authenticate mean, nuvex / echo", nuvex["authenticate_mean_us"] / echo["authenticate_mean_us"], 1.3)
aim("spawn to initialize mean, nuvex / example",
    nuvex["spawn_to_initialize_mean_us"] / example["spawn_to_initialize_mean_us"], 0.1)
PY
