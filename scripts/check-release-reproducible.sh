#!/usr/bin/env bash
# The release's promise, checked whole: two clean clones of the commit at two different paths, each
# with a dependency root of its own, built one after the other, give the same dist/ files, and
# BUILDINFO names the lock table both were built from. As root on a fresh Debian 12; a root that is
# missing or out of date is built on the way (a full stack takes minutes per target), so give two
# fresh ones to check the libraries too.
#
#   scripts/check-release-reproducible.sh ROOT_A ROOT_B [--url https://zgloszenia.example.pl/]
#
# The commit is HEAD, which must be committed: a release never comes from uncommitted files.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/lib.sh"
say() { echo "check-release-reproducible: $*"; }
die() { echo "check-release-reproducible: $*" >&2; exit 1; }
[ "$#" -ge 2 ] || die "usage: $0 ROOT_A ROOT_B [--url URL]"
roots=("$1" "$2")
url=https://zgloszenia.zorvik.example/
[ "${3:-}" = "--url" ] && url=${4:?--url needs an address}
for i in 0 1; do
  case "${roots[$i]}" in /*) ;; *) roots[$i]="$PWD/${roots[$i]}" ;; esac
done
[ "${roots[0]}" != "${roots[1]}" ] || die "the two roots must differ"
[ -z "$(git -C "$top" status --porcelain --untracked-files=no)" ] || die "commit first: HEAD is what is checked"
commit=$(git -C "$top" rev-parse HEAD)

scratch="$top/build/release-check"
rm -rf "$scratch"
places=("$scratch/a/zorvik" "$scratch/inna/sciezka/do/zrodel")
for i in 0 1; do
  git clone -q --no-local "$top" "${places[$i]}"
  git -C "${places[$i]}" checkout -q --detach "$commit"
  started=$SECONDS
  env -u ZORVIK_LINUX_DEPS -u ZORVIK_WINDOWS_DEPS ZORVIK_DEPS_ROOT="${roots[$i]}" \
    "${places[$i]}/scripts/release.sh" --url "$url" --dist "$scratch/dist-$i" >"$scratch/release-$i.log" 2>&1 ||
    die "the release from ${places[$i]} failed: $scratch/release-$i.log"
  say "clone $((i + 1)) at ${places[$i]}, root ${roots[$i]} (libraries built $(date -u -r "${roots[$i]}/linux-x86_64/zorvik-deps.stamp" +%H:%M:%S) and $(date -u -r "${roots[$i]}/windows-x86_64/zorvik-deps.stamp" +%H:%M:%S) UTC): $((SECONDS - started)) s"
done
if ! diff -r "$scratch/dist-0" "$scratch/dist-1" >/dev/null; then
  diff <(cd "$scratch/dist-0" && sha256sum -- *) <(cd "$scratch/dist-1" && sha256sum -- *) >&2 || true
  die "the two dist/ folders differ"
fi
lock=$(lock_hash)
grep -qxF "libraries deps/http-stack.lock sha256 $lock" "$scratch/dist-0/BUILDINFO" ||
  die "BUILDINFO does not name the lock table $lock"
say "the two dist/ folders are the same bytes (commit $commit, lock $lock):"
(cd "$scratch/dist-0" && sha256sum -- *)
