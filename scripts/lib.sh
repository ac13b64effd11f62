# Shared by the project's scripts: source it, then call what you need.

# Runs a command as root: directly when we are root, through sudo otherwise.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    echo "$(basename "$0"): run as root or install sudo" >&2
    return 1
  fi
}

# Installs whichever of the given Debian packages are missing; nothing when all are there.
install_packages() {
  local package missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  echo "$(basename "$0"): installing ${missing[*]}"
  as_root apt-get update -qq
  # Waits for another installation to finish rather than failing on the lock.
  as_root env DEBIAN_FRONTEND=noninteractive \
    apt-get -o DPkg::Lock::Timeout=900 install -y -qq "${missing[@]}" >/dev/null
}

# The folder that holds a target's static HTTP stack (linux-x86_64 or windows-x86_64), as
# cmake/zorvik-deps.cmake resolves it for the build too.
deps_prefix() {
  cmake -DZORVIK_DEPS_TARGET="$1" -P "$(dirname "${BASH_SOURCE[0]}")/../cmake/zorvik-deps.cmake"
}

# The pinned HTTP stack: deps/http-stack.lock. Its hash names the inputs of both release programs.
lock_file() { echo "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/deps/http-stack.lock"; }
lock_hash() { sha256sum "$(lock_file)" | cut -d' ' -f1; }
# "package version dsc-sha256" for each row, in the table's order.
lock_rows() { awk '/^[a-z0-9]/ {print $1, $2, $3}' "$(lock_file)"; }
# A row's build options, one line.
lock_options() {
  awk -v p="$1" '/^[^ #]/ {ours = ($1 == p); next} ours && /^ / {$1 = $1; printf "%s%s", sep, $0; sep = " "}
                 END {print ""}' "$(lock_file)"
}

# The project's own deb-src entries, which ensure_deb_src writes.
deb_src_list=/etc/apt/sources.list.d/zorvik-debian-src.sources

# Makes Debian's source archive reachable for apt-get source: deb-src entries for bookworm and trixie
# (with their updates and security suites) on the mirrors this machine already uses for packages, in
# a file of the project's own. The indexes are downloaded when that file is new or changed.
ensure_deb_src() {
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  local list=$deb_src_list
  [ -f "$keyring" ] || { echo "$(basename "$0"): $keyring is missing (package debian-archive-keyring)" >&2; return 1; }
  local main security
  main=$(apt_mirror 'debian/?$' http://deb.debian.org/debian)
  security=$(apt_mirror 'debian-security/?$' http://deb.debian.org/debian-security)
  local text="Types: deb-src
URIs: $main
Suites: bookworm bookworm-updates trixie trixie-updates
Components: main
Signed-By: $keyring

Types: deb-src
URIs: $security
Suites: bookworm-security trixie-security
Components: main
Signed-By: $keyring
"
  if [ "$(cat "$list" 2>/dev/null)" != "${text%$'\n'}" ]; then
    echo "$(basename "$0"): Debian's source archive (bookworm and trixie) in $list"
    printf '%s' "$text" | as_root tee "$list" >/dev/null
    as_root apt-get update -qq
  fi
}

# The first URI among the machine's binary package sources whose path matches the pattern (so that
# sources come from the same mirror), or the fallback.
apt_mirror() {
  local found
  found=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
          awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }
               tolower($1) == "uris:" { for (i = 2; i <= NF; i++) print $i }' |
          grep -E "$1" | head -n 1 || true)
  echo "${found:-$2}"
}
