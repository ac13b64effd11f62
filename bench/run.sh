#!/usr/bin/env bash
# Sets up, builds and prints the benchmark figures (a benchmark, not a test). Needs root.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/setup.sh
for package in hyperfine time curl; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$package" >/dev/null
done
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
exec python3 bench/bench.py --program build/default/zorvik-submit "$@"
