#!/usr/bin/env bash
# A whole headless text turn through an external ACP agent, process start
# to exit, beside the OpenAI road:
#
#   claude-acp  nuvex run -t hi --no-profile --output-format json with
#               NUVEX_PROVIDER=claude-acp, its program played by
#               bench/acp_echo (linked as claude-agent-acp in a folder the
#               settings file's NUVEX_SEARCH_PATHS names) answering CHUNKS
#               message chunks
#   openai      the same run against bench/fake_openai answering CHUNKS
#               streamed deltas at once
#
# hyperfine -N times the two side by side. Aim: claude-acp within 1.25x the
# OpenAI turn.
#
#   bash bench/acp_agents.sh [build dir, default build/release]
#   RUNS=100 CHUNKS=2000 bash bench/acp_agents.sh
set -euo pipefail
bench_name=acp_agents
# shellcheck source=bench/e2e_common.sh
source "$(dirname "$0")/e2e_common.sh" "$@"
runs="${RUNS:-50}"
chunks="${CHUNKS:-2000}"
require_tools "scripts/install-deps.sh installs hyperfine" hyperfine
agent="$build/bench/acp_echo"
if [[ ! -x $agent ]]; then
  echo "$bench_name: $agent is missing; build it with: cmake --build --preset release --target acp_echo" >&2
  exit 1
fi

mkdir -p "$work/bin" "$work/openai.root" "$work/acp.root/config"
ln -s "$agent" "$work/bin/claude-agent-acp"
# In the settings file: hyperfine -N would take the quotes off in a command line.
printf 'NUVEX_SEARCH_PATHS: ["%s"]\n' "$work/bin" >"$work/acp.root/config/config.yaml"

start_fake openai --chunks "$chunks"
openai_cmd="env $(provider_env "$work/openai.root" openai) NUVEX_TELEMETRY_ENABLED=false"
openai_cmd+=" $nuvex run -t hi --no-profile --output-format json"
acp_cmd="env NUVEX_PATH_ROOT=$work/acp.root NUVEX_PROVIDER=claude-acp NUVEX_MODEL=current NUVEX_MODE=auto"
acp_cmd+=" NUVEX_DISABLE_KEYRING=1 NUVEX_MODEL_CATALOG_URL= NUVEX_TELEMETRY_ENABLED=false ACP_ECHO_CHUNKS=$chunks"
acp_cmd+=" $nuvex run -t hi --no-profile --output-format json"

# One plain run of each first: both must answer with the whole text.
last="w$((chunks - 1)) "
for road in acp openai; do
  cmd_var="${road}_cmd"
  if ! ${!cmd_var} >"$work/$road.out" 2>"$work/$road.err" || ! grep -qF "$last" "$work/$road.out"; then
    echo "$bench_name: the $road run failed or lacks the reply's last chunk:" >&2
    cat "$work/$road.err" "$work/$road.out" >&2
    exit 1
  fi
done

echo "reply: $chunks message chunks or streamed deltas"
time_pair 3 1.25 "claude-acp" "$acp_cmd" "openai" "$openai_cmd"
