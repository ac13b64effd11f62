#!/usr/bin/env bash
# Builds the Linux release program (its libraries first, once) and prints the benchmark figures
# (a benchmark, not a test). Needs root.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
. scripts/lib.sh
scripts/setup.sh
install_packages curl time
scripts/build-deps.sh linux-x86_64 >/dev/null
cmake --preset release-linux >/dev/null
cmake --build --preset release-linux --target zorvik-submit >/dev/null
export PYTHONPATH="$top/tests" PYTHONDONTWRITEBYTECODE=1
exec python3 client/bench/bench.py --program build/release-linux/zorvik-submit "$@"
