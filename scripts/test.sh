#!/usr/bin/env bash
# Sets up, builds and runs every test: the code style, unit tests, the real program through pipes, a
# terminal and a local HTTPS service, the submission service and both together; each fuzz target for
# FUZZ_SECONDS (default 30); then the Windows program, cross-compiled and run under Wine; then the
# service's Debian package.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/setup.sh

# A table of the release's libraries that the archive has superseded is said once, and is no failure:
# an update published elsewhere must not stop the tests (scripts/release.sh refuses to build from it).
lock_check=$(scripts/update-lock.sh --check 2>&1) ||
  echo "test.sh: warning: deps/http-stack.lock: $(tail -n 1 <<<"$lock_check" | sed 's/^update-lock: //')"

# One style for every C++ file of both programs.
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror

cmake --preset default
cmake --build --preset default
ctest --preset default

cmake --preset fuzz -DZORVIK_FUZZ_SECONDS="${FUZZ_SECONDS:-30}"
cmake --build --preset fuzz
ctest --preset fuzz

# The Linux release program: the HTTP stack built from deps/http-stack.lock (once, then reused),
# linked in; the same tables as above run against it, and it must build to the same bytes twice, the
# second time against the whole stack built again into another root. (The Windows stack is built
# twice only by hand, scripts/check-reproducible.sh windows-x86_64 --second-root DIR or
# scripts/check-release-reproducible.sh: a second one here would take CI's run to its time limit.)
scripts/build-deps.sh linux-x86_64
cmake --preset release-linux
cmake --build --preset release-linux
ctest --preset release-linux -LE slow
scripts/check-reproducible.sh linux-x86_64 --second-root "$top/build/deps-second-root"

# The Windows program: its libraries (built once, then reused), the cross build, and the same tables
# under Wine, the Authenticode signing among them.
scripts/build-deps.sh windows-x86_64
cmake --preset windows
cmake --build --preset windows
ctest --preset windows
scripts/check-reproducible.sh windows-x86_64

# The service's Debian package: the same bytes from two clean clones, lintian, piuparts, and in a clean
# Debian 12 root installed, run behind the packaged site with the client built above, upgraded from
# HEAD~1's package, removed and purged.
scripts/check-package-service.sh --client "$top/build/default/zorvik-submit"
