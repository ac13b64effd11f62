#!/usr/bin/env bash
# Builds the program's HTTP stack (OpenSSL, nghttp2, libcurl with HTTP and HTTPS only, zlib) as static
# libraries from Debian 12's own patched source packages, for one target:
#
#   scripts/build-deps.sh linux-x86_64     # prefix: $ZORVIK_LINUX_DEPS or $ZORVIK_DEPS_ROOT/linux-x86_64
#   scripts/build-deps.sh windows-x86_64   # prefix: $ZORVIK_WINDOWS_DEPS or $ZORVIK_DEPS_ROOT/windows-x86_64
#   scripts/build-deps.sh <target> --rebuild   # even when the prefix is current
#
# ZORVIK_DEPS_ROOT defaults to /opt/zorvik-deps. The Linux prefix is what the `release-linux` preset
# links against; the Windows one is what cmake/mingw-w64-x86_64.cmake finds. zlib comes from Debian's
# zlib source package for Linux and from libz-mingw-w64-dev (built from that same source) for Windows.
#
# The libraries are reproducible: the sources are unpacked and built at one fixed path per target,
# under a lock, with the build path mapped away, archives written without dates, and each library's
# SOURCE_DATE_EPOCH taken from its Debian changelog. So two machines given the same package versions
# get the same bytes.
#
# The prefix keeps a stamp naming the package versions it was built from; while those match, the
# script only checks and returns (about a second), so builds and CI runs reuse it. A full build takes
# 6 to 10 minutes on 2 cores, most of it OpenSSL and curl's configure checks. The prefix also gets
# zorvik-deps.info: each library, its Debian source version and what it was built with.
# ZORVIK_KEEP_WORK=1 keeps the sources and build logs (they are kept anyway when a step fails).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-}
rebuild=""
[ "${2:-}" = "--rebuild" ] && rebuild=1
root=${ZORVIK_DEPS_ROOT:-/opt/zorvik-deps}
case "$target" in
  linux-x86_64) prefix=${ZORVIK_LINUX_DEPS:-$root/$target} ;;
  windows-x86_64) prefix=${ZORVIK_WINDOWS_DEPS:-$root/$target} ;;
  *)
    echo "usage: $0 linux-x86_64|windows-x86_64 [--rebuild]" >&2
    exit 2
    ;;
esac
case "$prefix" in
  /*) ;;
  *) prefix="$PWD/$prefix" ;;
esac
prefix=${prefix%/}
toolchain="$top/cmake/mingw-w64-x86_64.cmake"
# The toolchain file reads it too, so that CMake finds what this script installs.
[ "$target" = windows-x86_64 ] && export ZORVIK_WINDOWS_DEPS="$prefix"
triplet=x86_64-w64-mingw32
mingw_root=/usr/$triplet
stamp_name=zorvik-deps.stamp
# Bump when a configure option below or the toolchain file changes what gets built, so that existing
# prefixes are rebuilt.
recipe=4
jobs=$(nproc 2>/dev/null || echo 2)

say() { echo "build-deps $target: $*"; }
die() { echo "build-deps $target: $*" >&2; exit 1; }

. "$top/scripts/lib.sh"

# --- Packages -------------------------------------------------------------------------------------
packages=(dpkg-dev cmake ninja-build perl make)
if [ "$target" = windows-x86_64 ]; then
  packages+=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev)
  compiler_package=g++-mingw-w64-x86-64-posix
else
  packages+=(gcc g++ binutils)
  compiler_package=gcc-12
fi
install_packages "${packages[@]}"

# --- Debian's source archive ----------------------------------------------------------------------
deb_src_configured() {
  grep -qsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list && return 0
  grep -qsiE '^Types:.*[[:space:]]deb-src([[:space:]]|$)' /etc/apt/sources.list.d/*.sources
}

# Prints "URI suite" for each bookworm suite the machine already takes binary packages from, so
# that sources come from the very same mirror.
bookworm_archives() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk '$1 == "deb" {
           i = 2
           if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
           if ($(i + 1) ~ /^bookworm(-updates|-security)?$/) print $i, $(i + 1)
         }' "$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk 'function flush(   u, s, nu, ns, uris, suites) {
           if (types ~ /(^|[[:space:]])deb([[:space:]]|$)/ && enabled !~ /^[Nn]o$/) {
             nu = split(uri, uris, /[[:space:]]+/); ns = split(suite, suites, /[[:space:]]+/)
             for (u = 1; u <= nu; u++) for (s = 1; s <= ns; s++)
               if (uris[u] != "" && suites[s] ~ /^bookworm(-updates|-security)?$/) print uris[u], suites[s]
           }
           types = uri = suite = enabled = ""
         }
         /^[[:space:]]*#/ { next }
         /^[[:space:]]*$/ { flush(); next }
         { field = tolower($1); sub(/:.*/, "", field); value = $0; sub(/^[^:]*:[[:space:]]*/, "", value)
           if (field == "types") types = value
           else if (field == "uris") uri = value
           else if (field == "suites") suite = value
           else if (field == "enabled") enabled = value }
         END { flush() }' "$file"
  done
}

add_deb_src() {
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  local list=/etc/apt/sources.list.d/zorvik-debian-src.sources
  local archives
  [ -f "$keyring" ] || die "$keyring is missing (package debian-archive-keyring)"
  archives=$(bookworm_archives | sort -u)
  if [ -z "$archives" ]; then
    archives=$'http://deb.debian.org/debian bookworm\nhttp://deb.debian.org/debian bookworm-updates'
    archives+=$'\nhttp://deb.debian.org/debian-security bookworm-security'
  fi
  local text="" uri
  for uri in $(awk '{print $1}' <<<"$archives" | sort -u); do
    [ -n "$text" ] && text+=$'\n'
    text+="Types: deb-src"$'\n'"URIs: $uri"$'\n'
    text+="Suites: $(awk -v u="$uri" '$1 == u {printf "%s%s", sep, $2; sep = " "}' <<<"$archives")"$'\n'
    text+="Components: main"$'\n'"Signed-By: $keyring"$'\n'
  done
  say "adding Debian's source archive as $list"
  printf '%s' "$text" | as_root tee "$list" >/dev/null
  as_root apt-get update -qq
}

deb_src_configured || add_deb_src

# Versions of a source package in the indexes, newest first.
source_versions() {
  local -a list=()
  local version i j
  while read -r version; do
    list+=("$version")
  done < <(apt-cache showsrc "$1" 2>/dev/null |
           awk -v p="$1" '/^Package:/ {ours = ($2 == p)} ours && /^Version:/ {print $2}' | sort -u)
  for ((i = 1; i < ${#list[@]}; i++)); do
    version=${list[i]}
    j=$((i - 1))
    while ((j >= 0)) && dpkg --compare-versions "${list[j]}" lt "$version"; do
      list[j + 1]=${list[j]}
      j=$((j - 1))
    done
    list[j + 1]=$version
  done
  if [ "${#list[@]}" -gt 0 ]; then printf '%s\n' "${list[@]}"; fi
}

libraries=(openssl nghttp2 curl)
[ "$target" = linux-x86_64 ] && libraries+=(zlib)
declare -A candidates
for library in "${libraries[@]}"; do
  candidates[$library]=$(source_versions "$library")
  if [ -z "${candidates[$library]}" ]; then
    # deb-src is configured but its index was never downloaded.
    as_root apt-get update -qq
    candidates[$library]=$(source_versions "$library")
  fi
  [ -n "${candidates[$library]}" ] ||
    die "apt-get source finds no $library; is a deb-src entry for bookworm main enabled?"
done

stamp_head="recipe $recipe
compiler $compiler_package $(dpkg-query -W -f='${Version}' "$compiler_package")
binutils $(dpkg-query -W -f='${Package} ${Version}' "${packages[@]}" | awk '$1 ~ /^binutils/ {print $1, $2}')"
if [ "$target" = windows-x86_64 ]; then
  stamp_head+="
zlib-binary libz-mingw-w64-dev $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)"
fi

# The archive mirror may list a version whose source files it does not serve (seen for
# bookworm-security). The stamp then names the version built and the newer ones that could not be
# downloaded, and stays current until the indexes list something else.
prefix_is_current() {
  local stamp="$prefix/$stamp_name" library built version
  [ -f "$stamp" ] || return 1
  [ "$(head -n "$(wc -l <<<"$stamp_head")" "$stamp")" = "$stamp_head" ] || return 1
  for library in "${libraries[@]}"; do
    built=$(awk -v p="$library" '$1 == p {print $2}' "$stamp")
    [ -n "$built" ] || return 1
    while read -r version; do
      [ "$version" = "$built" ] && continue 2
      grep -qxF "unavailable $library $version" "$stamp" || return 1
    done <<<"${candidates[$library]}"
    return 1
  done
  return 0
}

if [ -z "$rebuild" ] && prefix_is_current; then
  say "up to date: $(awk '$1 != "unavailable" && $1 != "recipe" && $1 != "binutils" {printf "%s%s %s", sep, $1, $NF; sep = ", "}' "$prefix/$stamp_name")"
  echo "$prefix"
  exit 0
fi

started=$SECONDS
# One fixed place per target, whatever the prefix or checkout: the build path then cannot make two
# builds differ (OpenSSL, for one, records its compiler command line in libcrypto).
work_root=/var/tmp/zorvik-deps-build
if ! mkdir -p "$work_root" 2>/dev/null || [ ! -w "$work_root" ]; then
  as_root mkdir -p "$work_root"
  as_root chmod 1777 "$work_root"
fi
exec 9>"$work_root/$target.lock"
flock 9
work="$work_root/$target"
rm -rf "$work"
mkdir "$work"
trap 'status=$?; [ "$status" -eq 0 ] || echo "build-deps $target: failed; sources and logs are in $work" >&2' EXIT

# Unpacks the newest version of a source package that can be downloaded (Debian's patches applied)
# and sets ${version[$1]} and ${source_dir[$1]}; the versions passed over go into the stamp.
declare -A version source_dir
unavailable=""
fetch_source() {
  local library=$1 candidate dir
  for candidate in ${candidates[$library]}; do
    dir="$work/$library"
    mkdir "$dir"
    if (cd "$dir" && apt-get source -q "$library=$candidate" >"$dir.fetch.log" 2>&1); then
      version[$library]=$candidate
      source_dir[$library]=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1)
      return 0
    fi
    echo "build-deps $target: warning: $library $candidate is listed but apt-get source failed" \
         "($(grep -m 1 '^E:' "$dir.fetch.log" || tail -n 1 "$dir.fetch.log")); trying an older one" >&2
    unavailable+="unavailable $library $candidate"$'\n'
    rm -rf "$dir"
  done
  die "no version of $library could be fetched with apt-get source"
}

# Fetched before the prefix is touched, so a failed download leaves a working prefix as it was.
for library in "${libraries[@]}"; do
  fetch_source "$library"
done
say "Debian's sources: $(for l in "${libraries[@]}"; do printf '%s %s  ' "$l" "${version[$l]}"; done)"
openssl_version=${version[openssl]}
nghttp2_version=${version[nghttp2]}
curl_version=${version[curl]}
openssl_src=${source_dir[openssl]}
nghttp2_src=${source_dir[nghttp2]}
curl_src=${source_dir[curl]}

# Each library's own date, from its Debian changelog, wherever a tool would write the time.
changelog_epoch() {
  dpkg-parsechangelog -l "${source_dir[$1]}/debian/changelog" -STimestamp
}
# Source paths are left out of what the compilers write (assertion texts, debug information).
prefix_map="-ffile-prefix-map=$work=/build"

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

# Runs a build step with its output in a log, shown only when the step fails.
logged() {
  local log=$1
  shift
  if ! "$@" >>"$log" 2>&1; then
    tail -n 60 "$log" >&2
    die "failed: $* (full log: $log)"
  fi
}

declare -A seconds
info="$work/zorvik-deps.info"
: >"$info"
mkdir -p "$prefix/include" "$prefix/lib"

if [ "$target" = windows-x86_64 ]; then
  cmake_target=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
  openssl_target=(mingw64 --cross-compile-prefix="$triplet-" CC=gcc-posix CXX=g++-posix)
  # NGHTTP2_STATICLIB: without it nghttp2.h declares its functions dllimport and the link fails on
  # __imp_nghttp2_*.
  curl_flags="-DNGHTTP2_STATICLIB $prefix_map"
  # No CA bundle or path is built in: a Linux path means nothing on Windows.
  curl_target=(-DCURL_USE_SCHANNEL=OFF -DUSE_WIN32_IDN=OFF)
  # zlib: the static library only. The import library libz.dll.a stays behind in $mingw_root, so
  # nothing here can end up needing zlib1.dll.
  zlib_binary=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
  cp "$mingw_root/include/zlib.h" "$mingw_root/include/zconf.h" "$prefix/include/"
  cp "$mingw_root/lib/libz.a" "$prefix/lib/"
  echo "zlib libz-mingw-w64-dev $zlib_binary (Debian's mingw-w64 build of the zlib source package): static" >>"$info"
else
  # Position-independent, as Debian's compiler makes every program a PIE.
  cmake_target=(-DCMAKE_POSITION_INDEPENDENT_CODE=ON)
  # OPENSSLDIR /etc/ssl: where Debian, Ubuntu, Arch and openSUSE keep openssl.cnf (Fedora keeps it in
  # /etc/pki/tls, which OPENSSL_CONF reaches). The roots are found by the program itself.
  openssl_target=(linux-x86_64 --openssldir=/etc/ssl)
  curl_flags="$prefix_map"
  # No CA bundle or path is built in: the program finds the system's roots itself, on any layout.
  # arc4random is glibc 2.36's; curl has its own random source, and without it the program runs on
  # glibc 2.35 (Ubuntu 22.04) too.
  curl_target=(-DHAVE_ARC4RANDOM=0)

  say "building zlib ${version[zlib]}"
  start=$SECONDS
  log="$work/zlib.log"
  (
    cd "${source_dir[zlib]}"
    export SOURCE_DATE_EPOCH; SOURCE_DATE_EPOCH=$(changelog_epoch zlib)
    logged "$log" env CFLAGS="-O2 -fPIC $prefix_map" ./configure --static --prefix="$prefix" --libdir="$prefix/lib"
    logged "$log" make -j"$jobs" libz.a
    logged "$log" make install
  )
  rm -rf "$prefix/share/man"
  seconds[zlib]=$((SECONDS - start))
  echo "zlib ${version[zlib]} (Debian source package zlib): static" >>"$info"
fi

# --- OpenSSL --------------------------------------------------------------------------------------
say "building OpenSSL $openssl_version"
start=$SECONDS
log="$work/openssl.log"
# Nothing the program does not use: no engines or loadable modules, no legacy ciphers, no
# compression at the TLS layer.
openssl_options=(no-shared no-tests no-engine no-module no-dso no-legacy no-comp)
# libcrypto records its prefix (where it would look for modules, of which it has none). It is
# configured with the default prefix whatever the real one, and installed there through DESTDIR, so
# that a prefix elsewhere gets the same bytes.
openssl_prefix=/opt/zorvik-deps/$target
(
  cd "$openssl_src"
  # mkbuildinf.pl dates the build from SOURCE_DATE_EPOCH.
  export SOURCE_DATE_EPOCH; SOURCE_DATE_EPOCH=$(changelog_epoch openssl)
  logged "$log" ./Configure "${openssl_target[@]}" "${openssl_options[@]}" \
    --prefix="$openssl_prefix" --libdir=lib "$prefix_map"
  logged "$log" make -j"$jobs" build_libs
  logged "$log" make install_dev DESTDIR="$work/openssl-install"
)
cp -a "$work/openssl-install$openssl_prefix/." "$prefix/"
# Its pkg-config files name the prefix it was configured with.
sed -i "s|$openssl_prefix|$prefix|g" "$prefix"/lib/pkgconfig/{libcrypto,libssl,openssl}.pc
rm -rf "$prefix/share/man" "$prefix/share/doc"
seconds[openssl]=$((SECONDS - start))
echo "openssl $openssl_version (Debian source package openssl): ${openssl_options[*]}" >>"$info"

cmake_common=(
  -G Ninja
  "${cmake_target[@]}"
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$prefix"
  -DCMAKE_INSTALL_LIBDIR=lib
)

# --- nghttp2 --------------------------------------------------------------------------------------
say "building nghttp2 $nghttp2_version"
start=$SECONDS
log="$work/nghttp2.log"
nghttp2_target=()
# HAVE_CLOCK_GETTIME=0: mingw-w64 has both clock_gettime and GetTickCount64, and with both 1.52.0
# calls a helper it never defines (undefined time_now_sec at link time); GetTickCount64 it is.
[ "$target" = windows-x86_64 ] && nghttp2_target=(-DHAVE_CLOCK_GETTIME=0)
(
  export SOURCE_DATE_EPOCH; SOURCE_DATE_EPOCH=$(changelog_epoch nghttp2)
  logged "$log" cmake -S "$nghttp2_src" -B "$work/nghttp2-build" "${cmake_common[@]}" \
    -DCMAKE_C_FLAGS="$prefix_map" \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DWITH_JEMALLOC=OFF -DWITH_LIBXML2=OFF \
    "${nghttp2_target[@]}"
  logged "$log" cmake --build "$work/nghttp2-build" -j "$jobs"
  logged "$log" cmake --install "$work/nghttp2-build"
)
seconds[nghttp2]=$((SECONDS - start))
echo "nghttp2 $nghttp2_version (Debian source package nghttp2): library only, static" >>"$info"

# --- curl -----------------------------------------------------------------------------------------
say "building curl $curl_version"
start=$SECONDS
log="$work/curl.log"
# HTTP and HTTPS over OpenSSL, HTTP/2 through nghttp2, gzip through zlib; every other protocol and
# every optional library is off. The CA settings stay empty: the program sets the roots itself.
(
  export SOURCE_DATE_EPOCH; SOURCE_DATE_EPOCH=$(changelog_epoch curl)
  logged "$log" env PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH= \
    cmake -S "$curl_src" -B "$work/curl-build" "${cmake_common[@]}" \
    -DCMAKE_C_FLAGS="$curl_flags" -DCMAKE_PREFIX_PATH="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=TRUE \
    -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$prefix/include" -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" \
    -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a" \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF -DUSE_LIBRTMP=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF \
    -DUSE_MSH3=OFF -DCURL_USE_GSSAPI=OFF -DENABLE_ARES=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF \
    "${curl_target[@]}"
  logged "$log" cmake --build "$work/curl-build" -j "$jobs"
  logged "$log" cmake --install "$work/curl-build"
)
rm -rf "$prefix/share/man"
seconds[curl]=$((SECONDS - start))
echo "curl $curl_version (Debian source package curl): protocols $(sh "$prefix/bin/curl-config" --protocols | tr '\n' ' ' | sed 's/ $//'); features $(sh "$prefix/bin/curl-config" --features | tr '\n' ' ' | sed 's/ $//')" >>"$info"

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
if [ "$target" = windows-x86_64 ]; then
  imports=$("$triplet-objdump" -p "$work/check/build/check.exe" | awk '/DLL Name:/ {print $3}')
  if grep -qiE 'lib|zlib|ssl|crypto|curl|nghttp2|pthread|gcc|stdc' <<<"$imports"; then
    die "the check client needs a non-system DLL: $(tr '\n' ' ' <<<"$imports")"
  fi
else
  needed=$(objdump -p "$work/check/build/check" | awk '$1 == "NEEDED" {print $2}')
  if grep -qvE '^(libc|libm|libpthread|libdl|librt)\.so\.[0-9]+$|^ld-linux-x86-64\.so\.2$' <<<"$needed"; then
    die "the check client needs shared libraries beyond glibc: $(tr '\n' ' ' <<<"$needed")"
  fi
  "$work/check/build/check" || die "the check client's libcurl lacks HTTP/2, TLS or zlib"
fi

mv "$info" "$prefix/zorvik-deps.info"
{
  printf '%s\n' "$stamp_head"
  for library in "${libraries[@]}"; do
    echo "$library ${version[$library]}"
  done
  printf '%s' "$unavailable"
} >"$prefix/$stamp_name"
rm -f "$prefix/$building_mark"
trap - EXIT
if [ -n "${ZORVIK_KEEP_WORK:-}" ]; then
  say "sources and logs kept in $work"
else
  rm -rf "$work"
fi

for library in "${libraries[@]}"; do
  say "$library ${version[$library]}: ${seconds[$library]} s"
done
say "all, with downloads and the check: $((SECONDS - started)) s"
echo "$prefix"
