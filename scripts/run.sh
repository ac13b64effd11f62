#!/usr/bin/env bash
# Sets up, builds and runs the program on the given solution file (a path as seen from here).
# A build that still has the placeholder address runs the whole chain on this machine instead of
# failing to resolve it: the project's own service and nginx in a private network namespace, the
# program against them, then `zorvik-service verify` on the file (see local_chain.py).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/lib.sh"
"$top/scripts/setup.sh"
build="$top/build/default"
mkdir -p "$build"
# Quiet when the build works; the whole log when it does not.
if ! (cd "$top" && cmake --preset default && cmake --build --preset default) >"$build/run-build.log" 2>&1; then
  cat "$build/run-build.log" >&2
  exit 1
fi

# The placeholder is the default that client/CMakeLists.txt gives the address.
placeholder=$(sed -n 's/^set(ZORVIK_SUBMISSION_URL "\([^"]*\)" CACHE.*/\1/p' "$top/client/CMakeLists.txt")
address=$(sed -n 's/^ZORVIK_SUBMISSION_URL:[A-Z]*=//p' "$build/CMakeCache.txt")
if [ -z "$placeholder" ] || [ "$address" != "$placeholder" ]; then
  exec "$build/zorvik-submit" "$@"
fi
host=${address#https://}
host=${host%/}
as_root env PYTHONPATH="$top/tests" PYTHONDONTWRITEBYTECODE=1 python3 "$top/scripts/local_chain.py" \
  --client "$build/zorvik-submit" --service "$build/zorvik-service" --service-host "$host" -- "$@"
