#!/usr/bin/env bash
# `nuvex serve` under many WebSocket clients beside the protocol library's
# example HTTP/WebSocket server (bench/acp_sdk_server.mjs, on 127.0.0.1), both
# driven by bench/acp_ws_load.mjs: CONNECTIONS concurrent connections (default
# 200), each running `initialize`, SESSIONS `session/new` calls (default 5)
# and one `session/list`. Then one `nuvex acp` opens as many sessions over its
# pipes. Figures: sessions opened per second on both servers; nuvex serve's
# resident memory and threads with every session open and 12 s after every
# connection has closed (the task pool's idle threads are gone by then), its
# memory before; KiB per session for serve and for stdio; and nuvex's ratios
# against the aims (sessions/s >= 0.3x the example's; serve's KiB per session
# <= 1.5x stdio's). Needs the release build and the pinned npm packages of
# scripts/install-deps.sh. nuvex runs in a temporary NUVEX_PATH_ROOT with the
# keyring off and a provider whose host answers nothing (sessions open without
# reaching it), so nothing of the user's is read or written and nothing leaves
# loopback.
#
#   bash bench/serve_ws_compare.sh [build dir, default build/release]
#   CONNECTIONS=200 SESSIONS=5 bash bench/serve_ws_compare.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
nuvex="$build/src/cli/nuvex"
npm_dir="${NUVEX_NPM_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/nuvex-npm}"
sdk="$npm_dir/node_modules/@agentclientprotocol/sdk"
load=(node "$root/bench/acp_ws_load.mjs" --npm-dir "$npm_dir" --connections "${CONNECTIONS:-200}"
  --sessions "${SESSIONS:-5}")

if [[ ! -x $nuvex ]]; then
  echo "serve_ws_compare: $nuvex is missing; build it with: cmake --build $build --target nuvex" >&2
  exit 1
fi
for need in "$sdk/dist/ws-stream.js" "$sdk/dist/examples/http-server.js" "$npm_dir/node_modules/ws/index.js"; do
  if [[ ! -f $need ]]; then
    echo "serve_ws_compare: $need is missing; run scripts/install-deps.sh" >&2
    exit 1
  fi
done
for tool in node curl python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "serve_ws_compare: $tool is not on PATH" >&2
    exit 1
  fi
done

work="$(mktemp -d)"
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/cwd"

# `env` arguments for nuvex with its own settings root under $work/$1 (env
# execs the program, so a background job's $! is nuvex's own pid).
nuvex_env() {
  local home="$work/$1"
  mkdir -p "$home/home"
  env_args=(-u NUVEX_PROVIDER -u NUVEX_MODEL -u NUVEX_LOG -u NUVEX_MODE -u OPENAI_API_KEY -u OPENAI_HOST
    -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME -u NUVEX_ADDITIONAL_CONFIG_FILES
    -u NUVEX_SERVER__SECRET_KEY
    NUVEX_PATH_ROOT="$home" HOME="$home/home" NUVEX_DISABLE_KEYRING=1 NUVEX_MODEL_CATALOG_URL=
    NUVEX_GLOBAL_CONFIG_PATH="$home/etc/config.yaml"
    NUVEX_PROVIDER=openai NUVEX_MODEL=gpt-4o OPENAI_API_KEY=sk-bench OPENAI_HOST=http://127.0.0.1:9)
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits for `curl URL` to answer 200 while $server_pid lives.
await_ready() {
  for _ in $(seq 300); do
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "serve_ws_compare: $2 ended before it was ready:" >&2
      cat "$3" >&2
      exit 1
    fi
    [[ $(curl -s -o /dev/null -w '%{http_code}' "$1" || true) == 200 ]] && return 0
    sleep 0.1
  done
  echo "serve_ws_compare: $2 did not answer $1 within 30 s" >&2
  exit 1
}

stop_server() {
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

key="$(python3 -c 'import secrets; print(secrets.token_hex(24))')"
port="$(free_port)"
nuvex_env serve
env "${env_args[@]}" NUVEX_SERVER__SECRET_KEY="$key" "$nuvex" serve --port "$port" >"$work/serve.out" 2>&1 &
server_pid=$!
await_ready "http://127.0.0.1:$port/health" "nuvex serve" "$work/serve.out"
serve_json=$("${load[@]}" --cwd "$work/cwd" --url "ws://127.0.0.1:$port/acp" --pid "$server_pid" \
  --header "X-Secret-Key: $key")
stop_server

node "$root/bench/acp_sdk_server.mjs" --npm-dir "$npm_dir" >"$work/example.out" 2>&1 &
server_pid=$!
for _ in $(seq 300); do
  grep -q '^listening ' "$work/example.out" && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
example_port="$(awk '/^listening /{print $2}' "$work/example.out")"
if [[ -z $example_port ]]; then
  echo "serve_ws_compare: the example server did not start:" >&2
  cat "$work/example.out" >&2
  exit 1
fi
example_json=$("${load[@]}" --cwd "$work/cwd" --url "ws://127.0.0.1:$example_port/acp" --pid "$server_pid")
stop_server

nuvex_env stdio
stdio_json=$(env "${env_args[@]}" "${load[@]}" --cwd "$work/cwd" --stdio -- "$nuvex" acp)

python3 - "$serve_json" "$example_json" "$stdio_json" <<'PY'
import json, sys
serve, example, stdio = (json.loads(a) for a in sys.argv[1:4])
print(f"{'':34}{'nuvex serve':>14}{'example server':>16}{'nuvex acp':>14}")
def row(label, key):
    cells = [f"{run[key]:>{width}}" if run.get(key) is not None else f"{'-':>{width}}"
             for run, width in ((serve, 14), (example, 16), (stdio, 14))]
    print(f"{label:34}{''.join(cells)}")
row("sessions opened", "sessions_opened")
row("failures", "failures")
row("seconds", "seconds")
row("sessions opened per second", "sessions_per_second")
row("RSS before (KiB)", "rss_before_kib")
row("RSS, every session open (KiB)", "rss_sessions_kib")
row("RSS, connections closed (KiB)", "rss_closed_kib")
row("threads, every session open", "threads_sessions")
row("threads, connections closed", "threads_closed")
row("RSS growth per session (KiB)", "kib_per_session")
print(f"{serve['connections']} WebSocket connections (nuvex acp: as many clients on one pipe); {serve['client']}")
for name, run in (("nuvex serve", serve), ("example server", example), ("nuvex acp", stdio)):
    for message in run["failure_messages"]:
        print(f"{name} failure: {message}")

def aim(name, ratio, limit, at_least):
    met = ratio >= limit if at_least else ratio <= limit
    sign = ">=" if at_least else "<="
    print(f"{name:44}{ratio:>8.3f}x  (aim {sign} {limit}x: {'met' if met else 'NOT met'})")
aim("sessions/s, nuvex serve / example", serve["sessions_per_second"] / example["sessions_per_second"], 0.3, True)
if serve["kib_per_session"] and stdio["kib_per_session"]:
    aim("KiB per session, nuvex serve / nuvex acp", serve["kib_per_session"] / stdio["kib_per_session"], 1.5, False)
else:
    print("KiB per session, nuvex serve / nuvex acp: no growth measured")
if any(run["failures"] for run in (serve, example, stdio)):
    sys.exit(1)
PY
