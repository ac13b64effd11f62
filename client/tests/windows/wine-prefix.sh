#!/usr/bin/env bash
# start: a fresh Wine prefix for the tests and one wineserver that stays, so that every later start
# is fast. stop: ends that wineserver. The server runs on the real clock: one started under a faked
# clock makes Wine think the prefix needs an update.
set -euo pipefail
export WINEPREFIX="${ZORVIK_WINEPREFIX:?}" WINEDEBUG=-all
unset LD_PRELOAD FAKETIME
case "${1:-}" in
  start)
    /usr/lib/wine/wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
    /usr/lib/wine/wine64 wineboot -i </dev/null >/dev/null 2>&1
    ;;
  stop)
    /usr/lib/wine/wineserver -k 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
