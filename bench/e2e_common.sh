# shellcheck shell=bash
# The set-up the whole-process benches share (turn_e2e.sh, recipe_e2e.sh,
# state_machine_e2e.sh): the built binaries, a work folder removed at exit
# together with the fakes started in it, and the loopback stand-in for an
# OpenAI-compatible server (bench/fake_openai).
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
