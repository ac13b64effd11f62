#!/usr/bin/env bash
# Builds everything an organiser publishes, into dist/ (fresh Debian 12, as root or with sudo):
#
#   zorvik-submit.exe                            the Windows program (signed when a key is given)
#   zorvik-submit                                the Linux x86-64 program: glibc only
#   zorvik-submit-<version>-windows-x86_64.zip   the .exe and CZYTAJ.txt, for contestants
#   zorvik-service_<version>+<commits>_amd64.deb the organisers' service, a Debian 12 package
#                                                (scripts/package-service.sh, from the commit alone)
#   SHA256SUMS, BUILDINFO                        the files' sums; the commit, libraries and features
#
#   scripts/release.sh --url https://zgloszenia.example.pl/ [--pkcs12 key.p12 --password-file pass.txt
#                      [--timestamp-url http://timestamp.example/]] [--dist DIR] [--reproduce]
#
# A release is built only from a deps/http-stack.lock that the archive has not superseded: a library
# with a newer security update stops it, with what to run (scripts/update-lock.sh, then the tests).
# --reproduce builds from the table as it is, to rebuild a published release bit for bit from its
# commit and check it against that release's SHA256SUMS (which is why BUILDINFO does not say).
#
# Each option can come from a variable instead: ZORVIK_SUBMISSION_URL, ZORVIK_SIGN_PKCS12,
# ZORVIK_SIGN_PASSWORD_FILE, ZORVIK_SIGN_TIMESTAMP_URL. Without a key the release is unsigned, and
# BUILDINFO and the last line printed say so.
#
# The same commit gives the same bytes on any machine (before signing): the libraries come from fixed
# Debian source versions built at a fixed path (scripts/build-deps.sh), the programs are compiled with
# their paths mapped away, the .exe has no link time, and every date written is the commit's
# (SOURCE_DATE_EPOCH). BUILDINFO records the unsigned .exe's sum so that a signed one can be compared
# with a rebuild: the unsigned .exe is padded and checksummed as signing does (scripts/pe-normalise.py),
# so `osslsigncode remove-signature` on the signed one gives back exactly those bytes.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
. scripts/lib.sh

url=${ZORVIK_SUBMISSION_URL:-}
pkcs12=${ZORVIK_SIGN_PKCS12:-}
password_file=${ZORVIK_SIGN_PASSWORD_FILE:-}
timestamp=${ZORVIK_SIGN_TIMESTAMP_URL:-}
dist="$top/dist"
reproduce=""
usage() {
  sed -n '/^#   scripts\/release.sh/,/^#$/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while [ "$#" -gt 0 ]; do
  case "$1" in
    --url) url=${2:?}; shift 2 ;;
    --pkcs12) pkcs12=${2:?}; shift 2 ;;
    --password-file) password_file=${2:?}; shift 2 ;;
    --timestamp-url) timestamp=${2:?}; shift 2 ;;
    --dist) dist=${2:?}; shift 2 ;;
    --reproduce) reproduce=1; shift ;;
    *) usage ;;
  esac
done
say() { echo "release: $*"; }
die() { echo "release: $*" >&2; exit 1; }
[ -n "$url" ] || die "the service's address is missing: --url https://<host>/ or ZORVIK_SUBMISSION_URL"
if [ -n "$pkcs12" ] || [ -n "$password_file" ]; then
  [ -n "$pkcs12" ] && [ -n "$password_file" ] || die "signing needs both --pkcs12 and --password-file"
  pkcs12=$(realpath "$pkcs12")
  password_file=$(realpath "$password_file")
fi
case "$dist" in /*) ;; *) dist="$PWD/$dist" ;; esac

# The table against the archive's security updates, before anything is installed or built.
checked=$(scripts/update-lock.sh --check 2>&1) && status=0 || status=$?
if [ "$status" -ne 0 ]; then
  verdict=$(tail -n 1 <<<"$checked" | sed 's/^update-lock: //')
  if [ -z "$reproduce" ]; then
    printf '%s\n' "$checked" >&2
    [ "$status" -eq 1 ] &&
      die "deps/http-stack.lock: $verdict; a release is built from a current table: rewrite it, run scripts/test.sh and commit it, or give --reproduce to rebuild an older release as it was"
    die "deps/http-stack.lock could not be checked against the archive ($verdict): a release needs that check, or --reproduce"
  fi
  say "--reproduce: building from deps/http-stack.lock as it is; $verdict"
fi

install_packages git python3 cmake ninja-build g++ binutils osslsigncode

commit=$(git rev-parse HEAD)
changes=""
[ -z "$(git status --porcelain --untracked-files=no)" ] || changes=" (with uncommitted changes)"
export SOURCE_DATE_EPOCH; SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
version=$(sed -n 's/^project(zorvik VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || die "no version in CMakeLists.txt"
say "zorvik-submit $version, commit $commit$changes, for $url"

# --- Libraries ------------------------------------------------------------------------------------
# Both built exactly as deps/http-stack.lock pins them; its hash names the release's inputs.
scripts/build-deps.sh linux-x86_64 >/dev/null
scripts/build-deps.sh windows-x86_64 >/dev/null
linux_deps=$(deps_prefix linux-x86_64)
windows_deps=$(deps_prefix windows-x86_64)
lock=$(lock_hash)
for prefix in "$linux_deps" "$windows_deps"; do
  grep -qxF "lock $lock" "$prefix/zorvik-deps.stamp" || die "$prefix was not built from this deps/http-stack.lock"
done

# --- Programs -------------------------------------------------------------------------------------
build="$top/build/release"
rm -rf "$build"
common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVIK_TESTS=OFF -DZORVIK_SERVICE=OFF
        -DZORVIK_SUBMISSION_URL="$url")
say "building the Linux program"
cmake -S . -B "$build/linux" "${common[@]}" -DZORVIK_STATIC_DEPS=ON -DZORVIK_DEPS_PREFIX="$linux_deps" >/dev/null
cmake --build "$build/linux" --target zorvik-submit >/dev/null
say "building the Windows program"
ZORVIK_WINDOWS_DEPS="$windows_deps" \
  cmake -S . -B "$build/windows" "${common[@]}" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" >/dev/null
cmake --build "$build/windows" --target zorvik-submit >/dev/null

linux_program="$build/linux/zorvik-submit"
unsigned_exe="$build/zorvik-submit.exe"
cp "$build/windows/zorvik-submit.exe" "$unsigned_exe"
python3 scripts/pe-normalise.py "$unsigned_exe"
# What the programs may need from the machine they run on: glibc alone, no newer than its floor, and
# the DLLs that come with Windows.
python3 scripts/check-imports.py "$linux_program" "$unsigned_exe" >"$build/imports.txt" ||
  die "a program needs more than the system gives: $(grep '^FAIL' "$build/imports.txt" | tr '\n' ' ')"
needed=$(objdump -p "$linux_program" | awk '$1 == "NEEDED" {print $2}' | sort)
glibc=$(objdump -T "$linux_program" | grep -o 'GLIBC_[0-9][0-9.]*' | sort -u -V | tail -n 1)

# --- The service's package ------------------------------------------------------------------------
say "building the service's Debian package"
service_deb=$(scripts/package-service.sh --commit "$commit" --out "$build/package" --work "$build/package-work")

# --- dist/ ----------------------------------------------------------------------------------------
rm -rf "$dist"
mkdir -p "$dist"
cp "$linux_program" "$dist/zorvik-submit"
if [ -n "$pkcs12" ]; then
  say "signing the .exe"
  scripts/sign-exe.sh "$unsigned_exe" "$dist/zorvik-submit.exe" "$pkcs12" "$password_file" "$timestamp"
  signer=$(openssl pkcs12 -in "$pkcs12" -passin "file:$password_file" -nokeys -clcerts 2>/dev/null |
           openssl x509 -noout -subject -nameopt utf8 2>/dev/null | sed 's/^subject=//' || true)
  signature="Authenticode, SHA-256, by ${signer:-the certificate in $(basename "$pkcs12")}"
  [ -n "$timestamp" ] && signature+=", time-stamped by $timestamp"
else
  cp "$unsigned_exe" "$dist/zorvik-submit.exe"
  signature="none: this release is unsigned"
fi
chmod 0755 "$dist/zorvik-submit" "$dist/zorvik-submit.exe"
cp "$service_deb" "$dist/"
service_deb=$(basename "$service_deb")

# The contestant's instructions: the README's first section, with Windows line ends. The zip has
# its entries in name order, dated from the commit, with fixed permissions.
zip_name="zorvik-submit-$version-windows-x86_64.zip"
python3 - "$top/README.md" "$dist" "$zip_name" <<'PYTHON'
import os, sys, time, zipfile
readme, dist, zip_name = sys.argv[1:]
text = open(readme, encoding="utf-8").read()
start = text.index("## Dla uczestników")
end = text.index("\n## ", start + 1)
instructions = text[start:end].strip().removeprefix("## ") + "\n"
# With a byte-order mark, so that every Notepad takes it for UTF-8.
data = {"CZYTAJ.txt": ("\ufeff" + instructions.replace("\n", "\r\n")).encode("utf-8"),
        "zorvik-submit.exe": open(os.path.join(dist, "zorvik-submit.exe"), "rb").read()}
# A zip can date nothing before 1980.
stamp = time.gmtime(max(int(os.environ["SOURCE_DATE_EPOCH"]), 315532800))[:6]
with zipfile.ZipFile(os.path.join(dist, zip_name), "w") as archive:
    for name in sorted(data):
        entry = zipfile.ZipInfo(name, date_time=stamp)
        entry.create_system = 3
        entry.external_attr = (0o100755 if name.endswith(".exe") else 0o100644) << 16
        entry.compress_type = zipfile.ZIP_DEFLATED
        archive.writestr(entry, data[name], compresslevel=9)
PYTHON

{
  echo "zorvik-submit $version"
  echo "commit $commit$changes"
  echo "source date $(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ) (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
  echo "service $url"
  echo "signature $signature"
  echo "unsigned zorvik-submit.exe sha256 $(sha256sum "$unsigned_exe" | cut -d' ' -f1)"
  echo "libraries deps/http-stack.lock sha256 $lock"
  echo
  echo "zorvik-submit (Linux x86-64): needs glibc ${glibc#GLIBC_} or newer, and only its libraries: $(tr '\n' ' ' <<<"$needed" | sed 's/ $//')"
  echo "  compiler $(awk '$1 == "compiler" {print $2, $3}' "$linux_deps/zorvik-deps.stamp")"
  sed 's/^/  /' "$linux_deps/zorvik-deps.info"
  echo "zorvik-submit.exe (Windows x86-64): system DLLs only"
  echo "  compiler $(awk '$1 == "compiler" {print $2, $3}' "$windows_deps/zorvik-deps.stamp")"
  sed 's/^/  /' "$windows_deps/zorvik-deps.info"
  echo "$service_deb (the service, Debian 12): built from commit $commit alone, by debhelper"
  echo "  depends on $(dpkg-deb -f "$dist/$service_deb" Depends)"
} >"$dist/BUILDINFO"

(cd "$dist" && sha256sum BUILDINFO zorvik-submit zorvik-submit.exe "$zip_name" "$service_deb" >SHA256SUMS)
say "dist/ written: $(cd "$dist" && ls | tr '\n' ' ')"
cat "$dist/SHA256SUMS"
if [ -z "$pkcs12" ]; then
  say "UNSIGNED: no signing key was given (--pkcs12 and --password-file)"
fi
