#!/usr/bin/env bash
# A recipe run as a whole process beside the plain run it amounts to, against
# the loopback stand-in for an OpenAI-compatible server (bench/fake_openai):
#
#   recipe run  nuvex run --recipe r.yaml --params ... --output-format json, a
#               recipe of 10 parameters, one {% include %} of a file beside it
#               and a response schema
#   plain run   nuvex run -t <the rendered prompt> --system <the rendered
#               instructions> --output-format json
#
# hyperfine -N times both side by side in one run (aim: recipe / plain <= 1.15x).
#
#   bash bench/recipe_e2e.sh [build dir, default build/release]
#   RUNS=200 bash bench/recipe_e2e.sh
set -euo pipefail
bench_name=recipe_e2e
# shellcheck source=bench/e2e_common.sh
source "$(dirname "$0")/e2e_common.sh" "$@"
runs="${RUNS:-100}"
require_tools "scripts/install-deps.sh installs it" hyperfine

# The recipe asks for a structured answer, so its fake calls the final-output
# tool at once (one model call, as for the plain run) instead of answering
# with text the agent would send back for the structured form.
start_fake recipe --tool final_output --tool-args '{"summary":"done"}'
start_fake plain

mkdir -p "$work/recipe" "$work/root"
cat >"$work/recipe/style.md" <<'MD'
Write in the {{ tone }} tone for {{ audience }}, at most {{ length }} words.
MD
{
  echo 'version: 1.0.0'
  echo 'title: Weekly briefing'
  echo 'description: A briefing on a topic'
  echo 'instructions: |'
  echo '  You prepare briefings on {{ topic }} for {{ team }}.'
  echo '  {% include "style.md" %}'
  echo 'prompt: |'
  echo '  Brief {{ team }} on {{ topic }} in {{ region }} since {{ since }}.'
  echo '  Cover {{ focus }}; cite {{ sources }} sources and end with {{ closing }}.'
  echo 'parameters:'
  for p in topic team tone audience length region since focus sources closing; do
    echo "  - key: $p"
    echo '    input_type: string'
    echo '    requirement: required'
    echo "    description: the $p"
  done
  echo 'response:'
  echo '  json_schema:'
  echo '    type: object'
  echo '    properties:'
  echo '      summary: {type: string}'
  echo '    required: [summary]'
} >"$work/recipe/r.yaml"
params=(--params topic=gardens --params team=ops --params tone=plain --params audience=engineers
  --params length=200 --params region=north --params since=monday --params focus=costs
  --params sources=three --params closing=actions)
instructions='You prepare briefings on gardens for ops.
Write in the plain tone for engineers, at most 200 words.'
prompt='Brief ops on gardens in north since monday.
Cover costs; cite three sources and end with actions.'

# hyperfine -N splits a command as a shell would, so single quotes keep the
# multi-line texts whole (none of the texts holds one).
env_for() { # name
  echo "env $(provider_env "$work/root" "$1")"
}
recipe_cmd="$(env_for recipe) $nuvex run --recipe $work/recipe/r.yaml ${params[*]} -q --output-format json"
plain_cmd="$(env_for plain) $nuvex run -t '$prompt' --system '$instructions' -q --output-format json"
probe_run recipe "$recipe_cmd"
probe_run plain "$plain_cmd"

calls_recipe=$(model_calls recipe)
calls_plain=$(model_calls plain)

time_pair 5 1.15 "recipe run" "$recipe_cmd" "plain run" "$plain_cmd"
echo "model calls per run: recipe $calls_recipe, plain $calls_plain"
