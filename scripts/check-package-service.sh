#!/usr/bin/env bash
# The service's Debian package, checked as CI checks it (as root on Debian 12, with Debian's archive):
#   - scripts/package-service.sh run on two clean clones of HEAD at two different paths: the same bytes;
#   - lintian: no error and no warning (informational tags are printed);
#   - the package of the commit before HEAD, built the same way, to upgrade from;
#   - piuparts in a clean Debian 12 root (mmdebstrap): installed and purged with nothing left behind,
#     and installed as that earlier package from a repository, upgraded to this one and purged;
#   - service/tests/check_package.py in another such root: installed, configured, run as the installed
#     unit runs it behind the packaged site with a real zorvik-submit, upgraded, removed and purged;
#   - service/tests/check_package_systemd.py in a Debian 12 root with systemd, booted by systemd-nspawn
#     with systemd as PID 1 on a network of its own: the same under the real systemd (the unit skipped
#     until configured, the record's key as a credential, the witness server's unit cosigning, the
#     timers, the restart on upgrade with submissions arriving, the units gone after the purge). A
#     machine on which nspawn cannot boot the root fails this step and says why.
#
#   scripts/check-package-service.sh [--client build/default/zorvik-submit] [--service-host HOST]
#
# Each step prints its time. The two builds and the one before take most of it (each compiles the
# service); lintian, piuparts and the root's run take about a minute together, the booted root
# (made, then run) about another.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
. scripts/lib.sh

client="$top/build/default/zorvik-submit"
host=zgloszenia.zorvik.example
while [ "$#" -gt 0 ]; do
  case "$1" in
    --client) client=$(realpath "${2:?}"); shift 2 ;;
    --service-host) host=${2:?}; shift 2 ;;
    *) sed -n '/^#   scripts\/check-package-service.sh/p' "$0" | sed 's/^# *//' >&2; exit 2 ;;
  esac
done
say() { echo "check-package-service: $*"; }
die() { echo "check-package-service: $*" >&2; exit 1; }
[ -x "$client" ] || die "no zorvik-submit at $client (build it first: cmake --build --preset default)"
install_packages lintian piuparts mmdebstrap dpkg-dev curl systemd-container

scratch="$top/build/package/check"
rm -rf "$scratch"
mkdir -p "$scratch"
started=$SECONDS
step() { say "$1: $((SECONDS - started)) s"; started=$SECONDS; }

# --- The same bytes from two clean clones ---------------------------------------------------------
deb=$(scripts/package-service.sh --out "$scratch/a" --work "$scratch/a-work")
again=$(scripts/package-service.sh --out "$scratch/b" --work "$scratch/inna/sciezka/b-work")
cmp "$deb" "$again" || die "two builds of HEAD differ: $deb $again (diffoscope shows where)"
say "$(basename "$deb"): $(du -k "$deb" | cut -f1) KiB, the same bytes from two clones"
step "two builds"

# --- lintian --------------------------------------------------------------------------------------
# As an unprivileged user, as lintian asks, on a copy that user can reach wherever the clone is;
# informational tags are shown, warnings and errors fail.
lint=$(mktemp -d)
trap 'rm -rf "$lint"' EXIT
cp "$deb" "$lint/"
chmod -R a+rX "$lint"
# From that copy's folder too: the clone's own may be one that user cannot enter (a 0700 mktemp -d).
if ! (cd "$lint" && runuser -u nobody -- env HOME="$lint" lintian --display-info --fail-on error,warning \
  "$lint/$(basename "$deb")"); then
  die "lintian has errors or warnings for $deb"
fi
say "lintian: no errors, no warnings"
step "lintian"

# --- The package to upgrade from ------------------------------------------------------------------
previous=""
if git cat-file -e HEAD~1:debian/control 2>/dev/null; then
  previous=$(scripts/package-service.sh --commit HEAD~1 --out "$scratch/previous" --work "$scratch/previous-work")
  (cd "$scratch/previous" && dpkg-scanpackages --multiversion . >Packages 2>/dev/null)
  step "the build of HEAD~1 ($(basename "$previous"))"
else
  say "HEAD~1 has no package: this build is installed over itself in place of an upgrade"
fi

# --- A clean Debian 12 root -----------------------------------------------------------------------
main=$(apt_mirror 'debian/?$' http://deb.debian.org/debian)
security=$(apt_mirror 'debian-security/?$' http://deb.debian.org/debian-security)
mmdebstrap --quiet --variant=minbase --mode=root bookworm "$scratch/base.tgz" \
  "deb $main bookworm main" "deb $main bookworm-updates main" "deb $security bookworm-security main"
step "a clean Debian 12 root (mmdebstrap)"

# --- piuparts -------------------------------------------------------------------------------------
# piuparts writes the root's sources itself: the mirror, and each extra repository. HEAD~1's package is
# one of its own, which makes piuparts install it first and upgrade it to this one.
upgrade=(--no-upgrade-test)
[ -z "$previous" ] ||
  upgrade=(--bindmount="$scratch/previous" --extra-repo="deb [trusted=yes] file://$scratch/previous ./")
piuparts --basetgz="$scratch/base.tgz" --distribution=bookworm --mirror="$main" \
  --extra-repo="deb $main bookworm-updates main" --extra-repo="deb $security bookworm-security main" \
  "${upgrade[@]}" --log-file="$scratch/piuparts.log" "$deb" >/dev/null 2>&1 ||
  { tail -n 40 "$scratch/piuparts.log" >&2; die "piuparts failed: $scratch/piuparts.log"; }
grep -E 'INFO: PASS' "$scratch/piuparts.log" | sed 's/^[0-9ms.]* INFO: /piuparts: /'
[ -z "$previous" ] || grep -q 'INFO: PASS: Installation, upgrade and purging tests' "$scratch/piuparts.log" ||
  die "piuparts did not try the upgrade from $(basename "$previous"): $scratch/piuparts.log"
step "piuparts"

# --- Installed, run, upgraded, removed, purged ----------------------------------------------------
PYTHONPATH="$top/tests" PYTHONDONTWRITEBYTECODE=1 python3 service/tests/check_package.py \
  --deb "$deb" ${previous:+--previous "$previous"} --base "$scratch/base.tgz" --client "$client" \
  --service-host "$host" --work "$scratch/root-run"
step "install, run, upgrade, remove and purge"

# --- The same under a real systemd --------------------------------------------------------------
# A root of its own: systemd, its init and D-Bus, nothing else of a server's; apt installs the rest
# inside once booted, from packages the check downloads before (the container has no network out).
mmdebstrap --quiet --variant=minbase --mode=root --include=systemd,systemd-sysv,dbus bookworm "$scratch/systemd.tar" \
  "deb $main bookworm main" "deb $main bookworm-updates main" "deb $security bookworm-security main"
step "a Debian 12 root with systemd (mmdebstrap)"
PYTHONPATH="$top/tests:$top/service/tests" PYTHONDONTWRITEBYTECODE=1 python3 service/tests/check_package_systemd.py \
  --deb "$deb" ${previous:+--previous "$previous"} --base "$scratch/systemd.tar" --client "$client" \
  --service-host "$host" --work "$scratch/systemd-run"
step "under systemd: installed, configured, witnessed, upgraded, removed and purged"
