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
bench_name=schedule_e2e
# shellcheck source=bench/e2e_common.sh
source "$(dirname "$0")/e2e_common.sh" "$@"
runs="${RUNS:-100}"
require_tools "scripts/install-deps.sh installs it" hyperfine

start_fake fake

mkdir -p "$work/recipe" "$work/root"
cat >"$work/recipe/r.yaml" <<'YAML'
version: 1.0.0
title: Nightly report
description: A short report
instructions: You write short reports.
prompt: Report on the state of the garden.
extensions: []
YAML

env_cmd="env $(provider_env "$work/root" fake) HOME=$work/root NUVEX_DISABLE_SESSION_NAMING=true"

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

time_pair 3 1.2 "run-now" "$run_now_cmd" "recipe run" "$recipe_cmd"
