#!/usr/bin/env bash
# Whole prompt turns of `nuvex acp` beside the bare JSON-lines echo
# (bench/acp_echo.cpp), both driven by the protocol library's own client
# (bench/acp_client.mjs --prompts) over the same pipes and both asking the
# same loopback stand-in for an OpenAI-compatible model (bench/fake_openai):
# nuvex with its own request, the echo posting the body of nuvex's first
# captured request and answering with the notifications nuvex sends for a
# text answer. Figures, one run: a cold turn (spawn, `initialize`,
# `session/new`, one `session/prompt`, end of input, exit; also each
# phase's mean) and sequential prompts on one session (p50 per prompt),
# with nuvex's ratios against the aims (cold turn <= 3x the echo's; prompt p50 <= 4x the echo's). Then,
# unless PROFILE=0 and with perf installed, where a warm prompt's time goes,
# each from a fresh session of the same prompts: nuvex's CPU time per prompt
# (GNU time) beside its wall time, its time waiting in fdatasync/fsync
# (strace, when installed), and a perf profile by library and by nuvex
# function, callees included. nuvex runs in a temporary NUVEX_PATH_ROOT and
# HOME (under $TMPDIR: a tmpfs there takes the disk's flushes out of the
# figures) with the keyring, session naming and model catalogue download
# off, in an empty working folder, so nothing of the user's is read or
# written and nothing leaves loopback.
#
#   bash bench/acp_roundtrip.sh [build dir, default build/release]
#   PROMPTS=500 SPAWNS=20 PROFILE=1 bash bench/acp_roundtrip.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build/release}")"
nuvex="$build/src/cli/nuvex"
echo_peer="$build/bench/acp_echo"
fake="$build/bench/fake_openai"
npm_dir="${NUVEX_NPM_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/nuvex-npm}"
prompts="${PROMPTS:-500}"
params=(--npm-dir "$npm_dir" --prompts "$prompts" --spawns "${SPAWNS:-20}")

for need in "$nuvex:nuvex" "$echo_peer:acp_echo" "$fake:fake_openai"; do
  if [[ ! -x ${need%%:*} ]]; then
    echo "acp_roundtrip: ${need%%:*} is missing; build it with: cmake --build $build --target ${need##*:}" >&2
    exit 1
  fi
done
if [[ ! -f $npm_dir/node_modules/@agentclientprotocol/sdk/dist/acp.js ]]; then
  echo "acp_roundtrip: the protocol library is missing from $npm_dir; run scripts/install-deps.sh" >&2
  exit 1
fi

work="$(mktemp -d)"
fake_pid=
cleanup() {
  [[ -n $fake_pid ]] && kill "$fake_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/root" "$work/home" "$work/project"
"$fake" --port-file "$work/port" --capture-file "$work/request.json" --capture-first &
fake_pid=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.02; done
[[ -s $work/port ]] || { echo "acp_roundtrip: the fake model did not start" >&2; exit 1; }
model="http://127.0.0.1:$(cat "$work/port")"

client="$root/bench/acp_client.mjs"
nuvex_env=(env -u NUVEX_LOG -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME
  NUVEX_PATH_ROOT="$work/root" HOME="$work/home" NUVEX_DISABLE_KEYRING=1 NUVEX_MODEL_CATALOG_URL=
  NUVEX_GLOBAL_CONFIG_PATH="$work/root/etc/config.yaml" NUVEX_DISABLE_SESSION_NAMING=true
  NUVEX_PROVIDER=openai NUVEX_MODEL=gpt-4o OPENAI_API_KEY=bench-key OPENAI_HOST="$model" NUVEX_MODE=auto)
cd "$work/project"
# nuvex first: its first prompt gives the request the echo posts.
nuvex_json=$("${nuvex_env[@]}" node "$client" "${params[@]}" --cwd "$work/project" -- "$nuvex" acp)
echo_json=$(node "$client" "${params[@]}" --cwd "$work/project" -- \
  "$echo_peer" --model "$model/v1/chat/completions" --request "$work/request.json")

python3 - "$nuvex_json" "$echo_json" "$(wc -c <"$work/request.json")" <<'PY'
import json, sys
nuvex, echo = (json.loads(a) for a in sys.argv[1:3])
print(f"{'':30}{'nuvex acp':>14}{'echo':>14}")
for key, label in [("cold_turn_mean_us", "cold turn mean"),
                   ("cold_turn_p50_us", "cold turn p50"),
                   ("prompt_mean_us", "prompt mean"),
                   ("prompt_p50_us", "prompt p50"),
                   ("prompt_p99_us", "prompt p99"),
                   ("prompt_first_p50_us", "prompt p50, first 50"),
                   ("prompt_last_p50_us", "prompt p50, last 50")]:
    print(f"{label + ' (us)':30}{nuvex[key]:>14}{echo[key]:>14}")
print("cold turn phases, mean (us): " + "; ".join(
    f"{name} {nuvex['cold_phase_mean_us'][name]} / {echo['cold_phase_mean_us'][name]}"
    for name in nuvex["cold_phase_mean_us"]) + " (nuvex / echo)")
print(f"cold turns {nuvex['spawns']}, prompts {nuvex['prompts']} on one session; request {sys.argv[3]} bytes;"
      f" {nuvex['client']}")

def aim(name, ratio, limit):
    print(f"{name:40}{ratio:>8.3f}x  (aim <= {limit}x: {'met' if ratio <= limit else 'NOT met'})")
aim("cold turn mean, nuvex / echo", nuvex["cold_turn_mean_us"] / echo["cold_turn_mean_us"], 3)
aim("prompt p50, nuvex / echo", nuvex["prompt_p50_us"] / echo["prompt_p50_us"], 4)
PY

[[ ${PROFILE:-1} == 1 ]] || exit 0
if ! command -v perf >/dev/null || ! perf record -q -o /dev/null -- true 2>/dev/null; then
  echo "acp_roundtrip: no usable perf; no breakdown" >&2
  exit 0
fi
# A fresh session of the same prompts, no cold turns, under perf; GNU time
# inside perf counts nuvex's own CPU time (not the client's).
fresh_run() { # output file, wrapper command...
  local out=$1
  shift
  rm -rf "$work/root" && mkdir -p "$work/root"
  "${nuvex_env[@]}" node "$client" --npm-dir "$npm_dir" --prompts "$prompts" --spawns 0 --cwd "$work/project" -- \
    "$@" "$nuvex" acp >"$out"
}
fresh_run "$work/profile.json" perf record -q -F 499 --call-graph dwarf,16384 -o "$work/perf.data" -- \
  /usr/bin/time -o "$work/cpu.txt" -f "%e %U %S"
syncs=none
if command -v strace >/dev/null; then
  fresh_run "$work/strace.json" strace -f -c -w -e trace=fdatasync,fsync -o "$work/strace.txt"
  syncs=$(awk '$NF == "fdatasync" || $NF == "fsync" { s += $2; n += $4 } END { printf "%.4f %d", s, n }' \
    "$work/strace.txt")
fi
python3 - "$(cat "$work/profile.json")" "$(cat "$work/cpu.txt")" "$syncs" <<'PY'
import json, sys
run = json.loads(sys.argv[1])
wall, user, system = (float(x) for x in sys.argv[2].split()[-3:])
turns = run["prompts"] + 21  # the counted prompts, the warm-up ones and the first start
print()
print(f"warm prompts under perf: p50 {run['prompt_p50_us'] / 1000:.2f} ms wall per prompt; nuvex's CPU time"
      f" {(user + system) * 1000 / turns:.2f} ms per prompt ({user * 1000 / turns:.2f} user,"
      f" {system * 1000 / turns:.2f} system; start-up spread over {turns} prompts)")
if sys.argv[3] != "none":
    seconds, calls = sys.argv[3].split()
    print(f"waiting for the disk (fdatasync/fsync, under strace): {float(seconds) * 1000 / turns:.2f} ms"
          f" per prompt in {int(calls) / turns:.1f} calls")
PY
echo "nuvex's CPU samples by library:"
perf report -i "$work/perf.data" --no-inline --stdio --no-children --sort dso 2>/dev/null | grep -E '^ +[0-9.]+%' | head -6
echo "nuvex's CPU samples by function, callees included (the nuvex ones of the top):"
perf report -i "$work/perf.data" --no-inline --stdio --children --sort sym -g none 2>/dev/null |
  grep -E '^ +[0-9.]+% +[0-9.]+% +\[\.\] nuvex::' | head -"${TOP:-25}" | cut -c1-150
