#!/usr/bin/env python3
"""Every request on a kept-alive connection through the shipped site gets its answer, whatever the service
answers from a request's head alone (403 after the stage end, 429 over the rate). The site passes a body on
as it arrives, so such an answer can be ready before nginx has read the body from the client; a school's
proxy that reuses its connections is exactly the client that then lost the next request. Bursts of 100
requests from one address over 10 connections, each request's head sent 20 ms before its body (the case
that lost the second request on every connection), over HTTP/1.1 and HTTP/2. Needs root (unshare)."""

import argparse
import concurrent.futures
import datetime
import json
import os
import re
import ssl
import socket
import subprocess
import sys
import tempfile
import time

from zorvik_testing.nginx import start_nginx, stop_nginx, write_configuration
from zorvik_testing.private_network import isolate, run_inside
from zorvik_testing.raw_http import read_reply
from zorvik_testing.service import ACCEPTED, Service, Tally, compare, submission

CONNECTIONS, PER_CONNECTION = 10, 10
BURST = 10
CLOSED = re.compile(r"przyjmowanie zgłoszeń zakończyło się \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC")
TOO_MANY = "zbyt wiele zgłoszeń z tego adresu; spróbuj ponownie za chwilę"


def iso(moment):
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def digest(connection, request):
    return f"{connection:032x}{request:032x}"


def paused_requests(host, connection_number):
    """The replies on one kept-alive HTTP/1.1 connection, each request's head sent 20 ms before its body;
    a string in place of the reply for a request that got none."""
    context = ssl.create_default_context()
    context.check_hostname, context.verify_mode = False, ssl.CERT_NONE  # valid only at the faked time
    context.set_alpn_protocols(["http/1.1"])
    replies = []
    with context.wrap_socket(socket.create_connection(("127.0.0.1", 443), timeout=15),
                             server_hostname=host) as connection:
        for request in range(PER_CONNECTION):
            body = submission(digest(connection_number, request))
            head = (f"POST / HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
                    f"Content-Length: {len(body)}\r\n\r\n").encode()
            try:
                connection.sendall(head)
                time.sleep(0.02)
                connection.sendall(body)
                status, _, text = read_reply(connection)
                replies.append((status, text))
            except OSError as error:
                # The connection is gone: this request and every later one on it are lost.
                replies += [f"request {request + 1}: {type(error).__name__}: {error}"] * (PER_CONNECTION - request)
                break
    return replies


def http1_burst(host):
    with concurrent.futures.ThreadPoolExecutor(CONNECTIONS) as pool:
        return [reply for replies in pool.map(lambda n: paused_requests(host, n), range(CONNECTIONS))
                for reply in replies]


def http2_burst(host):
    """The same over HTTP/2, from Node.js's client: (status, text) per request, or what went wrong."""
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "paused_http2.js")
    result = subprocess.run(["node", script, host, str(CONNECTIONS), str(PER_CONNECTION)], capture_output=True,
                            text=True, timeout=120)
    try:
        return [(r["status"], r["text"]) if r["status"] else f"no reply: {r['error']}"
                for r in json.loads(result.stdout)]
    except ValueError:
        return [f"the HTTP/2 client said: {result.stdout}{result.stderr}"]


def judge(replies, want):
    """Problems with a burst's replies, given {status: count} wanted."""
    problems = [reply for reply in replies if isinstance(reply, str)][:5]
    answered = [reply for reply in replies if not isinstance(reply, str)]
    counts = {}
    for status, text in answered:
        counts[status] = counts.get(status, 0) + 1
        good = {200: ACCEPTED.fullmatch(text), 403: CLOSED.fullmatch(text), 429: text == TOO_MANY}.get(status)
        if not good:
            problems.append(f"{status} {text!r}")
    return compare("answered", CONNECTIONS * PER_CONNECTION, len(answered)) + compare("statuses", want, counts) + \
        problems[:8]


def inside(options):
    tally = Tally()
    now = datetime.datetime.now(datetime.timezone.utc)
    phases = [  # name, the service's arguments, the statuses wanted
        ("after the stage end", ["--stage-end", iso(now - datetime.timedelta(hours=1)), "--rate", "0"], {403: 100}),
        ("under the rate limit", ["--stage-end", iso(now + datetime.timedelta(days=1)), "--rate", "0.001",
                                  "--burst", str(BURST)], {200: BURST, 429: 100 - BURST}),
    ]
    with tempfile.TemporaryDirectory(prefix="zorvik-kept-alive-") as folder:
        isolate(folder, options.service_host)
        configuration = write_configuration(folder, options.service_host, os.path.join(folder, "good.pem"),
                                            os.path.join(folder, "good.key"), "127.0.0.1:8080")
        nginx = start_nginx(folder, configuration)
        try:
            for number, (name, arguments, want) in enumerate(phases):
                for protocol in ("HTTP/1.1", "HTTP/2"):
                    # A service of its own for each burst: a rate limit untouched, a database of its own.
                    database = os.path.join(folder, f"submissions-{number}-{protocol[-1]}.sqlite3")
                    service = Service(options.service, folder, "--listen", "127.0.0.1:8080", "--database",
                                      database, "--trusted-proxy", "127.0.0.1", *arguments)
                    try:
                        burst = http1_burst if protocol == "HTTP/1.1" else http2_burst
                        problems = judge(burst(options.service_host), want)
                    finally:
                        code = service.terminate()
                    problems += compare("service's exit status", 0, code)
                    tally.check(f"{name}: 100 requests on 10 kept-alive {protocol} connections, every one answered",
                                problems)
        finally:
            stop_nginx(nginx)
    return tally.finish()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--service", required=True)
    parser.add_argument("--service-host", required=True, help="the host of the address built into the client")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    options.service = os.path.abspath(options.service)
    if options.inside:
        return inside(options)
    return run_inside(__file__, sys.argv[1:], "the kept-alive test")


if __name__ == "__main__":
    sys.exit(main())
