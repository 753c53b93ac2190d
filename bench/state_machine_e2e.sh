#!/usr/bin/env bash
# Whole headless turns, process start to exit, on each turn engine, against
# the loopback stand-in for an OpenAI-compatible server (bench/fake_openai):
#
#   text turn      nuvex run -t hi --output-format json
#   tool turn      the same with the developer shell (`echo hi`) of
#                  `--with-builtin developer`, which the fake calls once
#                  before it answers
#
# each with the classic loop and with NUVEX_STATE_MACHINE=1, timed side by
# side by hyperfine -N. The fakes' count files give the model calls per run.
#
#   bash bench/state_machine_e2e.sh [build dir, default build/release]
#   RUNS=200 bash bench/state_machine_e2e.sh
set -euo pipefail
bench_name=state_machine_e2e
# shellcheck source=bench/e2e_common.sh
source "$(dirname "$0")/e2e_common.sh" "$@"
runs="${RUNS:-50}"
require_tools "scripts/install-deps.sh installs it" hyperfine

# One fake and one settings root per road and engine, so runs share nothing
# but the binary.
roads=()
for road in text tool; do
  for engine in classic machine; do
    name="$road-$engine"
    if [[ $road == tool ]]; then
      start_fake "$name" --tool shell --tool-args '{"command":"echo hi"}'
    else
      start_fake "$name"
    fi
    mkdir -p "$work/$name.root"
    env="$(provider_env "$work/$name.root" "$name") NUVEX_DISABLE_SESSION_NAMING=true"
    [[ $engine == machine ]] && env+=" NUVEX_STATE_MACHINE=1"
    cmd="env $env $nuvex run -t hi --output-format json"
    [[ $road == tool ]] && cmd+=" --with-builtin developer"
    declare "cmd_${road}_${engine}=$cmd"
    roads+=("$name")
  done
done

# One plain run of each first: it must succeed, and its model calls are
# counted.
for name in "${roads[@]}"; do
  var="cmd_${name/-/_}"
  : >"$work/$name.count"
  if ! ${!var} >"$work/$name.out" 2>"$work/$name.err"; then
    echo "state_machine_e2e: the $name run failed:" >&2
    cat "$work/$name.err" >&2
    exit 1
  fi
  declare "calls_${name/-/_}=$(grep -c '^turn$' "$work/$name.count" || true)"
done

hyperfine -N --style none --warmup 3 --runs "$runs" --export-csv "$work/times.csv" \
  -n "text classic" "$cmd_text_classic" -n "text machine" "$cmd_text_machine" \
  -n "tool classic" "$cmd_tool_classic" -n "tool machine" "$cmd_tool_machine" >"$work/hyperfine.log" 2>&1 || {
  cat "$work/hyperfine.log" >&2
  exit 1
}

echo "nuvex: $nuvex"
echo "runs per command: $runs (hyperfine -N)"
echo
printf '%-14s %10s %10s\n' "command" "median" "min"
tail -n +2 "$work/times.csv" | while IFS=, read -r name _mean _stddev median _user _system min _max; do
  awk -v n="$name" -v m="$median" -v lo="$min" 'BEGIN { printf "%-14s %7.2f ms %7.2f ms\n", n, m * 1000, lo * 1000 }'
done
for road in text tool; do
  awk -F, -v r="$road" '
    $1 == r " classic" { c = $4 } $1 == r " machine" { m = $4 }
    END { printf "%s turn, machine / classic: %.2fx (aim <= 1.15x)\n", r, m / c }' "$work/times.csv"
done
echo "model calls per run: text $calls_text_classic classic, $calls_text_machine machine;" \
  "tool $calls_tool_classic classic, $calls_tool_machine machine"
