#!/usr/bin/env bash
# The release form as a new user gets it: the README's run line builds the
# programs, its install line installs both into a prefix (a temporary one
# here), and the shipped binary links what it has archives of statically.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/run.sh --version

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
install_line=$(grep -m1 '^cmake --install build/release ' README.md)
install_line=${install_line%%#*}
eval "${install_line//'~/.local'/$prefix}"
"$prefix/bin/nuvex" --version >/dev/null
# vestrel has no version line: one job shows that the installed program finds
# the module its job loads.
python3 -c 'import sys, wave
w = wave.open(sys.argv[1], "wb"); w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
w.writeframes(bytes(32000)); w.close()' "$prefix/tone.wav"
"$prefix/bin/vestrel" inspect "$prefix" "$prefix/tone.wav" | grep -q '"duration"'

cmake --build --preset release --target update_e2e_tests
ctest --test-dir build/release -R '^ReleasedUpdate\.' --output-on-failure
