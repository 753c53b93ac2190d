#!/usr/bin/env bash
# The layering check on a copy of the source tree: the tree as it is passes,
# and each planted fault fails it, naming the place.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fresh_copy() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree"
  cp -r "$repo/src" "$repo/scripts" "$work/tree/"
  mkdir -p "$work/tree/docs"
  cp "$repo/docs/ARCHITECTURE.md" "$work/tree/docs/"
}

expect_failure() {  # name, expected text
  local out
  if out="$(bash "$repo/scripts/check-layers.sh" "$work/tree" 2>&1)"; then
    echo "FAIL: $1: the check passed"; exit 1
  fi
  grep -qF -- "$2" <<<"$out" || { echo "FAIL: $1: no '$2' in:"; echo "$out"; exit 1; }
  echo "ok: $1"
}

fresh_copy
bash "$repo/scripts/check-layers.sh" "$work/tree" >/dev/null || { echo "FAIL: the tree as it is"; exit 1; }
echo "ok: the tree as it is"

fresh_copy
printf '#include "core/tools/register.hpp"\n' >"$work/tree/src/core/agents/extension_manager/planted.cpp"
expect_failure "manager includes a tool" \
  "src/core/agents/extension_manager/planted.cpp:1: core/agents must not include core/tools/register.hpp"

fresh_copy
mkdir -p "$work/tree/src/core/turn/left" "$work/tree/src/core/turn/right"
printf '#pragma once\n#include "core/turn/right/b.hpp"\n' >"$work/tree/src/core/turn/left/a.hpp"
printf '#pragma once\n#include "core/turn/left/c.hpp"\n' >"$work/tree/src/core/turn/right/b.hpp"
printf '#pragma once\n' >"$work/tree/src/core/turn/left/c.hpp"
expect_failure "sub-folders of one level in a cycle" \
  "folder cycle between src/core/turn/left, src/core/turn/right"

fresh_copy
printf '#include "base/error.hpp"\n' >"$work/tree/src/media_tool/planted.cpp"
expect_failure "the media tool includes a library of nuvex" \
  "src/media_tool/planted.cpp:1: media_tool (level 0) must not include base/error.hpp (base, level 0)"

# The diagram of the architecture notes keeps to the order: a level added to
# the order alone, a section the diagram leaves out, and one it names that
# the order does not.
fresh_copy
sed -i 's/^execution doctor scheduler$/execution doctor scheduler\nplanted_level/' "$work/tree/scripts/layers.txt"
expect_failure "a level the diagram does not show" \
  "docs/ARCHITECTURE.md: the layer diagram shows core as"

fresh_copy
sed -i '/^acp_sdk  /d' "$work/tree/docs/ARCHITECTURE.md"
expect_failure "a section the diagram leaves out" \
  "docs/ARCHITECTURE.md: the layer diagram has no line for [acp_sdk] (types < (top) < http)"

fresh_copy
sed -i 's/^acp_sdk  /planted  /' "$work/tree/docs/ARCHITECTURE.md"
expect_failure "a section the order does not list" \
  "docs/ARCHITECTURE.md: the layer diagram shows 'planted', which scripts/layers.txt does not list"
