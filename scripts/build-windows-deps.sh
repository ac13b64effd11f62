#!/usr/bin/env bash
# The Windows libraries alone, under the name earlier scripts and notes use:
#   scripts/build-windows-deps.sh   is   scripts/build-deps.sh windows-x86_64
exec "$(dirname "$0")/build-deps.sh" windows-x86_64 "$@"
