#!/usr/bin/env bash
# Our MCP client on its streamable-HTTP transport beside the reference SDK's,
# both against the fake MCP server's HTTP mode on loopback (fast, echoing)
# with the same parameters: sequential tools/call round trips with JSON and
# with event-stream replies (mean, p50, p99), throughput with calls in flight,
# and ours through the authorizing client with a token that falls due for
# renewal mid-run. Needs the release build (for the fake server and our
# benchmark) and the pinned npm packages of scripts/install-deps.sh.
#
#   bash bench/mcp_http_compare.sh [build dir, default build/release]
#   CALLS=10000 IN_FLIGHT=64 RUN_SECONDS=3 bash bench/mcp_http_compare.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
fake="$build/tests/fake_mcp_server"
ours="$build/bench/mcp_http_bench"
npm_dir="${NUVEX_NPM_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/nuvex-npm}"
params=(--calls "${CALLS:-10000}" --in-flight "${IN_FLIGHT:-64}" --seconds "${RUN_SECONDS:-3}")

for binary in "$fake" "$ours"; do
  if [[ ! -x $binary ]]; then
    echo "mcp_http_compare: $binary is missing; build it with:" \
      "cmake --build $build --target fake_mcp_server mcp_http_bench" >&2
    exit 1
  fi
done

# Node warns, once per call past 1500, that abort listeners pile up on one
# AbortSignal inside the SDK's client; those lines would drown the table.
sdk_json=$(node --no-warnings "$root/bench/mcp_sdk_http_client.mjs" --server "$fake" --npm-dir "$npm_dir" "${params[@]}")
ours_json=$("$ours" "${params[@]}")

python3 - "$sdk_json" "$ours_json" <<'PY'
import json, sys
sdk, ours = json.loads(sys.argv[1]), json.loads(sys.argv[2])
print(f"{'':28}{'nuvex':>12}{'reference SDK':>16}{'ratio':>9}")
for key, label in [("json_mean_us", "JSON call mean (us)"), ("json_p50_us", "JSON call p50 (us)"),
                   ("json_p99_us", "JSON call p99 (us)"), ("sse_mean_us", "event-stream call mean (us)"),
                   ("sse_p50_us", "event-stream call p50 (us)"), ("sse_p99_us", "event-stream call p99 (us)"),
                   ("in_flight_per_s", f"{ours['in_flight']} in flight (calls/s)")]:
    print(f"{label:28}{ours[key]:>12}{sdk[key]:>16}{ours[key] / sdk[key]:>8.2f}x")
print(f"{'authorized, lasting token':28}{ours['auth_in_flight_per_s']:>12}{'-':>16}")
ratio = ours['expiry_in_flight_per_s'] / ours['auth_in_flight_per_s']
print(f"{'authorized, token expires':28}{ours['expiry_in_flight_per_s']:>12}{'-':>16}{ratio:>8.2f}x"
      f"  ({ours['expiry_refreshes']} refresh at the token endpoint)")
print(f"calls {ours['calls']}, {ours['in_flight']} in flight for {ours['seconds']} s a run; {sdk['client']}")

aims = [("JSON mean <= 0.5x the SDK's", ours["json_mean_us"] <= 0.5 * sdk["json_mean_us"]),
        ("event-stream mean <= 0.5x the SDK's", ours["sse_mean_us"] <= 0.5 * sdk["sse_mean_us"]),
        ("in-flight throughput >= 2x the SDK's", ours["in_flight_per_s"] >= 2 * sdk["in_flight_per_s"]),
        ("exactly one refresh", ours["expiry_refreshes"] == 1),
        ("throughput with expiry >= 0.9x without", ratio >= 0.9)]
for label, met in aims:
    print(f"{'met' if met else 'MISSED':>7}  {label}")
PY
