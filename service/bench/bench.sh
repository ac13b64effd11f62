#!/usr/bin/env bash
# Benchmark of zorvik-service behind nginx; builds nothing (build with the default preset first).
# Options go to bench.py, e.g. --seconds 10 --clients 32 --streams 2, or --compare record.
top=$(cd "$(dirname "$0")/../.." && pwd)
export PYTHONPATH="$top/tests" PYTHONDONTWRITEBYTECODE=1
exec python3 "$(dirname "$0")/bench.py" "$@"
