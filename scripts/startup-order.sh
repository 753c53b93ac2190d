#!/usr/bin/env bash
# Writes src/cli/startup_order.txt: the functions of `nuvex` that a headless
# text turn and a tool turn (the developer shell's `echo hi`) run against the
# loopback model (bench/fake_openai), read off callgrind's profile of each
# run and sorted by name, so that a new list differs from the old one only
# where the code did. The release preset links the program with these
# functions laid out together (NUVEX_STARTUP_ORDER in cmake/toolchain.cmake).
# Write it anew when the tool turn's peak RSS in bench/turn_e2e.sh creeps up:
# functions added or renamed since the list was written are laid out with
# the rest of the code.
#
#   bash scripts/startup-order.sh [build dir, default build/release]
set -euo pipefail
bench_name=startup-order
# shellcheck source=bench/e2e_common.sh
source "$(dirname "$0")/../bench/e2e_common.sh" "$@"
require_tools "Debian's valgrind" valgrind python3

start_fake text
start_fake tool --tool shell --tool-args '{"command":"echo hi"}'
for road in text tool; do
  mkdir -p "$work/$road.root"
  args=(run -t hi --output-format json)
  [[ $road == tool ]] && args+=(--with-builtin developer)
  # shellcheck disable=SC2046 # provider_env gives one assignment a word
  if ! env $(provider_env "$work/$road.root" "$road") valgrind --tool=callgrind --demangle=no \
    --callgrind-out-file="$work/$road.callgrind" "$nuvex" "${args[@]}" >/dev/null 2>"$work/$road.err"; then
    echo "startup-order: the $road turn failed under callgrind:" >&2
    cat "$work/$road.err" >&2
    exit 1
  fi
done

python3 - "$(realpath "$nuvex")" "$root/src/cli/startup_order.txt" "$work/text.callgrind" "$work/tool.callgrind" <<'PY'
import re, sys

program, out, profiles = sys.argv[1], sys.argv[2], sys.argv[3:]
# Callgrind names an object or a function in full once, then by its number.
entry = re.compile(r"^(ob|cob|fn|cfn)=\((\d+)\)(?: (.*))?$")
names = set()
for profile in profiles:
    objects, functions, current = {}, {}, None
    for line in open(profile, errors="replace"):
        m = entry.match(line.rstrip("\n"))
        if not m:
            continue
        kind, number, name = m.groups()
        table = objects if kind in ("ob", "cob") else functions
        if name:
            table[number] = name
        if kind == "ob":
            current = objects[number]
        elif kind == "fn" and current == program:
            # "'2" marks a recursion level; bare addresses have no symbol.
            symbol = re.sub(r"'\d+$", "", functions[number])
            if not symbol.startswith("0x"):
                names.add(symbol)
with open(out, "w") as f:
    f.writelines(name + "\n" for name in sorted(names))
print(f"startup-order: {len(names)} functions written to {out}")
PY
