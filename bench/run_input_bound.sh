#!/usr/bin/env bash
# Peak memory and time of `nuvex run -i` refusing input larger than any
# model's whole context window, which it must do without holding the input
# whole (aim: peak RSS <= 200 MiB for a 300 MB file):
#
#   300 MB file   a text file of 300 MB (`run -i FILE`)
#   300 MB stdin  the same text piped in (`run -i -`)
#   /dev/zero     a device that never ends (`run -i /dev/zero`)
#   yes           a pipe that never ends (`yes | run -i -`)
#
# Each run goes to the loopback stand-in for an OpenAI-compatible server
# (bench/fake_openai), which must hear nothing; GNU time gives the peak RSS
# and the elapsed time of one run of each.
#
#   bash bench/run_input_bound.sh [build dir, default build/release]
set -euo pipefail
bench_name=run_input_bound
# shellcheck source=bench/e2e_common.sh
source "$(dirname "$0")/e2e_common.sh" "$@"
require_tools "time is Debian's 'time'" /usr/bin/time yes head

start_fake model
mkdir -p "$work/root"
run_env=$(provider_env "$work/root" model)
big="$work/big.txt"
yes 'All work and no play makes a prompt too long to read.' | head -c 300000000 >"$big"

echo "nuvex: $nuvex"
printf '%-13s %12s %10s %8s\n' "input" "peak RSS" "elapsed" "status"
measure() { # name, shell command with $nuvex_run for the run
  local name=$1 script=$2 status=0
  : >"$work/model.count"
  /usr/bin/time -f '%M %e' -o "$work/time" env $run_env sh -c "$script" >"$work/out" 2>"$work/err" || status=$?
  if ! grep -q 'The prompt is too large for the model' "$work/err"; then
    echo "$bench_name: the $name run was not refused:" >&2
    head -c 2000 "$work/err" >&2
    exit 1
  fi
  if [[ $(model_calls model) != 0 ]]; then
    echo "$bench_name: the $name run reached the model" >&2
    exit 1
  fi
  awk -v n="$name" -v s="$status" '{ printf "%-13s %8.1f MiB %8.2f s %8s\n", n, $1 / 1024, $2, s }' "$work/time"
}
measure "300 MB file" "exec '$nuvex' run --no-profile -i '$big'"
measure "300 MB stdin" "exec '$nuvex' run --no-profile -i - <'$big'"
measure "/dev/zero" "exec '$nuvex' run --no-profile -i /dev/zero"
measure "yes" "yes | '$nuvex' run --no-profile -i -"
echo "aim: peak RSS <= 200 MiB for each"
