#!/usr/bin/env bash
# Signs a Windows program with Authenticode (osslsigncode), with the organiser's PKCS#12 file and a
# file holding its password; a time-stamp service (RFC 3161) keeps the signature valid after the
# certificate expires.
#
#   scripts/sign-exe.sh <in.exe> <out.exe> <key.p12> <password-file> [time-stamp URL]
set -euo pipefail
[ "$#" -ge 4 ] && [ "$#" -le 5 ] || {
  echo "usage: $0 <in.exe> <out.exe> <key.p12> <password-file> [time-stamp URL]" >&2
  exit 2
}
in=$1 out=$2 pkcs12=$3 password_file=$4 timestamp=${5:-}
. "$(dirname "$0")/lib.sh"
install_packages osslsigncode
[ -r "$pkcs12" ] || { echo "$0: cannot read the PKCS#12 file $pkcs12" >&2; exit 1; }
[ -r "$password_file" ] || { echo "$0: cannot read the password file $password_file" >&2; exit 1; }
stamp=()
[ -n "$timestamp" ] && stamp=(-ts "$timestamp")
rm -f "$out"
osslsigncode sign -pkcs12 "$pkcs12" -readpass "$password_file" -h sha256 -n "zorvik-submit" \
  "${stamp[@]}" -in "$in" -out "$out" >/dev/null
