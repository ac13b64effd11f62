#!/usr/bin/env bash
# Installs what building and testing need, from Debian 12's own packages.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libssl-dev libcurl4-openssl-dev libnghttp2-dev zlib1g-dev
  libgtest-dev python3 faketime tmux clang libclang-rt-14-dev
  openssl iproute2 util-linux
  libcpp-httplib-dev libsqlite3-dev libpq-dev postgresql nginx nghttp2-client curl
  g++-mingw-w64-x86-64-posix wine64 googletest
)
# The tests' local HTTPS service runs on Node.js; keep whatever newer one the machine already has.
command -v node >/dev/null || packages+=(nodejs)

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup.sh: run as root or install sudo" >&2; exit 1; }
  as_root=(sudo)
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
