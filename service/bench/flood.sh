#!/usr/bin/env bash
# Real submissions under a flood of requests that never complete, through nginx and straight at the
# service; builds nothing (build with the default preset first). Options go to flood.py.
top=$(cd "$(dirname "$0")/../.." && pwd)
export PYTHONPATH="$top/tests" PYTHONDONTWRITEBYTECODE=1
exec python3 "$(dirname "$0")/flood.py" "$@"
