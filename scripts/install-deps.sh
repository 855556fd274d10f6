#!/usr/bin/env bash
# Installs the Debian packages the build and every test suite need, when
# they are missing. Needs root (apt-get).
set -euo pipefail

packages=(
  cmake ninja-build g++ clang-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libpugixml-dev
  g++-mingw-w64-x86-64 wine wine64 xvfb unzip
  exfat-fuse exfatprogs clang-format
  samba smbnetfs strace
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
