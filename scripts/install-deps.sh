#!/usr/bin/env bash
# Installs what the build and the tests need. Quick when everything is present.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache mold pkg-config python3
  nlohmann-json3-dev libyaml-cpp-dev libutf8proc-dev libfmt-dev libspdlog-dev
  libhowardhinnant-date-dev libpcre2-dev libcurl4-openssl-dev libssl-dev openssl
  libsecret-1-dev libboost1.81-dev libsqlite3-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
)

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
