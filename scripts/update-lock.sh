#!/usr/bin/env bash
# Finds, for each library of deps/http-stack.lock, the newest version of its Debian source package
# that the archive lists (bookworm and trixie, with their updates and security suites, and nothing
# else the machine's apt may have: not backports, which the security team does not cover) and serves
# whole, and rewrites the table's version and .dsc sum for it; the build options stay as they are.
#
#   scripts/update-lock.sh            # rewrite the table, print what changed
#   scripts/update-lock.sh --check    # only print what would change; exit status 1 when something
#                                     # would, 2 when the archive could not be asked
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
die() { echo "update-lock: $*" >&2; exit 2; }
verdict=""
scratch=""
# Whatever stops the script before its verdict (apt, a download) is "could not ask", never "current"
# nor "behind".
finish() {
  local status=$?
  [ -z "$scratch" ] || rm -rf "$scratch"
  if [ "$status" -ne 0 ] && [ -z "$verdict" ]; then
    exit 2
  fi
}
trap finish EXIT

install_packages dpkg-dev
ensure_deb_src

# Versions of a source package in the indexes, newest first.
listed_versions() {
  apt-cache "${ours[@]}" showsrc "$1" 2>/dev/null |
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
# apt with the project's source list alone, and indexes of its own.
mkdir -p "$scratch/apt/sources" "$scratch/apt/lists/partial"
chmod -R 0777 "$scratch/apt/lists"
cp "$deb_src_list" "$scratch/apt/sources/"
ours=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$scratch/apt/sources"
      -o Dir::State::Lists="$scratch/apt/lists")
as_root apt-get "${ours[@]}" --error-on=any update -qq || die "the archive's indexes could not be read"
table=$(cat "$(lock_file)")
changed=0
behind=""
while read -r package current _; do
  chosen="" sum=""
  while read -r version; do
    [ -n "$version" ] || continue
    dir="$scratch/$package-$version"
    mkdir "$dir"
    chmod 0777 "$dir"
    if (cd "$dir" && apt-get "${ours[@]}" source --download-only -q "$package=$version" >"$dir.log" 2>&1); then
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
  behind+="${behind:+, }$package $current -> $chosen"
  table=$(awk -v p="$package" -v v="$chosen" -v s="$sum" '
    $1 == p && /^[a-z0-9]/ { line = $0; sub(/[^ ]+[ ]+[^ ]+$/, "", line)
                             printf "%s%-*s  %s\n", line, 32, v, s; next }
    { print }' <<<"$table")
done < <(lock_rows)

if [ "$changed" -eq 0 ]; then
  say "the table is current"
elif [ -n "$check" ]; then
  # The last line says it all, for the scripts that quote it.
  say "the table is behind the archive: $behind (scripts/update-lock.sh rewrites it)"
  verdict=behind
  exit 1
else
  printf '%s\n' "$table" >"$(lock_file)"
  say "rewrote $(lock_file); build and test it, then commit it for review"
fi
