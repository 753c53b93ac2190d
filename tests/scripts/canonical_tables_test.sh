#!/usr/bin/env bash
# The build step that compiles the built-in catalog and mapping report into
# tables: the real files go through, and a catalog the program's reader would
# refuse (or read as something else) fails the step with the model and the
# reason, leaving no output behind.
#   canonical_tables_test.sh
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
data="$repo/src/provider_types/canonical/data"
step="$repo/cmake/canonical_tables.py"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

python3 "$step" "$data/catalog.json" "$data/mapping_report.json" "$work/tables.cpp"
grep -q '"anthropic/claude-3-haiku' "$work/tables.cpp" || { echo "FAIL: no table written"; exit 1; }

good='{"id": "a/m", "name": "M"}'
fails=0
while IFS='|' read -r label catalog reason; do
  printf '%s' "$catalog" >"$work/catalog.json"
  if out="$(python3 "$step" "$work/catalog.json" "$data/mapping_report.json" "$work/bad.cpp" 2>&1)"; then
    echo "FAIL ($label): accepted"; fails=1; continue
  fi
  grep -qF -- "$reason" <<<"$out" || { echo "FAIL ($label): no '$reason' in: $out"; fails=1; }
  [[ ! -e $work/bad.cpp && ! -e $work/bad.cpp.tmp ]] || { echo "FAIL ($label): output left behind"; fails=1; }
done <<EOF_CASES
empty|[]|not a non-empty array
not an array|{"id": "a/m", "name": "M"}|not a non-empty array
id without a slash|[{"id": "am", "name": "M"}]|model 0: \`id\` is not a text
repeated id|[$good, $good]|model 1: duplicate id a/m
no name|[{"id": "a/m"}]|model 0: field \`name\` missing or null
repeated key|[{"id": "a/m", "name": "M", "name": "N"}]|key 'name' repeated
text not a text|[$good, {"id": "a/n", "name": "N", "family": 3}]|model 1: field \`family\`: not a string
flag not a boolean|[{"id": "a/m", "name": "M", "reasoning": "yes"}]|field \`reasoning\`: not a boolean
unknown thinking mode|[{"id": "a/m", "name": "M", "thinking_mode": "always"}]|field \`thinking_mode\`
modality not a word|[{"id": "a/m", "name": "M", "modalities": {"input": [1]}}]|field \`modalities.input\`
modalities not an object|[{"id": "a/m", "name": "M", "modalities": []}]|field \`modalities\`: not an object
price not a number|[{"id": "a/m", "name": "M", "cost": {"input": "1"}}]|field \`cost.input\`: not a number
limit without context|[{"id": "a/m", "name": "M", "limit": {"output": 5}}]|field \`limit.context\` missing
negative limit|[{"id": "a/m", "name": "M", "limit": {"context": -1}}]|field \`limit.context\`: not a count
fractional limit|[{"id": "a/m", "name": "M", "limit": {"context": 1.5}}]|field \`limit.context\`: not a count
bad escape|[{"id": "a/m", "name": "\q"}]|catalog.json
EOF_CASES
printf '[{"id": "a/m", "name": "\377"}]' >"$work/catalog.json"
if python3 "$step" "$work/catalog.json" "$data/mapping_report.json" "$work/bad.cpp" 2>/dev/null || [[ -e $work/bad.cpp ]]; then
  echo "FAIL (invalid UTF-8): accepted"; fails=1
fi
[[ $fails == 0 ]] && echo ok
