#!/usr/bin/env python3
"""The systemd unit in service/deploy/ (the one the Debian package installs): `systemd-analyze verify`
finds nothing to say about it, its hardening keeps an exposure level of at most THRESHOLD, it agrees
with the example configuration, runs as the package's system user and is skipped until the
configuration is complete, it keeps every access-log line and bounds the service's memory and
network, and every system call the service makes while its condition is checked, it takes a
submission and stops is one its system-call filter allows. All of it also holds for the unit with the
lines its comment gives for a Unix socket and for the public record. The record's other units verify
too, and every call `witness serve` makes while it cosigns a pushed checkpoint passes its own unit's
filter. The unit is checked as a copy whose commands name the built binary, as verify wants the
program to exist."""

import argparse
import grp
import ipaddress
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from zorvik_testing.record import WitnessServer
from zorvik_testing.service import JSON, Service, Tally, compare, submission

DEPLOY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "deploy")
UNIT = os.path.join(DEPLOY, "zorvik-service.service")
WITNESS_UNIT = os.path.join(DEPLOY, "zorvik-witness-server.service")
EXAMPLE = os.path.join(DEPLOY, "zorvik-service.conf.example")
SITE = os.path.join(DEPLOY, "nginx-site.conf")
INSTALLED = "/usr/bin/zorvik-service"
THRESHOLD = 20  # systemd-analyze security's exposure, in tenths: 2.0 at most
# The lines the unit's comment says a Unix socket needs, written there as `#   Key=value`.
UNIX_SOCKET_LINES = re.compile(r"^#   ((?:SupplementaryGroups|SystemCallFilter)=.*)$", re.M)
# And the one it gives for the public record: the signing key as a credential.
RECORD_LINES = re.compile(r"^#   (LoadCredential=record-key:.*)$", re.M)
# The system user the package makes for the unit.
USER = "zorvik"


def settings(path=None, text=None):
    """Every `key=value` line of a unit or `key = value` line of the configuration, in order."""
    if text is None:
        with open(path) as file:
            text = file.read()
    found = []
    for line in text.splitlines():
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
    """The calls the unit's SystemCallFilter= lines allow, read in order as systemd reads them: the
    first line's kind sets the default, later allow lines add calls back, later deny lines take
    calls away."""
    allowed = None
    for key, value in unit:
        if key != "SystemCallFilter":
            continue
        calls = set()
        for item in value.lstrip("~").split():
            calls |= expand(item) if item.startswith("@") else {item}
        if allowed is None:
            if value.startswith("~"):
                raise AssertionError("the filter starts with a deny list: everything else is allowed")
            allowed = calls
        elif value.startswith("~"):
            allowed -= calls
        else:
            allowed |= calls
    return allowed or set()


def traced_calls(program, folder, name, unix_socket, record=False):
    """The calls the service makes from exec to exit, its condition's check first and then serve taking
    one submission, run as an unprivileged user as the unit's User= runs it (as root, SQLite would also
    hand its files over with fchown). On a Unix socket, handed to that user's own group as the unit
    hands it to nginx's."""
    folder = os.path.join(folder, name)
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
        file.write(f'#!/bin/sh\nexec {" ".join(user)} strace -f -qq -A -o {trace} {program} "$@"\n')
    os.chmod(wrapper, 0o755)
    problems = []
    # The unit's condition, on the example configuration as shipped (not configured: 1) and with its
    # stage end given (0), traced into the same file before serve appends its own calls.
    with open(EXAMPLE) as file:
        example = file.read()
    for name, text, want in [("as shipped", example, 1),
                             ("configured", example.replace("stage_end = unset", "stage_end = none"), 0)]:
        config = os.path.join(folder, f"check-{want}.conf")
        with open(config, "w") as file:
            file.write(text)
        result = subprocess.run([*user, "strace", "-f", "-qq", "-A", "-o", trace, program, "check", "--config",
                                 config], capture_output=True, text=True)
        problems += compare(f"check on the example {name}", want, result.returncode)
    if unix_socket:
        group = grp.getgrgid(65534 if user else os.getgid()).gr_name
        listen = ["--listen", f"unix:{folder}/service.sock", "--socket-group", group]
    else:
        listen = ["--listen", "127.0.0.1:0"]
    recording = []
    if record:
        key = os.path.join(folder, "record.key")
        subprocess.run([program, "record-key", "zorvik.example/traced", "--record-key", key], check=True,
                       capture_output=True)
        if user:
            os.chown(key, 65534, 65534)
        recording = ["--record-dir", os.path.join(folder, "rejestr"), "--record-key", key]
    service = Service(wrapper, folder, *listen, "--database", os.path.join(folder, "submissions.sqlite3"),
                      *recording, name="traced")
    try:
        status, _, text = service.request(body=submission("ab" * 32), headers=JSON)
        if record:  # the round that gives the leaf and writes its tile and checkpoint
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not any(
                    e.get("event") == "record_checkpoint" and e.get("size") == 1 for e in service.events()):
                time.sleep(0.1)
    finally:
        # The signal goes to the service itself, strace's one child; strace then exits with it.
        tracer = service.process.pid
        with open(f"/proc/{tracer}/task/{tracer}/children") as file:
            children = [int(pid) for pid in file.read().split()]
        for pid in children:
            os.kill(pid, signal.SIGTERM)
        code = service.wait(timeout=60)
    problems += compare("reply", 200, status) + compare("exit status", 0, code)
    calls, opened = calls_in(trace)
    return calls, opened, problems


def calls_in(trace):
    """The system calls in an strace file, and the paths opened or looked at."""
    calls, opened = set(), set()
    with open(trace) as file:
        for line in file:
            match = re.match(r"\d+\s+(\w+)\((.*)", line)
            if match:
                calls.add(match.group(1))
                path = re.match(r'(?:AT_FDCWD|\d+), "([^"]*)"', match.group(2))
                if match.group(1) in ("openat", "open", "newfstatat", "statx", "access") and path:
                    opened.add(path.group(1))
    return calls, opened


def traced_witness(program, folder):
    """The calls `witness serve` makes from exec to exit, as its unit runs it (an unprivileged user, its
    own state folder), while a service pushes it a checkpoint to cosign and it is stopped."""
    folder = os.path.join(folder, "witness-traced")
    os.mkdir(folder)
    copy = os.path.join(folder, "zorvik-service")
    shutil.copy(program, copy)
    os.chmod(copy, 0o755)
    trace = os.path.join(folder, "trace.txt")
    log_key, witness_key = os.path.join(folder, "log.key"), os.path.join(folder, "witness.key")
    log_vkey = subprocess.run([program, "record-key", "zorvik.example/traced", "--record-key", log_key],
                              check=True, capture_output=True, text=True).stdout.strip()
    witness_vkey = subprocess.run([program, "witness-key", "witness.example/traced", "--witness-key", witness_key],
                                  check=True, capture_output=True, text=True).stdout.strip()
    user = []
    if os.geteuid() == 0:
        os.chmod(os.path.dirname(folder), 0o711)
        os.chown(folder, 65534, 65534)
        os.chown(witness_key, 65534, 65534)
        user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    wrapper = os.path.join(folder, "traced-witness")
    with open(wrapper, "w") as file:
        file.write(f'#!/bin/sh\nexec {" ".join(user)} strace -f -qq -A -o {trace} {copy} "$@"\n')
    os.chmod(wrapper, 0o755)
    problems = []
    witness = WitnessServer(wrapper, folder, witness_key, log_vkey, name="traced")
    try:
        policy = os.path.join(folder, "witnesses.policy")
        with open(policy, "w") as file:
            file.write(f"witness w {witness_vkey} http://127.0.0.1:{witness.port}/\n")
        record = os.path.join(folder, "rejestr")
        service = Service(program, folder, "--listen", "127.0.0.1:0", "--database",
                          os.path.join(folder, "submissions.sqlite3"), "--record-dir", record, "--record-key",
                          log_key, "--record-policy", policy, name="pushing")
        try:
            status, _, _ = service.request(body=submission("cd" * 32), headers=JSON)
            problems += compare("reply", 200, status)
            deadline, cosigned = time.monotonic() + 15, False
            while not cosigned and time.monotonic() < deadline:
                with open(os.path.join(record, "checkpoint")) as file:
                    text = file.read()
                cosigned = text.split("\n")[1] == "1" and "\u2014 witness.example/traced " in text
                time.sleep(0.05)
            problems += [] if cosigned else ["no checkpoint of size 1 cosigned within 15 s"]
        finally:
            problems += compare("the pushing service's exit", 0, service.terminate())
    finally:
        tracer = witness.process.pid
        with open(f"/proc/{tracer}/task/{tracer}/children") as file:
            for pid in file.read().split():
                os.kill(int(pid), signal.SIGTERM)
        problems += compare("the witness's exit status", 0, witness.process.wait(timeout=60))
        witness.log.close()
    calls, opened = calls_in(trace)
    return calls, opened, problems


def trace_faults(unit, calls, opened):
    """What a traced run did that the unit forbids: calls its filter refuses, and reads in /proc
    beyond the processes' own folders, all that ProcSubset=pid leaves there."""
    problems = []
    refused = sorted(calls - allowed_calls(unit))
    if refused:
        problems.append(f"calls the filter refuses: {refused}")
    hidden = sorted(path for path in opened if path.startswith("/proc/") and
                    not re.match(r"/proc/(self|thread-self|\d+)/", path))
    if hidden:
        problems.append(f"reads what ProcSubset=pid hides: {hidden}")
    return problems


def check_witness_unit(tally, program, folder):
    """The witness server's unit: every system call `witness serve` makes taking a push passes its
    filter, and it reads nothing ProcSubset=pid hides."""
    calls, opened, problems = traced_witness(program, folder)
    problems += trace_faults(settings(WITNESS_UNIT), calls, opened)
    tally.check(f"zorvik-witness-server.service: the witness's {len(calls)} system calls, cosigning a push, all "
                "pass the filter", problems)


def unit_copy(text, program, folder, name):
    path = os.path.join(folder, name, "zorvik-service.service")
    os.makedirs(os.path.dirname(path))
    with open(path, "w") as file:
        file.write(text.replace(f"={INSTALLED} ", f"={program} "))
    return path


def check_unit(tally, text, program, folder, name, unix_socket, record=False):
    """verify, the exposure level and the traced system calls of one form of the unit."""
    unit = settings(text=text)
    slug = name.replace(" ", "-")
    copy = unit_copy(text, program, folder, slug)
    result = subprocess.run(["systemd-analyze", "verify", "--man=no", copy], capture_output=True, text=True)
    tally.check(f"{name}: systemd-analyze verify has nothing to say",
                compare("exit status, output", (0, ""), (result.returncode, result.stdout + result.stderr)))

    result = subprocess.run(["systemd-analyze", "security", "--offline=yes", f"--threshold={THRESHOLD}", copy],
                            capture_output=True, text=True)
    level = re.search(r"Overall exposure level for \S+: (\S+)", result.stdout)
    tally.check(f"{name}: exposure level at most {THRESHOLD / 10}",
                [] if result.returncode == 0 and level else [result.stdout[-3000:] + result.stderr])
    print(f"     exposure level {level.group(1) if level else '?'}")

    calls, opened, problems = traced_calls(program, folder, slug + "-traced", unix_socket, record)
    problems += trace_faults(unit, calls, opened)
    tally.check(f"{name}: the service's {len(calls)} system calls all pass the filter", problems)


def check_record_units(tally, program, folder):
    """The witness's unit and timer, and the organisers' collecting one: verify has nothing to say, and
    each service is sandboxed as well as the service's own."""
    copies = os.path.join(folder, "record-units")
    os.makedirs(copies)
    for name in ("zorvik-witness.service", "zorvik-witness.timer", "zorvik-witness-server.service",
                 "zorvik-record-collect.service", "zorvik-record-collect.timer"):
        with open(os.path.join(DEPLOY, name)) as file:
            text = file.read().replace(f"{INSTALLED} ", f"{program} ")
        copy = os.path.join(copies, name)
        with open(copy, "w") as file:
            file.write(text)
        result = subprocess.run(["systemd-analyze", "verify", "--man=no", copy], capture_output=True, text=True,
                                cwd=copies)
        problems = compare("exit status, output", (0, ""), (result.returncode, result.stdout + result.stderr))
        if name.endswith(".service"):
            result = subprocess.run(["systemd-analyze", "security", "--offline=yes", f"--threshold={THRESHOLD}",
                                     copy], capture_output=True, text=True)
            if result.returncode != 0:
                problems.append(result.stdout[-2000:] + result.stderr)
        tally.check(f"{name}: verify has nothing to say" + (f", exposure at most {THRESHOLD / 10}"
                                                            if name.endswith(".service") else ""), problems)


def bytes_of(size):
    """A systemd size (256M, 1G, 1048576) in bytes; None for anything else (infinity, a percentage)."""
    match = re.fullmatch(r"(\d+)([KMGT]?)", size)
    if not match:
        return None
    return int(match.group(1)) * 1024 ** " KMGT".index(match.group(2) or " ")


def check_limits(unit, example):
    """What the unit promises beyond the sandbox: every log line kept, memory and network bounded,
    and the example configuration trusting exactly the proxies the unit lets in."""
    def value(items, key):
        values = [value for name, value in items if name == key]
        return values[0] if len(values) == 1 else f"set {len(values)} times"

    problems = []
    # journald drops a unit's messages past 10,000 in 30 s unless told otherwise; 0 turns that off.
    problems += compare("LogRateLimitIntervalSec", "0", value(unit, "LogRateLimitIntervalSec"))
    memory = bytes_of(value(unit, "MemoryMax"))
    if memory is None or not 64 << 20 <= memory <= 4 << 30:
        problems.append(f"MemoryMax {value(unit, 'MemoryMax')} is not a size from 64M to 4G")
    problems += compare("IPAddressDeny", "any", value(unit, "IPAddressDeny"))
    problems += compare("IPAddressAllow", "localhost", value(unit, "IPAddressAllow"))
    proxies = [item.strip() for item in value(example, "trusted_proxy").split(",")]
    try:
        loopback = all(ipaddress.ip_address(proxy).is_loopback for proxy in proxies)
    except ValueError:
        loopback = False
    if not loopback:
        problems.append(f"the example trusts {proxies}, not nginx on this machine")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--service", required=True, help="the built zorvik-service")
    options = parser.parse_args()
    program = os.path.abspath(options.service)
    tally = Tally()
    with open(UNIT) as file:
        text = file.read()
    unit, example = settings(UNIT), settings(EXAMPLE)
    with open(EXAMPLE) as file:
        example_text = file.read()
    with tempfile.TemporaryDirectory(prefix="zorvik-unit-") as folder:
        problems = []
        state = "/var/lib/" + one(unit, "StateDirectory") + "/"
        if not one(example, "database").startswith(state):
            problems.append(f"the example's database is not in the state directory {state}")
        config = "/etc/" + one(unit, "ConfigurationDirectory") + "/"
        start = re.fullmatch(rf"{re.escape(INSTALLED)} serve --config ({re.escape(config)}\S+)", one(unit, "ExecStart"))
        if not start:
            problems.append(f"ExecStart does not run {INSTALLED} serve with a configuration in {config}")
        else:
            # The condition reads the very file serve reads: a check of another file would let serve
            # start unconfigured.
            problems += compare("ExecCondition", f"{INSTALLED} check --config {start.group(1)}",
                                one(unit, "ExecCondition"))
        for key, value in [("User", USER), ("Group", USER), ("StateDirectoryMode", "0755"), ("UMask", "0077"),
                           ("ProtectSystem", "strict"), ("NoNewPrivileges", "yes")]:
            problems += compare(key, value, one(unit, key))
        # A dynamic user's state is private: nginx could not read the record in it.
        problems += compare("DynamicUser lines", [], [value for key, value in unit if key == "DynamicUser"])
        # The record as the example configuration's commented lines give it: in the state directory,
        # where the site's /rejestr/ location looks, and signed with the key the unit's comment hands
        # over as a credential.
        commented = dict(re.findall(r"^# (record_\w+) = (\S+)$", example_text, re.M))
        record_dir = commented.get("record_dir", "")
        if not record_dir.startswith(state):
            problems.append(f"the example's record_dir {record_dir!r} is not in the state directory {state}")
        with open(SITE) as file:
            site = re.search(r"location \^~ /rejestr/ \{\s*root (\S+);", file.read())
        problems += compare("the site's /rejestr/ folder", record_dir,
                            os.path.join(site.group(1), "rejestr") if site else "no root in location /rejestr/")
        problems += compare("the example's record_key", f"/run/credentials/{os.path.basename(UNIT)}/record-key",
                            commented.get("record_key"))
        tally.check("the unit and the example configuration agree", problems)
        tally.check("the unit keeps every log line, bounds memory and network; the example trusts nginx only",
                    check_limits(unit, example))

        check_unit(tally, text, program, folder, "as shipped", unix_socket=False)
        # The Unix socket's lines go last, as `systemctl edit` puts them after the unit.
        extra = UNIX_SOCKET_LINES.findall(text)
        problems = compare("lines given for a Unix socket", ["SupplementaryGroups", "SystemCallFilter"],
                           [line.partition("=")[0] for line in extra])
        tally.check("the unit's comment gives the lines a Unix socket needs", problems)
        if not problems:
            socket_text = text.replace("\n[Install]", "\n" + "\n".join(extra) + "\n\n[Install]")
            check_unit(tally, socket_text, program, folder, "on a Unix socket", unix_socket=True)
        extra = RECORD_LINES.findall(text[text.index("# The public record"):])
        problems = compare("lines given for the record", ["LoadCredential=record-key:/etc/zorvik/record.key"], extra)
        tally.check("the unit's comment gives the lines the public record needs", problems)
        if not problems:
            record_text = text.replace("\n[Install]", "\n" + "\n".join(extra) + "\n\n[Install]")
            check_unit(tally, record_text, program, folder, "with the record", unix_socket=False, record=True)
        check_record_units(tally, program, folder)
        check_witness_unit(tally, program, folder)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
