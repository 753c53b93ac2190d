#!/usr/bin/env bash
# `_nuvex/unstable/session/export` (JSON) of one 5,000-message session
# through `nuvex acp`, driven by the protocol library's own client
# (bench/acp_export_client.mjs), beside `sqlite3` printing the same
# session's messages as JSON from the same sessions.db. The session is made
# through `session/new`, then its messages are written into the file with
# `sqlite3` (text messages of about 25 words, user and assistant in turn).
# Figures, one run: the export's round trip on an initialized connection
# (p50 of REPEATS, default 50), a cold export (spawn, `initialize`, one
# export), and one `sqlite3` run (spawn, open, query, print; p50 of
# REPEATS), each read whole through a pipe; aim: export p50 <= 2x
# sqlite3's. nuvex runs in a temporary
# NUVEX_PATH_ROOT and HOME with the keyring, session naming and model
# catalogue download off, and its model host on a closed loopback port, so
# nothing of the user's is read or written and nothing leaves loopback.
#
#   bash bench/acp_export_bench.sh [build dir, default build/release]
#   MESSAGES=5000 REPEATS=50 bash bench/acp_export_bench.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build/release}")"
nuvex="$build/src/cli/nuvex"
npm_dir="${NUVEX_NPM_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/nuvex-npm}"
messages="${MESSAGES:-5000}"
repeats="${REPEATS:-50}"

if [[ ! -x $nuvex ]]; then
  echo "acp_export_bench: $nuvex is missing; build it with: cmake --build $build --target nuvex" >&2
  exit 1
fi
command -v sqlite3 >/dev/null || { echo "acp_export_bench: sqlite3 is not installed" >&2; exit 1; }
if [[ ! -f $npm_dir/node_modules/@agentclientprotocol/sdk/dist/acp.js ]]; then
  echo "acp_export_bench: the protocol library is missing from $npm_dir; run scripts/install-deps.sh" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root" "$work/home" "$work/project"
client="$root/bench/acp_export_client.mjs"
nuvex_env=(env -u NUVEX_LOG -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME
  NUVEX_PATH_ROOT="$work/root" HOME="$work/home" NUVEX_DISABLE_KEYRING=1 NUVEX_MODEL_CATALOG_URL=
  NUVEX_GLOBAL_CONFIG_PATH="$work/root/etc/config.yaml" NUVEX_DISABLE_SESSION_NAMING=true
  NUVEX_PROVIDER=openai NUVEX_MODEL=gpt-4o OPENAI_API_KEY=bench-key OPENAI_HOST=http://127.0.0.1:9 NUVEX_MODE=auto)
cd "$work/project"

session=$("${nuvex_env[@]}" node "$client" --npm-dir "$npm_dir" --seed --cwd "$work/project" -- "$nuvex" acp)
db=$(find "$work/root" -name sessions.db -print -quit)
[[ -n $db ]] || { echo "acp_export_bench: no sessions.db under $work/root" >&2; exit 1; }
sqlite3 "$db" <<SQL
BEGIN IMMEDIATE;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < $messages)
INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp, metadata_json, timestamp)
SELECT printf('msg_%d', i), '$session', CASE i % 2 WHEN 0 THEN 'user' ELSE 'assistant' END,
       json_array(json_object('type', 'text', 'text',
         printf('message %d: the session reads a file and writes its result into a buffer while the tokens stream slowly through the pipe', i))),
       1700000000 + i, '{"userVisible":true,"agentVisible":true}', datetime(1700000000 + i, 'unixepoch')
FROM n;
COMMIT;
SQL

result=$("${nuvex_env[@]}" node "$client" --npm-dir "$npm_dir" --session "$session" --db "$db" \
  --repeats "$repeats" -- "$nuvex" acp)

python3 - "$result" "$messages" <<'PY'
import json, sys
r = json.loads(sys.argv[1])
want = int(sys.argv[2])
if r["messages"] != want or r["sqlite_messages"] != want:
    sys.exit(f"acp_export_bench: exported {r['messages']} and sqlite3 printed {r['sqlite_messages']}, not {want}")
print(f"{'':34}{'nuvex acp':>14}{'sqlite3':>14}")
for nuvex_key, sqlite_key, label in [("export_p50_us", "sqlite_p50_us", "p50"),
                                      ("export_mean_us", "sqlite_mean_us", "mean"),
                                      ("export_min_us", "sqlite_min_us", "min")]:
    print(f"{label + ' (us)':34}{r[nuvex_key]:>14}{r[sqlite_key]:>14}")
print(f"{'cold export: spawn to answer (us)':34}{r['cold_export_us']:>14}")
print(f"{want} messages; {r['export_bytes']} bytes of session JSON, {r['sqlite_bytes']} bytes from sqlite3;"
      f" {r['repeats']} runs each; {r['client']}")
ratio = r["export_p50_us"] / r["sqlite_p50_us"]
print(f"{'export p50, nuvex / sqlite3':40}{ratio:>8.3f}x  (aim <= 2x: {'met' if ratio <= 2 else 'NOT met'})")
PY
