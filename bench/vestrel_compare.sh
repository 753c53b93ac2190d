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
for tool in ffmpeg hyperfine python3 pdftotext; do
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

# assemble: two 30 s 1920 x 1080 clips with sound into one 1280 x 720 MP4,
# beside one ffmpeg with the same fitting filters, concatenation and encoder
# settings (libx264 crf 18 medium, AAC 48 kHz stereo 192 kb/s, faststart).
for i in 1 2; do
  ffmpeg "${quiet[@]}" -f lavfi -i "testsrc2=size=1920x1080:rate=25:duration=30" \
    -f lavfi -i "sine=frequency=$((220 * i)):sample_rate=44100:duration=30" -ac 2 \
    -pix_fmt yuv420p -c:v libx264 -preset veryfast -c:a aac -shortest "$R/clip$i.mp4"
done
printf '{"clips":[{"path":"%s"},{"path":"%s"}]}' "$R/clip1.mp4" "$R/clip2.mp4" >"$R/assembly.json"
fit="fps=30,scale=1280:720:force_original_aspect_ratio=decrease:force_divisible_by=2,pad=1280:720:(ow-iw)/2:(oh-ih)/2:black,setsar=1,format=yuv420p"
sound="aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo"
graph="[0:v]$fit[v0];[1:v]$fit[v1];[0:a]$sound[a0];[1:a]$sound[a1];[v0][a0][v1][a1]concat=n=2:v=1:a=1[v][a]"
row assemble 1.15 "bash -c 'rm -f $R/assembled.mp4 $work/ref-assembled.mp4'" \
  "$vestrel assemble $R $R/assembly.json $R/assembled.mp4" \
  "ffmpeg ${quiet[*]} -i $R/clip1.mp4 -i $R/clip2.mp4 -filter_complex $graph -map [v] -map [a] -c:v libx264 -crf 18 -preset medium -pix_fmt yuv420p -c:a aac -b:a 192k -movflags +faststart $work/ref-assembled.mp4"

# pdf-read: the text layer of a 100-page PDF, beside pdftotext writing the
# same text to a file.
python3 - "$R/pages.pdf" <<'PY'
import sys
objects = ["<< /Type /Catalog /Pages 2 0 R >>", None, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
kids = []
for n in range(1, 101):
    lines = "".join(f"BT /F1 10 Tf 40 {800 - 14 * k} Td (Page {n} line {k}: the quick brown fox jumps over the lazy dog) Tj ET\n"
                    for k in range(50))
    objects.append(f"<< /Length {len(lines)} >>\nstream\n{lines}endstream")
    objects.append(f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> "
                   f"/Contents {len(objects)} 0 R >>")
    kids.append(f"{len(objects)} 0 R")
objects[1] = f"<< /Type /Pages /Kids [{' '.join(kids)}] /Count 100 >>"
out, offsets = b"%PDF-1.4\n", []
for i, body in enumerate(objects, 1):
    offsets.append(len(out))
    out += f"{i} 0 obj\n{body}\nendobj\n".encode()
xref = len(out)
out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
out += "".join(f"{o:010d} 00000 n \n" for o in offsets).encode()
out += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
open(sys.argv[1], "wb").write(out)
PY
row pdf-read 1.3 "rm -f $work/pages.txt" "$vestrel pdf-read $R $R/pages.pdf" "pdftotext $R/pages.pdf $work/pages.txt"
