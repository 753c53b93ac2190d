#!/usr/bin/env bash
# Whole headless turns, process start to exit, against a loopback stand-in for
# an OpenAI-compatible server that answers at once (bench/fake_openai):
#
#   text turn   nuvex run -t hi --output-format json
#   cached turn the text turn with a 5 MB metadata-service document cached in
#               its data folder, which its model lookup reads and converts
#   tool turn   the same with one tool, which the fake calls once before it
#               answers: the developer shell (`echo hi`) of `--with-builtin
#               developer`; should that run fail, the `echo` tool of the
#               scripted MCP server (tests' fake_mcp_server) as a
#               --with-extension, so the other roads are still timed
#   curl        the text turn's captured request sent by curl to the same fake
#
# hyperfine -N times all four side by side in one run; GNU time reports the
# peak RSS of the tool turn; the fake's count file gives the model calls per
# run (the session-naming request is counted apart as "other").
#
#   bash bench/turn_e2e.sh [build dir, default build/release]
#   RUNS=200 bash bench/turn_e2e.sh
set -euo pipefail
bench_name=turn_e2e
# shellcheck source=bench/e2e_common.sh
source "$(dirname "$0")/e2e_common.sh" "$@"
runs="${RUNS:-100}"
mcp="$build/tests/fake_mcp_server"
require_tools "scripts/install-deps.sh installs hyperfine; time is Debian's 'time'" hyperfine curl /usr/bin/time

# The tool of the tool turn: the developer shell, or the scripted MCP
# server's echo when the probe run below fails with it.
use_developer() {
  tool_flag=(--with-builtin developer)
  tool_name="shell"
  tool_args='{"command":"echo hi"}'
}
use_mcp_echo() {
  if [[ ! -x $mcp ]]; then
    echo "turn_e2e: no developer extension and no $mcp for the tool turn" >&2
    exit 1
  fi
  tool_flag=(--with-extension "$mcp")
  tool_name="echo"
  tool_args='{"text":"hi"}'
}
use_developer
# Each fake keeps the last request it answered, for curl to replay.
start_fake text --capture-file "$work/text.request"
start_fake tool --capture-file "$work/tool.request" --tool "$tool_name" --tool-args "$tool_args"

# Each road gets its own settings root with the provider settings, so runs
# share nothing but the binary.
env_for() { # name → env assignments
  local name=$1
  mkdir -p "$work/$name.root"
  provider_env "$work/$name.root" "$name"
}
text_env=$(env_for text)
tool_env=$(env_for tool)
text_cmd="env $text_env $nuvex run -t hi --output-format json"
# The cached turn shares the text turn's fake; its root holds the document.
cached_env=$(env_for text | sed "s|$work/text.root|$work/cached.root|")
mkdir -p "$work/cached.root/data/model_catalog"
python3 - "$root/src/provider_types/canonical/data/catalog.json" \
  "$work/cached.root/data/model_catalog/model_catalog_api.json" <<'PY'
import json, sys
# The built-in catalog in the service's form, every third model also under a
# dated alias, repeated under more provider names until it reaches 5 MB.
providers = {}
for i, m in enumerate(json.load(open(sys.argv[1])), 1):
    provider, _, name = m.pop("id").partition("/")
    models = providers.setdefault(provider, {"models": {}})["models"]
    models[name] = m
    if i % 3 == 0:
        models[name + "-20250101"] = m
doc, copy, text = {}, 0, ""
while len(text) < 5 << 20:
    for name, p in providers.items():
        doc[name if copy == 0 else f"{name}-{copy}"] = p
    copy += 1
    text = json.dumps(doc, separators=(",", ":"))
open(sys.argv[2], "w").write(text)
PY
cached_cmd="env $cached_env $nuvex run -t hi --output-format json"
tool_cmd="env $tool_env $nuvex run -t hi --output-format json ${tool_flag[*]}"

# One plain run of each first: it must succeed, and it leaves the captured
# request that curl replays.
if ! $tool_cmd >/dev/null 2>&1 || [[ $(grep -c '^turn$' "$work/tool.count" || true) -lt 2 ]]; then
  kill "${pids[-1]}" 2>/dev/null || true
  rm -f "$work/tool.port"
  use_mcp_echo
  start_fake tool --capture-file "$work/tool.request" --tool "$tool_name" --tool-args "$tool_args"
  tool_env=$(env_for tool)
  tool_cmd="env $tool_env $nuvex run -t hi --output-format json ${tool_flag[*]}"
fi
for road in cached text tool; do
  cmd_var="${road}_cmd"
  : >"$work/$road.count"
  if ! ${!cmd_var} >"$work/$road.out" 2>"$work/$road.err"; then
    echo "turn_e2e: the $road turn failed:" >&2
    cat "$work/$road.err" >&2
    exit 1
  fi
done
calls_text=$(grep -c '^turn$' "$work/text.count" || true)
calls_tool=$(grep -c '^turn$' "$work/tool.count" || true)
other_text=$(grep -c '^other$' "$work/text.count" || true)

port=$(cat "$work/text.port")
curl_cmd="$(command -v curl) -s -o /dev/null -H Content-Type:application/json -H Authorization:Bearer\ bench-key --data-binary @$work/text.request http://127.0.0.1:$port/v1/chat/completions"

hyperfine -N --style none --warmup 5 --runs "$runs" --export-csv "$work/times.csv" \
  -n "text turn" "$text_cmd" -n "cached turn" "$cached_cmd" -n "tool turn" "$tool_cmd" -n "curl" "$curl_cmd" \
  >"$work/hyperfine.log" 2>&1 || {
  cat "$work/hyperfine.log" >&2
  exit 1
}

echo "nuvex: $nuvex"
echo "runs per command: $runs (hyperfine -N); tool: $tool_name via ${tool_flag[*]}"
echo
curl_median=$(awk -F, '$1 == "curl" { print $4 }' "$work/times.csv")
printf '%-10s %10s %10s %10s\n' "command" "median" "min" "/ curl"
tail -n +2 "$work/times.csv" | while IFS=, read -r name _mean _stddev median _user _system min _max; do
  awk -v n="$name" -v m="$median" -v lo="$min" -v c="$curl_median" \
    'BEGIN { printf "%-10s %7.2f ms %7.2f ms %9.2fx\n", n, m * 1000, lo * 1000, m / c }'
done

text_median=$(awk -F, '$1 == "text turn" { print $4 }' "$work/times.csv")
cached_median=$(awk -F, '$1 == "cached turn" { print $4 }' "$work/times.csv")
awk -v c="$cached_median" -v t="$text_median" -v s="$(stat -c %s "$work/cached.root/data/model_catalog/model_catalog_api.json")" \
  'BEGIN { printf "cached turn / text turn: %.2fx (aim <= 1.5x; cached document %.1f MB)\n", c / t, s / 1048576 }'

echo
# Peak RSS of the tool turn (kilobytes from GNU time).
/usr/bin/time -f '%M' -o "$work/rss" env $tool_env $nuvex run -t hi --output-format json "${tool_flag[@]}" \
  >/dev/null 2>&1 || true
awk '{ printf "tool turn peak RSS: %.1f MB\n", $1 / 1024 }' "$work/rss"
echo "model calls per run: text $calls_text, tool $calls_tool (session naming, counted apart: $other_text)"

# Where the time of one text turn goes, read off the system calls of one run
# (strace -f -ttt). Marks: the first call of the process; the first look at
# the settings file, at the custom provider folder (the provider registry) and
# at the sessions database; the connection to the fake; the first write to
# standard output; the exit. Each phase runs from its mark to the next one, so
# "start-up" is everything before the first mark, and the phase that ends
# with the first write is the model request and the answer's rendering.
if command -v strace >/dev/null; then
  env $text_env strace -f -ttt -o "$work/trace" \
    -e trace=execve,openat,newfstatat,statx,connect,write,exit_group \
    "$nuvex" run -t hi --output-format json >/dev/null 2>&1 || true
  awk -v port="$port" '
    function mark(name, t) { if (!(name in at)) { at[name] = t; order[++n] = name } }
    { t = $2 }
    NR == 1 { mark("start-up", t) }
    /(openat|stat).*config\.yaml"/ { mark("settings", t) }
    /(openat|stat).*custom_providers"/ { mark("registry", t) }
    /(openat|stat).*sessions\.db"/ { mark("store", t) }
    /connect\(/ && $0 ~ port { mark("request and rendering", t) }
    /write\(1,/ { mark("exit", t) }
    /exit_group/ { last = t }
    END {
      print ""
      print "phases of one text turn (strace; each phase runs to the next mark):"
      for (i = 1; i <= n; i++) {
        end = i < n ? at[order[i + 1]] : last
        printf "  %-22s %6.2f ms\n", order[i], (end - at[order[i]]) * 1000
      }
      printf "  %-22s %6.2f ms in all (traced, so slower than untraced)\n", "total", (last - at["start-up"]) * 1000
    }' "$work/trace"
else
  echo "(install strace for the phase breakdown)"
fi
