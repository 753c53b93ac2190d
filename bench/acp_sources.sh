#!/usr/bin/env bash
# `_nuvex/unstable/sources/list` (skills and projects of a project folder)
# beside `_nuvex/unstable/slash-commands/list` of the same folder, each
# through `nuvex acp` under the protocol library's own client
# (bench/acp_sources_client.mjs): one whole run is spawn, `initialize`,
# REQUESTS requests in turn (default 20) and the end of input, timed by
# hyperfine -N side by side (RUNS each, default 10). The tree: SKILLS skills
# (default 500) and AGENTS agent files (default 300) in the project folder,
# PROJECTS project files (default 200) in the data folder; the slash
# commands list the same skills. Then one more run of each reports the
# requests' own p50. Aim: sources/list's median run <= 2x slash-commands/list's.
# nuvex runs in a temporary NUVEX_PATH_ROOT and HOME with the keyring,
# session naming and the model catalogue download off, and its model host on
# a closed loopback port, so nothing of the user's is read or written and
# nothing leaves loopback.
#
#   bash bench/acp_sources.sh [build dir, default build/release]
#   RUNS=20 REQUESTS=50 bash bench/acp_sources.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build/release}")"
nuvex="$build/src/cli/nuvex"
npm_dir="${NUVEX_NPM_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/nuvex-npm}"
runs="${RUNS:-10}"
requests="${REQUESTS:-20}"
skills="${SKILLS:-500}"
agents="${AGENTS:-300}"
projects="${PROJECTS:-200}"

if [[ ! -x $nuvex ]]; then
  echo "acp_sources: $nuvex is missing; build it with: cmake --build $build --target nuvex" >&2
  exit 1
fi
for tool in hyperfine node python3; do
  command -v "$tool" >/dev/null || { echo "acp_sources: $tool is not installed (scripts/install-deps.sh)" >&2; exit 1; }
done
if [[ ! -f $npm_dir/node_modules/@agentclientprotocol/sdk/dist/acp.js ]]; then
  echo "acp_sources: the protocol library is missing from $npm_dir; run scripts/install-deps.sh" >&2
  exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root" "$work/home" "$work/project"
python3 - "$work" "$skills" "$agents" "$projects" <<'PY'
import os, sys
work, skills, agents, projects = sys.argv[1], *map(int, sys.argv[2:5])
def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
project = os.path.join(work, "project")
for i in range(skills):
    write(f"{project}/.agents/skills/skill-{i}/SKILL.md",
          f"---\nname: skill-{i}\ndescription: Does task number {i} well\n---\n# Skill {i}\n\n"
          "Read the file, then change it as asked.\n")
for i in range(agents):
    write(f"{project}/.agents/agents/agent-{i}.md",
          f"---\nname: Agent {i}\ndescription: Reviews area {i}\nmodel: gpt-4o\n---\n"
          f"You review the code of area {i} and answer briefly.\n")
for i in range(projects):
    write(f"{work}/root/data/projects/project-{i}.md",
          f"---\nname: Project {i}\ndescription: Shop number {i}\nworkingDirs:\n  - /work/shop-{i}\n---\n"
          "Use pnpm, never npm.\n")
PY

nuvex_env=(env -u NUVEX_LOG -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME
  NUVEX_PATH_ROOT="$work/root" HOME="$work/home" NUVEX_DISABLE_KEYRING=1 NUVEX_MODEL_CATALOG_URL=
  NUVEX_GLOBAL_CONFIG_PATH="$work/root/etc/config.yaml" NUVEX_DISABLE_SESSION_NAMING=true
  NUVEX_PROVIDER=openai NUVEX_MODEL=gpt-4o OPENAI_API_KEY=bench-key OPENAI_HOST=http://127.0.0.1:9 NUVEX_MODE=auto)
client=(node "$root/bench/acp_sources_client.mjs" --npm-dir "$npm_dir" --requests "$requests")
sources=(--method sources/list --param "projectDir=$work/project" --list sources --at-least $((skills + projects))
  -- "$nuvex" acp)
slash=(--method slash-commands/list --param "cwd=$work/project" --list availableCommands --at-least "$skills"
  -- "$nuvex" acp)
cd "$work/project"

"${nuvex_env[@]}" hyperfine -N --style none --warmup 1 --runs "$runs" --export-json "$work/runs.json" \
  -n "sources/list" "${client[*]} ${sources[*]}" -n "slash-commands/list" "${client[*]} ${slash[*]}" \
  >"$work/hyperfine.log" 2>&1 || {
  cat "$work/hyperfine.log" >&2
  exit 1
}
sources_report=$("${nuvex_env[@]}" "${client[@]}" --report "${sources[@]}")
slash_report=$("${nuvex_env[@]}" "${client[@]}" --report "${slash[@]}")

python3 - "$work/runs.json" "$sources_report" "$slash_report" "$skills" "$agents" "$projects" "$requests" <<'PY'
import json, sys
runs = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
sources, slash = (json.loads(a) for a in sys.argv[2:4])
skills, agents, projects, requests = sys.argv[4:8]
ours, base = runs["sources/list"], runs["slash-commands/list"]
print(f"{'':34}{'sources/list':>16}{'slash-commands':>16}")
print(f"{'whole run, median (ms)':34}{ours['median'] * 1000:>16.1f}{base['median'] * 1000:>16.1f}")
print(f"{'whole run, min (ms)':34}{ours['min'] * 1000:>16.1f}{base['min'] * 1000:>16.1f}")
print(f"{'one request, p50 (us)':34}{sources['p50_us']:>16}{slash['p50_us']:>16}")
print(f"{'first request (us)':34}{sources['first_us']:>16}{slash['first_us']:>16}")
print(f"{'entries listed':34}{sources['listed']:>16}{slash['listed']:>16}")
print(f"tree: {skills} skills, {agents} agents, {projects} projects; {requests} requests a run, "
      f"{len(ours['times'])} runs each (hyperfine -N); {sources['client']}")
ratio = ours["median"] / base["median"]
print(f"{'whole run median, sources / slash':40}{ratio:>8.3f}x  (aim <= 2x: {'met' if ratio <= 2 else 'NOT met'})")
print(f"{'one request p50, sources / slash':40}{sources['p50_us'] / slash['p50_us']:>8.3f}x")
PY
