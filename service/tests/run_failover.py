#!/usr/bin/env python3
"""The two-machine layout losing a machine, under a deadline crowd. Machines A and B each run nginx
(the shipped site, both services in its upstream) and zorvik-service; PostgreSQL runs on A (primary)
and B (synchronous standby) under pg_auto_failover, whose monitor runs on a third machine, M. Each
machine is a network namespace of its own on a bridge; the clients (h2load, a Python client that
follows every submission, the real zorvik-submit) run on the bridge too, and the service's host name
resolves to both A and B. Under load:
  1. the service on A is killed (kill -9): A's nginx sends the rest to B's service;
  2. machine A is cut off (its cable pulled, every process of it stopped): the monitor promotes B's
     database and B's service reconnects to it by itself;
  3. A comes back: it rejoins as the standby, and the pair is synchronous again.
After each event every submission answered 200 must be in the surviving database under its receipt,
no receipt may be given twice, and nothing refused may be stored, except where nginx itself answered
for a request whose service went away with it, or the service answered 504 for a batch it could not
settle in time (the outcome is unknown to everyone): those are counted and printed. The figures (refused share, time to the first success, longest wait, promotion time) are
printed, and the goals reported as met or not.

Both services write the public record, each into a folder of its own on its machine, signed with one
key copied to both: one log, continued by whichever machine serves. Each machine's checkpoint is copied
every half second. After the service on A is killed, after A is lost, after A's return and at the end,
the record B writes must be a consistent extension of every checkpoint copied so far, from either
machine (`record verify` with each as an older checkpoint), and must hold every submission answered
200 by then, under its receipt, within the record's 10 s, with no receipt twice. How long each 200
waited for a checkpoint holding it is printed: while no database is writable no leaf is given, so the
200s answered just before a primary is lost wait for the promotion.

Both services push their checkpoints (record_policy) to two witnesses on M: `zorvik-service witness
serve` and the independent one on Go's x/mod (witness/witnessd). After A's loss, both cosign B's
checkpoints, and no witness ever answers 422 (a 409 tells B the witness's size, and it resends the
proof from there). Needs root (namespaces)."""

import argparse
import asyncio
import datetime
import hashlib
import json
import os
import random
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass

from zorvik_testing.clock import WITHIN_STAGE
from zorvik_testing.harness import Launch
from zorvik_testing.machines import POSTGRES_BIN, AutoFailoverNode, Network, wait_for
from zorvik_testing.nginx import start_nginx, stop_nginx, two_machine_upstream, write_configuration
from zorvik_testing.private_network import isolate, run_inside
from zorvik_testing.record import entries, parse_checkpoint, read_checkpoint, still_copy
from zorvik_testing.service import ACCEPTED, Service, Tally, submission

HERE = os.path.dirname(os.path.abspath(__file__))
SETTINGS = os.path.normpath(os.path.join(HERE, "..", "deploy", "pg-auto-failover.conf"))
CLIENTS, A, B, M = "10.77.0.10", "10.77.0.1", "10.77.0.2", "10.77.0.3"
PORT = 8080
OWN_WITNESS, GO_WITNESS = 8090, 8091  # on M
GOPATH_SYSTEM = "/usr/share/gocode"
DATABASE = f"postgresql://postgres@{A}:5432,{B}:5432/zorvik?target_session_attrs=read-write"
# nginx's own 503 (an upstream refused, reset or timed out: 502 and 504 become it), unlike the service's.
NGINX_UNAVAILABLE = "serwis zgłoszeń jest chwilowo niedostępny; spróbuj ponownie za chwilę"
# The service's 504: a batch whose COMMIT went unanswered and whose fate it could not learn in time.
OUTCOME_UNKNOWN = "nie wiadomo, czy zgłoszenie zapisano; wyślij je ponownie za chwilę"
ANSWER_LIMIT = 40  # s; nginx gives up on a service after 30 s, so a request still open then has no answer
GOAL_WAIT, GOAL_AFTER_PROMOTION = 10, 5  # s: every answer during the outage, the first 200 after promotion
H2LOAD_RATE = 40  # requests a second per h2load client (4 clients a front)
ORIGIN = "zgloszenia.zorvik.example/34/etap-szkolny"  # the log's name, its key's name
MERGE_DELAY = 10  # s: the record's promise, from a 200 to a signed checkpoint holding it
COPY_EVERY = 0.5  # s between two copies of each machine's checkpoint


def settings(prefix):
    """(name, value) of the deploy file's lines whose name starts with `prefix`."""
    found = []
    with open(SETTINGS) as file:
        for line in file:
            line = line.split("#", 1)[0].strip()
            if line:
                name, _, value = line.partition("=")
                if name.strip().startswith(prefix):
                    found.append((name.strip(), value.strip()))
    return found


class Cluster:
    """pg_auto_failover: the monitor on M, data nodes on A (made first, the primary) and B. Each data
    node is made as the deploy script makes it: `pg_autoctl create` to its end, the keeper's timeouts
    set while no keeper runs, then `pg_autoctl run`. (A running keeper rewrites its configuration
    file in place, truncated first, at every reload that `config set` asks for: the next `config set`
    then read an empty file, "Unrecognized configuration file", exit 12, or its setting was written
    over by the keeper's copy from before it.)"""

    def __init__(self, folder, machines, tuned):
        self.monitor = AutoFailoverNode(machines["M"], os.path.join(folder, "pg-monitor"))
        self.monitor.start("create", "monitor", "--hostname", M, "--auth", "trust", "--no-ssl", "--run")
        wait_for("the monitor", lambda: "Monitor has been successfully initialized" in self.monitor.log_text(), 60)
        if tuned:
            for name, value in settings("pgautofailover."):
                self.monitor.psql(f"ALTER SYSTEM SET {name} = '{value}'")
            self.monitor.psql("SELECT pg_reload_conf()")
        uri = f"postgres://autoctl_node@{M}:5432/pg_auto_failover?sslmode=disable"
        self.nodes = {}
        for name, address in (("a", A), ("b", B)):
            node = AutoFailoverNode(machines[name.upper()], os.path.join(folder, f"pg-{name}"))
            creating = node.start("create", "postgres", "--hostname", address, "--name", name, "--monitor", uri,
                                  "--auth", "trust", "--no-ssl", "--dbname", "zorvik", "--pg-hba-lan")
            if name == "b":
                self.hurry_base_backup(node, self.nodes["a"])
            try:
                status = creating.wait(120)
            except subprocess.TimeoutExpired:
                status = "none within 120 s"
            if status != 0:
                raise RuntimeError(f"pg_autoctl create postgres of node {name}: exit {status}:\n{node.log_text()[-3000:]}")
            if tuned:
                for setting, value in settings("timeout."):
                    node.autoctl("config", "set", setting, value)
            node.start("run")
            self.nodes[name] = node
            if name == "a":
                # create stopped its PostgreSQL on the way out; run starts it again.
                wait_for("node a's PostgreSQL under pg_autoctl run", node.accepting, 60)
                wait_for("node a as the single primary", lambda: self.states().get("a") == ("single", "single"), 90)
                if tuned:
                    for setting, value in settings("wal_sender_timeout"):
                        node.psql(f"ALTER SYSTEM SET {setting} = '{value}'")
                    node.psql("SELECT pg_reload_conf()")
        self.wait_synchronous("b", "a", 120)
        if tuned:
            for name, node in self.nodes.items():
                for setting, value in settings("timeout."):
                    kept = node.autoctl("config", "get", setting).stdout.strip()
                    if kept != value:
                        raise RuntimeError(f"node {name}: {setting} is {kept!r}, not {value!r}")

    @staticmethod
    def hurry_base_backup(standby, primary):
        """pg_basebackup waits for a checkpoint spread over minutes; one asked for on the primary ends it."""
        def waiting():
            return "waiting for checkpoint to complete" in standby.log_text() or "base backup completed" in \
                standby.log_text()
        wait_for("the standby's base backup", waiting, 120)
        if "base backup completed" not in standby.log_text():
            primary.psql("CHECKPOINT", check=False)

    def states(self):
        """{name: (reported state, assigned state)} as the monitor has them."""
        result = self.monitor.autoctl("show", "state", "--json", check=False, timeout=20)
        try:
            return {node["nodename"]: (node["current_group_state"], node["assigned_group_state"])
                    for node in json.loads(result.stdout)}
        except (ValueError, KeyError, TypeError):
            return {}

    def synchronous(self, standby, primary):
        """True when the monitor has `primary` primary and `standby` secondary, and the primary's
        PostgreSQL waits for the standby at every commit."""
        if self.states().get(primary) != ("primary", "primary") or self.states().get(standby) != ("secondary",
                                                                                                "secondary"):
            return False
        names = self.nodes[primary].psql("SHOW synchronous_standby_names", check=False)
        rows = self.nodes[primary].psql("SELECT sync_state FROM pg_stat_replication", check=False).split()
        return bool(names) and names != "''" and any(state in ("sync", "quorum") for state in rows)

    def wait_synchronous(self, standby, primary, seconds):
        wait_for(f"{standby} as the synchronous standby of {primary}", lambda: self.synchronous(standby, primary),
                 seconds, 0.5)

    def events(self):
        """(wall time, node, reported state, assigned state) of every change the monitor recorded."""
        text = self.monitor.psql("SELECT extract(epoch FROM eventtime), nodename, reportedstate, goalstate "
                                 "FROM pgautofailover.event ORDER BY eventid", database="pg_auto_failover")
        return [(float(t), n, r, g) for t, n, r, g in (line.split("|") for line in text.splitlines() if line)]

    def wait_rejoined(self, standby, primary, seconds):
        """Waits for `standby`, being rebuilt from `primary`, to be its synchronous standby again."""
        stop = threading.Event()
        helper = threading.Thread(target=self.checkpoint_helper,
                                  args=(self.nodes[standby], self.nodes[primary], stop))
        helper.start()
        try:
            self.wait_synchronous(standby, primary, seconds)
        finally:
            stop.set()
            helper.join()

    def checkpoint_helper(self, standby, primary, stop):
        """While `standby` is rebuilt from `primary`, ends the checkpoint its base backup waits for."""
        seen = standby.log_text().count("waiting for checkpoint to complete")
        while not stop.wait(0.5):
            count = standby.log_text().count("waiting for checkpoint to complete")
            if count > seen:
                seen = count
                primary.psql("CHECKPOINT", check=False)


@dataclass
class Record:
    """One submission of the Python client."""
    front: str
    digest: str
    sent: float  # monotonic
    answered: float | None = None
    status: int | None = None
    text: str = ""
    delivered: bool = True  # False when the connection failed before the request was written


async def read_reply(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:] if ":" in line)}
    body = await reader.readexactly(int(headers.get("content-length", "0")))
    return status, headers, body.decode("utf-8", "replace")


async def client(front, host, stop, records, pause):
    """Submission after submission on one HTTP/1.1 keep-alive connection to `front`, a new random
    digest each; a broken connection is made again."""
    context = ssl.create_default_context()
    context.check_hostname, context.verify_mode = False, ssl.CERT_NONE  # valid at the faked time only
    reader = writer = None
    while not stop.is_set():
        digest = os.urandom(32).hex()
        body = submission(digest)
        record = Record(front, digest, time.monotonic())
        try:
            if writer is None:
                record.delivered = False
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection(front, 443, ssl=context, server_hostname=host), 5)
                record.delivered = True
            writer.write(f"POST / HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
                         f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
            record.status, headers, record.text = await asyncio.wait_for(read_reply(reader), ANSWER_LIMIT)
            record.answered = time.monotonic()
            if headers.get("connection", "").lower() == "close":
                writer.close()
                reader = writer = None
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ssl.SSLError, ValueError,
                IndexError) as error:
            record.text = repr(error)
            if writer is not None:
                writer.close()
            reader = writer = None
        records.append(record)
        await asyncio.sleep(pause * random.uniform(0.5, 1.5))
    if writer is not None:
        writer.close()


def run_clients(fronts, host, stop, records, per_front=4, pause=0.05):
    async def main():
        stopped = asyncio.Event()

        async def watch():
            while not stop.is_set():
                await asyncio.sleep(0.1)
            stopped.set()
        await asyncio.gather(watch(), *(client(front, host, stopped, records, pause)
                                        for front in fronts for _ in range(per_front)))
    asyncio.run(main())


@dataclass
class Submit:
    """One run of the real zorvik-submit."""
    digest: str
    sent: float
    answered: float
    receipt: int | None
    output: str


def run_submits(program, folder, stop, results):
    """The contestants' program, one run after another, each with a file of its own."""
    launch = Launch(program)
    number = 0
    while not stop.is_set():
        number += 1
        name = f"rozwiazanie-{number}.cpp"
        contents = f"// {number} {os.urandom(8).hex()}\nint main() {{}}\n".encode()
        with open(os.path.join(folder, name), "wb") as file:
            file.write(contents)
        sent = time.monotonic()
        outcome = launch.run([name], stdin=b"t\n", now=WITHIN_STAGE, cwd=folder, timeout=60)
        text = outcome.stdout.decode("utf-8", "replace")
        match = re.search(r"OK! Odpowiedź serwera: przyjęto skrót [0-9a-f]{8}… \(nr (\d+)\)", text)
        results.append(Submit(hashlib.sha256(contents).hexdigest(), sent, time.monotonic(),
                              int(match.group(1)) if match and outcome.status == 0 else None, text))
        stop.wait(0.3)


@dataclass
class H2load:
    """One h2load run: one body, many requests."""
    front: str
    digest: str
    started: float
    counts: dict | None = None  # 2xx, 5xx, started, ...
    output: str = ""
    finished: float = 0.0


def h2load_run(front, folder, seconds):
    digest = os.urandom(32).hex()
    body = os.path.join(folder, f"h2load-{digest[:8]}.json")
    with open(body, "wb") as file:
        file.write(submission(digest))
    clients = 4
    # -N: a request whose front has gone silent is given up after a while instead of holding the run.
    command = ["h2load", "-c", str(clients), "-m", "1", "--rps", str(H2LOAD_RATE), "-n",
               str(int(clients * H2LOAD_RATE * seconds)), "-N", "15s", "-d", body, "-H",
               "Content-Type: application/json", f"https://{front}/"]
    run = H2load(front, digest, time.monotonic())
    output = subprocess.run(command, capture_output=True, text=True, timeout=120).stdout
    counts = {}
    match = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done", output)
    if match:
        counts.update(total=int(match.group(1)), started=int(match.group(2)), done=int(match.group(3)))
    match = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", output)
    if match:
        counts.update(zip(("2xx", "3xx", "4xx", "5xx"), map(int, match.groups())))
    run.counts = counts if len(counts) == 7 else None
    run.output, run.finished = output, time.monotonic()
    return run


class H2loadSeries:
    """Short h2load runs through one front, one after another, each with a body of its own, until
    stopped (the run under way is finished)."""

    def __init__(self, front, folder, runs, seconds=3):
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.loop, args=(front, folder, runs, seconds))
        self.thread.start()

    def loop(self, front, folder, runs, seconds):
        while not self.stopping.is_set():
            runs.append(h2load_run(front, folder, seconds))

    def stop(self):
        self.stopping.set()
        self.thread.join()


def rows_now():
    """{digest: [receipts]} in the database the services write to now (the current primary)."""
    result = subprocess.run([f"{POSTGRES_BIN}/psql", "-X", "-A", "-t", "-F", " ", "-d",
                             DATABASE + "&connect_timeout=3", "-c", "SELECT sha256, receipt FROM submissions"],
                            capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise RuntimeError(f"the database could not be read: {result.stderr.strip()}")
    rows = {}
    for line in result.stdout.splitlines():
        digest, receipt = line.split()
        rows.setdefault(digest, []).append(int(receipt))
    return rows


def may_be_stored(services):
    """Receipt ranges the services logged as batches whose COMMIT went unanswered."""
    ranges = []
    for service in services:
        for event in service.events():
            match = re.search(r"receipts (\d+)-(\d+) may be stored", event.get("message", ""))
            if event.get("event") == "store_error" and match:
                ranges.append((int(match.group(1)), int(match.group(2))))
    return ranges


def check_invariants(tally, name, records, submits, h2loads, services, until, killed=None):
    """The promises, on what was answered before `until`, against the database as it is now. A
    request under way when a service was killed (at `killed`) may have been stored although nginx
    answered 503 for it: the service died between its COMMIT and its reply."""
    rows = rows_now()
    problems = []
    answered = [r for r in records if r.answered is not None and r.answered <= until]
    receipts = []
    for record in answered:
        match = ACCEPTED.fullmatch(record.text) if record.status == 200 else None
        if record.status == 200:
            if not match:
                problems.append(f"a 200 whose reply is not a receipt: {record.text!r}")
                continue
            receipts.append(int(match.group(2)))
            if int(match.group(2)) not in rows.get(record.digest, []):
                problems.append(f"answered 200 (nr {match.group(2)}) through {record.front} but not stored under "
                                f"that receipt: {rows.get(record.digest)}")
    finished = [s for s in submits if s.answered <= until]
    for run in finished:
        if run.receipt is not None:
            receipts.append(run.receipt)
            if run.receipt not in rows.get(run.digest, []):
                problems.append(f"zorvik-submit was given nr {run.receipt}, not stored under it: "
                                f"{rows.get(run.digest)}")
    repeated = sorted({r for r in receipts if receipts.count(r) > 1})
    if repeated:
        problems.append(f"receipts given twice: {repeated[:10]}")

    logged = may_be_stored(services)
    # nginx answered 503 for a service that went away, or the service 504 for a batch it could not
    # settle: the outcome is unknown to all.
    unknown_kept = 0
    for record in answered:
        if record.status == 200 or record.digest not in rows:
            continue
        stored = rows[record.digest]
        if (record.status, record.text) in ((503, NGINX_UNAVAILABLE), (504, OUTCOME_UNKNOWN)):
            unknown_kept += 1
        else:
            explained = all(any(a <= r <= b for a, b in logged) for r in stored)
            problems.append(f"answered {record.status} {record.text[:40]!r} through {record.front}, yet stored "
                            f"(nr {stored}{', in a batch the service logged as unknown' if explained else ''})")
    for run in finished:
        if run.receipt is None and run.digest in rows and OUTCOME_UNKNOWN in run.output:
            unknown_kept += 1
        elif run.receipt is None and run.digest in rows:
            problems.append(f"zorvik-submit was refused ({run.output.strip().splitlines()[-2:]}), yet its file is "
                            f"stored (nr {rows[run.digest]})")
    for run in h2loads:
        if run.counts is None:
            problems.append(f"h2load through {run.front} printed no counts: {run.output[-300:]!r}")
            continue
        stored = len(rows.get(run.digest, []))
        replied = run.counts["2xx"] + run.counts["3xx"] + run.counts["4xx"] + run.counts["5xx"]
        unanswered = run.counts["started"] - replied
        # Requests without any answer may have been stored; a refused one may not, unless the run was
        # under way when a service was killed (h2load does not keep the bodies of its replies).
        at_kill = killed is not None and run.started <= killed <= run.finished
        unknown = unanswered + (run.counts["5xx"] if at_kill else 0)
        if at_kill and stored > run.counts["2xx"]:
            unknown_kept += stored - run.counts["2xx"]
        if not run.counts["2xx"] <= stored <= run.counts["2xx"] + unknown:
            logged_rows = sum(1 for r in rows.get(run.digest, []) if any(a <= r <= b for a, b in logged))
            problems.append(f"h2load through {run.front}: {run.counts['2xx']} answered 2xx, {run.counts['5xx']} 5xx, "
                            f"{unanswered} unanswered, but {stored} stored ({logged_rows} of them in batches the "
                            f"service logged as unknown)")
    print(f"     {name}: {len(answered)} followed submissions, {len(finished)} zorvik-submit runs, "
          f"{sum(r.counts['2xx'] for r in h2loads if r.counts)} h2load 2xx in {len(h2loads)} runs; "
          f"{unknown_kept} answered by nginx's 503 or the service's 504 and stored all the same (outcome "
          f"unknown)")
    tally.check(f"{name}: every 200 stored under its receipt, no receipt twice, nothing refused stored", problems)


def print_store_events(name, service, since):
    """What the service said about its database after `since` (wall time): (seconds after, event, detail)."""
    shown = []
    for event in service.events():
        kind = event.get("event")
        if kind not in ("store_error", "batch_in_doubt", "batch_settled", "database_notice", "database_connected",
                        "clock_differs"):
            continue
        moment = datetime.datetime.fromisoformat(event["time"].replace("Z", "+00:00")).timestamp() - since
        if moment < 0:
            continue
        detail = event.get("message") or event.get("server") or ""
        if kind.startswith("batch_"):
            detail = f"{event['first_receipt']}-{event['last_receipt']}" + (
                f" stored={event['stored']}" if "stored" in event else "")
        detail = " ".join(str(detail).split())[:110]
        if shown and shown[-1][1:] == (kind, detail):
            shown[-1] = (shown[-1][0], kind, detail, shown[-1][3] + 1)
        else:
            shown.append((round(moment, 1), kind, detail, 1))
    print(f"        {name}'s service about its database after the event (s, event, detail, times): {shown[:25]}")


@dataclass
class Seen:
    """One distinct checkpoint copied from a machine's record."""
    machine: str
    path: str  # the copy
    size: int | None  # None when it does not even parse (then `record verify` says why)
    moment: float  # first seen, time.monotonic()


class CheckpointCopies:
    """Each machine's `checkpoint`, copied every COPY_EVERY s until stopped: every distinct one is kept,
    with the machine it came from and when it was first seen. What a reader of either machine's record
    may hold, and so what the record must never take back."""

    def __init__(self, machines, folder):
        self.machines, self.folder = machines, os.path.join(folder, "checkpoints-seen")
        os.mkdir(self.folder)
        self.seen, self.known, self.lock = [], set(), threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.loop)
        self.thread.start()

    def loop(self):
        while True:
            self.copy()
            if self.stopping.wait(COPY_EVERY):
                return

    def copy(self):
        for name in ("A", "B"):
            try:
                text = read_checkpoint(self.machines.record_dir(name))
            except FileNotFoundError:  # not written yet
                continue
            if (name, text) in self.known:
                continue
            try:
                size = parse_checkpoint(text)[0]
            except (IndexError, ValueError):
                size = None
            path = os.path.join(self.folder, f"{len(self.seen):04d}-{name}-{size}")
            with open(path, "w") as file:
                file.write(text)
            with self.lock:
                self.known.add((name, text))
                self.seen.append(Seen(name, path, size, time.monotonic()))

    def until(self, moment=float("inf")):
        with self.lock:
            return [seen for seen in self.seen if seen.moment <= moment]

    def stop(self):
        self.stopping.set()
        self.thread.join()
        self.copy()


def answered_200(records, submits, until):
    """(receipt, digest, answered) of every 200 answered by `until` to the Python client and zorvik-submit."""
    wanted = []
    for record in records:
        match = ACCEPTED.fullmatch(record.text) if record.status == 200 else None
        if match and record.answered is not None and record.answered <= until:
            wanted.append((int(match.group(2)), record.digest, record.answered))
    wanted += [(run.receipt, run.digest, run.answered) for run in submits
               if run.receipt is not None and run.answered <= until]
    return wanted


def signed_sizes(services):
    """(monotonic time, size) of every checkpoint the services logged, in order of time."""
    offset = time.time() - time.monotonic()
    found = []
    for service in services:
        for event in service.events():
            if event.get("event") == "record_checkpoint":
                wall = datetime.datetime.fromisoformat(event["time"].replace("Z", "+00:00")).timestamp()
                found.append((wall - offset, event["size"]))
    return sorted(found)


def merge_delays(wanted, lines, services):
    """For each 200 (receipt, digest, answered) whose entry is in `lines`: (the seconds from its answer to
    the first checkpoint any of `services` logged that holds it, 0 when one came before the answer
    reached the client, or None when none did; its answer's time)."""
    leaf = {}
    for index, line in enumerate(lines):
        fields = line.split(" ")
        if len(fields) == 3 and fields[0].isdigit():
            leaf[(int(fields[0]), fields[2])] = index
    signed = signed_sizes(services)
    delays = []
    for receipt, digest, answered in wanted:
        if (receipt, digest) in leaf:
            index = leaf[(receipt, digest)]
            first = next((moment for moment, size in signed if size > index), None)
            delays.append((None if first is None else max(0.0, first - answered), answered))
    return delays


def check_record(tally, name, machines, copies, records, submits, h2loads, until):
    """B's record, as it stands within MERGE_DELAY s of `until`: it holds every 200 answered by then
    (receipt and digest; h2load's, which have no receipt, counted by digest), no receipt twice, and it
    extends every checkpoint either machine signed by then. It is read from a still copy (the live
    folder changes under a reader), taken again each time its checkpoint grows. Returns the 200s and
    the record's entries as read."""
    record, still = machines.record_dir("B"), os.path.join(machines.folder, "record-B-still")
    wanted = answered_200(records, submits, until)
    bodies = {}  # h2load: digest -> 2xx
    for run in h2loads:
        if run.counts and run.finished <= until:
            bodies[run.digest] = bodies.get(run.digest, 0) + run.counts["2xx"]
    signed = copies.until(until)
    largest = max((seen.size or 0 for seen in signed), default=0)
    seen_size, caught_up = None, None
    while True:
        size = parse_checkpoint(read_checkpoint(record))[0]
        if size != seen_size:
            seen_size = parse_checkpoint(still_copy(record, still))[0]
            lines = entries(still)
            fields = [line.split(" ") for line in lines]
            have = {(int(f[0]), f[2]) for f in fields if len(f) == 3 and f[0].isdigit()}
            missing = [(receipt, digest) for receipt, digest, _ in wanted if (receipt, digest) not in have]
            per_body = {}
            for f in fields:
                if len(f) == 3 and f[2] in bodies:
                    per_body[f[2]] = per_body.get(f[2], 0) + 1
            short = {d: (per_body.get(d, 0), n) for d, n in bodies.items() if per_body.get(d, 0) < n}
            if not missing and not short and seen_size >= largest:
                caught_up = time.monotonic()
                break
        if time.monotonic() >= until + MERGE_DELAY:
            break
        time.sleep(0.1)
    # Every checkpoint copied so far that B's tree has reached, those signed after `until` too.
    olds = [seen for seen in copies.until() if seen.size is None or seen.size <= seen_size]
    behind = [seen for seen in signed if seen.size is not None and seen.size > seen_size]
    verified = subprocess.run([machines.options.service, "record", "verify", still, "--log-key", machines.log_key,
                               *(seen.path for seen in olds)], capture_output=True, text=True, timeout=120)
    from_a = sum(1 for seen in olds if seen.machine == "A")
    receipts = [int(f[0]) for f in fields if f and f[0].isdigit()]
    twice = sorted({r for r in receipts if receipts.count(r) > 1}) if len(set(receipts)) < len(receipts) else []
    waited = f"{caught_up - until:.1f} s" if caught_up else f"not within {MERGE_DELAY} s"
    print(f"     {name}: B's record {seen_size} entries; {len(wanted)} 200s with a receipt and "
          f"{sum(bodies.values())} h2load 2xx all in it {waited} after the event's end; {len(signed)} checkpoints "
          f"copied by then ({sum(1 for s in signed if s.machine == 'A')} from A, largest {largest})")
    problems = [] if verified.returncode == 0 else [f"record verify exit {verified.returncode}: "
                                                    f"{(verified.stdout + verified.stderr).strip()}"]
    problems += [f"B's record ({seen_size} entries) never reached {seen.machine}'s checkpoint of size {seen.size} "
                 f"({os.path.basename(seen.path)}, copied {seen.moment - until:+.1f} s from the event's end)"
                 for seen in behind[-3:]]
    tally.check(f"{name}: B's record extends every checkpoint signed before, on A or B ({len(olds)} checkpoints, "
                f"{from_a} of them A's)", problems)
    problems = [f"{len(missing)} 200s not in B's record {MERGE_DELAY} s after the event, e.g. (receipt, digest) "
                f"{missing[:5]}"] if missing else []
    problems += [f"h2load body {d[:12]}: {have_n} entries for {want} 2xx"
                 for d, (have_n, want) in list(short.items())[:5]]
    problems += [f"receipts in B's record twice: {twice[:10]}"] if twice else []
    tally.check(f"{name}: every 200 an entry of B's record within {MERGE_DELAY} s of the event's end (here {waited}), "
                "no receipt twice",
                problems)
    if problems or verified.returncode != 0 or behind:
        for service in services_of(machines):
            print_record_events(service)
        for seen in signed[-4:]:
            print(f"        last copied before the event's end: {os.path.basename(seen.path)} at "
                  f"{seen.moment - until:+.1f} s:\n          " + open(seen.path).read().replace("\n", "\n          "))
        print("        B's record now:\n          " + read_checkpoint(still).replace("\n", "\n          "))
    return wanted, lines


def print_merge_delays(machines, wanted, lines, moments):
    """How long each 200 waited for a checkpoint holding it, on B and on either machine; those over the
    record's promise placed in time against the nearest of `moments` ({event: time.monotonic()})."""
    for where, group in (("B's", machines.services["B"]), ("either machine's", services_of(machines))):
        found = merge_delays(wanted, lines, group)
        known = [(delay, answered) for delay, answered in found if delay is not None]
        worst = max(known, default=(0.0, 0.0))
        near = {}
        for delay, answered in known:
            if delay > MERGE_DELAY:
                event = min(moments, key=lambda e: abs(answered - moments[e]))
                near.setdefault(event, []).append(answered - moments[event])
        late = "; ".join(f"{len(times)} answered {min(times):+.1f} to {max(times):+.1f} s from {event}"
                         for event, times in near.items())
        over = sum(len(times) for times in near.values())
        print(f"        from a 200 to {where} first checkpoint holding it: longest {worst[0]:.1f} s; {over} of "
              f"{len(found)} over {MERGE_DELAY} s{' (' + late + ')' if late else ''}; {len(found) - len(known)} in "
              f"none logged; goal {'met' if not over and len(known) == len(found) else 'NOT met'}")


def check_witnesses_after_loss(tally, machines, before):
    """Both witnesses cosign a checkpoint B signed after A's loss, larger than any cosigned before it;
    no witness answered 422 to either machine, ever."""
    service = machines.services["B"][-1]
    problems = []

    def cosigned_after():
        events = service.events()
        sizes = {}
        for event in events[before:]:
            if event.get("event") == "witness_cosigned":
                sizes.setdefault(event["witness"], []).append(event["size"])
        return sizes if {"own", "go"} <= set(sizes) else None

    try:
        sizes = wait_for("both witnesses cosigning B's checkpoints after the loss", cosigned_after, 30, 0.3)
        earlier = [e["size"] for e in service.events()[:before] if e.get("event") == "witness_cosigned"]
        for name, seen in sizes.items():
            if max(seen) <= max(earlier, default=0):
                problems.append(f"{name} cosigned only sizes up to {max(seen)} after the loss")
    except RuntimeError as error:
        problems.append(str(error))
    refused = [(os.path.basename(s.log_path), e.get("witness"), e.get("size"), e.get("reply"))
               for s in services_of(machines) for e in s.events()
               if e.get("event") == "witness_refused" and e.get("status") == 422]
    problems += [f"422 from a witness: {refused[:5]}"] if refused else []
    conflicts = sum(1 for e in service.events()[before:] if e.get("event") == "witness_conflict")
    print(f"        witnesses after the loss: B's checkpoints cosigned up to "
          f"{ {name: max(seen) for name, seen in (cosigned_after() or {}).items()} }; {conflicts} 409s answered")
    tally.check("2. after A's loss both witnesses cosign B's checkpoints, and none ever answered 422", problems)
    # A's service restarted after its kill began from old 0: each witness's 409 named its size, and the
    # proof from there was cosigned.
    restarted = machines.services["A"][-1].events()
    problems = []
    for name in ("own", "go"):
        conflict = next((e for e in restarted if e.get("event") == "witness_conflict" and e["witness"] == name), None)
        cosigned = next((e for e in restarted if e.get("event") == "witness_cosigned" and e["witness"] == name), None)
        if not conflict or not cosigned:
            problems.append(f"{name}: 409 {conflict}, cosigned {cosigned}")
        elif conflict["old"] != 0 or conflict["witness_size"] == 0 or cosigned["old"] < conflict["witness_size"]:
            problems.append(f"{name}: sent old {conflict['old']}, told {conflict['witness_size']}, cosigned "
                            f"from {cosigned['old']}")
    tally.check("1. A's restarted service: a 409 from each witness, then cosigned from the size it named", problems)


def services_of(machines):
    return [service for group in machines.services.values() for service in group]


def print_record_events(service):
    """What a service said about its record: every record_ event but its checkpoints, which are given
    as counts and sizes (first, last, and any that went down)."""
    shown, sizes = [], []
    for event in service.events():
        kind = event.get("event", "")
        if not kind.startswith("record_"):
            continue
        if kind == "record_checkpoint":
            sizes.append((event.get("time", "")[11:23], event.get("size")))
            continue
        detail = " ".join(f"{k}={v}" for k, v in event.items() if k not in ("event", "time"))[:160]
        if shown and shown[-1][1:3] == (kind, detail):
            shown[-1] = (*shown[-1][:3], shown[-1][3] + 1)
        else:
            shown.append((event.get("time", "")[11:23], kind, detail, 1))
    down = [(sizes[i - 1], sizes[i]) for i in range(1, len(sizes)) if sizes[i][1] < sizes[i - 1][1]]
    print(f"        {os.path.basename(service.log_path)}: {len(sizes)} record_checkpoint, first {sizes[:1]}, last "
          f"{sizes[-1:]}, going down {down[:5]}; other record_ events (time, event, detail, times): {shown[:20]}")


def share_refused(records, submits, start, end, fronts):
    return refused_text([r for r in records if start <= r.sent < end and r.front in fronts],
                        [s for s in submits if start <= s.sent < end])


def refused_text(records, submits):
    chosen = [r.status == 200 for r in records] + [s.receipt is not None for s in submits]
    if not chosen:
        return "no submissions"
    refused = chosen.count(False)
    return f"{refused} of {len(chosen)} refused or unanswered ({100 * refused / len(chosen):.1f} %)"


class Machines:
    """The three machines and what runs on them."""

    def __init__(self, folder, options, tuned):
        self.folder, self.options = folder, options
        self.services, self.nginx = {}, {}
        self.network = Network(CLIENTS)
        try:
            self.machine = {name: self.network.machine(name, address) for name, address in
                            (("M", M), ("A", A), ("B", B))}
            self.cluster = Cluster(folder, self.machine, tuned)
            self.make_record_key()
            self.start_witnesses()
            for name, own, other in (("A", A, B), ("B", B, A)):
                self.start_service(name)
                site = os.path.join(folder, f"nginx-{name}")
                os.mkdir(site)
                configuration = write_configuration(site, options.service_host, os.path.join(folder, "good.pem"),
                                                    os.path.join(folder, "good.key"),
                                                    two_machine_upstream(f"{own}:{PORT}", f"{other}:{PORT}"))
                self.nginx[name] = start_nginx(site, configuration, self.machine[name].command([]), own)
        except BaseException:
            for node in getattr(getattr(self, "cluster", None), "nodes", {}).values():
                print(f"---- {node.folder}\n{node.log_text()[-2000:]}")
            self.stop()
            raise

    def record_dir(self, name):
        return os.path.join(self.folder, f"machine-{name}", "rejestr")

    def record_key(self, name):
        return os.path.join(self.folder, f"machine-{name}", "record.key")

    def make_record_key(self):
        """One log, whichever machine serves: one signing key, made once and copied to each machine (the
        machines share the file system, so each copy sits in a folder of that machine's own). The copies
        are 0600 and root's, the user the services run as here."""
        made = os.path.join(self.folder, "record.key")
        self.log_key = subprocess.run([self.options.service, "record-key", ORIGIN, "--record-key", made],
                                      capture_output=True, text=True, check=True).stdout.strip()
        for name in ("A", "B"):
            os.makedirs(os.path.dirname(self.record_key(name)))
            shutil.copyfile(made, self.record_key(name))
            os.chmod(self.record_key(name), 0o600)
        os.remove(made)

    def start_witnesses(self):
        """Our witness serve and witnessd on M, and the policy naming both that each service reads."""
        gopath = os.path.join(self.folder, "go")
        os.makedirs(gopath)
        witnessd = os.path.join(self.folder, "witnessd")
        env = {**os.environ, "GO111MODULE": "off", "GOPATH": f"{gopath}:{GOPATH_SYSTEM}",
               "GOCACHE": os.path.join(self.folder, "go-cache"), "GOFLAGS": "", "CGO_ENABLED": "0"}
        subprocess.run(["go", "build", "-o", witnessd, os.path.join(HERE, "witness", "witnessd", "main.go")],
                       check=True, capture_output=True, env=env, timeout=240)
        go_vkey = subprocess.run([witnessd, "keygen", "go.witness.example/w", os.path.join(self.folder, "go.key")],
                                 capture_output=True, text=True, check=True).stdout.strip()
        own_vkey = subprocess.run([self.options.service, "witness-key", "own.witness.example/w", "--witness-key",
                                   os.path.join(self.folder, "own.key")], capture_output=True, text=True,
                                  check=True).stdout.strip()
        self.witness_logs = [open(os.path.join(self.folder, f"{name}-witness.log"), "ab") for name in ("own", "go")]
        self.witnesses = [
            subprocess.Popen(self.machine["M"].command([
                self.options.service, "witness", "serve", "--witness-key", os.path.join(self.folder, "own.key"),
                "--state-dir", os.path.join(self.folder, "own-witness"), "--log-key", self.log_key,
                "--listen", f"{M}:{OWN_WITNESS}"]), stdout=subprocess.DEVNULL, stderr=self.witness_logs[0]),
            subprocess.Popen(self.machine["M"].command([
                witnessd, "serve", os.path.join(self.folder, "go.key"), self.log_key, f"{M}:{GO_WITNESS}"]),
                stdout=self.witness_logs[1], stderr=subprocess.STDOUT)]
        self.policy = os.path.join(self.folder, "witnesses.policy")
        with open(self.policy, "w") as file:
            file.write(f"witness own {own_vkey} http://{M}:{OWN_WITNESS}/\n"
                       f"witness go {go_vkey} http://{M}:{GO_WITNESS}/\n"
                       "group both all own go\nquorum both\n")
        for port in (OWN_WITNESS, GO_WITNESS):
            wait_for(f"a witness on M:{port}", lambda: self.machine["M"].run(
                "bash", "-c", f"exec 3<>/dev/tcp/{M}/{port}", check=False).returncode == 0, 30, 0.1)

    def start_service(self, name):
        own = A if name == "A" else B
        service = Service(self.options.service, self.folder, "--listen", f"{own}:{PORT}", "--database", DATABASE,
                          "--trusted-proxy", f"{A}, {B}", "--rate", "0", "--record-dir", self.record_dir(name),
                          "--record-key", self.record_key(name), "--record-policy", self.policy,
                          name=f"service-{name}",
                          launcher=self.machine[name].command([]))
        self.services.setdefault(name, []).append(service)
        return service

    def stop(self):
        for process in getattr(self, "witnesses", []):
            process.kill()
            process.wait()
        for process in self.nginx.values():
            stop_nginx(process)
        for services in self.services.values():
            for service in services:
                if service.process.poll() is None:
                    service.terminate(10)
        self.network.remove()


def inside(options):
    tally = Tally()
    folder = tempfile.mkdtemp(prefix="zorvik-failover-")
    os.chmod(folder, 0o755)  # the postgres user's folders are inside
    try:
        isolate(folder, options.service_host, addresses=(A, B))
        started = time.monotonic()
        machines = Machines(folder, options, tuned=not options.manager_defaults)
        print(f"     three machines, the pair synchronous and both fronts up in {time.monotonic() - started:.0f} s "
              f"({'pg_auto_failover defaults' if options.manager_defaults else 'timeouts of ' + SETTINGS})")
        try:
            run_events(tally, machines, folder, options)
        finally:
            machines.stop()
    finally:
        if options.keep:
            print(f"     kept {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)
    return tally.finish()


def first_success(records, submits, after, front):
    times = [r.answered for r in records if r.status == 200 and r.sent >= after and r.front == front]
    times += [s.answered for s in submits if s.receipt is not None and s.sent >= after]
    return min(times, default=None)


def run_events(tally, machines, folder, options):
    copies = CheckpointCopies(machines, folder)
    try:
        run_load(tally, machines, folder, options, copies)
    finally:
        copies.stop()


def run_load(tally, machines, folder, options, copies):
    cluster = machines.cluster
    records, submits, h2loads = [], [], []
    stop = threading.Event()
    submit_folder = os.path.join(folder, "submit")
    os.mkdir(submit_folder)
    loaders = [threading.Thread(target=run_clients, args=([A, B], options.service_host, stop, records)),
               threading.Thread(target=run_submits, args=(options.client, submit_folder, stop, submits))]
    for thread in loaders:
        thread.start()
    series = {A: H2loadSeries(A, folder, h2loads), B: H2loadSeries(B, folder, h2loads)}
    services = lambda: [s for group in machines.services.values() for s in group]  # noqa: E731
    outage_window = (0.0, 0.0)
    moments = {}  # event: time.monotonic()
    try:
        time.sleep(3)

        # 1. The service on A dies.
        killed = moments["the kill of A's service"] = time.monotonic()
        machines.services["A"][-1].process.send_signal(signal.SIGKILL)
        machines.services["A"][-1].process.wait()
        time.sleep(7)
        print(f"     1. service on A killed: {share_refused(records, submits, killed, killed + 7, (A, B))}; "
              f"through A's front alone {share_refused(records, [], killed, killed + 7, (A,))}")
        until = time.monotonic()
        check_record(tally, "1. service on A killed", machines, copies, records, submits, list(h2loads), until)
        check_invariants(tally, "1. service on A killed", records, submits, list(h2loads), services(), until, killed)
        through_a = [r for r in records if r.front == A and r.sent > killed + 1 and r.sent < killed + 7]
        tally.check("1. A's nginx sends the submissions to B's service once A's is gone",
                    [] if through_a and all(r.status == 200 for r in through_a) else
                    [f"through A's front after the kill: {[(r.status, r.text[:30]) for r in through_a][:5]}"])
        machines.start_service("A")
        time.sleep(2)

        # 2. Machine A is lost: cable and processes. (h2load through A would only wait out its front.)
        series.pop(A).stop()
        b_events_before = len(machines.services["B"][-1].events())
        lost_wall, lost = machines.machine["A"].cut_off()
        moments["A's loss"] = lost
        wait_for("B promoted", lambda: cluster.states().get("b", ("",))[0] in ("wait_primary", "primary"), 150, 0.3)
        promoted_seen = time.monotonic()
        try:
            wait_for("a submission through B after the promotion",
                     lambda: first_success(records, submits, lost, B), 90, 0.2)
        except RuntimeError:
            pass  # reported below
        time.sleep(3)
        events = cluster.events()
        promotion = next((t for t, node, reported, _ in events if node == "b" and t >= lost_wall and
                          reported in ("wait_primary", "primary")), None)
        promotion_s = promotion - lost_wall if promotion else promoted_seen - lost
        success = first_success(records, submits, lost, B) or time.monotonic()
        # Every request under way at some moment of the outage, those sent before the loss included.
        outage = [r for r in records if r.front == B and r.sent <= success and (r.answered or success) >= lost]
        outage_submits = [s for s in submits if s.sent <= success and s.answered >= lost]
        waits = [(r.answered or time.monotonic()) - r.sent for r in outage] + [s.answered - s.sent
                                                                               for s in outage_submits]
        longest = max(waits, default=0)
        outage_window = (lost, success)
        stuck_on_a = sum(1 for r in records if r.front == A and r.sent >= lost and r.answered is None)
        print(f"     2. machine A cut off: promotion (loss -> B primary) {promotion_s:.1f} s; first success "
              f"through B {success - lost:.1f} s after the loss ({success - lost - promotion_s:+.1f} s after the "
              f"promotion); longest wait for an answer through B {longest:.1f} s; "
              f"{refused_text(outage, outage_submits)} through B and zorvik-submit under way during the outage; "
              f"{stuck_on_a} sent to A's front got no answer (the front is gone)")
        print(f"        goal: every answer within {GOAL_WAIT} s: {'met' if longest <= GOAL_WAIT else 'NOT met'}; "
              f"first 200 within {GOAL_AFTER_PROMOTION} s of the promotion: "
              f"{'met' if success - lost - promotion_s <= GOAL_AFTER_PROMOTION else 'NOT met'}")
        failover = [(round(t - lost_wall, 1), node, reported, goal) for t, node, reported, goal in events
                    if t >= lost_wall]
        print(f"        monitor's events after the loss: {failover}")
        print_store_events("B", machines.services["B"][-1], lost_wall)
        print_record_events(machines.services["B"][-1])
        check_witnesses_after_loss(tally, machines, b_events_before)
        until = time.monotonic()
        check_record(tally, "2. machine A cut off", machines, copies, records, submits, list(h2loads), until)
        check_invariants(tally, "2. machine A cut off", records, submits, list(h2loads), services(), until, killed)
        after = [r for r in records if r.front == B and r.sent > success + 1]
        tally.check("2. B's database promoted, and submissions through B succeed again",
                    [] if after and all(r.status == 200 for r in after) else
                    [f"after the first success: {[(r.status, r.text[:30]) for r in after if r.status != 200][:5]}"])

        # 3. A comes back and rejoins as the standby.
        back = moments["A's return"] = time.monotonic()
        machines.machine["A"].bring_back()
        cluster.wait_rejoined("a", "b", 150)
        rejoined = time.monotonic()
        if machines.services["A"][-1].process.poll() is not None:
            machines.start_service("A")
        series[A] = H2loadSeries(A, folder, h2loads)
        # The clients of A's front had requests under way when it was cut off: when those reach it again
        # is up to their TCP's retransmission backoff (here some 25 s after the loss), and their next
        # requests come after that, whenever the record's checks have moved A's return to.
        try:
            wait_for("a submission through A's front after the rejoin",
                     lambda: any(r.front == A and r.sent > rejoined + 1 for r in records), ANSWER_LIMIT, 0.2)
        except RuntimeError:
            pass  # reported below
        resumed = min((r.answered for r in records if r.front == A and r.answered and r.answered > back),
                      default=None)
        time.sleep(5)
        resumed_text = f"{resumed - back:.1f} s" if resumed else "never"
        print(f"     3. A back: the standby of B, synchronous again {rejoined - back:.1f} s after; "
              f"{share_refused(records, submits, back, rejoined, (A, B))}; the first answer through A's front "
              f"{resumed_text} after its return")
        tally.check("3. A rejoins as B's synchronous standby", [] if cluster.synchronous("a", "b") else
                    [f"states {cluster.states()}"])
        through_a = [r for r in records if r.front == A and r.sent > rejoined + 1]
        tally.check("3. submissions through A's front succeed again",
                    [] if through_a and all(r.status == 200 for r in through_a) else
                    [f"through A's front after the rejoin: {[(r.status, r.text[:30]) for r in through_a][:5]}"])
        until = time.monotonic()
        check_record(tally, "3. after A's return", machines, copies, records, submits, list(h2loads), until)
        check_invariants(tally, "3. after A's return", records, submits, list(h2loads), services(), until, killed)

        # 4. B, now the primary, is split from A and M but still reached by the clients: its service
        # goes on writing to its own PostgreSQL, which must neither acknowledge anything alone nor stay
        # writable once A is promoted.
        split_wall, split = time.time(), time.monotonic()
        moments["B's split"] = split
        machines.machine["B"].partition([A, M])
        b_database = cluster.nodes["b"]

        def b_stopped():
            return not b_database.accepting()
        try:
            wait_for("B's PostgreSQL stopping by itself", b_stopped, 60, 0.2)
            b_stopped_s = time.monotonic() - split
        except RuntimeError:
            b_stopped_s = None
        wait_for("A promoted", lambda: cluster.states().get("a", ("",))[0] in ("wait_primary", "primary"), 150, 0.3)
        events = cluster.events()
        promotion = next((t - split_wall for t, node, reported, _ in events if node == "a" and t >= split_wall and
                          reported in ("wait_primary", "primary")), None)
        time.sleep(2)
        machines.machine["B"].partition([A, M], apart=False)
        healed = time.monotonic()
        print_store_events("B", machines.services["B"][-1], split_wall)
        print_record_events(machines.services["B"][-1])
        stopped_text = f"{b_stopped_s:.1f} s" if b_stopped_s is not None else "not within 60 s"
        print(f"     4. B split from A and M: B's PostgreSQL stopped itself {stopped_text} after the split, A "
              f"promoted {promotion if promotion is not None else float('nan'):.1f} s after it; "
              f"{share_refused(records, submits, split, healed, (A, B))}")
        # pg_auto_failover's keeper does not always stop a primary cut off this way (1 run in 12 here,
        # cause not found; its standby's packets still reach it): then B stays writable beside the promoted A, and only synchronous
        # replication keeps its commits from being acknowledged. The checks below hold either way.
        first = b_stopped_s is not None and promotion is not None and b_stopped_s < promotion
        print(f"        B {'stopped before' if first else 'was still writable when'} A was promoted")
        ok_through_b = [r for r in records if r.front == B and split + 1 <= r.sent and r.answered and
                        r.answered < healed and r.status == 200]
        print(f"        {len(ok_through_b)} answered 200 through B during the split, sent a second or more after it")
        check_invariants(tally, "4. B split off", records, submits, list(h2loads), services(), time.monotonic(),
                         killed)
        cluster.wait_rejoined("b", "a", 150)
        print(f"        B the synchronous standby of A again {time.monotonic() - healed:.1f} s after the split healed")
        time.sleep(3)
    finally:
        stop.set()
        for each in series.values():
            each.stop()
        for thread in loaders:
            thread.join()
    # A zorvik-submit run is recorded when it ends: those under way during the outage, now.
    lost, success = outage_window
    runs = [s for s in submits if s.sent <= success and s.answered >= lost]
    print(f"     2. (again) zorvik-submit runs under way during the outage: {refused_text([], runs)}; their waits "
          f"{[round(s.answered - s.sent, 1) for s in runs]} s")
    # Again, now that every batch under way at the split has been settled (within 24 s) and answered.
    print_store_events("B", machines.services["B"][-1], split_wall)
    until = time.monotonic()
    wanted, lines = check_record(tally, "4. after B's return", machines, copies, records, submits, h2loads, until)
    check_invariants(tally, "4. after B's return", records, submits, h2loads, services(), until, killed)
    print_merge_delays(machines, wanted, lines, moments)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--service", required=True)
    parser.add_argument("--client", required=True, help="the built zorvik-submit")
    parser.add_argument("--service-host", required=True, help="the host of the address built into the client")
    parser.add_argument("--manager-defaults", action="store_true",
                        help="pg_auto_failover's own timeouts instead of service/deploy/pg-auto-failover.conf's")
    parser.add_argument("--keep", action="store_true", help="keep the logs and data directories")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    options.service, options.client = os.path.abspath(options.service), os.path.abspath(options.client)
    if options.inside:
        return inside(options)
    return run_inside(__file__, sys.argv[1:], "the failover test")


if __name__ == "__main__":
    sys.exit(main())
