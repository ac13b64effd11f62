#!/usr/bin/env python3
"""A release is built only from a lock table the archive has not superseded: scripts/release.sh, on a
copy of the scripts whose table names an older zlib, or which cannot ask the archive, stops before it
installs or builds anything, and says what to run. Needs root (apt) and Debian's archive."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

from zorvik_testing.harness import Tally

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
# Older than any zlib the archive serves; --check compares versions, so it need not exist.
SUPERSEDED = "1:1.2.13.dfsg-1"
UNREACHABLE = 'Acquire::http::Proxy "http://127.0.0.1:9";\nAcquire::https::Proxy "http://127.0.0.1:9";\n'


def release(folder, table, env=None):
    """scripts/release.sh run from a copy of scripts/ and deps/ with `table` as the lock."""
    copy = tempfile.mkdtemp(dir=folder)
    shutil.copytree(os.path.join(TOP, "scripts"), os.path.join(copy, "scripts"))
    os.mkdir(os.path.join(copy, "deps"))
    with open(os.path.join(copy, "deps", "http-stack.lock"), "w") as file:
        file.write(table)
    dist = os.path.join(copy, "dist")
    done = subprocess.run(["scripts/release.sh", "--url", "https://zgloszenia.example.pl/", "--dist", dist],
                          cwd=copy, capture_output=True, text=True, env={**os.environ, **(env or {})}, timeout=600)
    return done, os.path.exists(dist) or os.path.exists(os.path.join(copy, "build"))


def main():
    with open(os.path.join(TOP, "deps", "http-stack.lock")) as file:
        table = file.read()
    stale = re.sub(r"^(zlib +)\S+", lambda m: m.group(1) + SUPERSEDED, table, count=1, flags=re.M)
    tally = Tally()
    with tempfile.TemporaryDirectory() as folder:
        unreachable = os.path.join(folder, "unreachable.conf")
        with open(unreachable, "w") as file:
            file.write(UNREACHABLE)
        cases = [  # name, the table, the environment, the last line said
            ("a superseded table stops the release and says what to run", stale, {},
             rf"release: deps/http-stack.lock: the table is behind the archive: zlib {re.escape(SUPERSEDED)} -> \S+"
             rf".* --reproduce to rebuild an older release as it was"),
            ("a table that cannot be checked stops the release", table, {"APT_CONFIG": unreachable},
             r"release: deps/http-stack.lock could not be checked against the archive \(.+\): a release needs "
             r"that check, or --reproduce"),
        ]
        for name, lock, env, said in cases:
            done, built = release(folder, lock, env)
            problems = [f"exit status {done.returncode}, not 1"] if done.returncode != 1 else []
            last = done.stderr.strip().splitlines()[-1] if done.stderr.strip() else ""
            if not re.fullmatch(said, last):
                problems.append(f"the last line differs: {last!r}\n  expected the pattern {said!r}")
            if built:
                problems.append("something was built")
            tally.check(name, problems)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
