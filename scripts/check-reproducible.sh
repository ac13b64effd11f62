#!/usr/bin/env bash
# Builds the program twice from the checkout's files, copied to two different paths and built in two
# different build folders, against the same dependency prefix, and fails unless the two are the same
# bytes. The release relies on this: anyone can rebuild a published program and compare.
#
#   scripts/check-reproducible.sh linux-x86_64|windows-x86_64
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-}
root=${ZORVIK_DEPS_ROOT:-/opt/zorvik-deps}
case "$target" in
  linux-x86_64)
    prefix=${ZORVIK_LINUX_DEPS:-$root/$target}
    configure=(-DZORVIK_STATIC_DEPS=ON -DZORVIK_DEPS_PREFIX="$prefix")
    program=zorvik-submit
    ;;
  windows-x86_64)
    export ZORVIK_WINDOWS_DEPS=${ZORVIK_WINDOWS_DEPS:-$root/$target}
    configure=(-DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake")
    program=zorvik-submit.exe
    ;;
  *)
    echo "usage: $0 linux-x86_64|windows-x86_64" >&2
    exit 2
    ;;
esac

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
  cmake -S "${places[$i]}" -B "${builds[$i]}" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVIK_TESTS=OFF \
    -DZORVIK_SERVICE=OFF "${configure[@]}" >/dev/null
  cmake --build "${builds[$i]}" --target zorvik-submit >/dev/null
  sums+=("$(sha256sum <"${builds[$i]}/$program" | cut -d' ' -f1)")
done
if ! cmp -s "${builds[0]}/$program" "${builds[1]}/$program"; then
  echo "check-reproducible $target: the two builds of $program differ (${sums[0]} and ${sums[1]})" >&2
  cmp -l "${builds[0]}/$program" "${builds[1]}/$program" | head -n 20 >&2 || true
  exit 1
fi
echo "check-reproducible $target: $program built twice, the same bytes: ${sums[0]}"
