#!/usr/bin/env python3
"""The public record at the scale of a large stage: a million submissions waiting in an SQLite store for
their leaves. A benchmark, not a test: it prints figures, and builds nothing but the tests' Go checker
(in a temporary folder).

  python3 service/bench/record_scale.py --service build/default/zorvik-service [--entries N] [--no-go]

Steps, each timed, with its peak resident memory:
  fill       the rows put in directly (Python's sqlite3, one transaction), leaf NULL, into the tables
             that `zorvik-service serve` made on an empty file;
  integrate  `serve --record-dir --record-key` started on them, until its log says
             {"event":"record_checkpoint","size":N}: every leaf given in the database and every tile
             written (peak memory: VmHWM of the running service);
  restart    the same service started again on the whole record, until it listens (it writes the
             record's files again from the database before it takes a submission);
  rebuild    `zorvik-service record rebuild` of the same database into another folder;
  verify     `zorvik-service record verify` of the record the service wrote;
  go         the Go checker of the tests (service/tests/record/checkrecord, on golang.org/x/mod, built
             as service/tests/run_record_go.py builds it) on the same record, for comparison.
Also the pace of the integration: the checkpoints the log shows on the way, and the time between them."""

import argparse
import datetime
import hashlib
import json
import os
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..")
sys.dont_write_bytecode = True  # the tests' modules are imported from their own folders
sys.path.insert(0, os.path.join(TOP, "tests"))
sys.path.insert(0, os.path.join(TOP, "service", "tests"))

ORIGIN = "zgloszenia.zorvik.example/34/etap-szkolny"
FIRST_ARRIVAL_US = 1795200000 * 1000000  # 2026-11-20 18:40:00 UTC
SPACING_US = 15000  # a million arrivals over about four hours


class Serve:
    """One `zorvik-service serve` whose log (JSON lines on stderr) goes to a file read as it grows."""

    def __init__(self, options, folder, name, *args):
        self.log_path = os.path.join(folder, f"{name}.log")
        self.log = open(self.log_path, "wb")
        self.started = time.monotonic()
        self.process = subprocess.Popen([options.service, "serve", "--listen", "127.0.0.1:0", "--rate", "0", *args],
                                        stdout=subprocess.DEVNULL, stderr=self.log)

    def events(self):
        with open(self.log_path, "rb") as file:
            lines = file.read().decode("utf-8", "replace").split("\n")[:-1]
        return [json.loads(line) for line in lines if line.startswith("{")]

    def wait_for(self, found, limit):
        """Seconds from the start until an event for which found(event) holds; meanwhile the events."""
        deadline = self.started + limit
        while time.monotonic() < deadline:
            now = time.monotonic()
            events = self.events()
            if any(found(event) for event in events):
                return now - self.started, events
            if self.process.poll() is not None:
                sys.exit(f"the service stopped (exit {self.process.returncode}): {open(self.log_path).read()[-2000:]}")
            time.sleep(0.02)
        self.stop()
        sys.exit(f"nothing of the kind in the service's log within {limit} s: {open(self.log_path).read()[-2000:]}")

    def peak_mib(self):
        """The process's peak resident memory so far (VmHWM), MiB."""
        with open(f"/proc/{self.process.pid}/status") as file:
            for line in file:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        return None

    def cpu_seconds(self):
        with open(f"/proc/{self.process.pid}/stat") as file:
            fields = file.read().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
        return self.process.returncode


def timed(command, output_path, env=None):
    """(seconds, peak resident MiB, CPU seconds, exit status, output) of one command, from its own
    resource usage (wait4), not that of every child so far."""
    with open(output_path, "w+b") as output:
        start = time.monotonic()
        process = subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT, env=env)
        _, status, usage = os.wait4(process.pid, 0)
        seconds = time.monotonic() - start
        process.returncode = os.waitstatus_to_exitcode(status)
        output.seek(0)
        text = output.read().decode("utf-8", "replace").strip()
    return seconds, usage.ru_maxrss / 1024, usage.ru_utime + usage.ru_stime, process.returncode, text


def fill(database, entries):
    """Seconds to put `entries` rows in, as the service stores them, none with a leaf yet."""
    start = time.monotonic()
    db = sqlite3.connect(database)
    try:
        db.execute("PRAGMA synchronous = OFF")  # the fill is not what is measured
        with db:
            db.executemany("INSERT INTO submissions (received_us, sha256, address, leaf) VALUES (?, ?, ?, NULL)",
                           ((FIRST_ARRIVAL_US + i * SPACING_US, hashlib.sha256(b"record scale %d" % i).hexdigest(),
                             f"198.51.100.{i % 250 + 1}") for i in range(entries)))
        waiting = db.execute("SELECT COUNT(*) FROM submissions WHERE leaf IS NULL").fetchone()[0]
    finally:
        db.close()
    if waiting != entries:
        sys.exit(f"{waiting} rows without a leaf, not {entries}")
    return time.monotonic() - start


def folder_size(path):
    files = total = 0
    for where, _, names in os.walk(path):
        for name in names:
            files += 1
            total += os.path.getsize(os.path.join(where, name))
    return files, total


def log_time(event):
    return datetime.datetime.fromisoformat(event["time"].replace("Z", "+00:00")).timestamp()


def run_go(options, work, record, verifier):
    """(seconds, peak MiB, CPU seconds, the checker's own time, its summary) or the reason it did not run."""
    if shutil.which("go") is None:
        return "go is not installed (apt-get install golang-go golang-golang-x-mod-dev)"
    from run_record_go import build_checker  # noqa: E402  (the tests' own build of the checker)
    try:
        checker = build_checker(os.path.join(work, "checker"))
    except (RuntimeError, subprocess.TimeoutExpired) as error:
        return f"the checker did not build: {error}"
    seconds, peak, cpu, code, text = timed([checker, "--time", record, verifier], os.path.join(work, "go.out"))
    if code != 0:
        return f"the checker exited {code}: {text[-500:]}"
    lines = text.split("\n")
    own = float(lines[-1].split()[2]) if lines[-1].startswith("checked in ") else None
    return seconds, peak, cpu, own, lines[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--service", default=os.path.join(TOP, "build", "default", "zorvik-service"))
    parser.add_argument("--entries", type=int, default=1000000)
    parser.add_argument("--folder", help="where the database and the records go (default: a temporary folder, "
                                         "removed afterwards)")
    parser.add_argument("--no-go", action="store_true", help="leave out the Go checker")
    parser.add_argument("--limit", type=int, default=3600, help="seconds to wait for the service at most")
    options = parser.parse_args()
    options.service = os.path.abspath(options.service)
    if options.entries < 1:
        parser.error("--entries must be at least 1")
    if options.folder:
        os.makedirs(options.folder, exist_ok=True)
    work = tempfile.mkdtemp(prefix="zorvik-record-scale-", dir=options.folder)
    try:
        return measure(options, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def measure(options, work):
    entries = options.entries
    database = os.path.join(work, "submissions.sqlite3")
    record, rebuilt = os.path.join(work, "rejestr"), os.path.join(work, "rebuilt")
    key = os.path.join(work, "record.key")
    verifier = subprocess.run([options.service, "record-key", ORIGIN, "--record-key", key, "--record-dir", record],
                              capture_output=True, text=True, check=True).stdout.strip()
    rows = []  # (step, seconds, peak MiB or None, CPU seconds or None, note)

    # The service makes its own tables (the record's column among them) on an empty file.
    empty = Serve(options, work, "tables", "--database", database)
    empty.wait_for(lambda event: event.get("event") == "listening", 60)
    empty.stop()
    rows.append(("fill (Python sqlite3)", fill(database, entries), None, None, f"{entries:,} rows, leaf NULL"))
    print(f"filled: {entries:,} rows, database {os.path.getsize(database) / 2**20:.0f} MiB", flush=True)

    serve = Serve(options, work, "integrate", "--database", database, "--record-dir", record, "--record-key", key)
    seconds, events = serve.wait_for(
        lambda event: event.get("event") == "record_checkpoint" and event.get("size") == entries, options.limit)
    peak, cpu = serve.peak_mib(), serve.cpu_seconds()
    serve.stop()
    checkpoints = [event for event in events if event.get("event") == "record_checkpoint"]
    ready = next(event for event in events if event.get("event") == "record_ready")
    # The first checkpoint is the start's (of what the database already had); the rounds follow.
    rounds = [event for event in checkpoints[1:] if event["size"] > checkpoints[0]["size"]]
    gaps = [log_time(b) - log_time(a) for a, b in zip(rounds, rounds[1:])]
    files, size = folder_size(record)
    rows.append(("integrate (serve)", seconds, peak, cpu,
                 f"{entries / seconds:,.0f} leaves/s; record {files:,} files, {size / 2**20:.0f} MiB"))
    print(f"integrated in {len(rounds)} round{'' if len(rounds) == 1 else 's'}, checkpoints of " +
          ", ".join(f"{event['size']:,}" for event in rounds[:3]) + (" ..." if len(rounds) > 3 else "") +
          f"; record_ready {log_time(ready) - log_time(events[0]):.2f} s after the first log line, the first "
          f"round's checkpoint {log_time(rounds[0]) - log_time(ready):.2f} s after record_ready, the last "
          f"{log_time(rounds[-1]) - log_time(ready):.2f} s after" +
          (f"; between two rounds' checkpoints median {statistics.median(gaps):.2f} s, least {min(gaps):.2f} s, "
           f"most {max(gaps):.2f} s" if gaps else ""), flush=True)

    serve = Serve(options, work, "restart", "--database", database, "--record-dir", record, "--record-key", key)
    seconds, events = serve.wait_for(lambda event: event.get("event") == "listening", options.limit)
    peak, cpu = serve.peak_mib(), serve.cpu_seconds()
    serve.stop()
    ready = next((event for event in events if event.get("event") == "record_ready"), None)
    rows.append(("restart on the record (serve)", seconds, peak, cpu,
                 f"until it listens; record_ready size {ready['size']:,}" if ready else "no record_ready"))

    seconds, peak, cpu, code, text = timed(
        [options.service, "record", "rebuild", "--database", database, "--record-dir", rebuilt, "--record-key", key],
        os.path.join(work, "rebuild.out"))
    if code != 0:
        sys.exit(f"record rebuild exited {code}: {text}")
    with open(os.path.join(record, "checkpoint")) as a, open(os.path.join(rebuilt, "checkpoint")) as b:
        same = a.read() == b.read()
    rows.append(("record rebuild", seconds, peak, cpu, f"checkpoint {'the same' if same else 'DIFFERENT'}"))

    seconds, peak, cpu, code, text = timed([options.service, "record", "verify", record, "--log-key", verifier],
                                           os.path.join(work, "verify.out"))
    if code != 0:
        sys.exit(f"record verify exited {code}: {text}")
    rows.append(("record verify", seconds, peak, cpu, "exit 0"))

    if not options.no_go:
        go = run_go(options, work, record, verifier)
        if isinstance(go, str):
            rows.append(("Go checker (x/mod)", None, None, None, go))
        else:
            seconds, peak, cpu, own, summary = go
            rows.append(("Go checker (x/mod)", seconds, peak, cpu,
                         (f"its own --time {own:.2f} s; " if own is not None else "") + summary))

    print(f"\n{entries:,} entries, {os.cpu_count()} CPUs seen, load average "
          + " ".join(f"{value:.1f}" for value in os.getloadavg()))
    print(f"{'step':32} {'seconds':>9} {'peak RSS':>10} {'CPU s':>8}  note")
    for step, seconds, peak, cpu, note in rows:
        print(f"{step:32} {'' if seconds is None else f'{seconds:9.2f}':>9} "
              f"{'' if peak is None else f'{peak:7.0f} MiB':>10} {'' if cpu is None else f'{cpu:8.2f}':>8}  {note}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
