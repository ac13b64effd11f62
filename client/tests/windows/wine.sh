#!/usr/bin/env bash
# Runs a Windows program under Wine in the tests' prefix, quietly.
export WINEPREFIX="${ZORVIK_WINEPREFIX:?set ZORVIK_WINEPREFIX to the tests\' Wine prefix}"
export WINEDEBUG=-all
exec /usr/lib/wine/wine64 "$@"
