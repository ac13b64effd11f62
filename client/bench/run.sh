#!/usr/bin/env bash
# Sets up, builds and prints the benchmark figures (a benchmark, not a test). Needs root.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
. scripts/lib.sh
scripts/setup.sh
install_packages hyperfine time curl
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
export PYTHONPATH="$top/tests" PYTHONDONTWRITEBYTECODE=1
exec python3 client/bench/bench.py --program build/default/zorvik-submit "$@"
