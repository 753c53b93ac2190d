#!/usr/bin/env bash
# Start-up time of the whole `nuvex` process: `--version`, `--help` and `info`
# beside `curl --version` (a program of similar weight that links libcurl) and
# `/bin/true` (the floor: fork, exec, exit), timed with hyperfine without a
# shell in between. Prints the medians, each one's ratio to `curl --version`,
# and the shared objects the binary loads. Settings go to a temporary
# NUVEX_PATH_ROOT, so the run reads and writes nothing of the user's.
#
#   bash bench/startup.sh [nuvex binary, default build/release/src/cli/nuvex]
#   RUNS=500 bash bench/startup.sh
#
# A command that exits non-zero (one not built yet, say) is timed all the same
# and marked "failed" rather than stopping the run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
nuvex="${1:-$root/build/release/src/cli/nuvex}"
runs="${RUNS:-300}"

if [[ ! -x $nuvex ]]; then
  echo "startup: $nuvex is missing; build it with: cmake --preset release && cmake --build build/release --target nuvex" >&2
  exit 1
fi
nuvex="$(realpath "$nuvex")"
for tool in hyperfine curl; do
  if ! command -v "$tool" >/dev/null; then
    echo "startup: $tool is not installed (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done
curl_bin="$(command -v curl)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export NUVEX_PATH_ROOT="$work/root"
mkdir -p "$NUVEX_PATH_ROOT"

names=("nuvex --version" "nuvex --help" "nuvex info" "curl --version" "/bin/true")
commands=("$nuvex --version" "$nuvex --help" "$nuvex info" "$curl_bin --version" "/bin/true")

# Exit status of one plain run of each command.
declare -A status
for i in "${!names[@]}"; do
  set +e
  ${commands[$i]} >/dev/null 2>&1
  status[${names[$i]}]=$?
  set -e
done

args=()
for i in "${!names[@]}"; do args+=(-n "${names[$i]}" "${commands[$i]}"); done
hyperfine -N -i --style none --warmup 20 --runs "$runs" --export-csv "$work/times.csv" "${args[@]}" \
  >"$work/hyperfine.log" 2>&1 || {
  cat "$work/hyperfine.log" >&2
  exit 1
}

echo "nuvex: $nuvex"
echo "runs per command: $runs (hyperfine -N)"
echo
# CSV columns: command,mean,stddev,median,user,system,min,max (seconds).
curl_median=$(awk -F, '$1 == "curl --version" { print $4 }' "$work/times.csv")
printf '%-16s %10s %10s %14s  %s\n' "command" "median" "min" "/ curl --ver" "status"
tail -n +2 "$work/times.csv" | while IFS=, read -r name _mean _stddev median _user _system min _max; do
  code=${status[$name]}
  verdict="ok"
  [[ $code -ne 0 ]] && verdict="failed (exit $code)"
  awk -v n="$name" -v m="$median" -v lo="$min" -v c="$curl_median" -v v="$verdict" \
    'BEGIN { printf "%-16s %7.2f ms %7.2f ms %13.2fx  %s\n", n, m * 1000, lo * 1000, m / c, v }'
done

echo
needed=$(ldd "$nuvex" | grep -c '=>' || true)
echo "shared objects linked (ldd, without the vDSO and the loader): $needed"
ldd "$nuvex" | sed 's/^/  /'
# What the loader actually maps for --version besides the program itself.
loaded=$(LD_DEBUG=files "$nuvex" --version 2>&1 >/dev/null | grep -c 'generating link map' || true)
echo "objects mapped by the loader for --version (LD_DEBUG=files): $loaded"
