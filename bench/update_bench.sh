#!/usr/bin/env bash
# `nuvex update` against a loopback stand-in for the code host serving a
# ~50 MB release archive, beside the shell doing the same work:
#   - the whole update (update_driver: download, hash, attestation lookup,
#     verification, unpacking from memory, replacing its own file) beside
#     `curl -o`, `sha256sum` and `tar -xjf` on the same archive;
#   - unpacking alone (`update_driver unpack`) beside `tar -xjf`;
#   - the driver's peak RSS (GNU time) during the update less that of the
#     driver doing nothing, against the archive's size.
# The verification is the Sigstore verifier's on a bundle the test forge
# (sigstore_forge) makes for the archive, when that is built; else the
# stand-in checker of the tests.
#
#   bash bench/update_bench.sh [build dir, default build/release]
# Needs update_driver (and sigstore_forge): cmake --build --preset release --target update_driver sigstore_forge
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath "${1:-$root/build/release}")"
driver="$build/tests/update_driver"
[[ -x $driver ]] || { echo "update_bench: $driver is missing; build the update_driver target" >&2; exit 1; }
for tool in curl sha256sum tar bzip2 python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "update_bench: $tool is not installed" >&2; exit 1; }
done

work="$(mktemp -d)"
server_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

archive_name=nuvex-x86_64-unknown-linux-gnu.tar.bz2
# A program-like payload: half incompressible, half text, ~50 MB compressed.
mkdir -p "$work/pkg/nuvex-package"
head -c 46000000 /dev/urandom >"$work/pkg/nuvex-package/nuvex"
seq 1 900000 >>"$work/pkg/nuvex-package/nuvex"
chmod 755 "$work/pkg/nuvex-package/nuvex"
tar -C "$work/pkg" -cjf "$work/$archive_name" nuvex-package
digest=$(sha256sum "$work/$archive_name" | cut -d' ' -f1)
size=$(stat -c %s "$work/$archive_name")
forge="$build/tests/sigstore_forge"
if [[ -x $forge ]]; then
  "$forge" "$work/forge" --digest "$digest" >/dev/null
  cp "$work/forge/trusted_root.json" "$work/root.json"
  bundle_file="$work/forge/v0.3.json"
  checker=()
  verification="Sigstore (forged v0.3 bundle)"
else
  printf '{"fake-root": true}' >"$work/root.json"
  printf '{"fake": {"sha256": "%s", "identity": "%s"}}' "$digest" \
    "https://github.com/nuvex-dev/nuvex/.github/workflows/release.yml@refs/heads/main" >"$work/bundle.json"
  bundle_file="$work/bundle.json"
  checker=(--fake)
  verification="stand-in checker"
fi

cat >"$work/host.py" <<PY
import http.server, json, sys
archive = open("$work/$archive_name", "rb").read()
answer = json.dumps({"attestations": [{"bundle": json.load(open("$bundle_file"))}]}).encode()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        body = archive if "/releases/download/" in self.path else answer if self.path.startswith("/repos/") else None
        if body is None:
            self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers(); return
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
open("$work/port", "w").write(str(s.server_address[1]))
s.serve_forever()
PY
python3 "$work/host.py" &
server_pid=$!
for _ in $(seq 200); do [[ -s $work/port ]] && break; sleep 0.05; done
origin="http://127.0.0.1:$(cat "$work/port")"

now() { date +%s.%N; }
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }

# Each timing is the best of three runs: the machine may be shared.
best() { python3 -c "import sys; print(min(float(x) for x in sys.argv[1:]))" "$@"; }
mkdir -p "$work/bin" "$work/tmp"
update_runs=() shell_runs=() unpack_runs=() tar_runs=()
for _ in 1 2 3; do
  # The whole update, from a copy of the driver that gets replaced.
  cp "$driver" "$work/bin/nuvex"
  t0=$(now)
  TMPDIR="$work/tmp" "$work/bin/nuvex" "$origin" "$work/root.json" "${checker[@]}" >/dev/null
  t1=$(now)
  update_runs+=("$(python3 -c "print($t1-$t0)")")

  rm -rf "$work/shell" && mkdir -p "$work/shell"
  t0=$(now)
  curl -s -o "$work/shell/a.tar.bz2" "$origin/nuvex-dev/nuvex/releases/download/stable/$archive_name"
  sha256sum "$work/shell/a.tar.bz2" >/dev/null
  tar -C "$work/shell" -xjf "$work/shell/a.tar.bz2"
  t1=$(now)
  shell_runs+=("$(python3 -c "print($t1-$t0)")")

  # Unpacking alone.
  rm -rf "$work/u1" "$work/u2" && mkdir -p "$work/u1" "$work/u2"
  t0=$(now)
  "$driver" unpack "$work/$archive_name" "$work/u1"
  t1=$(now)
  unpack_runs+=("$(python3 -c "print($t1-$t0)")")
  t0=$(now)
  tar -C "$work/u2" -xjf "$work/$archive_name"
  t1=$(now)
  tar_runs+=("$(python3 -c "print($t1-$t0)")")
done
update_s=$(best "${update_runs[@]}")
shell_s=$(best "${shell_runs[@]}")
unpack_s=$(best "${unpack_runs[@]}")
tar_s=$(best "${tar_runs[@]}")

# Peak memory of an update beside the idle driver.
cp "$driver" "$work/bin/nuvex"
update_kb=$( { TMPDIR="$work/tmp" /usr/bin/time -f %M "$work/bin/nuvex" "$origin" "$work/root.json" "${checker[@]}" >/dev/null; } 2>&1 | tail -n 1)
idle_kb=$( { /usr/bin/time -f %M "$driver" idle; } 2>&1 | tail -n 1)

printf 'archive: %d bytes; verification: %s\n' "$size" "$verification"
printf 'whole update: %.3f s; curl + sha256sum + tar -xjf: %.3f s; ratio %s (aim <= 1.2)\n' \
  "$update_s" "$shell_s" "$(ratio "$update_s" "$shell_s")"
printf 'unpacking: %.3f s; tar -xjf: %.3f s; ratio %s (aim <= 1.1)\n' "$unpack_s" "$tar_s" "$(ratio "$unpack_s" "$tar_s")"
printf 'peak RSS: update %d KiB, idle %d KiB; extra %s x the archive (aim <= 1.5)\n' "$update_kb" "$idle_kb" \
  "$(ratio "($update_kb-$idle_kb)*1024" "$size")"
