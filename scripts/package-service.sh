#!/usr/bin/env bash
# Builds the service's Debian package, zorvik-service_<version>_amd64.deb, from a clean clone of one
# commit, with debhelper (debian/ at the top of the project), on Debian 12 as root or with sudo:
#
#   scripts/package-service.sh [--commit REV] [--out DIR] [--work DIR]
#
# REV is HEAD unless given; the .deb goes into DIR (build/package/out), the clone and the build into
# --work (build/package/work, made anew). The last line printed is the .deb's path.
#
# The version is the project's (CMakeLists.txt) followed by the number of commits up to REV, e.g.
# 1.0.0+214: every later commit's package is an upgrade of an earlier one's. debian/changelog is written
# here, its one entry naming the commit and dated from it (SOURCE_DATE_EPOCH), so that two builds of
# one commit from clean clones, at any paths and times, give the same bytes.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/lib.sh"

rev=HEAD
out="$top/build/package/out"
work="$top/build/package/work"
usage() {
  sed -n '/^#   scripts\/package-service.sh/,/^#$/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while [ "$#" -gt 0 ]; do
  case "$1" in
    --commit) rev=${2:?}; shift 2 ;;
    --out) out=${2:?}; shift 2 ;;
    --work) work=${2:?}; shift 2 ;;
    *) usage ;;
  esac
done
say() { echo "package-service: $*" >&2; }
die() { echo "package-service: $*" >&2; exit 1; }
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac
case "$work" in /*) ;; *) work="$PWD/$work" ;; esac

install_packages git dpkg-dev debhelper cmake ninja-build pkg-config g++ \
  libboost-dev libcurl4-openssl-dev libpq-dev libsqlite3-dev libsodium-dev libssl-dev zlib1g-dev

# The commit count is the version: a shallow clone would give a smaller one.
[ "$(git -C "$top" rev-parse --is-shallow-repository)" = false ] ||
  die "$top is a shallow clone: the version counts every commit (git fetch --unshallow)"
commit=$(git -C "$top" rev-parse --verify "$rev^{commit}") || die "no commit $rev"
git -C "$top" cat-file -e "$commit:debian/control" 2>/dev/null || die "commit $commit has no debian/"

rm -rf "$work"
mkdir -p "$work"
source="$work/zorvik-service"
git clone -q --no-local --no-checkout "$top" "$source"
git -C "$source" checkout -q --detach "$commit"

base=$(sed -n 's/^project(zorvik VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
[ -n "$base" ] || die "no version in CMakeLists.txt"
version="$base+$(git -C "$source" rev-list --count "$commit")"
export SOURCE_DATE_EPOCH; SOURCE_DATE_EPOCH=$(git -C "$source" log -1 --format=%ct "$commit")
maintainer=$(sed -n 's/^Maintainer: //p' "$source/debian/control")
{
  echo "zorvik-service ($version) bookworm; urgency=medium"
  echo
  echo "  * Built from commit $commit."
  echo
  echo " -- $maintainer  $(LC_ALL=C date -u -R -d "@$SOURCE_DATE_EPOCH")"
} >"$source/debian/changelog"

say "zorvik-service $version from commit $commit, in $source"
# Whatever the caller's environment says, the same inputs: locale, time zone, umask, build options.
(
  cd "$source"
  umask 022
  env -u DEB_BUILD_PROFILES -u DEB_CFLAGS_APPEND -u DEB_CXXFLAGS_APPEND -u DEB_LDFLAGS_APPEND \
    LC_ALL=C.UTF-8 TZ=UTC DEB_BUILD_OPTIONS="parallel=${ZORVIK_PACKAGE_JOBS:-2}" \
    dpkg-buildpackage -b --no-sign >"$work/build.log" 2>&1
) || { tail -n 40 "$work/build.log" >&2; die "dpkg-buildpackage failed: $work/build.log"; }

arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb="zorvik-service_${version}_${arch}.deb"
[ -f "$work/$deb" ] || die "dpkg-buildpackage made no $deb"
mkdir -p "$out"
cp "$work/$deb" "$out/$deb"
say "$(du -k "$out/$deb" | cut -f1) KiB, sha256 $(sha256sum "$out/$deb" | cut -d' ' -f1)"
echo "$out/$deb"
