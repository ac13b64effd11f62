#!/usr/bin/env python3
"""zorvik-service driven from outside over HTTP, on SQLite or on a throwaway PostgreSQL cluster:
bad requests, rate limit, stage end, Unix socket, verify and export, SIGTERM, kill -9 under load."""

import argparse
import concurrent.futures
import datetime
import hashlib
import http.client
import os
import queue
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

from zorvik_testing.clock import FAKETIME_LIBRARY
from zorvik_testing.raw_http import read_reply
from zorvik_testing.service import (ACCEPTED, JSON, POSTGRES_BIN, PostgresCluster, Service, Tally, compare,
                                    submission)

TEXT = "text/plain; charset=utf-8"
ONLY_POST = "zgłoszenia przyjmuje tylko POST /"
BAD_BODY = 'nieprawidłowe zgłoszenie; oczekiwano {"sha256":"<64 cyfry szesnastkowe>"}'
BAD_TYPE = "nieobsługiwany typ treści; oczekiwano application/json"
TOO_BIG = "zgłoszenie jest za duże (najwyżej 1 KiB)"
NOT_FOUND = "nie ma takiej strony; " + ONLY_POST
NOT_ALLOWED = "niedozwolona metoda; " + ONLY_POST
TOO_MANY = "zbyt wiele zgłoszeń z tego adresu; spróbuj ponownie za chwilę"
NOT_STORED = "nie udało się zapisać zgłoszenia; spróbuj ponownie za chwilę"
OUTCOME_UNKNOWN = "nie wiadomo, czy zgłoszenie zapisano; wyślij je ponownie za chwilę"

counter = 0


def fresh_digest():
    """A digest no other check has sent, so that checks sharing a database do not see each other."""
    global counter
    counter += 1
    return hashlib.sha256(f"{os.getpid()}-{time.time_ns()}-{counter}".encode()).hexdigest()


def good_body():
    return submission(fresh_digest())


def case(name, status, text, method="POST", path="/", body=None, headers=JSON, allow=None, raw=None):
    return dict(name=name, status=status, text=text, method=method, path=path, body=body, headers=headers,
                allow=allow, raw=raw)


BAD_REQUESTS = [
    case("GET /", 405, NOT_ALLOWED, method="GET", allow="POST"),
    case("PUT /", 405, NOT_ALLOWED, method="PUT", allow="POST"),
    case("DELETE /", 405, NOT_ALLOWED, method="DELETE", allow="POST"),
    case("OPTIONS /", 405, NOT_ALLOWED, method="OPTIONS", allow="POST"),
    case("TRACE /", 405, NOT_ALLOWED, method="TRACE", allow="POST"),
    case("POST to another path", 404, NOT_FOUND, path="/submit"),
    case("GET another path", 404, NOT_FOUND, method="GET", path="/index.html"),
    case("body over 1 KiB", 413, TOO_BIG, body=b"x" * 1025),
    case("much larger body", 413, TOO_BIG, body=b"{" * 100000),
    case("1 KiB body that is not a submission", 400, BAD_BODY, body=b" " * 1024),
    case("no Content-Type", 415, BAD_TYPE, headers={}),
    case("text/plain", 415, BAD_TYPE, headers={"Content-Type": "text/plain"}),
    case("form", 415, BAD_TYPE, headers={"Content-Type": "application/x-www-form-urlencoded"}),
    case("JSON in another charset", 415, BAD_TYPE, headers={"Content-Type": "application/json; charset=latin2"}),
    case("empty body", 400, BAD_BODY, body=b""),
    case("upper-case hex", 400, BAD_BODY, body=submission("A" * 64)),
    case("63 digits", 400, BAD_BODY, body=submission("a" * 63)),
    case("spaces in the JSON", 400, BAD_BODY, body=b'{"sha256": "' + b"a" * 64 + b'"}'),
    case("another key", 400, BAD_BODY, body=b'{"sha1":"' + b"a" * 64 + b'"}'),
    case("trailing newline", 400, BAD_BODY, body=submission("a" * 64) + b"\n"),
    case("not HTTP at all", 400, "nieprawidłowe żądanie HTTP", raw=b"HELLO THERE\r\n\r\n"),
    case("request line without a version", 400, "nieprawidłowe żądanie HTTP", raw=b"POST /\r\n\r\n"),
]


def raw_request(service, data):
    """Bytes that http.client would refuse to send, and the reply."""
    with socket.create_connection(("127.0.0.1", service.port), timeout=10) as connection:
        connection.sendall(data)
        return read_reply(connection)


# A request whose head says nothing of a body has none (RFC 9112, 6.3). Each is sent on a connection
# that is then used again for a real submission: the answer has to come at once and leave the
# connection usable. The client waits a few seconds at most; a service that waits for a body that is
# never coming gives no answer in that time.
UNFRAMED = [
    ("POST without Content-Length or Transfer-Encoding", "POST", JSON, 400, BAD_BODY),
    ("POST without framing or Content-Type", "POST", {}, 415, BAD_TYPE),
    ("PUT without Content-Length or Transfer-Encoding", "PUT", JSON, 405, NOT_ALLOWED),
]


def check_unframed(tally, service):
    for name, method, headers, status, text in UNFRAMED:
        head = f"{method} / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers.items())
        problems = []
        with socket.create_connection(("127.0.0.1", service.port), timeout=3) as connection:
            try:
                connection.sendall((head + "\r\n").encode())
                got = read_reply(connection, b"")
                problems += compare("reply", (status, text), (got[0], got[2]))
                digest = fresh_digest()
                body = submission(digest)
                connection.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                   b"Content-Length: %d\r\n\r\n" % len(body) + body)
                after = read_reply(connection, b"")
                problems += compare("then a submission on the same connection", 200, after[0])
            except (socket.timeout, OSError) as error:
                problems.append(f"no reply within 3 s: {error!r}")
        tally.check(f"{name} -> {status} at once, connection kept", problems)


def check_idle_connections(tally, context):
    """Connections that say nothing, or nothing more after a reply, must not take the threads that
    real submissions need: four times as many of them as threads, then a submission within 3 s."""
    service = context.serve("--rate", "0", "--threads", "4", name="idle")
    quiet = []
    try:
        try:
            for number in range(16):
                connection = socket.create_connection(("127.0.0.1", service.port), timeout=3)
                quiet.append(connection)
                if number % 2:  # half of them after one finished request
                    connection.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       b"Content-Type: application/json\r\n\r\n")
                    read_reply(connection, b"")
            time.sleep(0.2)
            connection = service.connection(timeout=3)
            try:
                connection.request("POST", "/", submission(fresh_digest()), JSON)
                problems = compare("status", 200, connection.getresponse().status)
            finally:
                connection.close()
        except OSError as error:
            problems = [f"no reply within 3 s: {error!r}"]
        tally.check("16 idle connections leave 4 threads free for a submission", problems)
    finally:
        for connection in quiet:
            connection.close()
        service.terminate()


def check_bad_requests(tally, service, export):
    before = export()
    for c in BAD_REQUESTS:
        if c["raw"] is not None:
            status, headers, text = raw_request(service, c["raw"])
        else:
            body = good_body() if c["body"] is None else c["body"]
            status, headers, text = service.request(c["method"], c["path"], body, c["headers"])
        problems = compare("status", c["status"], status) + compare("text", c["text"], text)
        problems += compare("Content-Type", TEXT, headers.get("content-type"))
        if c["allow"]:
            problems += compare("Allow", c["allow"], headers.get("allow"))
        tally.check(f"{c['name']} -> {c['status']}", problems)
    tally.check("no bad request was stored", compare("rows", len(before), len(export())))


def post(service, digest, address=None, content_type="application/json"):
    headers = {"Content-Type": content_type}
    if address:
        headers["X-Real-IP"] = address
    return service.request("POST", "/", submission(digest), headers)


def check_accepted(tally, service, context):
    digest = fresh_digest()
    cases = [("plain", "application/json", None, "127.0.0.1"),
             ("with charset, from a proxied client", "application/json; charset=utf-8", "198.51.100.23",
              "198.51.100.23"),
             ("from a proxied IPv6 client", "Application/JSON;charset=UTF-8", "2001:db8::17", "2001:db8::17")]
    receipts = []
    for name, content_type, address, stored_as in cases:
        status, headers, text = post(service, digest, address, content_type)
        match = ACCEPTED.fullmatch(text)
        problems = compare("status", 200, status) + compare("Content-Type", TEXT, headers.get("content-type"))
        if not match:
            problems.append(f"reply {text!r} is not the receipt")
        else:
            problems += compare("digest prefix", digest[:8], match.group(1))
            receipts.append(int(match.group(2)))
        rows = [row for row in context.export() if row[2] == digest]
        if not rows or rows[-1][3] != stored_as or (match and rows[-1][0] != match.group(2)):
            problems.append(f"stored rows {rows} do not end with receipt {match and match.group(2)} from {stored_as}")
        tally.check(f"accepted: {name}", problems)
    tally.check("receipts increase", [] if receipts == sorted(set(receipts)) else [f"receipts {receipts}"])

    # What the organisers see afterwards.
    solution = os.path.join(context.folder, "rozwiazanie.cpp")
    with open(solution, "wb") as file:
        file.write(b"int main() {}\n")
    solution_digest = hashlib.sha256(b"int main() {}\n").hexdigest()
    post(service, solution_digest, "203.0.113.9")
    post(service, solution_digest, "203.0.113.10")
    post(service, solution_digest, "203.0.113.9")
    missing = os.path.join(context.folder, "nigdy-niewyslane.cpp")
    with open(missing, "wb") as file:
        file.write(b"never sent\n")
    result = context.tool("verify", solution, missing)
    lines = result.stdout.splitlines()
    first = [row for row in context.export() if row[2] == solution_digest][0]
    expected = [f"{solution}: {solution_digest}",
                f"  zgłoszeń: 3; pierwsze {first[1]} (nr {first[0]})",
                "  adresy: 203.0.113.9, 203.0.113.10",
                f"{missing}: {hashlib.sha256(b'never sent' + bytes([10])).hexdigest()}",
                "  nie zgłoszono"]
    tally.check("verify names count, first time, receipt and addresses",
                compare("output", expected, lines) + compare("exit status (one missing)", 1, result.returncode))
    result = context.tool("export")
    header = result.stdout.splitlines()[0]
    tally.check("export is CSV with a header", compare("header", "receipt,received_utc,sha256,address", header))

    # The access log: one line per request, the digest never in full.
    log = service.log_text()
    events = [e for e in service.events() if e.get("method") == "POST" and e.get("status") == 200]
    problems = [] if events else ["no access log line for an accepted submission"]
    for event in events[:1]:
        for field in ("time", "address", "method", "path", "status", "duration_ms", "receipt", "sha256"):
            if field not in event:
                problems.append(f"access log line lacks {field}: {event}")
        problems += compare("logged digest", 8, len(event.get("sha256") or ""))
    if digest in log or solution_digest in log:
        problems.append("a whole digest reached the log")
    tally.check("access log lines are complete and keep digests short", problems)


class Context:
    def __init__(self, program, folder, database, env):
        self.program, self.folder, self.database, self.env = program, folder, database, env

    def serve(self, *args, name="service"):
        return Service(self.program, self.folder, "--listen", "127.0.0.1:0", "--database", self.database,
                       "--trusted-proxy", "127.0.0.1", *args,
                       env=self.env, name=name)

    def tool(self, *args):
        return subprocess.run([self.program, *args[:1], "--database", self.database, *args[1:]],
                              capture_output=True, text=True, env={**os.environ, **self.env}, timeout=60)

    def export(self):
        result = self.tool("export")
        if result.returncode != 0:
            raise RuntimeError(f"export failed: {result.stderr}")
        return [line.split(",") for line in result.stdout.splitlines()[1:]]


def check_rate_limit(tally, context):
    config = os.path.join(context.folder, "rate.conf")
    with open(config, "w") as file:
        file.write("# almost no refill, so the bucket alone decides\nrate = 0.001\nburst = 1\n")
    service = context.serve("--config", config, "--burst", "3", name="rate")  # the option wins over the file
    try:
        statuses = [post(service, fresh_digest(), "198.51.100.50")[0] for _ in range(3)]
        status, headers, text = post(service, fresh_digest(), "198.51.100.50")
        other = post(service, fresh_digest(), "198.51.100.51")[0]
        problems = compare("first three", [200] * 3, statuses) + compare("fourth", (429, TOO_MANY), (status, text))
        problems += compare("Retry-After", "1", headers.get("retry-after"))
        problems += compare("another address", 200, other)
        tally.check("rate limit per address, burst from the command line over the file", problems)
    finally:
        service.terminate()


def check_stage_end(tally, context):
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)

    def iso(moment):
        return moment.strftime("%Y-%m-%dT%H:%M:%SZ")

    cases = [("stage ended an hour ago", now - datetime.timedelta(hours=1), 0, 403),
             ("stage ended, but within the grace", now - datetime.timedelta(minutes=1), 3600, 200),
             ("stage ends tomorrow", now + datetime.timedelta(days=1), 0, 200)]
    for name, end, grace, expected in cases:
        service = context.serve("--stage-end", iso(end), "--grace", str(grace), name="stage")
        try:
            digest = fresh_digest()
            status, _, text = post(service, digest)
            stored = [row for row in context.export() if row[2] == digest]
            problems = compare("status", expected, status)
            if expected == 403:
                problems += compare("text", "przyjmowanie zgłoszeń zakończyło się " +
                                    end.strftime("%Y-%m-%d %H:%M:%S UTC"), text)
                problems += compare("stored", [], stored)
            else:
                problems += compare("stored", 1, len(stored))
            tally.check(name, problems)
        finally:
            service.terminate()

    # A whole school behind one address, after the end: every one of them is told the stage is over,
    # none that it should try again.
    end = now - datetime.timedelta(hours=1)
    service = context.serve("--stage-end", iso(end), "--rate", "0.001", "--burst", "2", name="stage-burst")
    try:
        replies = [post(service, fresh_digest(), "198.51.100.60")[:3:2] for _ in range(5)]
        closed = "przyjmowanie zgłoszeń zakończyło się " + end.strftime("%Y-%m-%d %H:%M:%S UTC")
        tally.check("after the stage end, a burst from one address gets 403, never 429",
                    compare("replies", [(403, closed)] * 5, replies))
    finally:
        service.terminate()


def check_unix_socket(tally, context):
    path = os.path.join(context.folder, "service.sock")
    service = Service(context.program, context.folder, "--listen", f"unix:{path}", "--database", context.database,
                      env=context.env, name="unix")
    try:
        plain, proxied = fresh_digest(), fresh_digest()
        statuses = [post(service, plain)[0], post(service, proxied, "192.0.2.77")[0]]
        rows = {row[2]: row[3] for row in context.export()}
        tally.check("Unix socket: peer is trusted, stored as the proxy says or as unix",
                    compare("statuses", [200, 200], statuses) +
                    compare("addresses", ["unix", "192.0.2.77"], [rows.get(plain), rows.get(proxied)]))
    finally:
        code = service.terminate()
    tally.check("Unix socket is removed on exit", compare("exit", (0, False), (code, os.path.exists(path))))


def load(service, stop, workers=24):
    """Posts distinct digests from many connections until stop is set or the service is gone.
    Returns {digest: receipt} of every 200 received."""
    accepted, lock = {}, threading.Lock()

    def worker():
        connection = service.connection(timeout=10)
        while not stop.is_set():
            digest = fresh_digest()
            try:
                connection.request("POST", "/", submission(digest), JSON)
                response = connection.getresponse()
                text = response.read().decode()
            except (OSError, ConnectionError, Exception):
                return  # the service is gone; a request without a reply promised nothing
            if response.status == 200:
                match = ACCEPTED.fullmatch(text)
                with lock:
                    accepted[digest] = int(match.group(2)) if match else None
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for _ in range(workers):
            pool.submit(worker)
    return accepted


def all_stored(context, accepted):
    rows = context.export()
    receipts = [int(row[0]) for row in rows]
    problems = [] if len(receipts) == len(set(receipts)) else ["a receipt number was given twice"]
    stored = {int(row[0]): row[2] for row in rows}
    lost = [digest for digest, receipt in accepted.items() if receipt is None or stored.get(receipt) != digest]
    if lost:
        problems.append(f"{len(lost)} of {len(accepted)} accepted submissions are not stored under their receipt")
    return problems, receipts


def check_stop(tally, context, how):
    """SIGTERM must finish what was taken; even kill -9 must not lose anything that got a 200."""
    service = context.serve("--rate", "0", "--threads", "48", name=f"load-{how}")
    stop = threading.Event()
    result = {}
    runner = threading.Thread(target=lambda: result.update(accepted=load(service, stop)))
    runner.start()
    # Stop once a good number has been accepted (bounded: at most 15 s of load).
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and sum(1 for e in service.events() if e.get("status") == 200) < 2000:
        time.sleep(0.1)
    if how == "SIGTERM":
        code = service.terminate()
    else:
        service.process.send_signal(signal.SIGKILL)
        code = service.wait()
    stop.set()
    runner.join()
    accepted = result["accepted"]
    problems, receipts = all_stored(context, accepted)
    if len(accepted) < 100:
        problems.append(f"only {len(accepted)} submissions were accepted before the stop")
    if how == "SIGTERM":
        problems += compare("exit status", 0, code)
        problems += compare("last event", "stopped", (service.events() or [{}])[-1].get("event"))
    else:
        problems += compare("exit status", -signal.SIGKILL, code)
        # A new run goes on with numbers never given before.
        again = context.serve(name=f"after-{how}")
        try:
            status, _, text = post(again, fresh_digest())
            match = ACCEPTED.fullmatch(text)
            if status != 200 or not match or int(match.group(2)) <= max(receipts):
                problems.append(f"after the restart: {status} {text!r}, earlier receipts up to {max(receipts)}")
        finally:
            again.terminate()
    tally.check(f"{how} under load: all {len(accepted)} accepted submissions stored, receipts unique", problems)


def check_database_crash(tally, context, cluster):
    """The database crashes under load, twice: the second time on the connection the service made
    again after the first. Every 200 must still be stored under its receipt, no receipt given twice."""
    service = context.serve("--rate", "0", "--threads", "48", name="pg-crash")
    stop = threading.Event()
    result = {}
    runner = threading.Thread(target=lambda: result.update(accepted=load(service, stop, workers=16)))
    runner.start()
    problems = []
    try:
        for round in (1, 2):
            before = sum(1 for e in service.events() if e.get("status") == 200)
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline and \
                    sum(1 for e in service.events() if e.get("status") == 200) < before + 1500:
                time.sleep(0.1)
            cluster.crash()
            cluster.start()
            if round == 2:
                break
    finally:
        stop.set()
        runner.join()
        code = service.terminate()
    accepted = result["accepted"]
    problems, _ = all_stored(context, accepted)
    if len(accepted) < 1000:
        problems.append(f"only {len(accepted)} submissions were accepted")
    problems += compare("exit status", 0, code)
    tally.check(f"database crashed twice under load: all {len(accepted)} accepted submissions stored, "
                "receipts unique", problems)


OUTAGE_LOAD_SECONDS = 2
FAILED_BATCHES_PER_SECOND = 5  # the writer pauses 250 ms after a failed batch


def check_postgres_failures(tally, context, cluster):
    service = context.serve("--rate", "0", name="pg-outage")
    try:
        first = post(service, fresh_digest())[0]
        cluster.stop()
        try:
            status, headers, text = post(service, fresh_digest())
            # Under load, a database that refuses at once must not turn every tiny batch into a
            # connection attempt and a log line: the log is what the organisers read in an outage.
            stop = threading.Event()
            runner = threading.Thread(target=load, args=(service, stop, 8))
            began = time.monotonic()
            runner.start()
            time.sleep(OUTAGE_LOAD_SECONDS)
            stop.set()
            runner.join()
            loaded = time.monotonic() - began
        finally:
            cluster.start()
        after = post(service, fresh_digest())[0]
        problems = compare("before", 200, first) + compare("during the outage", (503, NOT_STORED), (status, text))
        problems += compare("Retry-After", "5", headers.get("retry-after"))
        problems += compare("after the database is back", 200, after)
        tally.check("PostgreSQL outage: 503, then back to 200 by itself", problems)
    finally:
        service.terminate()
    failures = sum(1 for e in service.events() if e.get("event") == "store_error")
    allowed = int(loaded * FAILED_BATCHES_PER_SECOND) + 3
    tally.check(f"PostgreSQL outage under load: a few failed batches a second, not one per request "
                f"({failures} in {loaded:.1f} s)",
                [] if failures <= allowed else [f"{failures} store_error events, more than {allowed}"])
    problems = [] if cluster.PASSWORD not in service.log_text() else ["the password is in the log"]
    problems += [] if any(e.get("event") == "store_error" for e in service.events()) else ["the outage was not logged"]
    tally.check("the outage is logged, the password is not", problems)

    # The password from a file instead of the environment; a wrong one stops the service at once.
    password_file = os.path.join(context.folder, "pgpass")
    env = {k: v for k, v in context.env.items() if k != "PGPASSWORD"}
    for name, password, expected in [("right password from a file", cluster.PASSWORD, 0),
                                     ("wrong password from a file", "zle-haslo-123", 1)]:
        with open(password_file, "w") as file:
            file.write(password + "\n")
        command = [context.program, "serve", "--listen", "127.0.0.1:0", "--database", context.database,
                   "--password-file", password_file]
        process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                   env={k: v for k, v in os.environ.items() if k != "PGPASSWORD"} | env)
        line = ""
        if expected == 0:
            # Up to the "listening" line (the writer's "database_connected" may come first); SIGTERM
            # right after it must still stop.
            while (next_line := process.stderr.readline()) and '"listening"' not in next_line:
                line += next_line
            line += next_line
            process.send_signal(signal.SIGTERM)
        try:
            stderr = line + process.communicate(timeout=30)[1]
        except subprocess.TimeoutExpired:
            process.kill()
            stderr = line + process.communicate()[1] + " (did not stop within 30 s)"
        problems = compare("exit status", expected, process.returncode)
        if expected == 0 and '"listening"' not in stderr:
            problems.append(f"did not start: {stderr}")
        if password in stderr:
            problems.append("the password is in the log")
        tally.check(name, problems)


def psql(cluster, sql, database="postgres"):
    """Runs SQL in the test's cluster as its owner; the output's rows, unaligned."""
    result = subprocess.run([f"{POSTGRES_BIN}/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                             "-h", cluster.folder, "-U", cluster.USER, "-d", database, "-c", sql],
                            capture_output=True, text=True, timeout=60,
                            env={**os.environ, "PGPASSWORD": cluster.PASSWORD})
    if result.returncode != 0:
        raise RuntimeError(f"psql {sql!r}: {result.stderr}")
    return result.stdout.splitlines()


def pg_address(cluster, database, user=None):
    return f"postgresql://{user or cluster.USER}@/{database}?host={cluster.folder}"


def tool_on(context, database, *args, env=None, user=None):
    """One of the organisers' commands on a store of the test's choosing, as `user` when given (root only)."""
    program = context.program
    if user:  # from a copy the user can reach
        program = os.path.join(context.folder, "zorvik-service-" + user)
        if not os.path.exists(program):
            shutil.copyfile(context.program, program)
            os.chmod(program, 0o755)
            os.chmod(context.folder, 0o755)
    command = [program, args[0], "--database", database, *args[1:]]
    if user:
        command = ["runuser", "-u", user, "--", *command]
    return subprocess.run(command, capture_output=True, text=True, timeout=60,
                          env={**os.environ, **context.env, **(env or {})})


SUBMISSIONS_TABLE = ("CREATE TABLE submissions (receipt {key}, received_us BIGINT NOT NULL, sha256 TEXT NOT NULL,"
                     " address TEXT NOT NULL)")


def folder_listing(folder):
    return sorted(os.listdir(folder))


def check_tools_create_nothing(tally, context, cluster):
    """verify, report and export read: a mistyped store is an error naming it (exit 2), never an empty
    store made on the spot that finds nothing; and they work where nothing may be written."""
    solution = os.path.join(context.folder, "rozwiazanie-ro.cpp")
    with open(solution, "wb") as file:
        file.write(b"int main() { return 0; }\n")
    commands = [("verify", solution), ("report",), ("export",)]
    if cluster:
        psql(cluster, "CREATE DATABASE pusta")
        stores = [("a database without the table", pg_address(cluster, "pusta"), "pusta")]
    else:
        mistyped = os.path.join(context.folder, "literowka", "zgloszenia.sqlite3")
        os.makedirs(os.path.dirname(mistyped))
        no_table = os.path.join(context.folder, "bez-tabeli.sqlite3")
        with sqlite3.connect(no_table) as db:
            db.execute("CREATE TABLE inna (x)")
        stores = [("a mistyped file", mistyped, mistyped), ("a file without the table", no_table, no_table)]
    for name, database, named in stores:
        for command in commands:
            before = folder_listing(context.folder) + (folder_listing(os.path.dirname(database))
                                                       if not cluster else [])
            result = tool_on(context, database, *command)
            problems = compare("exit status", 2, result.returncode)
            if named not in result.stderr:
                problems.append(f"the message does not name {named}: {result.stderr!r}")
            if result.stdout.strip() and command[0] != "report":
                problems.append(f"printed {result.stdout[:200]!r}")
            after = folder_listing(context.folder) + (folder_listing(os.path.dirname(database))
                                                      if not cluster else [])
            problems += compare("files", before, after)
            if cluster:
                problems += compare("tables", [], psql(cluster, "SELECT tablename FROM pg_tables WHERE "
                                                                "schemaname = 'public'", "pusta"))
            elif os.path.exists(database):
                with sqlite3.connect(f"file:{database}?mode=ro", uri=True) as db:
                    problems += compare("tables", [("table", "inna")],
                                        db.execute("SELECT type, name FROM sqlite_master").fetchall())
            tally.check(f"{command[0]} on {name}: exit 2 naming it, nothing created", problems)

    # Where nothing may be written: a role without CREATE rights, a read-only copy of the file.
    expected = context.export()
    if cluster:
        psql(cluster, "CREATE ROLE czytelnik LOGIN PASSWORD 'tylko-czyta'; "
                      "GRANT SELECT ON submissions TO czytelnik")
        database, env, user = pg_address(cluster, "postgres", "czytelnik"), {"PGPASSWORD": "tylko-czyta"}, None
        where = "as a role that may only read the table"
    else:
        copy = os.path.join(context.folder, "kopia")
        os.mkdir(copy)
        database = os.path.join(copy, "zgloszenia.sqlite3")
        shutil.copyfile(context.database, database)
        os.chmod(database, 0o444)
        os.chmod(copy, 0o555)
        # root may write anywhere: the copy is read by an unprivileged user then
        env, user = {}, ("nobody" if os.geteuid() == 0 else None)
        where = "from a read-only copy of the file"
    for command in commands:
        before = folder_listing(copy) if not cluster else []
        result = tool_on(context, database, *command, env=env, user=user)
        problems = compare("exit status", 1 if command[0] == "verify" else 0, result.returncode)
        problems += compare("errors", "", result.stderr)
        if command[0] == "export":
            problems += compare("rows", expected, [line.split(",") for line in result.stdout.splitlines()[1:]])
        if command[0] == "report" and "<strong id=\"submissions\">%d</strong>" % len(expected) not in result.stdout:
            problems.append("the report does not count every row")
        if not cluster:
            problems += compare("files", before, folder_listing(copy))
        tally.check(f"{command[0]} {where}", problems)


def check_first_arrival(tally, context, cluster):
    """"First" is the earliest arrival, then the lowest receipt, whatever order the receipts are in
    (two instances hand them out per batch): verify and report show that row's receipt and time."""
    digest = hashlib.sha256(b"int first() {}\n").hexdigest()
    rows = [(5, "2026-11-20T12:00:02Z", digest, "198.51.100.5"),
            (9, "2026-11-20T12:00:01Z", digest, "198.51.100.9"),  # a later receipt, the first to arrive
            (7, "2026-11-20T12:00:03Z", digest, "198.51.100.5"),
            (8, "2026-11-20T12:00:01Z", fresh_digest(), "198.51.100.8")]

    def microseconds(text):
        moment = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
        return int(moment.timestamp()) * 1_000_000

    values = ", ".join(f"({r}, {microseconds(t)}, '{d}', '{a}')" for r, t, d, a in rows)
    insert = f"INSERT INTO submissions (receipt, received_us, sha256, address) VALUES {values}"
    if cluster:
        psql(cluster, "CREATE DATABASE kolejnosc")
        psql(cluster, SUBMISSIONS_TABLE.format(key="BIGSERIAL PRIMARY KEY") + "; " + insert, "kolejnosc")
        database = pg_address(cluster, "kolejnosc")
    else:
        database = os.path.join(context.folder, "kolejnosc.sqlite3")
        with sqlite3.connect(database) as db:
            db.execute(SUBMISSIONS_TABLE.format(key="INTEGER PRIMARY KEY AUTOINCREMENT"))
            db.execute(insert)
    solution = os.path.join(context.folder, "pierwsze.cpp")
    with open(solution, "wb") as file:
        file.write(b"int first() {}\n")
    result = tool_on(context, database, "verify", solution)
    tally.check("verify: the first is the earliest arrival, with its own receipt",
                compare("output", [f"{solution}: {digest}",
                                   "  zgłoszeń: 3; pierwsze 2026-11-20T12:00:01.000000Z (nr 9)",
                                   "  adresy: 198.51.100.9, 198.51.100.5"], result.stdout.splitlines()))
    result = tool_on(context, database, "report")
    row = re.search(r"<tr><td><code>%s</code></td>.*</tr>" % digest, result.stdout)
    tally.check("report: the first of a repeated digest is the earliest arrival, with its own receipt",
                compare("row", "<tr><td><code>%s</code></td><td class=\"n\">3</td><td>198.51.100.9, 198.51.100.5"
                        "</td><td>2026-11-20 12:00:01 UTC (nr 9)</td><td>2026-11-20 12:00:03 UTC</td></tr>" % digest,
                        row and row.group(0)))


def check_idle_connection_lost(tally, context, cluster):
    """The server ends the service's idle connection (its backend terminated, the cluster restarted):
    the first submission afterwards must be stored, as the connection is checked before it is used."""
    ways = [("its backend terminated", lambda: psql(
                cluster, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                         "WHERE application_name = 'zorvik-service'")),
            ("the cluster restarted", lambda: (cluster.stop(), cluster.start()))]
    for name, end_connection in ways:
        service = context.serve(name="pg-idle-lost")
        try:
            before = post(service, fresh_digest())[0]
            end_connection()
            time.sleep(0.5)  # the end reaches the service's socket
            after = [post(service, fresh_digest())[:3:2] for _ in range(2)]
            tally.check(f"idle connection lost ({name}): the first submission after it is stored",
                        compare("before", 200, before) + compare("after", [200, 200], [a[0] for a in after]))
        finally:
            service.terminate()


def log_problems(service):
    """Every line the service wrote must be a JSON event: a raw line (a library's notice) breaks the log."""
    raw = [line for line in service.log_text().splitlines() if not line.startswith("{")]
    return [f"lines that are not JSON events: {raw[:3]}"] if raw else []


def logged(found, seconds=5):
    """Whether `found()` holds within `seconds`: the service's log thread writes a line a moment after
    the event, and after any reply that follows it."""
    deadline = time.monotonic() + seconds
    while not found():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class PsqlSession:
    """One psql on the test's cluster, started before it is needed and kept for a check: what it is
    given runs at once. A psql started for each statement may take seconds to connect on a loaded
    machine, which is longer than some of the service's own bounds."""

    def __init__(self, cluster):
        self.process = subprocess.Popen(
            [f"{POSTGRES_BIN}/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", cluster.folder, "-U",
             cluster.USER, "-d", "postgres"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, env={**os.environ, "PGPASSWORD": cluster.PASSWORD})
        self.lines = queue.Queue()
        threading.Thread(target=self.read, daemon=True).start()
        self.count = 0

    def read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def run(self, sql, timeout=30):
        """The rows `sql` (one statement) printed, once it has ended."""
        self.count += 1
        marker = f"-- ended {self.count}"
        # Without its semicolon psql would keep the statement for the next line and echo at once.
        self.process.stdin.write(f"{sql.rstrip().rstrip(';')};\n\\echo '{marker}'\n")
        self.process.stdin.flush()
        rows, deadline = [], time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0, deadline - time.monotonic()))
            except queue.Empty:
                raise RuntimeError(f"psql {sql!r}: no end within {timeout} s")
            if line is None:
                self.process.wait(10)
                raise RuntimeError(f"psql {sql!r} ended: {self.process.stderr.read().strip()}")
            if line == marker:
                return rows
            rows.append(line)

    def close(self):
        self.process.stdin.close()
        self.process.wait(10)


def until_waiting_for_standby(session, then="", seconds=15):
    """Returns once a session of the service waits in its batch's COMMIT for the standby, after `then`
    (a statement that may use its pid, `waiting`) has run. The server looks, 20 times a second, on a
    connection made beforehand: from the wait's start to `then` no process has to start, nor a
    connection. The batch's numbers come first, from nextval in a transaction of its own, and one
    nextval in 32 (and the first after a checkpoint) writes to the log and so waits for the standby
    too: that wait is ended at once (it only takes the numbers), and the batch goes on to its COMMIT."""
    session.run(f"""DO $$
DECLARE waiting int;
BEGIN
    FOR attempt IN 1..{seconds * 20} LOOP
        PERFORM pg_stat_clear_snapshot();
        PERFORM pg_cancel_backend(pid) FROM pg_stat_activity
            WHERE application_name = 'zorvik-service' AND wait_event = 'SyncRep' AND query LIKE '%nextval%';
        SELECT pid INTO waiting FROM pg_stat_activity
            WHERE application_name = 'zorvik-service' AND wait_event = 'SyncRep' AND query LIKE '%COMMIT';
        IF waiting IS NOT NULL THEN
            {then}
            RETURN;
        END IF;
        PERFORM pg_sleep(0.05);
    END LOOP;
    RAISE EXCEPTION 'the service''s COMMIT never waited for the standby';
END $$;""", timeout=seconds + 15)


def check_commit_waits_for_standby(tally, context, cluster):
    """A primary whose synchronous standby does not answer (gone, or cut off with the primary's
    machine): COMMIT is on the primary's disk but waits, invisible to others, until the standby has it
    or the wait is ended. What the service answers must match what the database ends up keeping."""
    session = PsqlSession(cluster)
    session.run("ALTER SYSTEM SET synchronous_standby_names = 'a_standby_that_never_comes'")
    session.run("SELECT pg_reload_conf()")
    released = False
    service = context.serve("--rate", "0", name="pg-sync-wait")
    try:
        def send(digest, into):
            # As long as nginx would wait for the service.
            into.update(reply=service.request("POST", "/", submission(digest), JSON, timeout=30),
                        answered=time.monotonic())

        # Someone cancels the wait (pg_cancel_backend) while the service still waits for it: the commit
        # stays on the primary alone, and the server says so in a WARNING, which must reach the log as
        # an event.
        cancelled, first = fresh_digest(), {}
        sender = threading.Thread(target=send, args=(cancelled, first))
        sender.start()
        until_waiting_for_standby(session, then="PERFORM pg_cancel_backend(waiting);")
        sender.join(30)

        def warned():
            return [e for e in service.events() if e.get("event") == "database_notice" and e.get("severity") == "WARNING"
                    and "synchronous replication" in (e.get("message") or "") and e.get("detail")]

        problems = compare("reply", 200, first.get("reply", (None,))[0])
        # The log's own thread writes the line, which may reach the file after the reply.
        problems += [] if logged(warned) else [
            f"no WARNING event with its detail: {[e for e in service.events() if e.get('event') == 'database_notice']}"]
        problems += log_problems(service)
        tally.check("a cancelled wait for the standby: the server's WARNING is a log event, not a raw line", problems)

        # Nobody cancels: the service's own bound for a batch passes while COMMIT still waits; or the
        # session is ended while it waits (a fast shutdown of the primary, pg_terminate_backend), which
        # leaves the commit on the primary alone: visible there, and lost should a standby that never
        # had it be promoted. Either way the batch is in doubt, and may be answered 200 only once the
        # standby has it: here once the organiser drops the standby requirement (as soon as the
        # service has said the batch is in doubt, well before its senders must have their answer).
        # The rows are there then, and the sender must hear 200, not a failure.
        ends = [("past the batch's bound", ""), ("its session terminated", "PERFORM pg_terminate_backend(waiting);")]
        for index, (name, end) in enumerate(ends):
            if index:
                session.run("ALTER SYSTEM SET synchronous_standby_names = 'a_standby_that_never_comes'")
                session.run("SELECT pg_reload_conf()")
                released = False
            before = len(service.events())
            waited, second = fresh_digest(), {}
            sender = threading.Thread(target=send, args=(waited, second))
            sender.start()
            until_waiting_for_standby(session, then=end)
            problems = [] if logged(lambda: any(e.get("event") == "batch_in_doubt" for e in service.events()[before:]),
                                    20) else ["the batch in doubt was not logged as such within 20 s"]
            releasing_at = time.monotonic()
            session.run("ALTER SYSTEM RESET synchronous_standby_names")
            session.run("SELECT pg_reload_conf()")
            released = True
            sender.join(30)
            rows = {row[2]: row[0] for row in context.export()}
            status, _, text = second.get("reply", (None, None, ""))
            match = ACCEPTED.fullmatch(text or "")
            problems += compare("reply", 200, status)
            if waited in rows and not (match and match.group(2) == rows[waited]):
                problems.append(f"stored as receipt {rows[waited]} but answered {status} {text!r}")
            if waited not in rows:
                problems.append("not stored")
            if second.get("answered", 0) < releasing_at:
                problems.append("answered before the standby's wait was ended: a commit the standby does not have was "
                                "reported as stored, or a stored one as failed")
            problems += [] if logged(lambda: any(e.get("event") == "batch_settled" for e in service.events()[before:])) \
                else ["the batch in doubt was not logged as settled"]
            tally.check(f"COMMIT waiting for the standby, {name}: answered once the standby has it, and 200 as it is "
                        "stored", problems)
    finally:
        if not released:
            psql(cluster, "ALTER SYSTEM RESET synchronous_standby_names")
            psql(cluster, "SELECT pg_reload_conf()")
        session.close()
        service.terminate()


def check_in_doubt_receipt_held(tally, context, cluster):
    """A standby promoted since a batch's COMMIT went unanswered goes on with the sequence from the last
    of it that reached it, and may have handed the batch's receipt to another submission by the time
    the batch is looked up there. Here the batch's COMMIT outlasts the service's 10 s and then fails (a
    check deferred to COMMIT, 12 s), while another row holds its receipt (a table without the primary
    key, so that both can be there): the service must answer 503, as the batch is not stored, not 200
    for the other row."""
    psql(cluster, "CREATE DATABASE zajety")
    psql(cluster, SUBMISSIONS_TABLE.format(key="BIGSERIAL") + "; " + """
        CREATE FUNCTION fails_late() RETURNS trigger LANGUAGE plpgsql AS $$
        BEGIN
            IF NEW.address = '198.51.100.77' THEN
                PERFORM pg_sleep(12);
                RAISE EXCEPTION 'refused at COMMIT, after the service''s bound';
            END IF;
            RETURN NULL;
        END $$;
        CREATE CONSTRAINT TRIGGER fails_late AFTER INSERT ON submissions DEFERRABLE INITIALLY DEFERRED
            FOR EACH ROW EXECUTE FUNCTION fails_late();""", "zajety")
    service = Service(context.program, context.folder, "--listen", "127.0.0.1:0", "--database",
                      pg_address(cluster, "zajety"), "--trusted-proxy", "127.0.0.1", "--rate", "0",
                      env=context.env, name="pg-receipt-held")
    try:
        # The receipt the service takes next, held by another row already.
        psql(cluster, "INSERT INTO submissions (receipt, received_us, sha256, address) "
                      "SELECT last_value + is_called::int, 0, repeat('e', 64), '203.0.113.1' FROM submissions_receipt_seq",
                      "zajety")
        digest = fresh_digest()
        status, _, text = service.request("POST", "/", submission(digest), {**JSON, "X-Real-IP": "198.51.100.77"},
                                          timeout=30)
    finally:
        service.terminate()
    stored = psql(cluster, f"SELECT receipt FROM submissions WHERE sha256 = '{digest}'", "zajety")
    events = service.events()
    problems = compare("reply", (503, NOT_STORED), (status, text)) + compare("stored", [], stored)
    if not any(e.get("event") == "batch_in_doubt" for e in events):
        problems.append("the batch was never in doubt: the case did not happen")
    problems += [] if any(e.get("event") == "batch_settled" and e.get("stored") == 0 for e in events) \
        else [f"not settled as not stored: {[e for e in events if e.get('event', '').startswith('batch')]}"]
    tally.check("a batch in doubt whose receipt another row holds: 503, as it is not stored", problems)


class SilentHost:
    """A database host that has gone quiet: it takes the TCP connection and then never says a word."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.accepted = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                self.accepted.append(self.listener.accept()[0])
            except OSError:
                return

    def close(self):
        self.listener.close()
        for connection in self.accepted:
            connection.close()


def check_several_hosts(tally, context, cluster):
    """A database address naming a primary and a standby, the first of them silent (its machine stopped):
    the service must reach the second within its own time for connecting, at start and after losing
    its connection, and it says whether the database's clock agrees with its own."""
    silent = SilentHost()
    address = (f"postgresql://{cluster.USER}@/postgres?host=127.0.0.1,{cluster.folder}&port={silent.port},5432"
               "&target_session_attrs=read-write")
    cases = [("clocks agree", {}, False),
             ("this machine's clock 5 s behind", {"LD_PRELOAD": FAKETIME_LIBRARY, "FAKETIME": "-5",
                                                  "FAKETIME_DONT_FAKE_MONOTONIC": "1"}, True)]
    try:
        for name, env, differs in cases:
            try:
                service = Service(context.program, context.folder, "--listen", "127.0.0.1:0", "--database",
                                  address, "--trusted-proxy", "127.0.0.1", "--rate", "0",
                                  env={**context.env, **env}, name="pg-two-hosts")
            except RuntimeError as error:
                tally.check(f"two database hosts, the first silent ({name})", [f"the service did not start: {error}"])
                continue
            try:
                before = post(service, fresh_digest())[0]
                psql(cluster, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                              "WHERE application_name = 'zorvik-service'")
                time.sleep(0.5)  # the end reaches the service's socket
                after = post(service, fresh_digest())[0]
            finally:
                service.terminate()
            events = service.events()
            connected = [e for e in events if e.get("event") == "database_connected"]
            warned = [e for e in events if e.get("event") == "clock_differs"]
            problems = compare("first submission", 200, before) + compare("after the connection was lost", 200, after)
            if len(connected) < 2:
                problems.append(f"not every connection was logged: {connected}")
            if differs and not any(4000 < e.get("database_ahead_ms", 0) < 6000 for e in warned):
                problems.append(f"no warning that the database's clock is 5 s ahead: {warned}")
            if not differs and warned:
                problems.append(f"a warning although the clocks agree: {warned}")
            problems += log_problems(service)
            tally.check(f"two database hosts, the first silent ({name})", problems)
    finally:
        silent.close()


def cluster_processes(cluster):
    """The postmaster of the test's own cluster first, then its children (the backends and the rest)."""
    with open(os.path.join(cluster.data, "postmaster.pid")) as file:
        postmaster = int(file.readline())
    children = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as file:
                fields = file.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == postmaster:
            children.append(int(entry))
    return postmaster, children


STOP_SECONDS = 30  # longer than the longest answer allowed, so that waiting out the stop fails
ANSWER_BOUND = 25  # nginx gives up on the service after 30 s


def load_with_times(service, stop, workers):
    """Like load(), but every request is kept: (digest, sent, answered, status, text); answered is None
    when no reply came within 60 s."""
    records, lock = [], threading.Lock()

    def worker():
        connection = None
        while not stop.is_set():
            if connection is None:
                connection = service.connection(timeout=60)
            digest = fresh_digest()
            sent = time.monotonic()
            try:
                connection.request("POST", "/", submission(digest), JSON)
                response = connection.getresponse()
                record = (digest, sent, time.monotonic(), response.status, response.read().decode())
                if response.getheader("connection", "").lower() == "close":
                    connection.close()
                    connection = None
            except (OSError, http.client.HTTPException) as error:
                record = (digest, sent, None, None, repr(error))
                connection.close()
                connection = None
            with lock:
                records.append(record)
    threads = [threading.Thread(target=worker) for _ in range(workers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return records


def check_stopped_database(tally, context, cluster):
    """A database that stops answering without closing anything (SIGSTOP to the postmaster and all its
    processes: the kernel still takes the bytes), under a steady load, for longer than nginx would wait.
    Every request is answered within the bound; once the database is back the very next submissions
    are stored; every 200 is stored and no 503 is. A batch whose COMMIT was under way when the database
    stopped has an outcome the service cannot know in time: it is answered 504, never 503, and its
    receipts are logged; the test reports how many of those were stored after all."""
    service = context.serve("--rate", "0", "--threads", "2", name="pg-stopped")
    stop = threading.Event()
    result = {}
    runner = threading.Thread(target=lambda: result.update(records=load_with_times(service, stop, 8)))
    runner.start()
    stopped = []
    try:
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and sum(1 for e in service.events() if e.get("status") == 200) < 300:
            time.sleep(0.1)
        postmaster, children = cluster_processes(cluster)
        os.kill(postmaster, signal.SIGSTOP)  # first, so that it starts nothing new meanwhile
        stopped.append(postmaster)
        for pid in children:
            os.kill(pid, signal.SIGSTOP)
            stopped.append(pid)
        stop_at = time.monotonic()
        time.sleep(STOP_SECONDS)
    finally:
        for pid in reversed(stopped):
            os.kill(pid, signal.SIGCONT)
        cont_at = time.monotonic()
    try:
        time.sleep(5)
    finally:
        stop.set()
        runner.join()
        service.terminate()
    records = result["records"]
    problems = []
    unanswered = [r for r in records if r[2] is None]
    if unanswered:
        problems.append(f"{len(unanswered)} requests got no reply: {unanswered[:3]}")
    answered = [r for r in records if r[2] is not None]
    during = [r for r in answered if r[2] > stop_at and r[1] < cont_at]
    waits = sorted(r[2] - r[1] for r in during)
    late = [r for r in answered if r[2] - r[1] > ANSWER_BOUND]
    if late:
        problems.append(f"{len(late)} replies took longer than {ANSWER_BOUND} s, the longest "
                        f"{max(r[2] - r[1] for r in late):.1f} s")
    odd = [r[3:] for r in answered
           if (r[3], r[4] if r[3] != 200 else "") not in ((200, ""), (503, NOT_STORED), (504, OUTCOME_UNKNOWN))]
    if odd:
        problems.append(f"replies other than 200, or 503 or 504 with its text: {odd[:3]}")
    if not any(r[3] == 503 and r[2] < cont_at for r in answered):
        problems.append("no request was answered 503 while the database was stopped")
    after = sorted((r for r in answered if r[1] >= cont_at), key=lambda r: r[1])
    if not after:
        problems.append("no submission was sent after the database came back")
    elif [r[3] for r in after] != [200] * len(after):
        problems.append(f"after the database came back: {[r[3] for r in after].count(503)} of {len(after)} got "
                        f"503, the first of them {min(r[1] for r in after if r[3] != 200) - cont_at:.1f} s after")

    rows = {row[2]: int(row[0]) for row in context.export()}
    for digest, _, _, status, text in answered:
        if status == 200:
            match = ACCEPTED.fullmatch(text)
            if not match or rows.get(digest) != int(match.group(2)):
                problems.append(f"a 200 is not stored under its receipt: {text!r}")
    refused_but_stored = sorted(rows[r[0]] for r in answered if r[3] == 503 and r[0] in rows)
    if refused_but_stored:
        problems.append(f"{len(refused_but_stored)} submissions answered 503 were stored: receipts "
                        f"{refused_but_stored[:10]}")
    # What the service logged for a batch whose COMMIT went unanswered: "receipts A-B may be stored".
    unknown = [tuple(map(int, m.groups())) for e in service.events() if e.get("event") == "store_error"
               for m in [re.search(r"receipts (\d+)-(\d+) may be stored", e.get("message", ""))] if m]
    told_unknown = [r for r in answered if r[3] == 504]
    kept = sorted(rows[r[0]] for r in told_unknown if r[0] in rows)
    unexplained = [r for r in kept if not any(a <= r <= b for a, b in unknown)]
    if unexplained:
        problems.append(f"{len(unexplained)} submissions answered 504 were stored outside any batch logged as "
                        f"unknown: receipts {unexplained[:10]}")
    note = (f"{len(told_unknown)} answered 504, {len(kept)} of them stored (receipts logged: {unknown})"
            if told_unknown else "none answered 504")
    print(f"stopped database: {len(records)} requests, {len(during)} answered during the stop, waits "
          f"{waits[0] if waits else 0:.1f}-{waits[-1] if waits else 0:.1f} s (median "
          f"{waits[len(waits) // 2] if waits else 0:.1f} s); after SIGCONT {len(after)} sent, the first answered "
          f"{(after[0][2] - after[0][1]) if after else 0:.2f} s after it was sent; {note}")
    tally.check(f"database stopped {STOP_SECONDS} s under load: every request answered within {ANSWER_BOUND} s, "
                f"stored at once when it is back, every 200 stored, no 503 stored, a COMMIT under way answered "
                f"504 ({note})", problems)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--service", required=True)
    parser.add_argument("--backend", choices=["sqlite", "postgres"], default="sqlite")
    parser.add_argument("--unit-tests", help="GoogleTest binary whose store tests are run against PostgreSQL too")
    options = parser.parse_args()
    tally = Tally()
    cluster = None
    with tempfile.TemporaryDirectory(prefix="zorvik-service-") as folder:
        try:
            env = {}
            if options.backend == "postgres":
                cluster = PostgresCluster()
                database, env = cluster.address, {"PGPASSWORD": cluster.PASSWORD}
            else:
                database = os.path.join(folder, "submissions.sqlite3")
            context = Context(os.path.abspath(options.service), folder, database, env)
            if options.unit_tests:
                result = subprocess.run([options.unit_tests, "--gtest_filter=Store.*"], capture_output=True,
                                        text=True, env={**os.environ, **env, "ZORVIK_TEST_POSTGRES": database})
                tally.check("store tests against PostgreSQL",
                            [] if result.returncode == 0 else [result.stdout[-3000:]])
            service = context.serve("--rate", "0")
            try:
                check_bad_requests(tally, service, context.export)
                check_unframed(tally, service)
                check_accepted(tally, service, context)
            finally:
                tally.check("SIGTERM when idle exits 0", compare("exit", 0, service.terminate()))
            check_idle_connections(tally, context)
            check_rate_limit(tally, context)
            check_stage_end(tally, context)
            check_unix_socket(tally, context)
            check_tools_create_nothing(tally, context, cluster)
            check_first_arrival(tally, context, cluster)
            check_stop(tally, context, "SIGTERM")
            check_stop(tally, context, "kill -9")
            if cluster:
                check_database_crash(tally, context, cluster)
                check_postgres_failures(tally, context, cluster)
                check_idle_connection_lost(tally, context, cluster)
                check_stopped_database(tally, context, cluster)
                check_commit_waits_for_standby(tally, context, cluster)
                check_in_doubt_receipt_held(tally, context, cluster)
                check_several_hosts(tally, context, cluster)
        finally:
            if cluster:
                cluster.remove()
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
