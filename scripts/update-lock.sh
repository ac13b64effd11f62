#!/usr/bin/env bash
# Finds, for each library of deps/http-stack.lock, the newest version of its Debian source package
# that the archive lists (bookworm and trixie, with their updates and security suites) and serves
# whole, and rewrites the table's version and .dsc sum for it; the build options stay as they are.
#
#   scripts/update-lock.sh            # rewrite the table, print what changed
#   scripts/update-lock.sh --check    # only print what would change
#
# A listed version whose files cannot be downloaded (the archive lists some security updates before
# it serves them) is passed over, and named. The result is a change of the release's inputs: build
# and test it (scripts/test.sh), then commit the table for review.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
check=""
[ "${1:-}" = "--check" ] && check=1
. "$top/scripts/lib.sh"
say() { echo "update-lock: $*"; }
die() { echo "update-lock: $*" >&2; exit 1; }

install_packages dpkg-dev
ensure_deb_src

# Versions of a source package in the indexes, newest first.
listed_versions() {
  apt-cache showsrc "$1" 2>/dev/null |
    awk -v p="$1" '/^Package:/ {ours = ($2 == p)} ours && /^Version:/ {print $2}' | sort -u |
    # dpkg's order, not sort's: an epoch, a tilde and +deb13u2 all count.
    python3 -c '
import functools, subprocess, sys
def compare(a, b):
    if a == b: return 0
    return -1 if subprocess.run(["dpkg", "--compare-versions", a, "lt", b]).returncode == 0 else 1
print("\n".join(sorted(sys.stdin.read().split(), key=functools.cmp_to_key(compare), reverse=True)))'
}

scratch=$(mktemp -d)
chmod 0755 "$scratch"
trap 'rm -rf "$scratch"' EXIT
table=$(cat "$(lock_file)")
changed=0
while read -r package current _; do
  chosen="" sum=""
  while read -r version; do
    [ -n "$version" ] || continue
    dir="$scratch/$package-$version"
    mkdir "$dir"
    chmod 0777 "$dir"
    if (cd "$dir" && apt-get source --download-only -q "$package=$version" >"$dir.log" 2>&1); then
      chosen=$version
      sum=$(sha256sum "$dir/${package}_"*.dsc | head -n 1 | cut -d' ' -f1)
      rm -rf "$dir"
      break
    fi
    say "$package $version is listed but cannot be fetched whole ($(grep -m 1 -E '^(E|Err):' "$dir.log" || echo 'no reason given'))"
    rm -rf "$dir"
  done < <(listed_versions "$package")
  [ -n "$chosen" ] || die "no version of $package can be fetched"
  if [ "$chosen" = "$current" ]; then
    say "$package $current: the newest that can be fetched"
    continue
  fi
  say "$package: $current -> $chosen"
  changed=1
  table=$(awk -v p="$package" -v v="$chosen" -v s="$sum" '
    $1 == p && /^[a-z0-9]/ { line = $0; sub(/[^ ]+[ ]+[^ ]+$/, "", line)
                             printf "%s%-*s  %s\n", line, 24, v, s; next }
    { print }' <<<"$table")
done < <(lock_rows)

if [ "$changed" -eq 0 ]; then
  say "the table is current"
elif [ -n "$check" ]; then
  say "the table would change (run without --check to rewrite it)"
else
  printf '%s\n' "$table" >"$(lock_file)"
  say "rewrote $(lock_file); build and test it, then commit it for review"
fi
