#!/usr/bin/env bash
# Whole headless text turns, process start to exit, through each local agent
# program kind, beside the OpenAI road:
#
#   openai        nuvex run -t hi --no-profile --output-format json against
#                 bench/fake_openai answering CHUNKS streamed deltas at once
#   <kind>        the same run with NUVEX_PROVIDER=<kind>, its program played
#                 by tests/fakes/fake_cli_agent (linked as claude, codex,
#                 cursor-agent and gemini in a folder the settings file's
#                 NUVEX_SEARCH_PATHS names)
#                 printing LINES text lines of that program's output
#
# Kinds: claude-code, codex, cursor-agent, gemini-cli. A kind whose plain run
# fails is listed as unavailable with the first line of its error and left
# out of the timing. hyperfine -N times the rest side by side.
# Aim: each kind within 1.15x the OpenAI turn.
#
#   bash bench/cli_agents.sh [build dir, default build/release]
#   RUNS=100 LINES=2000 KINDS="codex gemini-cli" bash bench/cli_agents.sh
set -euo pipefail
bench_name=cli_agents
# shellcheck source=bench/e2e_common.sh
source "$(dirname "$0")/e2e_common.sh" "$@"
runs="${RUNS:-50}"
lines="${LINES:-2000}"
read -r -a kinds <<<"${KINDS:-claude-code codex cursor-agent gemini-cli}"
require_tools "scripts/install-deps.sh installs hyperfine" hyperfine
agent="$build/tests/fake_cli_agent"
if [[ ! -x $agent ]]; then
  echo "$bench_name: $agent is missing; build it with: cmake --build --preset release --target fake_cli_agent" >&2
  exit 1
fi

mkdir -p "$work/bin"
for program in claude codex cursor-agent gemini; do ln -s "$agent" "$work/bin/$program"; done

# The scenario of the fake: for each program, LINES lines of text and the
# end of the reply in that program's own output format.
python3 - "$lines" >"$work/scenario.json" <<'EOF'
import json, sys
n = int(sys.argv[1])
def line(value):
    return json.dumps(value, separators=(",", ":"))
delta = line({"type": "stream_event", "event": {"type": "content_block_delta", "index": 0,
                                                 "delta": {"type": "text_delta", "text": "w "}}})
claude_turn = [{"repeat": n, "write": delta},
               {"json": {"type": "result", "subtype": "success", "is_error": False,
                         "usage": {"input_tokens": 3, "output_tokens": n}}}]
print(json.dumps({
    "claude": {"control": {}, "runs": [{"stdin": "lines", "turns": [claude_turn]}]},
    "codex": {"runs": [{"steps": [
        {"repeat": n, "write": line({"type": "item.completed", "item": {"type": "agent_message", "text": "w"}})},
        {"json": {"type": "turn.completed", "usage": {"input_tokens": 3, "output_tokens": n}}}]}]},
    "cursor-agent": {"runs": [{"steps": [
        {"repeat": n - 1, "write": line({"type": "assistant", "message": {"content": [{"text": "w"}]}})},
        {"json": {"type": "result", "result": "w " * n, "is_error": False}}]}]},
    "gemini": {"runs": [{"steps": [
        {"json": {"type": "init", "session_id": "bench"}},
        {"repeat": n, "write": line({"type": "message", "role": "assistant", "content": "w "})},
        {"json": {"type": "result", "stats": {"input_tokens": 3, "output_tokens": n}}}]}]},
}))
EOF

model_of() {
  case $1 in
    claude-code) echo default ;;
    codex) echo gpt-5.2 ;;
    cursor-agent) echo auto ;;
    gemini-cli) echo gemini-2.5-pro ;;
  esac
}

start_fake openai --chunks "$lines"
names=()
commands=()
declare -A unavailable
for kind in openai "${kinds[@]}"; do
  mkdir -p "$work/$kind.root"
  if [[ $kind == openai ]]; then
    env_list="$(provider_env "$work/$kind.root" openai)"
  else
    env_list="NUVEX_PATH_ROOT=$work/$kind.root NUVEX_PROVIDER=$kind NUVEX_MODEL=$(model_of "$kind")"
    env_list+=" NUVEX_MODE=auto NUVEX_DISABLE_KEYRING=1 NUVEX_MODEL_CATALOG_URL="
    env_list+=" FAKE_CLI_SCENARIO=$work/scenario.json"
    # In the settings file: hyperfine -N would take the quotes off in a command line.
    mkdir -p "$work/$kind.root/config"
    printf 'NUVEX_SEARCH_PATHS: ["%s"]\n' "$work/bin" >"$work/$kind.root/config/config.yaml"
  fi
  env_list+=" NUVEX_TELEMETRY_ENABLED=false"
  cmd="env $env_list $nuvex run -t hi --no-profile --output-format json"
  # One plain run first: it must answer, or the kind is left out.
  if ! $cmd >"$work/$kind.out" 2>"$work/$kind.err" || ! grep -q '"w' "$work/$kind.out"; then
    mark_unavailable "$kind" 'error|fail|not available' "the answer lacks the reply's text"
    continue
  fi
  names+=("$kind")
  commands+=("$cmd")
done

args=()
for i in "${!names[@]}"; do args+=(-n "${names[$i]}" "${commands[$i]}"); done
run_hyperfine 3 "${args[@]}"

echo "nuvex: $nuvex"
echo "runs per command: $runs (hyperfine -N); reply: $lines text lines or streamed deltas"
echo
# CSV columns: command,mean,stddev,median,user,system,min,max (seconds).
openai_median=$(median_of openai)
printf '%-13s %10s %10s %9s  %s\n' kind median min "/ openai" verdict
for kind in openai "${kinds[@]}"; do
  unavailable_row "$kind" && continue
  IFS=, read -r _ _ _ median _ _ min _ < <(grep "^$kind," "$work/times.csv")
  awk -v k="$kind" -v m="$median" -v lo="$min" -v o="$openai_median" 'BEGIN {
      verdict = (m / o <= 1.15) ? "ok" : "over the aim"
      printf "%-13s %7.2f ms %7.2f ms %8.2fx  %s\n", k, m * 1000, lo * 1000, m / o, verdict
    }'
done
echo
echo "aim: each kind <= 1.15x the OpenAI turn"
