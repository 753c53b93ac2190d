#!/usr/bin/env bash
# The small commands as whole processes, each beside its yardstick:
#
#   term info     `nuvex term info`, which a shell prompt runs at every redraw,
#                 for a terminal session in a sessions.db of 10,000 sessions
#                 (20 messages each), beside `nuvex --version` ("version", aim <= 3x)
#   mcp-probe     `nuvex mcp-probe` of the reference MCP server over stdio
#                 (the default script: tools, prompts and resources), beside
#                 the MCP SDK's own Client listing the same from node,
#                 bench/mcp_probe_peer.mjs (aim <= 1x)
#
# hyperfine -N times each pair side by side in one run.
#
#   bash bench/cli_commands_e2e.sh [build dir, default build/release]
#   RUNS=200 PROBE_RUNS=20 bash bench/cli_commands_e2e.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build/release}")"
runs="${RUNS:-100}"
probe_runs="${PROBE_RUNS:-20}"
nuvex="$build/src/cli/nuvex"
npm_dir="${NUVEX_NPM_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/nuvex-npm}"
everything="$npm_dir/node_modules/@modelcontextprotocol/server-everything/dist/index.js"

if [[ ! -x $nuvex ]]; then
  echo "cli_commands_e2e: $nuvex is missing; build it with: cmake --preset release && cmake --build --preset release" >&2
  exit 1
fi
for tool in hyperfine sqlite3 node; do
  if ! command -v "$tool" >/dev/null; then
    echo "cli_commands_e2e: $tool is not installed (scripts/install-deps.sh installs hyperfine)" >&2
    exit 1
  fi
done
if [[ ! -f $everything ]]; then
  echo "cli_commands_e2e: $everything is missing; run scripts/install-deps.sh" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
env_base="NUVEX_PATH_ROOT=$work/root HOME=$work/root/home NUVEX_DISABLE_KEYRING=1 NUVEX_MODEL_CATALOG_URL="
mkdir -p "$work/root/home"

# The terminal's session comes from `term init`, which also lays down the
# schema; 9,999 more sessions with 20 messages each fill the store around it.
id=$(env $env_base "$nuvex" term init bash | sed -n 's/^export AGENT_SESSION_ID="\(.*\)"$/\1/p')
[[ -n $id ]] || { echo "cli_commands_e2e: term init printed no session id" >&2; exit 1; }
db="$work/root/data/sessions/sessions.db"
sqlite3 "$db" <<SQL
UPDATE sessions SET provider_name = 'openai', model_config_json = '{"model_name":"gpt-4o","toolshim":false}',
  total_tokens = 51200 WHERE id = '$id';
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
INSERT INTO sessions (id, name, session_type, working_dir, provider_name, model_config_json, total_tokens)
  SELECT printf('20250101_%d', i), 'session ' || i, CASE WHEN i % 10 = 0 THEN 'terminal' ELSE 'user' END, '/tmp',
         'openai', '{"model_name":"gpt-4o","toolshim":false}', i * 10 FROM n;
WITH RECURSIVE m(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM m WHERE j < 19)
INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp, metadata_json)
  SELECT printf('msg_%s_%d', s.id, m.j), s.id, CASE WHEN m.j % 2 = 0 THEN 'user' ELSE 'assistant' END,
         '[{"type":"text","text":"the session reads a file and writes its result"}]', 1735689600 + m.j, '{}'
  FROM sessions s, m;
SQL
sessions=$(sqlite3 "$db" "SELECT COUNT(*) FROM sessions")
messages=$(sqlite3 "$db" "SELECT COUNT(*) FROM messages")

info_cmd="env $env_base AGENT_SESSION_ID=$id $nuvex term info"
version_cmd="env $env_base $nuvex --version"
probe_cmd="env $env_base $nuvex mcp-probe 'node $everything stdio'"
peer_cmd="node $root/bench/mcp_probe_peer.mjs --npm-dir $npm_dir --server $everything"

# One plain run of each first: all must succeed, and both probes must list
# the same tools.
info_line=$($info_cmd)
env $env_base "$nuvex" mcp-probe "node $everything stdio" >"$work/probe.json"
node "$root/bench/mcp_probe_peer.mjs" --npm-dir "$npm_dir" --server "$everything" >"$work/peer.json"
tool_names() { node -e 'const d = JSON.parse(require("fs").readFileSync(process.argv[1]));
  console.log(d.results[0].result.tools.map((t) => t.name).join(","))' "$1"; }
if [[ $(tool_names "$work/probe.json") != $(tool_names "$work/peer.json") ]]; then
  echo "cli_commands_e2e: the probe and the SDK client list different tools" >&2
  exit 1
fi

hyperfine -N --style none --warmup 5 --runs "$runs" --export-csv "$work/info.csv" \
  -n "term info" "$info_cmd" -n "version" "$version_cmd" >"$work/info.log" 2>&1 || {
  cat "$work/info.log" >&2
  exit 1
}
hyperfine -N --style none --warmup 2 --runs "$probe_runs" --export-csv "$work/probe.csv" \
  -n "mcp-probe" "$probe_cmd" -n "sdk client" "$peer_cmd" >"$work/probe.log" 2>&1 || {
  cat "$work/probe.log" >&2
  exit 1
}

echo "nuvex: $nuvex"
echo "store: $sessions sessions, $messages messages; term info prints: $info_line"
echo "runs: $runs (term info, version), $probe_runs (mcp-probe, sdk client); hyperfine -N"
echo
report() { # csv, yardstick name, aim
  local csv=$1 base=$2 aim=$3 base_median
  base_median=$(awk -F, -v b="$base" '$1 == b { print $4 }' "$csv")
  tail -n +2 "$csv" | while IFS=, read -r name _mean _stddev median _user _system min _max; do
    awk -v n="$name" -v m="$median" -v lo="$min" -v c="$base_median" -v b="$base" -v a="$aim" \
      'BEGIN { printf "%-12s %8.2f ms %8.2f ms %7.2fx %s\n", n, m * 1000, lo * 1000, m / c,
               n == b ? "(yardstick)" : "(aim <= " a "x)" }'
  done
}
printf '%-12s %11s %11s %8s\n' "command" "median" "min" "ratio"
report "$work/info.csv" "version" 3
report "$work/probe.csv" "sdk client" 1
