#!/usr/bin/env bash
# Sets up, builds and runs the program on the given solution file (a path as seen from here).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
(cd "$top" && cmake --preset default >/dev/null && cmake --build --preset default >/dev/null)
exec "$top/build/default/zorvik-submit" "$@"
