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
