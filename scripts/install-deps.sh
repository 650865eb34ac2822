#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need; only what is missing.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config libwebsockets-dev libssl-dev
  libjsoncpp-dev libmpg123-dev libpulse-dev libasound2-dev uuid-dev
  # tests and tools
  libgtest-dev libgmock-dev python3 python3-websockets openssl pulseaudio pulseaudio-utils
  pipewire-pulse wireplumber
  lame espeak-ng sox binutils mpg123
  # sanitizers, fuzzing, benchmarks
  clang libclang-rt-14-dev libbenchmark-dev python3-matplotlib
  # Windows: the Microsoft-ABI test host (lld-link) and talven.lib (llvm-dlltool)
  lld llvm
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
