#!/usr/bin/env bash
# The CPU per receipt (signing, as the writer does for each 200, and checking), with this checkout's
# record/ code built by the default preset. Prints figures, judges none.
#   service/bench/receipt.sh [RECEIPTS]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
cmake --build --preset default --target receipt-bench >/dev/null
bench=$(find build/default -name receipt-bench -type f -perm -u+x | head -1)
nproc_line="$(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "$nproc_line; OpenSSL $(openssl version | cut -d' ' -f2)"
"$bench" "${1:-20000}"
