#!/usr/bin/env bash
# Sets up, builds and runs every test: unit tests, the real program through pipes, a terminal and a
# local HTTPS service, the submission service; each fuzz target for a bounded time; then the same for
# the Windows program, cross-compiled and run under Wine.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/setup.sh

cmake --preset default
cmake --build --preset default
ctest --preset default

fuzz_seconds=${FUZZ_SECONDS:-30}
cmake --preset fuzz
cmake --build --preset fuzz
for target in fuzz_options fuzz_command_line fuzz_first_character; do
  log="build/fuzz/$target.log"
  if ! "build/fuzz/fuzz/$target" -max_total_time="$fuzz_seconds" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "$target found a failing input" >&2
    exit 1
  fi
  echo "$target: $(grep -E '^Done' "$log")"
done

# The Windows program: its libraries (built once, then reused), the cross build, and the same tables
# under Wine.
scripts/build-windows-deps.sh
cmake --preset windows
cmake --build --preset windows
ctest --preset windows
