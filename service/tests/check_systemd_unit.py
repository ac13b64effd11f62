#!/usr/bin/env python3
"""The systemd unit in service/deploy/: `systemd-analyze verify` finds nothing to say about it, its
hardening keeps an exposure level of at most THRESHOLD, it agrees with the example configuration,
and every system call the service makes while it takes a submission and stops is one its system-call
filter allows. The unit is checked as a copy whose ExecStart names the built binary, as verify wants
the program to exist."""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

from zorvik_testing.service import JSON, Service, Tally, compare, submission

DEPLOY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "deploy")
UNIT = os.path.join(DEPLOY, "zorvik-service.service")
EXAMPLE = os.path.join(DEPLOY, "zorvik-service.conf.example")
INSTALLED = "/usr/local/bin/zorvik-service"
THRESHOLD = 20  # systemd-analyze security's exposure, in tenths: 2.0 at most


def settings(path):
    """Every `key=value` line of a unit or `key = value` line of the configuration, in order."""
    found = []
    with open(path) as file:
        for line in file:
            line = line.strip()
            if line and not line.startswith(("#", "[")) and "=" in line:
                key, _, value = line.partition("=")
                found.append((key.strip(), value.strip()))
    return found


def one(items, key):
    values = [value for name, value in items if name == key]
    if len(values) != 1:
        raise AssertionError(f"{key} is set {len(values)} times")
    return values[0]


def expand(group, seen=None):
    """The system calls of a systemd group such as @system-service, groups within it expanded."""
    seen = set() if seen is None else seen
    calls = set()
    output = subprocess.run(["systemd-analyze", "syscall-filter", group], capture_output=True, text=True,
                            check=True).stdout
    for line in output.splitlines()[1:]:
        name = line.strip()
        if not name or name.startswith("#"):
            continue
        if name.startswith("@"):
            if name not in seen:
                seen.add(name)
                calls |= expand(name, seen)
        else:
            calls.add(name)
    return calls


def allowed_calls(unit):
    allowed, denied = set(), set()
    for key, value in unit:
        if key != "SystemCallFilter":
            continue
        target = denied if value.startswith("~") else allowed
        for item in value.lstrip("~").split():
            target |= expand(item) if item.startswith("@") else {item}
    return allowed - denied


def traced_calls(program, folder):
    """The calls the service makes from exec to exit, taking one submission in between, run as an
    unprivileged user as DynamicUser runs it (as root, SQLite would also hand its files over with
    fchown)."""
    folder = os.path.join(folder, "traced")
    os.mkdir(folder)
    trace = os.path.join(folder, "trace.txt")
    wrapper = os.path.join(folder, "traced-service")
    # The build tree may sit where the unprivileged user cannot reach (a private temporary folder).
    copy = os.path.join(folder, "zorvik-service")
    shutil.copy(program, copy)
    os.chmod(copy, 0o755)
    program = copy
    user = []
    if os.geteuid() == 0:
        os.chmod(os.path.dirname(folder), 0o711)
        os.chown(folder, 65534, 65534)
        user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    with open(wrapper, "w") as file:
        file.write(f'#!/bin/sh\nexec {" ".join(user)} strace -f -qq -o {trace} {program} "$@"\n')
    os.chmod(wrapper, 0o755)
    service = Service(wrapper, folder, "--listen", "127.0.0.1:0", "--database",
                      os.path.join(folder, "submissions.sqlite3"), name="traced")
    try:
        status, _, text = service.request(body=submission("ab" * 32), headers=JSON)
    finally:
        # The signal goes to the service itself, strace's one child; strace then exits with it.
        tracer = service.process.pid
        with open(f"/proc/{tracer}/task/{tracer}/children") as file:
            children = [int(pid) for pid in file.read().split()]
        for pid in children:
            os.kill(pid, signal.SIGTERM)
        code = service.wait(timeout=60)
    problems = compare("reply", 200, status) + compare("exit status", 0, code)
    calls, opened = set(), set()
    with open(trace) as file:
        for line in file:
            match = re.match(r"\d+\s+(\w+)\((.*)", line)
            if match:
                calls.add(match.group(1))
                path = re.match(r'(?:AT_FDCWD|\d+), "([^"]*)"', match.group(2))
                if match.group(1) in ("openat", "open", "newfstatat", "statx", "access") and path:
                    opened.add(path.group(1))
    return calls, opened, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--service", required=True, help="the built zorvik-service")
    options = parser.parse_args()
    program = os.path.abspath(options.service)
    tally = Tally()
    unit = settings(UNIT)
    with tempfile.TemporaryDirectory(prefix="zorvik-unit-") as folder:
        with open(UNIT) as file:
            text = file.read()
        copy = os.path.join(folder, "zorvik-service.service")
        with open(copy, "w") as file:
            file.write(text.replace(f"ExecStart={INSTALLED} ", f"ExecStart={program} "))

        result = subprocess.run(["systemd-analyze", "verify", "--man=no", copy], capture_output=True, text=True)
        tally.check("systemd-analyze verify has nothing to say",
                    compare("exit status, output", (0, ""), (result.returncode, result.stdout + result.stderr)))

        result = subprocess.run(["systemd-analyze", "security", "--offline=yes", f"--threshold={THRESHOLD}", copy],
                                capture_output=True, text=True)
        level = re.search(r"Overall exposure level for \S+: (\S+)", result.stdout)
        tally.check(f"exposure level at most {THRESHOLD / 10}",
                    [] if result.returncode == 0 and level else [result.stdout[-3000:] + result.stderr])
        print(f"     exposure level {level.group(1) if level else '?'}")

        problems = []
        example = settings(EXAMPLE)
        state = "/var/lib/" + one(unit, "StateDirectory") + "/"
        if not one(example, "database").startswith(state):
            problems.append(f"the example's database is not in the state directory {state}")
        config = "/etc/" + one(unit, "ConfigurationDirectory") + "/"
        if not re.fullmatch(rf"{re.escape(INSTALLED)} serve --config {re.escape(config)}\S+",
                            one(unit, "ExecStart")):
            problems.append(f"ExecStart does not run {INSTALLED} serve with a configuration in {config}")
        for key, value in [("DynamicUser", "yes"), ("ProtectSystem", "strict"), ("NoNewPrivileges", "yes")]:
            problems += compare(key, value, one(unit, key))
        tally.check("the unit and the example configuration agree", problems)

        calls, opened, problems = traced_calls(program, folder)
        allowed = allowed_calls(unit)
        refused = sorted(calls - allowed)
        if refused:
            problems.append(f"calls the filter refuses: {refused}")
        # ProcSubset=pid leaves only the processes' own folders in /proc.
        hidden = sorted(path for path in opened if path.startswith("/proc/") and
                        not re.match(r"/proc/(self|thread-self|\d+)/", path))
        if hidden:
            problems.append(f"reads what ProcSubset=pid hides: {hidden}")
        tally.check(f"the service's {len(calls)} system calls all pass the filter", problems)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
