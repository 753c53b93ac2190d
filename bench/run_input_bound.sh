#!/usr/bin/env bash
# Peak memory and time of `nuvex run -i` refusing input larger than any
# model's whole context window, which it must do without holding the input
# whole (aim: peak RSS <= 200 MiB for a 300 MB file):
#
#   300 MB file   a text file of 300 MB (`run -i FILE`)
#   300 MB stdin  the same file as standard input (`run -i - <FILE`)
#   300 MB pipe   the same text through a pipe (`cat FILE | run -i -`)
#   /dev/zero     a device that never ends (`run -i /dev/zero`)
#   yes           a pipe that never ends (`yes | run -i -`)
#
# The runs are configured for a model at a loopback port where nothing
# listens: the refusal comes before any request, and a run that got as far
# as asking would fail with another error, which ends the bench. GNU time
# gives the peak RSS and the elapsed time of one run of each, beside those of
# `nuvex --version`, the program's own floor.
#
#   bash bench/run_input_bound.sh [build dir, default build/release]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build/release}")"
nuvex="$build/src/cli/nuvex"
if [[ ! -x $nuvex ]]; then
  echo "run_input_bound: $nuvex is missing; build it with: cmake --preset release && cmake --build --preset release" >&2
  exit 1
fi
for tool in /usr/bin/time yes head; do
  command -v "$tool" >/dev/null || { echo "run_input_bound: $tool is not installed" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root"
run_env="NUVEX_PATH_ROOT=$work/root HOME=$work/root NUVEX_PROVIDER=openai NUVEX_MODEL=gpt-4o OPENAI_API_KEY=bench-key
  OPENAI_HOST=http://127.0.0.1:9 NUVEX_DISABLE_KEYRING=1 NUVEX_MODEL_CATALOG_URL= NUVEX_TELEMETRY_ENABLED=false"
big="$work/big.txt"
# yes ends on the broken pipe once head has its bytes.
(yes 'All work and no play makes a prompt too long to read.' || true) | head -c 300000000 >"$big"

echo "nuvex: $nuvex"
printf '%-13s %12s %10s %7s\n' "input" "peak RSS" "elapsed" "status"
measure() { # name, shell command
  local name=$1 script=$2 status=0
  # shellcheck disable=SC2086
  /usr/bin/time -q -f '%M %e' -o "$work/time" env $run_env sh -c "$script" >"$work/out" 2>"$work/err" || status=$?
  if ! grep -q '^Error: The prompt is too large for the model' "$work/err"; then
    echo "run_input_bound: the $name run was not refused:" >&2
    head -c 2000 "$work/err" >&2
    exit 1
  fi
  awk -v n="$name" -v s="$status" '{ printf "%-13s %8.1f MiB %8.2f s %7s\n", n, $1 / 1024, $2, s }' "$work/time"
}
/usr/bin/time -q -f '%M %e' -o "$work/time" env $run_env "$nuvex" --version >/dev/null
awk '{ printf "%-13s %8.1f MiB %8.2f s %7s\n", "--version", $1 / 1024, $2, 0 }' "$work/time"
measure "300 MB file" "exec '$nuvex' run --no-profile -i '$big'"
measure "300 MB stdin" "exec '$nuvex' run --no-profile -i - <'$big'"
measure "300 MB pipe" "cat '$big' | '$nuvex' run --no-profile -i -"
measure "/dev/zero" "exec '$nuvex' run --no-profile -i /dev/zero"
measure "yes" "yes | '$nuvex' run --no-profile -i -"
echo "aim: peak RSS <= 200 MiB for each"
