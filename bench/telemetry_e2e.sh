#!/usr/bin/env bash
# Whole headless turns, process start to exit, against a loopback stand-in for
# an OpenAI-compatible server (bench/fake_openai), with telemetry on beside the
# same turn with it off:
#
#   telemetry  nuvex run -t hi with traces, metrics and logs exported over
#              OTLP/HTTP and the tracing-service keys set, all to loopback
#              fakes (bench/telemetry_fake.mjs); the export is flushed before
#              the process exits, so its requests are inside the time
#   plain      the same turn with none of those variables
#
# hyperfine -N times both side by side in one run; the fake's count file gives
# the requests one telemetry run makes, by path.
#
#   bash bench/telemetry_e2e.sh [build dir, default build/release]
#   RUNS=200 bash bench/telemetry_e2e.sh
set -euo pipefail
bench_name=telemetry_e2e
# shellcheck source=bench/e2e_common.sh
source "$(dirname "$0")/e2e_common.sh" "$@"
runs="${RUNS:-50}"
require_tools "scripts/install-deps.sh installs hyperfine and node" hyperfine node

start_fake model
node "$root/bench/telemetry_fake.mjs" "$work/telemetry.count" >"$work/telemetry.port" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/telemetry.port ]] && break; sleep 0.05; done
[[ -s $work/telemetry.port ]] || { echo "telemetry_e2e: the telemetry fake did not start" >&2; exit 1; }
sink="http://127.0.0.1:$(head -1 "$work/telemetry.port")"

mkdir -p "$work/plain.root" "$work/telemetry.root"
plain_env=$(provider_env "$work/plain.root" model)
telemetry_env="$(provider_env "$work/telemetry.root" model) OTEL_EXPORTER_OTLP_ENDPOINT=$sink"
telemetry_env+=" LANGFUSE_PUBLIC_KEY=pk-bench LANGFUSE_SECRET_KEY=sk-bench LANGFUSE_URL=$sink/"
plain_cmd="env $plain_env $nuvex run -t hi"
telemetry_cmd="env $telemetry_env $nuvex run -t hi"

# One plain run of each first: both must succeed, and the telemetry run must
# reach the collector with all three signals.
for road in plain telemetry; do
  cmd_var="${road}_cmd"
  if ! ${!cmd_var} >"$work/$road.out" 2>"$work/$road.err"; then
    echo "telemetry_e2e: the $road turn failed:" >&2
    cat "$work/$road.err" >&2
    exit 1
  fi
done
for path in /v1/traces /v1/metrics /v1/logs; do
  if ! grep -qx "$path" "$work/telemetry.count"; then
    echo "telemetry_e2e: the telemetry turn sent nothing to $path" >&2
    exit 1
  fi
done
per_run=$(sort "$work/telemetry.count" | uniq -c | awk '{ printf "%s%s %d", sep, $2, $1; sep = ", " }')

time_pair 3 1.15 telemetry "$telemetry_cmd" plain "$plain_cmd"
echo "requests of one telemetry run: $per_run"
