#!/usr/bin/env bash
# The release form as a new user gets it: the README's run line builds the
# programs, its install line installs both into a prefix (a temporary one
# here), and the shipped binary links what it has archives of statically.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/run.sh --version
# The benchmarks build with the release form only; compiled here, a change
# that breaks one is seen.
cmake --build --preset release --target benchmarks

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
install_line=$(grep -m1 '^cmake --install build/release ' README.md)
install_line=${install_line%%#*}
eval "${install_line//'~/.local'/$prefix}"
"$prefix/bin/nuvex" --version >/dev/null
# Nothing but the programs goes into the user's bin folder: nuvex's symbols
# are under lib/debug, where a debugger finds them by the program's build id.
bin_entries=$(ls -A "$prefix/bin" | tr '\n' ' ')
if [ "$bin_entries" != "nuvex vestrel " ]; then
  echo "check-release: $prefix/bin holds more than the programs: $bin_entries" >&2
  exit 1
fi
if [ -z "$(find "$prefix/lib/debug/.build-id" -name '*.debug' 2>/dev/null)" ]; then
  echo "check-release: no symbols for nuvex under $prefix/lib/debug/.build-id" >&2
  exit 1
fi
if command -v gdb >/dev/null; then
  found=$(gdb -batch -nx -iex "set debug-file-directory $prefix/lib/debug" -ex 'info address main' "$prefix/bin/nuvex" 2>&1)
  # "Symbol "main()" is a function at address …" with line tables, "Symbol
  # "main" is at … in a file compiled without debugging" with the symbol
  # table only; without the file, "No symbol "main" in current context".
  if [[ "$found" != *'Symbol "main'* ]]; then
    echo "check-release: gdb does not find the symbols of $prefix/bin/nuvex: $found" >&2
    exit 1
  fi
fi
# vestrel has no version line: one job shows that the installed program finds
# the module its job loads.
python3 -c 'import sys, wave
w = wave.open(sys.argv[1], "wb"); w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
w.writeframes(bytes(32000)); w.close()' "$prefix/tone.wav"
"$prefix/bin/vestrel" inspect "$prefix" "$prefix/tone.wav" | grep -q '"duration"'

cmake --build --preset release --target update_e2e_tests
ctest --test-dir build/release -R '^ReleasedUpdate\.' --output-on-failure
