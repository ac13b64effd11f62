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
