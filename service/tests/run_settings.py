#!/usr/bin/env python3
"""zorvik-service given settings out of range, from the command line and from a file: it exits 2 at
once with one line that names the setting and its limit, and creates nothing. Each run is held to
1 GiB of address space and 10 s, so that a program that computes with such a value (an allocation
sized by a grace of three million years) fails here instead of taking the machine's memory."""

import argparse
import os
import resource
import subprocess
import sys
import tempfile

from zorvik_testing.service import Tally, compare

LONG_SOCKET = "/run/zorvik/" + "s" * 150
CASES = [  # name, command and options, the message after "zorvik-service: "
    ("serve with a grace that overflows in µs", ["serve", "--grace", "99999999999999"],
     "grace: from 0 to 86400 seconds (one day), got 99999999999999"),
    ("report with a grace that overflows in µs",
     ["report", "--stage-end", "2026-11-20T23:59:59Z", "--grace", "99999999999999"],
     "grace: from 0 to 86400 seconds (one day), got 99999999999999"),
    ("serve on a socket path over 107 bytes", ["serve", "--listen", "unix:" + LONG_SOCKET],
     f"listen: the socket path is {len(LONG_SOCKET)} bytes long; a Unix socket's path may have at most 107"),
    ("serve trusting a proxy by name", ["serve", "--trusted-proxy", "127.0.0.1,nginx.internal"],
     "trusted_proxy: not an IP address: 'nginx.internal'"),
    ("serve with an infinite burst", ["serve", "--burst", "inf"], "burst: from 1 to 1000000 requests, got inf"),
    ("serve with a batch beyond reason", ["serve", "--max-batch", "10000000"],
     "max_batch: from 1 to 100000, got 10000000"),
    ("serve with a socket group that is no name", ["serve", "--socket-group", "www data"],
     "socket_group: not a group name: 'www data'"),
    ("a file's grace, named by its line", ["serve", "--config", "{folder}/service.conf"],
     "{folder}/service.conf:2: grace: from 0 to 86400 seconds (one day), got 1000000"),
]
CONFIG = "# the grace typed in ms by mistake\ngrace = 1000000\n"


def limited():
    gib = 1 << 30
    resource.setrlimit(resource.RLIMIT_AS, (gib, gib))


def run(program, folder, args):
    database = os.path.join(folder, "submissions.sqlite3")
    # The settings last, so that they name what is checked; an open TCP port, had they been accepted.
    command = [program, args[0], "--listen", "127.0.0.1:0", "--database", database,
               *(arg.format(folder=folder) for arg in args[1:])]
    try:
        result = subprocess.run(command, capture_output=True, timeout=10, preexec_fn=limited)
        code, stderr = result.returncode, result.stderr.decode("utf-8", "replace")
    except subprocess.TimeoutExpired as expired:
        code, stderr = "still running after 10 s", (expired.stderr or b"").decode("utf-8", "replace")
    return code, stderr, sorted(os.listdir(folder))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--service", required=True, help="the built zorvik-service")
    options = parser.parse_args()
    program = os.path.abspath(options.service)
    tally = Tally()
    for name, args, message in CASES:
        with tempfile.TemporaryDirectory(prefix="zorvik-settings-") as folder:
            with open(os.path.join(folder, "service.conf"), "w") as file:
                file.write(CONFIG)
            code, stderr, files = run(program, folder, args)
            expected = (2, f"zorvik-service: {message.format(folder=folder)}\n", ["service.conf"])
            tally.check(f"{name}: exit 2 with the reason", compare("exit status, stderr, files", expected,
                                                                   (code, stderr[-2000:], files)))
    check_unset_stage_end(tally, program)
    return tally.finish()


def check_unset_stage_end(tally, program):
    """A fresh install's `stage_end = unset`: serve refuses (exit 2, one log line, nothing made), and
    `check` (the unit's ExecCondition) says what is missing with exit 1; a stage end or `none` will do."""
    missing = "stage_end is not set: give the stage's end (e.g. stage_end = 2026-11-20T23:59:59Z), or none"
    with tempfile.TemporaryDirectory(prefix="zorvik-settings-") as folder:
        with open(os.path.join(folder, "service.conf"), "w") as file:
            file.write("stage_end = unset\n")
        code, stderr, files = run(program, folder, ["serve", "--config", "{folder}/service.conf"])
        problems = compare("exit status, files", (2, ["service.conf"]), (code, files))
        problems += [] if '"event":"not_configured"' in stderr and missing in stderr else [f"log: {stderr!r}"]
        tally.check("serve with stage_end = unset: exit 2, saying what is missing, nothing made", problems)
        results = []
        for extra in ([], ["--stage-end", "2026-11-20T23:59:59Z"], ["--stage-end", "none"]):
            result = subprocess.run([program, "check", "--config", os.path.join(folder, "service.conf"), *extra],
                                    capture_output=True, text=True, timeout=10)
            results.append((result.returncode, missing in result.stdout))
        tally.check("check: 1 with the reason while unset, 0 once set (to a time or none)",
                    compare("exit, reason shown", [(1, True), (0, False), (0, False)], results))
        # A mistyped configuration fails the unit (255) instead of leaving it skipped as unconfigured.
        with open(os.path.join(folder, "service.conf"), "a") as file:
            file.write("stage-ned = 2026-11-20T23:59:59Z\n")
        result = subprocess.run([program, "check", "--config", os.path.join(folder, "service.conf")],
                                capture_output=True, text=True, timeout=10)
        tally.check("check with a configuration it cannot read: 255, naming the line",
                    compare("exit, stderr", (255, f"zorvik-service: {folder}/service.conf:2: unknown setting 'stage-ned'\n"),
                            (result.returncode, result.stderr)))


if __name__ == "__main__":
    sys.exit(main())
