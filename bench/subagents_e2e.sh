#!/usr/bin/env bash
# A headless turn with one synchronous delegation, process start to exit,
# beside two plain turns run back to back, against the loopback stand-in for
# an OpenAI-compatible server (bench/fake_openai):
#
#   delegate   nuvex run -t go: the model calls `delegate` once with
#              {"instructions":"do the sub task"}; the subagent's request
#              (which offers no `delegate`) gets a text, then the parent's
#              answer closes the turn
#   two turns  two `nuvex run -t hi` one after the other, the same number of
#              turn model calls
#
# hyperfine -N times both side by side in one run; the fake's count file
# gives the model calls per run.
#
#   bash bench/subagents_e2e.sh [build dir, default build/release]
#   RUNS=50 bash bench/subagents_e2e.sh
set -euo pipefail
bench_name=subagents_e2e
# shellcheck source=bench/e2e_common.sh
source "$(dirname "$0")/e2e_common.sh" "$@"
runs="${RUNS:-30}"
require_tools "scripts/install-deps.sh installs hyperfine" hyperfine

start_fake delegate --tool delegate --tool-args '{"instructions":"do the sub task"}'
start_fake plain

mkdir -p "$work/delegate.root" "$work/plain.root"
delegate_env=$(provider_env "$work/delegate.root" delegate)
plain_env=$(provider_env "$work/plain.root" plain)
delegate_cmd="env $delegate_env $nuvex run -t go --output-format json"
plain_cmd="sh -c 'env $plain_env $nuvex run -t hi --output-format json >/dev/null && env $plain_env $nuvex run -t hi --output-format json >/dev/null'"

# One probe run each: the delegation must reach its subagent.
probe_run delegate "$delegate_cmd"
calls=$(model_calls delegate)
if [[ $calls -lt 3 ]]; then
  echo "subagents_e2e: the delegating turn made $calls model calls, expected 3 (parent, subagent, parent)" >&2
  cat "$work/delegate.out" >&2
  exit 1
fi
probe_run plain "$plain_cmd"
echo "model calls per run: delegate $calls, two turns $(model_calls plain)"

time_pair 2 1.25 delegate "$delegate_cmd" two-turns "$plain_cmd"
