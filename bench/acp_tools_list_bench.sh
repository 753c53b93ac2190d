#!/usr/bin/env bash
# `_nuvex/unstable/tools/list` of a session of `nuvex acp` whose extension
# is the fake MCP server with TOOLS generated tools (bench/acp_tools_list_bench.mjs,
# through the protocol library's own client) beside the reference MCP SDK
# client's `listTools` on the same server (bench/mcp_sdk_client.mjs), one
# run each, and the ratio against the aim (nuvex <= 1.5x the SDK's, p50).
# The listing names the fake's extension, so only its tools are listed. nuvex
# runs in a temporary NUVEX_PATH_ROOT and HOME with the keyring, session
# naming and the model catalogue download off, and a model host where
# nothing listens, so nothing leaves loopback.
#
#   bash bench/acp_tools_list_bench.sh [build dir, default build/release]
#   TOOLS=1000 LIST_REPEATS=50 bash bench/acp_tools_list_bench.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build/release}")"
nuvex="$build/src/cli/nuvex"
fake="$build/tests/fake_mcp_server"
npm_dir="${NUVEX_NPM_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/nuvex-npm}"
tools="${TOOLS:-1000}"
repeats="${LIST_REPEATS:-50}"

for need in "$nuvex:nuvex" "$fake:fake_mcp_server"; do
  if [[ ! -x ${need%%:*} ]]; then
    echo "acp_tools_list_bench: ${need%%:*} is missing; build it with: cmake --build $build --target ${need##*:}" >&2
    exit 1
  fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root" "$work/home" "$work/project"
nuvex_env=(env -u NUVEX_LOG -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME
  NUVEX_PATH_ROOT="$work/root" HOME="$work/home" NUVEX_DISABLE_KEYRING=1 NUVEX_MODEL_CATALOG_URL=
  NUVEX_GLOBAL_CONFIG_PATH="$work/root/etc/config.yaml" NUVEX_DISABLE_SESSION_NAMING=true
  NUVEX_PROVIDER=openai NUVEX_MODEL=gpt-4o OPENAI_API_KEY=bench-key OPENAI_HOST=http://127.0.0.1:9 NUVEX_MODE=auto)

ours_json=$("${nuvex_env[@]}" node "$root/bench/acp_tools_list_bench.mjs" --npm-dir "$npm_dir" --server "$fake" \
  --tools "$tools" --list-repeats "$repeats" --cwd "$work/project" -- "$nuvex" acp)
sdk_json=$(node "$root/bench/mcp_sdk_client.mjs" --npm-dir "$npm_dir" --server "$fake" --tools "$tools" \
  --list-repeats "$repeats" --calls 1 --connects 1)

python3 - "$ours_json" "$sdk_json" <<'PY'
import json, sys
ours, sdk = (json.loads(a) for a in sys.argv[1:3])
print(f"{'':26}{'nuvex acp':>14}{'MCP SDK':>14}")
for key, label in [("list_mean_us", "tools/list mean"), ("list_p50_us", "tools/list p50")]:
    print(f"{label + ' (us)':26}{ours[key]:>14}{sdk[key]:>14}")
print(f"nuvex's first listing (connects the catalog): {ours['first_list_us']} us")
print(f"tools {ours['tools']}, list repeats {ours['list_repeats']}; {ours['client']}; {sdk['client']}")
ratio = ours["list_p50_us"] / sdk["list_p50_us"]
print(f"{'tools/list p50, nuvex / SDK':40}{ratio:>8.3f}x  (aim <= 1.5x: {'met' if ratio <= 1.5 else 'NOT met'})")
PY
