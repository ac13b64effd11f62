#!/usr/bin/env bash
# Sets up, builds and runs every test: the code style, unit tests, the real program through pipes, a
# terminal and a local HTTPS service, the submission service and both together; each fuzz target for
# FUZZ_SECONDS (default 30); then the Windows program, cross-compiled and run under Wine.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/setup.sh

# One style for every C++ file of both programs.
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror

cmake --preset default
cmake --build --preset default
ctest --preset default

cmake --preset fuzz -DZORVIK_FUZZ_SECONDS="${FUZZ_SECONDS:-30}"
cmake --build --preset fuzz
ctest --preset fuzz

# The Windows program: its libraries (built once, then reused), the cross build, and the same tables
# under Wine.
scripts/build-windows-deps.sh
cmake --preset windows
cmake --build --preset windows
ctest --preset windows
