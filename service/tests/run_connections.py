#!/usr/bin/env python3
"""zorvik-service's connections driven from outside, on SQLite: whom it believes (listed proxies, the Unix
socket and its permissions, IPv4-mapped peers, a peer gone before it was accepted), what one connection may
hold, the reply that ends a connection, the deadline of a submission the store cannot take, and an access
log that nobody reads for a while."""

import argparse
import concurrent.futures
import grp
import json
import os
import re
import signal
import socket
import sqlite3
import stat
import subprocess
import sys
import tempfile
import threading
import time

from zorvik_testing.raw_http import read_reply
from zorvik_testing.service import JSON, Service, Tally, compare, submission

BAD_HTTP = "nieprawidłowe żądanie HTTP"
TOO_BIG = "zgłoszenie jest za duże (najwyżej 1 KiB)"
NOT_STORED = "nie udało się zapisać zgłoszenia; spróbuj ponownie za chwilę"

counter = 0


def fresh_digest():
    global counter
    counter += 1
    return f"{os.getpid():08x}{time.time_ns():024x}{counter:032x}"[-64:]


def post_head(digest=None, extra=b"", length=None):
    body = submission(digest) if digest else b""
    size = len(body) if length is None else length
    return (b"POST / HTTP/1.1\r\nHost: zorvik\r\nContent-Type: application/json\r\n" + extra +
            b"Content-Length: " + str(size).encode() + b"\r\n\r\n" + body)


class Context:
    def __init__(self, program, folder):
        self.program, self.folder = program, folder
        self.database = os.path.join(folder, "submissions.sqlite3")

    def serve(self, *args, name="service"):
        return Service(self.program, self.folder, "--database", self.database, "--rate", "0", *args, name=name)

    def stored(self):
        """{digest: address} of every stored submission."""
        result = subprocess.run([self.program, "export", "--database", self.database], capture_output=True,
                                text=True, timeout=60, check=True)
        return {row[2]: row[3] for row in (line.split(",") for line in result.stdout.splitlines()[1:])}


def send_from(source, port, data, timeout=10):
    """The reply to raw bytes sent from a chosen loopback address to 127.0.0.1."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as connection:
        connection.settimeout(timeout)
        connection.bind((source, 0))
        connection.connect(("127.0.0.1", port))
        connection.sendall(data)
        return read_reply(connection)


def check_whom_it_believes(tally, context):
    """X-Real-IP is believed from exactly the proxies listed; a dual-stack listener sees IPv4 peers as
    ::ffff:a.b.c.d, which must still match the list and be recorded as IPv4."""
    cases = [
        # (listed proxies, where the client connects from, its X-Real-IP, recorded as)
        ([], "127.0.0.1", None, "127.0.0.1"),
        ([], "127.0.0.1", "198.51.100.31", "127.0.0.1"),  # a local account is no proxy
        (["127.0.0.2"], "127.0.0.2", "198.51.100.32", "198.51.100.32"),
        (["127.0.0.2"], "127.0.0.1", "198.51.100.33", "127.0.0.1"),
        (["::ffff:127.0.0.2"], "127.0.0.2", "198.51.100.34", "198.51.100.34"),
    ]
    for listen in ["127.0.0.1:0", "[::]:0"]:
        for proxies, source, real_ip, expected in cases:
            args = ["--listen", listen] + (["--trusted-proxy", ",".join(proxies)] if proxies else [])
            service = context.serve(*args, name="trust")
            try:
                digest = fresh_digest()
                extra = f"X-Real-IP: {real_ip}\r\n".encode() if real_ip else b""
                status = send_from(source, service.port, post_head(digest, extra))[0]
            finally:
                service.terminate()
            tally.check(f"listening on {listen}, proxies {proxies or 'none'}: from {source} "
                        f"with X-Real-IP {real_ip} is recorded as {expected}",
                        compare("status", 200, status) + compare("address", expected, context.stored().get(digest)))


def check_peer_gone_before_accept(tally, context):
    """A client that sends a whole request and resets the connection before the service takes it leaves
    a connection whose peer cannot be known: it is neither believed nor served."""
    service = context.serve("--listen", "127.0.0.1:0", name="gone")
    digest = fresh_digest()
    try:
        service.process.send_signal(signal.SIGSTOP)
        try:
            connection = socket.create_connection(("127.0.0.1", service.port), timeout=5)
            connection.sendall(post_head(digest, b"X-Real-IP: 203.0.113.66\r\n"))
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            connection.close()  # a reset, with the request already in the service's queue
        finally:
            service.process.send_signal(signal.SIGCONT)
        alive = service.request("POST", "/", submission(fresh_digest()), JSON)[0]
    finally:
        service.terminate()
    tally.check("a peer that reset before it was accepted is not served, nor believed",
                compare("service afterwards", 200, alive) + compare("stored", None, context.stored().get(digest)))


def check_what_a_connection_may_hold(tally, context):
    """Chunk extensions and trailer lines are not bounded by the parser; the connection is, and says so
    long before the request's 10 s are over."""
    head = (b"POST / HTTP/1.1\r\nHost: zorvik\r\nContent-Type: application/json\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n")
    cases = [("endless trailer lines", head + b"0\r\n", b"X-Padding: " + b"a" * 1000 + b"\r\n"),
             ("an endless chunk extension", head + b"1;", b"a" * 1024)]
    service = context.serve("--listen", "127.0.0.1:0", name="hold")
    try:
        for name, start, repeat in cases:
            problems = []
            with socket.create_connection(("127.0.0.1", service.port), timeout=8) as connection:
                stop = threading.Event()

                def flood():
                    try:
                        connection.sendall(start)
                        while not stop.is_set():
                            connection.sendall(repeat * 16)
                    except OSError:
                        pass  # the service closed: that is the point

                sender = threading.Thread(target=flood)
                sender.start()
                began = time.monotonic()
                try:
                    status, _, text = read_reply(connection)
                    problems += compare("reply", (400, BAD_HTTP), (status, text))
                    # Not the request's own time limit: the service refused as soon as it held too much.
                    if time.monotonic() - began > 5:
                        problems.append(f"answered only after {time.monotonic() - began:.1f} s")
                except (OSError, ConnectionError) as error:
                    problems.append(f"no reply: {error!r}")
                stop.set()
                sender.join()
            tally.check(f"what one connection may hold: {name} get 400", problems)
    finally:
        service.terminate()


def check_socket_permissions(tally, context):
    path = os.path.join(context.folder, "service.sock")
    group = "nogroup" if os.geteuid() == 0 else grp.getgrgid(os.getgroups()[-1]).gr_name
    service = Service(context.program, context.folder, "--listen", f"unix:{path}", "--database", context.database,
                      "--socket-group", group, name="socket")
    try:
        info = os.stat(path)
        status = service.request("POST", "/", submission(fresh_digest()), JSON)[0]
    finally:
        service.terminate()
    tally.check("the Unix socket is 0660 and belongs to the proxy's group",
                compare("mode", "0o660", oct(stat.S_IMODE(info.st_mode))) +
                compare("group", group, grp.getgrgid(info.st_gid).gr_name) + compare("status", 200, status))

    result = subprocess.run([context.program, "serve", "--listen", f"unix:{path}", "--database", context.database,
                             "--socket-group", "no-such-group-zorvik"], capture_output=True, text=True, timeout=30)
    tally.check("an unknown socket group stops the start, naming the group",
                compare("exit", 1, result.returncode) +
                ([] if "no-such-group-zorvik" in result.stderr else [f"not named: {result.stderr}"]))


def check_answer_from_head(tally, context):
    """An answer that the head alone decides (here 403, the stage being over) is given once the body has
    arrived, so that the connection carries the next request; a proxy that passes bodies on as they come
    loses its client's connection otherwise. A body that cannot be read ends the connection with the
    same answer: one over the limit, or one that does not come within the request's 10 s."""
    end = "2026-01-01T00:00:00Z"
    closed = "przyjmowanie zgłoszeń zakończyło się 2026-01-01 00:00:00 UTC"
    chunked = b"POST / HTTP/1.1\r\nHost: zorvik\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
    cases = [  # name, the head, what follows it 0.2 s later (None: nothing), kept, at least seconds
        ("the body comes later", post_head(length=77), submission(fresh_digest()), True, 0),
        ("a chunked body comes later", chunked, b"4d\r\n" + submission(fresh_digest()) + b"\r\n0\r\n\r\n", True, 0),
        ("the chunks go over the limit", chunked, b"800\r\n" + b"x" * 2048 + b"\r\n", False, 0),
        ("the body never comes", post_head(length=77), None, False, 9.5),
    ]
    service = context.serve("--listen", "127.0.0.1:0", "--stage-end", end, name="head-answer")
    try:
        def run(case):
            name, head, rest, kept, least = case
            problems = []
            with socket.create_connection(("127.0.0.1", service.port), timeout=15) as connection:
                start = time.monotonic()
                connection.sendall(head)
                time.sleep(0.2)
                if rest is not None:
                    connection.sendall(rest)
                try:
                    status, headers, text = read_reply(connection)
                    seconds = time.monotonic() - start
                    problems += compare("reply", (403, closed), (status, text))
                    problems += [] if seconds >= least else [f"answered after {seconds:.1f} s, before its body"]
                    problems += compare("Connection", None if kept else "close", headers.get("connection"))
                    if kept:
                        connection.sendall(post_head(fresh_digest()))
                        problems += compare("the next request's reply", 403, read_reply(connection)[0])
                except OSError as error:
                    problems.append(f"{type(error).__name__}: {error}")
            return name, problems

        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            for name, problems in pool.map(run, cases):
                tally.check(f"an answer from the head, {name}", problems)
    finally:
        service.terminate()


def check_lingering_close(tally, context):
    """A reply that ends the connection reaches a client that is still sending its body. The client reads
    nothing at first, so the replies before it wait in the service's send buffer; closing on the body's
    unread bytes would reset the connection and throw them all away. The service shuts its side after
    the last reply and drains instead."""
    service = context.serve("--listen", "127.0.0.1:0", name="linger")
    problems = []
    pipelined = 300
    try:
        with socket.create_connection(("127.0.0.1", service.port), timeout=10) as connection:
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            connection.sendall(b"GET / HTTP/1.1\r\nHost: zorvik\r\n\r\n" * pipelined + post_head(length=8 << 20))
            # Far more of the body than the service reads before it answers 413: bytes it has not read
            # when it ends the connection. A bounded amount, so that the client is not still sending
            # when it reads (a busy machine may take a while to read 300 replies).
            def body():
                try:
                    connection.sendall(b"x" * (2 << 20))
                except OSError:
                    pass  # reset

            sender = threading.Thread(target=body)
            sender.start()
            time.sleep(0.5)  # meanwhile the replies pile up, unread, in the service's send buffer
            received = b""
            try:
                while chunk := connection.recv(65536):  # up to the service's end of the connection
                    received += chunk
            except OSError as error:
                problems.append(f"after {len(received)} bytes: {error!r}")
            sender.join()
            replies = [int(status) for status in re.findall(rb"HTTP/1.1 (\d{3}) ", received)]
            problems += compare("replies: 405s, then the last", (pipelined, 413),
                                (replies.count(405), replies[-1] if replies else None))
    finally:
        service.terminate()
    tally.check("a reply that ends the connection is read whole by a client still sending", problems)


def check_store_deadline(tally, context):
    """While another process holds the database, the writer cannot store: a submission still in the
    queue at its deadline is answered 503 then and never stored; every request is answered within the
    bounds, and what was answered 200 is stored."""
    service = context.serve("--listen", "127.0.0.1:0", "--max-batch", "1", name="deadline")
    holder = sqlite3.connect(context.database, isolation_level=None, timeout=30)
    outcomes = {}
    try:
        holder.execute("BEGIN EXCLUSIVE")
        began = time.monotonic()

        def send(delay):
            time.sleep(delay)
            digest = fresh_digest()
            sent = time.monotonic()
            connection = service.connection(timeout=40)
            try:
                connection.request("POST", "/", submission(digest), JSON)
                response = connection.getresponse()
                status, text = response.status, response.read().decode()
            except OSError as error:
                status, text = None, repr(error)
            finally:
                connection.close()
            outcomes[digest] = (sent - began, time.monotonic() - sent, status, text)

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            futures = [pool.submit(send, delay) for delay in (0, 0.2, 3, 3.2)]
            time.sleep(22)
            holder.execute("ROLLBACK")
            for future in futures:
                future.result()
        after = fresh_digest()
        late = service.request("POST", "/", submission(after), JSON)[0]
    finally:
        holder.close()
        service.terminate()
    stored = context.stored()
    problems = compare("after the database is free", 200, late)
    problems += compare("stored after the database is free", True, after in stored)
    withdrawn = 0
    for digest, (sent, waited, status, text) in sorted(outcomes.items(), key=lambda item: item[1][0]):
        what = f"sent at {sent:.1f} s, answered {status} after {waited:.1f} s"
        if status == 200 and digest not in stored:
            problems.append(f"{what}, but not stored")
        elif status == 503:
            problems += compare(what, NOT_STORED, text)
            if digest in stored:
                problems.append(f"{what}, and stored all the same")
            if sent >= 2.5 and 9 <= waited <= 12:
                withdrawn += 1  # queued behind the two batches in flight, and taken back at its deadline
        elif status != 200:
            problems.append(what)
        if waited > 26:
            problems.append(f"{what}: beyond every bound")
    if withdrawn == 0:
        problems.append(f"no queued submission was answered at its deadline: {sorted(outcomes.values())}")
    tally.check("a submission the store cannot take in time is answered 503 at its deadline and never stored",
                problems)


def check_unread_log(tally, context):
    """The access log goes to a pipe that nobody reads while 20,000 requests are answered; then every
    line is there, whole."""
    process = subprocess.Popen([context.program, "serve", "--listen", "127.0.0.1:0", "--database", context.database,
                                "--rate", "0"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    log = process.stderr
    first = json.loads(log.readline())
    port = first["port"]
    requests, workers = 20000, 4
    failures = []

    def worker(share):
        connection = socket.create_connection(("127.0.0.1", port), timeout=10)
        try:
            for _ in range(share):
                # The reply to a request the service refuses from its head alone: no store involved.
                connection.sendall(b"GET / HTTP/1.1\r\nHost: zorvik\r\n\r\n")
                status = read_reply(connection)[0]
                if status != 405:
                    failures.append(status)
        except OSError as error:
            failures.append(repr(error))
        finally:
            connection.close()

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        list(pool.map(worker, [requests // workers] * workers))
    process.send_signal(signal.SIGTERM)
    lines = log.read().decode("utf-8", "replace").split("\n")
    code = process.wait(timeout=30)
    access = [line for line in lines if line.startswith("{") and '"status":405' in line]
    whole = all(json.loads(line)["method"] == "GET" for line in access)
    tally.check("20,000 requests answered while nobody reads the log, then 20,000 whole lines",
                compare("failures", [], failures[:5]) + compare("lines", requests, len(access)) +
                compare("whole", True, whole) + compare("exit", 0, code))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--service", required=True)
    options = parser.parse_args()
    tally = Tally()
    with tempfile.TemporaryDirectory(prefix="zorvik-connections-") as folder:
        context = Context(os.path.abspath(options.service), folder)
        check_whom_it_believes(tally, context)
        check_peer_gone_before_accept(tally, context)
        check_what_a_connection_may_hold(tally, context)
        check_socket_permissions(tally, context)
        check_lingering_close(tally, context)
        check_answer_from_head(tally, context)
        check_unread_log(tally, context)
        check_store_deadline(tally, context)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
