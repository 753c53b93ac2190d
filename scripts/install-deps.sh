#!/usr/bin/env bash
# Installs what the build and the tests need. Quick when everything is present.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache mold pkg-config python3
  # lld links the release program with its start-up functions laid out
  # together (NUVEX_STARTUP_ORDER), which mold cannot do.
  lld
  nlohmann-json3-dev libyaml-cpp-dev libutf8proc-dev libfmt-dev libspdlog-dev
  libhowardhinnant-date-dev libpcre2-dev libcurl4-openssl-dev libssl-dev openssl
  libsecret-1-dev libboost1.81-dev libsqlite3-dev
  # The built-in model catalog is compressed with the zstd program at build
  # time and read back with libzstd.
  zstd libzstd-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  libtree-sitter-dev libarchive-dev
  # OTLP export requests are gzipped with zlib; the telemetry tests decode
  # the collector's protobuf with protoc.
  zlib1g-dev protobuf-compiler
  libstb-dev libwebp-dev
  # The computer controller's document tools: office packages (libzip,
  # pugixml), PDF objects and streams (qpdf) and page text (Poppler); the
  # PDF tool's tests embed a DejaVu font.
  libzip-dev libpugixml-dev libqpdf-dev libpoppler-cpp-dev fonts-dejavu-core
  # The completion-script tests run these shells; the terminal tests drive
  # tmux; bench/startup.sh times with hyperfine, bench/turn_e2e.sh also with
  # GNU time (peak memory) and strace (where a turn's time goes).
  bash zsh fish elvish tmux hyperfine time strace
  # The computer controller drives X11 with xdotool, import (ImageMagick) and
  # xclip; its tests run them under Xvfb against xmessage and xev windows
  # (x11-utils), which need the server's base fonts.
  xdotool imagemagick xclip xvfb x11-utils xfonts-base
  # The exported HTML page of a session is checked in headless Chromium,
  # driven by puppeteer-core (below), which brings no browser of its own.
  chromium
  # vestrel, the media tool: FFmpeg's libraries (H.264 through libavcodec's
  # libx264, AAC with FFmpeg's own encoder), Poppler, Tesseract with its
  # English and Russian data, and stb and libwebp (above) for pictures. Its
  # tests make their fixtures with ffmpeg, espeak-ng, ImageMagick and
  # poppler-utils and read the outputs back with ffprobe.
  libavformat-dev libavcodec-dev libavfilter-dev libswscale-dev libswresample-dev libavutil-dev
  libtesseract-dev tesseract-ocr-eng tesseract-ocr-rus
  ffmpeg espeak-ng poppler-utils
)
# Node.js runs the reference MCP server and SDK in tests and benchmarks. A
# node/npm already on PATH (another distribution's package) is kept: Debian's
# npm package would conflict with it.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
# `nuvex update` unpacks the release's tar.bz2 (libarchive with libbz2) and
# reads Snappy-compressed attestation bundles, all linked statically.
packages+=(libarchive-dev libbz2-dev libsnappy-dev)

# `--fuzz` adds what the fuzz preset needs; the ordinary build and the
# tests (which replay every corpus) do without it.
if [[ ${1:-} == --fuzz ]]; then
  packages+=(clang-19 libclang-rt-19-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The pinned npm packages the tests and benchmarks run, kept outside git. CMake
# computes the same folder (NUVEX_NPM_DIR); nothing is downloaded while tests run.
npm_dir="${XDG_CACHE_HOME:-$HOME/.cache}/nuvex-npm"
npm_packages=(
  @modelcontextprotocol/server-everything@2026.8.31
  @modelcontextprotocol/sdk@1.32.2
  # A Bot API client driven against tests/fakes/fake_telegram.hpp, so that the
  # fake answers the way the real service does for a real client.
  grammy@1.46.0
  # The reference memory server beside `nuvex mcp memory` in
  # bench/builtin_servers_compare.sh.
  @modelcontextprotocol/server-memory@2026.8.31
  tiktoken@1.0.22
  @agentclientprotocol/sdk@1.9.0
  zod@3.25.76
  ws@8.18.3
  # Inlined into the exported HTML page of a session at build time.
  marked@18.0.5
  @highlightjs/cdn-assets@11.9.0
  # Drives the system's chromium in the HTML export test; it downloads no
  # browser of its own.
  puppeteer-core@24.43.1
  # The reference Sigstore verifier the conformance test runs beside ours
  # (3.1.1 is the last release for Node 20).
  @sigstore/verify@3.1.1
  # The reference OpenTelemetry trace exporters the OTLP encoding test sends
  # the same span through.
  @opentelemetry/api@1.10.0
  @opentelemetry/sdk-trace@3.1.1
  @opentelemetry/exporter-trace-otlp-proto@0.301.1
  @opentelemetry/exporter-trace-otlp-http@0.301.0
  # The document tools' tests make their DOCX, XLSX and PDF files with these
  # writers and read the results back with exceljs and mammoth.
  docx@9.15.2
  exceljs@4.4.0
  pdf-lib@1.17.1
  @pdf-lib/fontkit@1.1.1
  mammoth@1.13.0
  # The reference device-code (RFC 8628) server the device sign-in is run
  # against beside its own fake.
  oidc-provider@9.13.3
  # The reference JWT verifier the Google service-account assertion is
  # checked with.
  jose@6.2.17
  # The reference AWS signer and event-stream codec the AWS library's
  # signatures and frames are checked against.
  @smithy/signature-v4@5.7.5
  @smithy/hash-node@4.5.2
  @smithy/eventstream-codec@4.5.2
  @smithy/util-utf8@4.5.2
  @aws-crypto/crc32@5.2.0
)

npm_installed() {
  local spec name version
  for spec in "${npm_packages[@]}"; do
    name=${spec%@*}
    version=${spec##*@}
    [[ -f $npm_dir/node_modules/$name/package.json ]] || return 1
    grep -qE "\"version\": *\"${version//./\\.}\"" "$npm_dir/node_modules/$name/package.json" || return 1
  done
}

if ! npm_installed; then
  if ! command -v npm >/dev/null; then
    echo "install-deps: npm is missing; install the nodejs and npm packages" >&2
    exit 1
  fi
  echo "Installing into $npm_dir: ${npm_packages[*]}"
  mkdir -p "$npm_dir"
  [[ -f $npm_dir/package.json ]] || echo '{"name": "nuvex-npm", "private": true}' >"$npm_dir/package.json"
  # --ignore-scripts: no package code runs at install time.
  npm install --prefix "$npm_dir" --ignore-scripts --save-exact --no-audit --no-fund --loglevel=error \
    "${npm_packages[@]}"
  npm_installed || { echo "install-deps: npm did not install ${npm_packages[*]} into $npm_dir" >&2; exit 1; }
fi

# ---- tree-sitter grammar sources ----
# The generated parsers (src/parser.c, src/scanner.c) that CMake compiles into
# the syntax library (cmake/tree_sitter_grammar.cmake). `npm pack` only fetches
# the package's tarball, so no package code runs; it is kept in
# $npm_dir/grammars and unpacked beside it into <name>@<version>. The version in
# the folder name gives a new pin a new path, so its objects are rebuilt.
# Change a pin here and in src/CMakeLists.txt together.
grammar_packages=(
  tree-sitter-typescript@0.21.2
  tree-sitter-rust@0.23.2
  tree-sitter-python@0.23.6
  tree-sitter-javascript@0.23.1
  tree-sitter-go@0.23.4
  tree-sitter-java@0.23.5
  @tree-sitter-grammars/tree-sitter-kotlin@1.1.0
  tree-sitter-swift@0.6.0
  tree-sitter-ruby@0.23.1
)
grammar_dir="$npm_dir/grammars"

grammar_installed() {
  local pin=$1 version=${1##*@}
  grep -qE "\"version\": *\"${version//./\\.}\"" "$grammar_dir/$pin/package.json" 2>/dev/null
}

for pin in "${grammar_packages[@]}"; do
  grammar_installed "$pin" && continue
  if ! command -v npm >/dev/null; then
    echo "install-deps: npm is missing; install the nodejs and npm packages" >&2
    exit 1
  fi
  echo "Fetching the grammar $pin into $grammar_dir"
  mkdir -p "$grammar_dir"
  tarball=$(cd "$grammar_dir" && npm pack "$pin" --ignore-scripts --pack-destination . --loglevel=error | tail -n 1)
  # Unpacked aside and moved into place whole, so an interrupted run leaves
  # no half-filled folder that looks installed. -m: extraction time as the
  # files' times (the tarball's are all from 1985).
  staging=$(mktemp -d "$grammar_dir/.unpack.XXXXXX")
  tar -xzmf "$grammar_dir/$tarball" -C "$staging" --no-same-owner
  rm -rf "${grammar_dir:?}/$pin"
  mkdir -p "$(dirname "$grammar_dir/$pin")" # a scoped name is a folder deeper
  mv "$staging/package" "$grammar_dir/$pin"
  rmdir "$staging"
  grammar_installed "$pin" || { echo "install-deps: $grammar_dir/$pin does not hold $pin" >&2; exit 1; }
done

# ---- the public Sigstore instance's trusted root ----
# Compiled into the Sigstore verifier (src/sigstore/): src/CMakeLists.txt takes
# the base64 target "trusted_root.json" out of this package's seeds.json and
# checks its size and digest. `npm pack` fetches the tarball only; nothing of
# it runs. Change the pin here and in src/CMakeLists.txt together.
sigstore_root_pin=@sigstore/tuf@5.0.2
sigstore_root_dir="$npm_dir/sigstore-root/$sigstore_root_pin"
if ! grep -qE '"version": *"5\.0\.2"' "$sigstore_root_dir/package.json" 2>/dev/null; then
  if ! command -v npm >/dev/null; then
    echo "install-deps: npm is missing; install the nodejs and npm packages" >&2
    exit 1
  fi
  echo "Fetching $sigstore_root_pin into $sigstore_root_dir"
  mkdir -p "$npm_dir/sigstore-root"
  tarball=$(cd "$npm_dir/sigstore-root" && npm pack "$sigstore_root_pin" --ignore-scripts --pack-destination . \
    --loglevel=error | tail -n 1)
  staging=$(mktemp -d "$npm_dir/sigstore-root/.unpack.XXXXXX")
  tar -xzmf "$npm_dir/sigstore-root/$tarball" -C "$staging" --no-same-owner
  rm -rf "${sigstore_root_dir:?}"
  mkdir -p "$(dirname "$sigstore_root_dir")"
  mv "$staging/package" "$sigstore_root_dir"
  rmdir "$staging"
  [[ -f $sigstore_root_dir/seeds.json ]] || { echo "install-deps: $sigstore_root_dir has no seeds.json" >&2; exit 1; }
fi

# ---- the visualiser's chart libraries ----
# Inlined into the visualiser server's pages at build time
# (src/mcp_servers/autovisualiser/). `npm pack` fetches each tarball only, so
# none of their dependencies and none of their code comes along; each is
# unpacked into $npm_dir/visualiser/<name>@<version>. Change a pin here and in
# src/mcp_servers/autovisualiser/assets.cmake together.
visualiser_packages=(
  d3@7.9.0
  d3-sankey@0.12.3
  chart.js@4.5.0
  leaflet@1.9.4
  leaflet.markercluster@1.5.3
  mermaid@10.9.0
)
visualiser_dir="$npm_dir/visualiser"
for pin in "${visualiser_packages[@]}"; do
  version=${pin##*@}
  grep -qE "\"version\": *\"${version//./\\.}\"" "$visualiser_dir/$pin/package.json" 2>/dev/null && continue
  if ! command -v npm >/dev/null; then
    echo "install-deps: npm is missing; install the nodejs and npm packages" >&2
    exit 1
  fi
  echo "Fetching $pin into $visualiser_dir"
  mkdir -p "$visualiser_dir"
  tarball=$(cd "$visualiser_dir" && npm pack "$pin" --ignore-scripts --pack-destination . --loglevel=error | tail -n 1)
  staging=$(mktemp -d "$visualiser_dir/.unpack.XXXXXX")
  tar -xzmf "$visualiser_dir/$tarball" -C "$staging" --no-same-owner
  rm -rf "${visualiser_dir:?}/$pin" "$visualiser_dir/$tarball"
  mv "$staging/package" "$visualiser_dir/$pin"
  rmdir "$staging"
  grep -qE "\"version\": *\"${version//./\\.}\"" "$visualiser_dir/$pin/package.json" ||
    { echo "install-deps: $visualiser_dir/$pin does not hold $pin" >&2; exit 1; }
done
