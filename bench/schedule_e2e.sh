#!/usr/bin/env bash
# A scheduled job run at once beside the plain recipe run it amounts to, as
# whole processes against the loopback stand-in for an OpenAI-compatible
# server (bench/fake_openai):
#
#   run-now      nuvex schedule run-now --schedule-id bench: opens the
#                scheduler over schedule.json, runs the job's copy of the
#                recipe in a new scheduled session and records the run
#   recipe run   nuvex run --recipe r.yaml -q, the same recipe
#
# hyperfine -N times both side by side in one run (aim: run-now / recipe
# run <= 1.2x).
#
#   bash bench/schedule_e2e.sh [build dir, default build/release]
#   RUNS=200 bash bench/schedule_e2e.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build/release}")"
runs="${RUNS:-100}"
nuvex="$build/src/cli/nuvex"
fake="$build/bench/fake_openai"

for f in "$nuvex" "$fake"; do
  if [[ ! -x $f ]]; then
    echo "schedule_e2e: $f is missing; build it with: cmake --preset release && cmake --build --preset release" >&2
    exit 1
  fi
done
if ! command -v hyperfine >/dev/null; then
  echo "schedule_e2e: hyperfine is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

"$fake" --port-file "$work/port" --count-file "$work/count" &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.02; done
[[ -s $work/port ]] || { echo "schedule_e2e: the fake did not start" >&2; exit 1; }

mkdir -p "$work/recipe" "$work/root"
cat >"$work/recipe/r.yaml" <<'YAML'
version: 1.0.0
title: Nightly report
description: A short report
instructions: You write short reports.
prompt: Report on the state of the garden.
extensions: []
YAML

env_cmd="env NUVEX_PATH_ROOT=$work/root HOME=$work/root NUVEX_PROVIDER=openai NUVEX_MODEL=gpt-4o \
OPENAI_API_KEY=bench-key OPENAI_HOST=http://127.0.0.1:$(cat "$work/port") NUVEX_MODE=auto \
NUVEX_DISABLE_KEYRING=1 NUVEX_MODEL_CATALOG_URL= NUVEX_DISABLE_SESSION_NAMING=true"

# The job fires once a year, so only run-now runs it while the bench lasts.
if ! $env_cmd "$nuvex" schedule add --schedule-id bench --cron "0 0 1 1 *" \
  --recipe-source "$work/recipe/r.yaml" >"$work/add.out" 2>&1; then
  echo "schedule_e2e: schedule add failed:" >&2
  cat "$work/add.out" >&2
  exit 1
fi

run_now_cmd="$env_cmd $nuvex schedule run-now --schedule-id bench"
recipe_cmd="$env_cmd $nuvex run --recipe $work/recipe/r.yaml -q"
for road in run_now recipe; do
  cmd_var="${road}_cmd"
  if ! ${!cmd_var} >"$work/$road.out" 2>"$work/$road.err"; then
    echo "schedule_e2e: the $road run failed:" >&2
    cat "$work/$road.err" >&2
    exit 1
  fi
done
grep -q "Successfully triggered schedule 'bench'" "$work/run_now.out" || {
  echo "schedule_e2e: run-now printed no session:" >&2
  cat "$work/run_now.out" >&2
  exit 1
}

hyperfine -N --style none --warmup 3 --runs "$runs" --export-csv "$work/times.csv" \
  -n "run-now" "$run_now_cmd" -n "recipe run" "$recipe_cmd" >"$work/hyperfine.log" 2>&1 || {
  cat "$work/hyperfine.log" >&2
  exit 1
}
echo "nuvex: $nuvex"
echo "runs per command: $runs (hyperfine -N)"
printf '%-11s %10s %10s\n' "command" "median" "min"
tail -n +2 "$work/times.csv" | while IFS=, read -r name _mean _stddev median _user _system min _max; do
  awk -v n="$name" -v m="$median" -v lo="$min" 'BEGIN { printf "%-11s %7.2f ms %7.2f ms\n", n, m * 1000, lo * 1000 }'
done
awk -F, '$1 == "run-now" { r = $4 } $1 == "recipe run" { p = $4 }
  END { printf "run-now / recipe run: %.2fx (aim <= 1.2x)\n", r / p }' "$work/times.csv"
