#!/usr/bin/env bash
# Builds the program's HTTP stack (zlib, OpenSSL, nghttp2, libcurl with HTTP and HTTPS only) as static
# libraries for one target, exactly as deps/http-stack.lock pins it: Debian's source packages, each an
# exact version whose .dsc has the sum in the table.
#
#   scripts/build-deps.sh linux-x86_64     # the release-linux preset links against it
#   scripts/build-deps.sh windows-x86_64   # cmake/mingw-w64-x86_64.cmake finds it
#   scripts/build-deps.sh <target> --rebuild   # even when the prefix is current
#
# The prefix is cmake/zorvik-deps.cmake's answer: $ZORVIK_LINUX_DEPS or $ZORVIK_WINDOWS_DEPS, else
# $ZORVIK_DEPS_ROOT/<target>, else /opt/zorvik-deps/<target>.
#
# Nothing floats: a version the archive does not serve, or a .dsc or tarball whose sum differs, stops
# the script with a message naming it, and the prefix stays as it was. scripts/update-lock.sh finds
# newer versions and rewrites the table; that change is a commit someone reviews.
#
# The libraries are reproducible: the sources are unpacked and built at one fixed path per target,
# under a lock, with that path and the prefix mapped away, archives written without dates, and each
# library's SOURCE_DATE_EPOCH taken from its Debian changelog. Two roots built at different times
# hold the same libraries.
#
# The prefix keeps a stamp: the table's hash, this script's hash and the compiler's version. While it
# matches, the script only checks and returns (about a second). The prefix also gets
# zorvik-deps.info (each library, its version and what it was built with), which BUILDINFO quotes.
# ZORVIK_KEEP_WORK=1 keeps the sources and build logs (they are kept anyway when a step fails).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-}
rebuild=""
[ "${2:-}" = "--rebuild" ] && rebuild=1
case "$target" in
  linux-x86_64 | windows-x86_64) ;;
  *)
    echo "usage: $0 linux-x86_64|windows-x86_64 [--rebuild]" >&2
    exit 2
    ;;
esac

say() { echo "build-deps $target: $*"; }
die() { echo "build-deps $target: $*" >&2; exit 1; }

. "$top/scripts/lib.sh"

# --- Packages -------------------------------------------------------------------------------------
packages=(dpkg-dev cmake ninja-build perl make xz-utils)
if [ "$target" = windows-x86_64 ]; then
  packages+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64)
  compiler_package=g++-mingw-w64-x86-64-posix
else
  packages+=(gcc g++ binutils)
  compiler_package=gcc-12
fi
install_packages "${packages[@]}"

prefix=$(deps_prefix "$target") || die "no dependency folder (see cmake/zorvik-deps.cmake)"
triplet=x86_64-w64-mingw32
stamp_name=zorvik-deps.stamp
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -gt 2 ] || jobs=2

stamp="lock $(lock_hash)
script $(sha256sum <"$0" | cut -d' ' -f1)
compiler $compiler_package $(dpkg-query -W -f='${Version}' "$compiler_package")
binutils $(dpkg-query -W -f='${Package} ${Version}' "${packages[@]}" | awk '$1 ~ /^binutils/ {print $1, $2}')"

if [ -z "$rebuild" ] && [ -f "$prefix/$stamp_name" ] && [ "$(cat "$prefix/$stamp_name")" = "$stamp" ]; then
  say "up to date: lock $(lock_hash), $(lock_rows | awk '{printf "%s%s %s", sep, $1, $2; sep = ", "}')"
  echo "$prefix"
  exit 0
fi

started=$SECONDS
# One fixed place per target, whatever the prefix or checkout: the build path then cannot make two
# builds differ (OpenSSL, for one, records its compiler command line in libcrypto). It belongs to
# whoever builds and nobody else may write there, since what is unpacked there ends up in a release.
work_root=/var/tmp/zorvik-deps-build
if [ ! -d "$work_root" ]; then
  as_root install -d -m 0755 -o "$(id -u)" -g "$(id -g)" "$work_root"
fi
[ "$(stat -c %u "$work_root")" = "$(id -u)" ] ||
  die "$work_root belongs to another user; remove it or build as $(stat -c %U "$work_root")"
chmod 0755 "$work_root"
exec 9>"$work_root/$target.lock"
flock 9
work="$work_root/$target"
rm -rf "$work"
mkdir "$work"
trap 'status=$?; [ "$status" -eq 0 ] || echo "build-deps $target: failed; sources and logs are in $work" >&2' EXIT

# --- Sources --------------------------------------------------------------------------------------
ensure_deb_src

# Downloads one row's source package, checks its .dsc against the table and the tarballs against the
# .dsc, and unpacks it with Debian's patches applied into $work/<package>/src.
declare -A version source_dir
fetch_source() {
  local package=$1 wanted=$2 dsc_sum=$3 dir="$work/$1" log="$work/$1.fetch.log" dsc
  mkdir "$dir"
  # apt's download user must be able to write here.
  chmod 0777 "$dir"
  if ! (cd "$dir" && apt-get source --download-only -q "$package=$wanted" >"$log" 2>&1); then
    # Indexes older than the table: one update, then the verdict.
    as_root apt-get update -qq
    (cd "$dir" && apt-get source --download-only -q "$package=$wanted" >"$log" 2>&1) ||
      die "the archive does not serve $package $wanted ($(grep -m 1 -E '^(E|Err):' "$log" || tail -n 1 "$log")); the lock table names a version that cannot be fetched: scripts/update-lock.sh lists what can"
  fi
  chmod 0755 "$dir"
  dsc=$(find "$dir" -maxdepth 1 -name "${package}_*.dsc" | head -n 1)
  [ -n "$dsc" ] || die "apt-get source gave no .dsc for $package $wanted"
  [ "$(sha256sum <"$dsc" | cut -d' ' -f1)" = "$dsc_sum" ] ||
    die "$(basename "$dsc") does not have the sum in the lock table ($dsc_sum)"
  # The .dsc names each file's SHA-256; dpkg-source checks them too, but a failure here names the file.
  awk '/^Checksums-Sha256:/ {on = 1; next} /^[^ ]/ {on = 0} on && NF == 3 {print $1 "  " $3}' "$dsc" >"$dir/SHA256SUMS"
  [ -s "$dir/SHA256SUMS" ] || die "$(basename "$dsc") lists no SHA-256 sums"
  (cd "$dir" && sha256sum --quiet -c SHA256SUMS) >>"$log" 2>&1 ||
    die "a file of $package $wanted does not match its .dsc: $(grep -m 1 FAILED "$log")"
  (cd "$dir" && dpkg-source --require-strong-checksums -x "$(basename "$dsc")" src) >>"$log" 2>&1 ||
    die "dpkg-source could not unpack $package $wanted (log: $log)"
  version[$package]=$wanted
  source_dir[$package]="$dir/src"
}

# Every source is fetched before the prefix is touched, so a failed download leaves it as it was.
while read -r package wanted dsc_sum; do
  fetch_source "$package" "$wanted" "$dsc_sum"
done < <(lock_rows)
say "lock $(lock_hash): $(lock_rows | awk '{printf "%s%s %s", sep, $1, $2; sep = ", "}')"

# --- Prefix ---------------------------------------------------------------------------------------
# It is emptied before a rebuild, so refuse a folder that this script did not make.
building_mark=.zorvik-deps-building
if [ -d "$prefix" ] && [ -n "$(ls -A "$prefix")" ] &&
   [ ! -e "$prefix/$stamp_name" ] && [ ! -e "$prefix/$building_mark" ]; then
  die "$prefix holds files this script did not install; choose another prefix"
fi
if ! mkdir -p "$prefix" 2>/dev/null || [ ! -w "$prefix" ]; then
  as_root mkdir -p "$prefix"
  as_root chown "$(id -u):$(id -g)" "$prefix"
fi
find "$prefix" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
touch "$prefix/$building_mark"
mkdir -p "$prefix/include" "$prefix/lib"

# Runs a build step with its output in a log, shown only when the step fails.
logged() {
  local log=$1
  shift
  if ! "$@" >>"$log" 2>&1; then
    tail -n 60 "$log" >&2
    die "failed: $* (full log: $log)"
  fi
}

# A CMake configure step of a row: an option of the table that the project does not know (renamed in
# a newer version, say) stops the build instead of being passed over.
configured() {
  local unused
  logged "$log" "$@"
  unused=$(sed -n '/Manually-specified variables were not used/,/^--/p' "$log" | awk 'NF == 1 && $1 ~ /^[A-Z]/ {print $1}')
  [ -z "$unused" ] || die "$package does not know these options: $(tr '\n' ' ' <<<"$unused")"
}

# Source paths and the prefix are left out of what the compilers write (assertion texts, debug
# information), so neither the build folder nor the root can change a byte.
prefix_map="-ffile-prefix-map=$work=/build -ffile-prefix-map=$prefix=/zorvik-deps"
cmake_common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib)
if [ "$target" = windows-x86_64 ]; then
  cmake_common+=(-DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake")
  # The toolchain file asks cmake/zorvik-deps.cmake too; this prefix is the one it must find.
  export ZORVIK_WINDOWS_DEPS="$prefix"
else
  # Position-independent, as Debian's compiler makes every program a PIE.
  cmake_common+=(-DCMAKE_POSITION_INDEPENDENT_CODE=ON)
fi

# One function per row: how that library is configured, built and installed into $prefix, in its
# unpacked source ($PWD), with the table's options in "$@". What differs by target is here; what is
# the same for both is in the table.
build_zlib() {
  local host=() flags="-O2 -fPIC"
  # CHOST makes zlib's configure take mingw's tools and names. The static library alone, so nothing
  # can end up needing zlib1.dll.
  [ "$target" = windows-x86_64 ] && host=(CHOST=$triplet CC=$triplet-gcc-posix) flags="-O2"
  logged "$log" env "${host[@]}" ARFLAGS=rcD CFLAGS="$flags $prefix_map" \
    ./configure "$@" --prefix="$prefix" --libdir="$prefix/lib"
  logged "$log" make -j"$jobs" libz.a
  logged "$log" make install
  rm -rf "$prefix/share/man"
  info_line="static"
}

build_openssl() {
  local configure_target=(linux-x86_64 --openssldir=/etc/ssl)
  # OPENSSLDIR /etc/ssl: where Debian, Ubuntu, Arch and openSUSE keep openssl.cnf (Fedora keeps it
  # in /etc/pki/tls, which OPENSSL_CONF reaches). The roots are found by the program itself.
  [ "$target" = windows-x86_64 ] &&
    configure_target=(mingw64 --cross-compile-prefix="$triplet-" CC=gcc-posix CXX=g++-posix)
  # libcrypto records its prefix (where it would look for modules, of which it has none). It is
  # configured with the default prefix whatever the real one, and installed there through DESTDIR,
  # so that a prefix elsewhere gets the same bytes.
  local fixed=/opt/zorvik-deps/$target
  logged "$log" ./Configure "${configure_target[@]}" "$@" --prefix="$fixed" --libdir=lib \
    "-ffile-prefix-map=$work=/build"
  logged "$log" make -j"$jobs" build_libs
  logged "$log" make install_dev DESTDIR="$work/openssl-install"
  cp -a "$work/openssl-install$fixed/." "$prefix/"
  # Its pkg-config files name the prefix it was configured with.
  sed -i "s|$fixed|$prefix|g" "$prefix"/lib/pkgconfig/{libcrypto,libssl,openssl}.pc
  rm -rf "$prefix/share/man" "$prefix/share/doc"
  info_line="$*"
}

build_nghttp2() {
  local extra=()
  # HAVE_CLOCK_GETTIME=0: mingw-w64 has both clock_gettime and GetTickCount64, and with both nghttp2
  # calls a helper it never defines (undefined time_now_sec at link time); GetTickCount64 it is.
  [ "$target" = windows-x86_64 ] && extra=(-DHAVE_CLOCK_GETTIME=0)
  configured cmake -S . -B "$work/nghttp2-build" "${cmake_common[@]}" -DCMAKE_C_FLAGS="$prefix_map" \
    "$@" "${extra[@]}"
  logged "$log" cmake --build "$work/nghttp2-build" -j "$jobs"
  logged "$log" cmake --install "$work/nghttp2-build"
  info_line="$*"
}

build_curl() {
  local flags="$prefix_map" extra=()
  if [ "$target" = windows-x86_64 ]; then
    # NGHTTP2_STATICLIB: without it nghttp2.h declares its functions dllimport and the link fails
    # on __imp_nghttp2_*. OpenSSL, not Schannel, so that both programs speak TLS the same way.
    flags+=" -DNGHTTP2_STATICLIB"
    extra=(-DCURL_USE_SCHANNEL=OFF -DUSE_WIN32_IDN=OFF)
  else
    # arc4random is glibc 2.36's; curl has its own random source, and without it the program runs
    # on glibc 2.35 (Ubuntu 22.04) too.
    extra=(-DHAVE_ARC4RANDOM=0)
  fi
  # Only this prefix's libraries, never the build machine's.
  configured env PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH= \
    cmake -S . -B "$work/curl-build" "${cmake_common[@]}" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_PREFIX_PATH="$prefix" -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=TRUE \
    -DNGHTTP2_INCLUDE_DIR="$prefix/include" -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" \
    -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a" \
    "$@" "${extra[@]}"
  logged "$log" cmake --build "$work/curl-build" -j "$jobs"
  logged "$log" cmake --install "$work/curl-build"
  rm -rf "$prefix/share/man"
  info_line="protocols $(sh "$prefix/bin/curl-config" --protocols | tr '\n' ' ' | sed 's/ $//');"
  info_line+=" features $(sh "$prefix/bin/curl-config" --features | tr '\n' ' ' | sed 's/ $//')"
}

declare -A seconds
info="$work/zorvik-deps.info"
echo "lock $(lock_hash) (deps/http-stack.lock)" >"$info"
while read -r package wanted _; do
  say "building $package $wanted"
  start=$SECONDS
  log="$work/$package.log"
  info_line=""
  read -r -a options <<<"$(lock_options "$package")"
  (
    cd "${source_dir[$package]}"
    # Each library's own date, from its Debian changelog, wherever a tool would write the time.
    export SOURCE_DATE_EPOCH; SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l debian/changelog -STimestamp)
    "build_$package" "${options[@]}"
    echo "$package $wanted (Debian source package $package): $info_line" >>"$info"
  )
  seconds[$package]=$((SECONDS - start))
done < <(lock_rows)

# --- Check ----------------------------------------------------------------------------------------
# Links a small client through CMake's packages exactly as the program's build will, so a library
# that builds but does not link (or would need a DLL or a shared library beyond glibc) never gets a
# stamp.
say "checking that a client links"
log="$work/check.log"
mkdir -p "$work/check"
cat >"$work/check/CMakeLists.txt" <<'CHECK'
cmake_minimum_required(VERSION 3.25)
project(check LANGUAGES C)
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(CURL REQUIRED CONFIG)
add_executable(check check.c)
target_link_libraries(check PRIVATE CURL::libcurl)
CHECK
cat >"$work/check/check.c" <<'CHECK'
#include <curl/curl.h>
int main(void) {
  curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
  CURL *curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_2TLS);
  curl_easy_cleanup(curl);
  return (info->features & CURL_VERSION_HTTP2) && (info->features & CURL_VERSION_SSL) &&
         (info->features & CURL_VERSION_LIBZ) ? 0 : 1;
}
CHECK
logged "$log" cmake -S "$work/check" -B "$work/check/build" "${cmake_common[@]}" \
  -DCMAKE_PREFIX_PATH="$prefix" -DOPENSSL_ROOT_DIR="$prefix" -DZLIB_ROOT="$prefix"
logged "$log" cmake --build "$work/check/build"
check_program="$work/check/build/check"
[ "$target" = windows-x86_64 ] && check_program+=.exe
python3 "$top/scripts/check-imports.py" "$check_program" >>"$log" 2>&1 ||
  die "the check client needs more than the system gives: $(tail -n 1 "$log")"
if [ "$target" = linux-x86_64 ]; then
  "$check_program" || die "the check client's libcurl lacks HTTP/2, TLS or zlib"
fi

mv "$info" "$prefix/zorvik-deps.info"
printf '%s\n' "$stamp" >"$prefix/$stamp_name"
rm -f "$prefix/$building_mark"
trap - EXIT
if [ -n "${ZORVIK_KEEP_WORK:-}" ]; then
  say "sources and logs kept in $work"
else
  rm -rf "$work"
fi

while read -r package _; do
  say "$package: ${seconds[$package]} s"
done < <(lock_rows)
say "all, with downloads and the check: $((SECONDS - started)) s"
echo "$prefix"
