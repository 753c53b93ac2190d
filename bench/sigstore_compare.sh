#!/usr/bin/env bash
# Bundle verification in process: ours beside the pinned @sigstore/verify
# under node, on the same forged root and bundles (a v0.1 bundle with a
# signed entry timestamp; a v0.3 one with an inclusion proof, a checkpoint and
# an RFC 3161 timestamp), 1,000 rounds each, start-up and root loading
# excluded. Prints the mean per verification and the ratio (aim: ours at most
# half of the reference's). Needs the release build of sigstore_verify_bench
# and sigstore_forge and the npm packages of scripts/install-deps.sh.
#
#   bash bench/sigstore_compare.sh [build dir, default build/release]
#   ROUNDS=5000 bash bench/sigstore_compare.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
npm_dir="${NUVEX_NPM_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/nuvex-npm}"
rounds="${ROUNDS:-1000}"
ours="$build/bench/sigstore_verify_bench"
forge="$build/tests/sigstore_forge"
for program in "$ours" "$forge"; do
  if [[ ! -x $program ]]; then
    echo "sigstore_compare: $program is missing; build it with: cmake --build $build --target $(basename "$program")" >&2
    exit 1
  fi
done

corpus="$(mktemp -d)"
trap 'rm -rf "$corpus"' EXIT
digest=$(printf 'sigstore bench archive' | sha256sum | cut -c1-64)
issuer=https://token.actions.githubusercontent.com
"$forge" "$corpus" --digest "$digest" --issuer "$issuer"

printf '%-12s%16s%22s%10s\n' bundle "nuvex (us)" "@sigstore/verify (us)" ratio
for bundle in v0.1.json v0.3.json; do
  ours_json=$("$ours" "$corpus/trusted_root.json" "$corpus/$bundle" "$digest" "$issuer" "$rounds")
  ref_json=$(node "$root/bench/sigstore_verify_bench.cjs" "$npm_dir" "$corpus/trusted_root.json" "$corpus/$bundle" \
    "$digest" "$issuer" "$rounds")
  python3 - "$bundle" "$ours_json" "$ref_json" <<'PY'
import json, sys
name, ours, ref = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
print(f"{name:<12}{ours['mean_us']:>16.1f}{ref['mean_us']:>22.1f}{ours['mean_us'] / ref['mean_us']:>10.2f}")
PY
done
