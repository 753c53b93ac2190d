# shellcheck shell=bash
# The set-up the whole-process benches share: the built binaries, a work
# folder removed at exit together with the fakes started in it, the loopback
# stand-in for an OpenAI-compatible server (bench/fake_openai), and the
# probing and timing steps they have in common.
#
#   bench_name=NAME
#   source "$(dirname "$0")/e2e_common.sh" "$@"   # $1: build dir, default build/release
#
# Sets root, build, nuvex, fake and work.
: "${bench_name:?set bench_name before sourcing e2e_common.sh}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(realpath "${1:-$root/build/release}")"
nuvex="$build/src/cli/nuvex"
fake="$build/bench/fake_openai"

for f in "$nuvex" "$fake"; do
  if [[ ! -x $f ]]; then
    echo "$bench_name: $f is missing; build it with: cmake --preset release && cmake --build --preset release" >&2
    exit 1
  fi
done

require_tools() { # where to get them, tool...
  local hint=$1 tool
  shift
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "$bench_name: $tool is not installed ($hint)" >&2
      exit 1
    fi
  done
}

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A fake answering as its extra arguments say; it writes its port to
# $work/NAME.port and one line per call it answers to $work/NAME.count.
start_fake() { # name, extra args...
  local name=$1
  shift
  "$fake" --port-file "$work/$name.port" --count-file "$work/$name.count" "$@" &
  pids+=($!)
  for _ in $(seq 100); do [[ -s $work/$name.port ]] && break; sleep 0.02; done
  [[ -s $work/$name.port ]] || { echo "$bench_name: the fake did not start" >&2; exit 1; }
}

# The environment assignments that send a run, in its own settings root, to
# the fake of that name.
provider_env() { # settings root, fake's name
  echo "NUVEX_PATH_ROOT=$1 NUVEX_PROVIDER=openai NUVEX_MODEL=gpt-4o OPENAI_API_KEY=bench-key" \
    "OPENAI_HOST=http://127.0.0.1:$(cat "$work/$2.port") NUVEX_MODE=auto NUVEX_DISABLE_KEYRING=1 NUVEX_MODEL_CATALOG_URL="
}

# Runs COMMAND once, NAME's count file emptied first, with its output in
# $work/NAME.out and $work/NAME.err; a failure ends the bench with the
# run's standard error.
probe_run() { # name, command
  : >"$work/$1.count"
  if ! eval "$2" >"$work/$1.out" 2>"$work/$1.err"; then
    echo "$bench_name: the $1 run failed:" >&2
    cat "$work/$1.err" >&2
    exit 1
  fi
}

# How many turn requests the fake of that name has answered.
model_calls() { # fake's name
  grep -c '^turn$' "$work/$1.count" || true
}

# For the benches that try many provider kinds: records in the caller's
# `unavailable` map why KIND's probe run failed, the first line of its
# $work/KIND.err or $work/KIND.out that matches PATTERN, else FALLBACK. The
# OpenAI road is the yardstick, so its failing ends the bench.
mark_unavailable() { # kind, pattern, fallback
  local reason
  reason=$(cat "$work/$1.err" "$work/$1.out" | grep -m1 -iE "$2" | sed 's/^[[:space:]]*//' || true)
  [[ -z $reason ]] && reason=$3
  unavailable[$1]=$reason
  if [[ $1 == openai ]]; then
    echo "$bench_name: the OpenAI road failed: $reason" >&2
    exit 1
  fi
}

# Prints KIND's row of the table as unavailable, with its reason, and
# succeeds, or fails when KIND was timed.
unavailable_row() { # kind
  [[ -n ${unavailable[$1]:-} ]] || return 1
  printf '%-13s %s\n' "$1" "unavailable: ${unavailable[$1]}"
}

# hyperfine -N over `-n NAME COMMAND ...` and any other arguments, $runs runs
# of each after the warm-up; the times go to $work/times.csv (columns:
# command,mean,stddev,median,user,system,min,max, in seconds).
run_hyperfine() { # warm-up runs, hyperfine arguments...
  local warmup=$1
  shift
  hyperfine -N --style none --warmup "$warmup" --runs "${runs:?set runs before run_hyperfine}" \
    --export-csv "$work/times.csv" "$@" >"$work/hyperfine.log" 2>&1 || {
    cat "$work/hyperfine.log" >&2
    exit 1
  }
}

# The median of the command of that name in $work/times.csv, in seconds.
median_of() { # name
  awk -F, -v n="$1" '$1 == n { print $4 }' "$work/times.csv"
}

# Times two commands side by side with hyperfine -N and prints each one's
# median and minimum, then "<first> / <second>: <ratio>x (aim <= <aim>x)";
# the times stay in $work/times.csv.
time_pair() { # warm-up runs, aim, first name, first command, second name, second command
  local warmup=$1 aim=$2 a=$3 a_cmd=$4 b=$5 b_cmd=$6
  run_hyperfine "$warmup" -n "$a" "$a_cmd" -n "$b" "$b_cmd"
  echo "nuvex: $nuvex"
  echo "runs per command: $runs (hyperfine -N)"
  printf '%-11s %10s %10s\n' "command" "median" "min"
  tail -n +2 "$work/times.csv" | while IFS=, read -r name _mean _stddev median _user _system min _max; do
    awk -v n="$name" -v m="$median" -v lo="$min" 'BEGIN { printf "%-11s %7.2f ms %7.2f ms\n", n, m * 1000, lo * 1000 }'
  done
  awk -F, -v a="$a" -v b="$b" -v aim="$aim" '$1 == a { r = $4 } $1 == b { p = $4 }
    END { printf "%s / %s: %.2fx (aim <= %sx)\n", a, b, r / p, aim }' "$work/times.csv"
}
