#!/usr/bin/env bash
# `nuvex review` as a whole process beside the child runs it amounts to,
# against the loopback stand-in for an OpenAI-compatible server
# (bench/fake_openai):
#
#   review       nuvex review in a git repository with 10 changed files and two
#                checks: 10 main-pass children and 2 check children
#   12 runs      twelve `nuvex run` turns of the children's command line,
#                started four at a time
#
# The fake answers every call with a short text, not JSON, so each child's
# answer fails to parse: the review still reads, reports and counts it, which
# is the work being timed. hyperfine -N times both side by side in one run
# (aim: review / 12 runs <= 1.2x).
#
#   bash bench/review_e2e.sh [build dir, default build/release]
#   RUNS=30 bash bench/review_e2e.sh
set -euo pipefail
bench_name=review_e2e
# shellcheck source=bench/e2e_common.sh
source "$(dirname "$0")/e2e_common.sh" "$@"
runs="${RUNS:-15}"
require_tools "scripts/install-deps.sh installs it" hyperfine git

start_fake review
start_fake runs

repo="$work/repo"
mkdir -p "$repo/src" "$repo/.agents/checks" "$work/root-review" "$work/root-runs"
git -C "$repo" init -q
for i in $(seq 10); do
  for line in $(seq 40); do echo "value_$i = compute($line)  # line $line"; done >"$repo/src/file$i.py"
done
for name in naming errors; do
  printf -- '---\nname: %s\ndescription: the %s rule\n---\nLook for %s problems in the changed lines.\n' \
    "$name" "$name" "$name" >"$repo/.agents/checks/$name.md"
done
git -C "$repo" add -A
git -C "$repo" -c user.name=bench -c user.email=bench@example.invalid commit -q -m start
for i in $(seq 10); do sed -i 's/compute(1\([0-9]\))/compute_fast(1\1)/' "$repo/src/file$i.py"; done

env_for() { # name
  echo "env $(provider_env "$work/root-$1" "$1") HOME=$work/root-$1"
}
review_cmd="$(env_for review) $nuvex review --quiet"
cat >"$work/twelve.sh" <<SH
#!/usr/bin/env bash
seq 12 | xargs -P 4 -I{} $(env_for runs) $nuvex run --no-session --quiet --no-profile \
  -t 'Review the change in src/file{}.py.' --max-turns 25 >/dev/null
SH
runs_cmd="bash $work/twelve.sh"

cd "$repo"
: >"$work/review.count"
if ! eval "$review_cmd" >"$work/review.out" 2>"$work/review.err"; then
  echo "review_e2e: the review failed:" >&2
  cat "$work/review.err" >&2
  exit 1
fi
calls_review=$(grep -c '^turn$' "$work/review.count" || true)
[[ $calls_review -eq 12 ]] || {
  echo "review_e2e: the review made $calls_review model calls, not 12" >&2
  exit 1
}

time_pair 2 1.2 "review" "$review_cmd" "12 runs" "$runs_cmd"
echo "model calls per review: $calls_review"
