#!/usr/bin/env bash
# The step that takes the compiled-in Sigstore trusted root out of the pinned
# package's seeds file: the pinned file gives the known document, and a seeds
# file whose target was changed by one byte is refused with no output left.
#   sigstore_root_test.sh <seeds.json>
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
seeds="$1"
size=6787
digest=6494e21ea73fa7ee769f85f57d5a3e6a08725eae1e38c755fc3517c9e6bc0b66
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

python3 "$repo/cmake/sigstore_root.py" "$seeds" "$work/root.json" "$size" "$digest"
[[ $(sha256sum <"$work/root.json" | cut -c1-64) == "$digest" ]] || { echo "FAIL: wrong document"; exit 1; }

python3 - "$seeds" "$work/changed.json" <<'PY'
import base64, json, sys
seeds = json.load(open(sys.argv[1]))
for repo in seeds.values():
    targets = repo.get("targets", {})
    if "trusted_root.json" in targets:
        data = bytearray(base64.b64decode(targets["trusted_root.json"]))
        data[100] ^= 1
        targets["trusted_root.json"] = base64.b64encode(bytes(data)).decode()
json.dump(seeds, open(sys.argv[2], "w"))
PY
if out="$(python3 "$repo/cmake/sigstore_root.py" "$work/changed.json" "$work/changed-root.json" "$size" "$digest" 2>&1)"; then
  echo "FAIL: a changed root was accepted"; exit 1
fi
grep -qF "expected $size bytes with SHA-256 $digest" <<<"$out" || { echo "FAIL: no reason in: $out"; exit 1; }
[[ ! -e $work/changed-root.json && ! -e $work/changed-root.json.tmp ]] || { echo "FAIL: output left behind"; exit 1; }
echo ok
