#!/usr/bin/env bash
# Installs what building and testing need, from Debian 12's own packages.
set -euo pipefail
. "$(dirname "$0")/lib.sh"

packages=(
  g++ cmake ninja-build pkg-config clang-format
  libssl-dev libcurl4-openssl-dev libnghttp2-dev zlib1g-dev
  libgtest-dev python3 python3-cryptography faketime tmux clang libclang-rt-14-dev
  openssl iproute2 util-linux
  libboost-dev libsqlite3-dev libpq-dev libsodium-dev postgresql postgresql-15-auto-failover nginx nghttp2-client curl
  g++-mingw-w64-x86-64-posix wine64 googletest
  chromium systemd strace
  slowhttptest nftables tinyproxy
  golang-go golang-golang-x-mod-dev
  dpkg-dev debhelper lintian piuparts mmdebstrap systemd-container
)
# The tests' local HTTPS service runs on Node.js; keep whatever newer one the machine already has.
command -v node >/dev/null || packages+=(nodejs)
install_packages "${packages[@]}"
