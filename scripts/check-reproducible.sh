#!/usr/bin/env bash
# Builds the program twice from the checkout's files, copied to two different paths and built in two
# different build folders, and fails unless the two are the same bytes. The release relies on this:
# anyone can rebuild a published program and compare.
#
#   scripts/check-reproducible.sh linux-x86_64|windows-x86_64 [--second-root DIR]
#
# The first build links the dependency prefix the build uses anyway (cmake/zorvik-deps.cmake). With
# --second-root, scripts/build-deps.sh first builds the whole stack again from deps/http-stack.lock
# into DIR/<target>, now, and the second build links that one: so the libraries too must come out
# the same from another root at another time, and their archives are compared as well.
# scripts/check-release-reproducible.sh does the same for the whole of dist/, from two clones.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/lib.sh"
target=${1:-}
second_root=""
if [ "${2:-}" = "--second-root" ]; then
  second_root=${3:?--second-root needs a folder}
  case "$second_root" in /*) ;; *) second_root="$PWD/$second_root" ;; esac
fi
case "$target" in
  linux-x86_64) program=zorvik-submit ;;
  windows-x86_64) program=zorvik-submit.exe ;;
  *)
    echo "usage: $0 linux-x86_64|windows-x86_64 [--second-root DIR]" >&2
    exit 2
    ;;
esac
say() { echo "check-reproducible $target: $*"; }
die() { echo "check-reproducible $target: $*" >&2; exit 1; }

prefixes=("$(deps_prefix "$target")")
if [ -n "$second_root" ]; then
  [ "${prefixes[0]}" != "$second_root/$target" ] || die "the second root is the first one"
  # The one variable build-deps.sh and the toolchain file read for this target decides.
  own=ZORVIK_LINUX_DEPS
  [ "$target" = windows-x86_64 ] && own=ZORVIK_WINDOWS_DEPS
  started=$SECONDS
  env "$own=$second_root/$target" "$top/scripts/build-deps.sh" "$target" --rebuild >/dev/null
  say "the stack built again into $second_root/$target in $((SECONDS - started)) s"
  prefixes+=("$second_root/$target")
  for archive in "${prefixes[0]}"/lib/*.a; do
    cmp -s "$archive" "${prefixes[1]}/lib/$(basename "$archive")" ||
      die "$(basename "$archive") differs between ${prefixes[0]} and ${prefixes[1]}"
  done
  say "the libraries of both roots are the same bytes: $(cd "${prefixes[1]}/lib" && ls -- *.a | tr '\n' ' ')"
else
  prefixes+=("${prefixes[0]}")
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zorvik-reproducible.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# Two places that differ in length and depth, and two moments.
places=("$scratch/a/zorvik" "$scratch/inna/sciezka/do/zrodel")
builds=("$scratch/a/zorvik/build" "$scratch/b/build-$target")
sums=()
for i in 0 1; do
  mkdir -p "${places[$i]}"
  (cd "$top" && git ls-files -z | tar --null -T - -cf -) | tar -xf - -C "${places[$i]}"
  [ "$i" -eq 1 ] && sleep 2
  if [ "$target" = linux-x86_64 ]; then
    configure=(-DZORVIK_STATIC_DEPS=ON -DZORVIK_DEPS_PREFIX="${prefixes[$i]}")
    variable=ZORVIK_LINUX_DEPS
  else
    configure=(-DCMAKE_TOOLCHAIN_FILE="${places[$i]}/cmake/mingw-w64-x86_64.cmake")
    variable=ZORVIK_WINDOWS_DEPS
  fi
  env "$variable=${prefixes[$i]}" cmake -S "${places[$i]}" -B "${builds[$i]}" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DZORVIK_TESTS=OFF -DZORVIK_SERVICE=OFF "${configure[@]}" >/dev/null
  cmake --build "${builds[$i]}" --target zorvik-submit >/dev/null
  sums+=("$(sha256sum <"${builds[$i]}/$program" | cut -d' ' -f1)")
done
if ! cmp -s "${builds[0]}/$program" "${builds[1]}/$program"; then
  echo "check-reproducible $target: the two builds of $program differ (${sums[0]} and ${sums[1]})" >&2
  cmp -l "${builds[0]}/$program" "${builds[1]}/$program" | head -n 20 >&2 || true
  exit 1
fi
say "$program built twice, the same bytes: ${sums[0]} (lock $(lock_hash))"
