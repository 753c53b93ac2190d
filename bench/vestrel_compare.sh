#!/usr/bin/env bash
# vestrel beside ffmpeg (and the PDF tools) doing the same work on the same
# fixtures, timed side by side with hyperfine in one run; each row prints both
# means, the ratio and the aim. The fixtures are made once in a temporary
# project root with Debian's ffmpeg.
#
#   bash bench/vestrel_compare.sh [build dir, default build/release]
#   RUNS=20 bash bench/vestrel_compare.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
vestrel="$build/src/vestrel"
runs="${RUNS:-10}"

if [[ ! -x $vestrel ]]; then
  echo "vestrel_compare: $vestrel is missing; build it with: cmake --build $build --target vestrel" >&2
  exit 1
fi
for tool in ffmpeg hyperfine python3; do
  command -v "$tool" >/dev/null || { echo "vestrel_compare: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
R="$work/R"
mkdir -p "$R"
quiet=(-hide_banner -loglevel error -y)

# row NAME AIM PREPARE VESTREL_COMMAND REFERENCE_COMMAND: both commands after
# PREPARE (which empties what they write), RUNS times each. hyperfine runs
# them without a shell, so PREPARE brings its own.
row() {
  local name=$1 aim=$2 prepare=$3 ours=$4 theirs=$5
  hyperfine -N --warmup 1 --runs "$runs" --prepare "$prepare" --export-json "$work/$name.json" \
    --command-name "vestrel $name" "$ours" --command-name "reference $name" "$theirs" >/dev/null
  python3 - "$work/$name.json" "$name" "$aim" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
ours, ref = results[0]["mean"], results[1]["mean"]
ratio = ours / ref
verdict = "within" if ratio <= float(sys.argv[3]) else "ABOVE"
print(f"{sys.argv[2]:10} vestrel {ours * 1000:8.1f} ms   reference {ref * 1000:8.1f} ms   "
      f"ratio {ratio:5.2f} (aim <= {sys.argv[3]}, {verdict})")
PY
}

# frames: 20 pictures of a 60 s 1280 x 720 video, 3 s apart, beside one
# ffmpeg seeking to the same 20 times and writing each as a JPEG.
ffmpeg "${quiet[@]}" -f lavfi -i testsrc2=size=1280x720:rate=25:duration=60 -pix_fmt yuv420p -c:v libx264 "$R/v.mp4"
ref_frames=(ffmpeg "${quiet[@]}")
for i in $(seq 0 19); do ref_frames+=(-ss "$((i * 3))" -i "$R/v.mp4"); done
for i in $(seq 0 19); do ref_frames+=(-map "$i:v" -frames:v 1 -q:v 3 "$work/ref/frame-$(printf %03d "$i").jpg"); done
row frames 1.5 "bash -c 'rm -rf $R/frames $work/ref && mkdir -p $work/ref'" \
  "$vestrel frames $R $R/v.mp4 $R/frames 3 20" "${ref_frames[*]}"

# chunks: a 10-minute stereo file into ten 60 s pieces of 16 kHz mono,
# beside one ffmpeg cutting the same ten pieces with -ss, -t, -ac and -ar.
ffmpeg "${quiet[@]}" -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=600" -ac 2 "$R/long.wav"
ref_chunks=(ffmpeg "${quiet[@]}")
for i in $(seq 0 9); do ref_chunks+=(-ss "$((i * 60))" -t 60 -i "$R/long.wav"); done
for i in $(seq 0 9); do ref_chunks+=(-map "$i:a" -ac 1 -ar 16000 -c:a pcm_s16le "$work/ref/audio-$i.wav"); done
row chunks 1.2 "bash -c 'rm -rf $R/chunks $work/ref && mkdir -p $work/ref'" \
  "$vestrel chunks $R $R/long.wav $R/chunks 60 10" "${ref_chunks[*]}"
