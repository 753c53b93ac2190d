#!/usr/bin/env bash
# One dictation recording through `nuvex acp` beside curl: a 40 MiB wav sent
# as `_nuvex/unstable/dictation/transcribe` (bench/dictation_client.mjs:
# the request line built before the clock starts, as curl's file is on disk
# already, and again through the protocol library's own client, its JSON
# encoding of the request counted) to `nuvex acp`, which uploads it to a
# loopback speech-to-text fake (bench/stt_fake.mjs) as the OpenAI
# transcription API; and `curl -F` posting the same file to the same fake.
# Figures: the prepared request's round trip against curl's whole run, and
# `nuvex acp`'s peak resident set growth over the request, against the aims
# (<= 1.5x curl's time; growth <= 3x the recording). One run each. Needs the
# release build of nuvex, curl, node and the pinned npm packages of
# scripts/install-deps.sh. nuvex runs in a temporary NUVEX_PATH_ROOT with the
# keyring off, so nothing of the user's is read or written.
#
#   bash bench/dictation_compare.sh [build dir, default build/release]
#   AUDIO_MIB=40 bash bench/dictation_compare.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
nuvex="$build/src/cli/nuvex"
npm_dir="${NUVEX_NPM_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/nuvex-npm}"
audio_mib="${AUDIO_MIB:-40}"

if [[ ! -x $nuvex ]]; then
  echo "dictation_compare: $nuvex is missing; build it with: cmake --preset release && cmake --build $build --target nuvex" >&2
  exit 1
fi
for tool in curl node python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "dictation_compare: $tool is not installed" >&2
    exit 1
  fi
done

work="$(mktemp -d)"
fake_pid=
cleanup() {
  [[ -n $fake_pid ]] && kill "$fake_pid" 2>/dev/null && wait "$fake_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/home"

# 16-bit mono PCM at 16 kHz: a RIFF header, then noise up to the size asked.
python3 - "$work/audio.wav" "$audio_mib" <<'PY'
import os, struct, sys
path, mib = sys.argv[1], int(sys.argv[2])
data = mib * 1024 * 1024 - 44
header = b"RIFF" + struct.pack("<I", 36 + data) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16)
with open(path, "wb") as f:
    f.write(header + b"data" + struct.pack("<I", data))
    f.write(os.urandom(data))
PY
audio_bytes=$(stat -c %s "$work/audio.wav")

node "$root/bench/stt_fake.mjs" >"$work/port" &
fake_pid=$!
for _ in $(seq 100); do
  [[ -s $work/port ]] && break
  sleep 0.05
done
url="http://127.0.0.1:$(head -1 "$work/port")"

# One untimed upload first: the fake's first request is slower than the rest
# (about 70-90 ms against 40-50 ms for this file), and nuvex's request comes
# after curl's, so without it only curl would meet a cold fake.
curl -sS -o /dev/null -H "Authorization: Bearer sk-bench" \
  -F "file=@$work/audio.wav;type=audio/wav;filename=audio.wav" -F model=whisper-1 "$url/v1/audio/transcriptions"

begin=$(date +%s%N)
curl -sS -o "$work/curl.json" -H "Authorization: Bearer sk-bench" \
  -F "file=@$work/audio.wav;type=audio/wav;filename=audio.wav" -F model=whisper-1 "$url/v1/audio/transcriptions"
end=$(date +%s%N)
curl_us=$(((end - begin) / 1000))

nuvex_json=$(env -u NUVEX_PROVIDER -u NUVEX_MODEL -u NUVEX_LOG -u OPENAI_BASE_URL NUVEX_PATH_ROOT="$work" \
  HOME="$work/home" NUVEX_DISABLE_KEYRING=1 NUVEX_MODEL_CATALOG_URL= NUVEX_GLOBAL_CONFIG_PATH="$work/etc/config.yaml" \
  OPENAI_HOST="$url" OPENAI_API_KEY=sk-bench \
  node "$root/bench/dictation_client.mjs" --npm-dir "$npm_dir" --audio "$work/audio.wav" -- "$nuvex" acp)

python3 - "$nuvex_json" "$curl_us" "$audio_bytes" "$(cat "$work/curl.json")" <<'PY'
import json, sys
nuvex = json.loads(sys.argv[1])
curl_us, audio = int(sys.argv[2]), int(sys.argv[3])
curl_text = json.loads(sys.argv[4])["text"]
growth = (nuvex["peak_after_kib"] - nuvex["peak_before_kib"]) * 1024
print(f"recording: {audio} bytes ({audio / 2**20:.1f} MiB wav)")
print(f"{'curl -F, whole run':44}{curl_us / 1000:>10.1f} ms  fake saw: {curl_text}")
print(f"{'nuvex acp dictation/transcribe round trip':44}{nuvex['transcribe_us'] / 1000:>10.1f} ms  answer: {nuvex['text']}")
print(f"{'  the same through the SDK client':44}{nuvex['sdk_transcribe_us'] / 1000:>10.1f} ms  answer: {nuvex['sdk_text']}"
      "  (its JSON encoding of the request included)")
print(f"{'nuvex acp peak RSS before / after':44}{nuvex['peak_before_kib'] / 1024:>10.1f} / {nuvex['peak_after_kib'] / 1024:.1f} MiB")

def aim(name, ratio, limit):
    print(f"{name:44}{ratio:>10.3f}x  (aim <= {limit}x: {'met' if ratio <= limit else 'NOT met'})")
aim("round trip, nuvex / curl", nuvex["transcribe_us"] / curl_us, 1.5)
aim("peak RSS growth / recording size", growth / audio, 3)
PY
