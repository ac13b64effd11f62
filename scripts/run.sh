#!/usr/bin/env bash
# Sets up, builds and runs the program on the given solution file.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
cmake --preset default -S "$top" >/dev/null
cmake --build --preset default >/dev/null
exec "$top/build/default/zorvik-submit" "$@"
