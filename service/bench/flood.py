#!/usr/bin/env python3
"""Latency of real submissions while others flood zorvik-service with requests that never complete:
heads that announce no body (which the service must answer at once) and requests trickled in a byte a
second. Each flood is measured through nginx (TLS, as contestants reach it) and straight at the
service (as only nginx should), against the same probes with no flood in the same run. A benchmark,
not a test: it prints figures. Needs root: a private network and mount namespace, loopback only."""

import argparse
import hashlib
import multiprocessing
import os
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from zorvik_testing.nginx import start_nginx, stop_nginx, write_configuration
from zorvik_testing.private_network import run_inside
from zorvik_testing.raw_http import read_reply
from zorvik_testing.service import Service

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..")
HOST = "bench.zorvik.example"
HEAD = f"Host: {HOST}\r\nContent-Type: application/json\r\n"


class Target:
    def __init__(self, name, port, tls):
        self.name, self.port, self.tls = name, port, tls

    def open(self, timeout):
        plain = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        if not self.tls:
            return plain
        context = ssl.create_default_context()
        context.check_hostname, context.verify_mode = False, ssl.CERT_NONE  # our own throwaway certificate
        return context.wrap_socket(plain, server_hostname=HOST)


def unframed(target, stop, answered):
    """One connection sending a head that announces no body, waiting for the reply, then another a
    second later on the same connection. Records how long each reply took."""
    while not stop.is_set():
        try:
            with target.open(30) as connection:
                while not stop.is_set():
                    start = time.monotonic()
                    connection.sendall(f"POST / HTTP/1.1\r\n{HEAD}\r\n".encode())
                    read_reply(connection)
                    answered.append(time.monotonic() - start)
                    stop.wait(1)
        except (OSError, ValueError) as error:
            answered.append(type(error).__name__)
            stop.wait(0.05)


def trickle(target, stop, answered):
    """One connection sending a submission a byte a second; opened again when the other side gives up."""
    body = b'{"sha256":"' + b"0" * 64 + b'"}'
    request = f"POST / HTTP/1.1\r\n{HEAD}Content-Length: {len(body)}\r\n\r\n".encode() + body
    while not stop.is_set():
        try:
            with target.open(30) as connection:
                for byte in request:
                    if stop.wait(1):
                        break
                    connection.sendall(bytes([byte]))
        except (OSError, ValueError) as error:
            answered.append(type(error).__name__)
            stop.wait(0.05)


def probe(target, seconds):
    """Real submissions one after another, each on a new connection, every 50 ms, from a process of
    their own so that the flood does not delay them on this side."""
    latencies, failures, number = [], [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        number += 1
        body = ('{"sha256":"%s"}' % hashlib.sha256(f"{os.getpid()}-{number}-{time.time_ns()}".encode()).hexdigest())
        request = f"POST / HTTP/1.1\r\n{HEAD}Content-Length: {len(body)}\r\n\r\n{body}".encode()
        start = time.monotonic()
        try:
            with target.open(15) as connection:
                connection.sendall(request)
                status = read_reply(connection)[0]
            if status == 200:
                latencies.append((time.monotonic() - start) * 1000)
            else:
                failures.append(status)
        except (OSError, ValueError) as error:
            failures.append(type(error).__name__)
        time.sleep(0.05)
    return latencies, failures


def flood_process(flood, target, connections, seconds, report):
    answered, stop = [], threading.Event()

    def staggered(number):
        time.sleep(number * 0.005)  # a burst of connects at once would overflow the listen queue
        flood(target, stop, answered)
    attackers = [threading.Thread(target=staggered, args=(number,), daemon=True) for number in range(connections)]
    for attacker in attackers:
        attacker.start()
    time.sleep(seconds)
    stop.set()
    for attacker in attackers:
        attacker.join(1)
    times = sorted(a for a in answered if isinstance(a, float))
    errors = [a for a in answered if not isinstance(a, float)]
    report.put((len(times), statistics.median(times) * 1000 if times else None, len(errors), errors[:3]))


def scenario(flood, target, connections, seconds):
    """The probes' figures, and what the flood's own requests got: (answered, median ms, errors)."""
    attack, report = None, multiprocessing.Queue()
    if flood:
        attack = multiprocessing.Process(target=flood_process,
                                         args=(flood, target, connections, seconds + 4, report))
        attack.start()
        time.sleep(3)  # let the flood take hold first
    try:
        figures = probe(target, seconds)
    finally:
        flooded = None
        if attack:
            flooded = report.get(timeout=60)
            attack.join(30)
            if attack.is_alive():
                attack.kill()
    return figures, flooded


def describe(latencies, failures):
    if not latencies:
        return f"no submission accepted; failures {failures[:5]}"
    ordered = sorted(latencies)
    p99 = ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))]
    return (f"{len(ordered):4} accepted  p50 {statistics.median(ordered):8.1f} ms  p99 {p99:8.1f} ms  "
            f"max {ordered[-1]:8.1f} ms  failed {len(failures)}")


def inside(options):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with tempfile.TemporaryDirectory(prefix="zorvik-flood-") as folder:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out",
                        "cert.pem", "-days", "2", "-subj", f"/CN={HOST}"], cwd=folder, check=True, capture_output=True)
        service = Service(options.service, folder, "--listen", "127.0.0.1:8080", "--trusted-proxy", "127.0.0.1", "--database",
                          os.path.join(folder, "flood.sqlite3"), "--rate", "0")
        configuration = write_configuration(folder, HOST, os.path.join(folder, "cert.pem"),
                                            os.path.join(folder, "key.pem"), "127.0.0.1:8080")
        nginx = start_nginx(folder, configuration)
        nginx_target, direct = Target("through nginx", 443, True), Target("straight at the service", 8080, False)
        floods = [("no flood", None), ("heads without a body", unframed), ("a byte a second", trickle)]
        try:
            print(f"{options.connections} flooding connections, {options.seconds} s of probes per line")
            for attacked in (nginx_target, direct):
                for name, flood in floods:
                    figures, flooded = scenario(flood, attacked, options.connections, options.seconds)
                    line = f"{attacked.name:24} {name:22} {describe(*figures)}"
                    if flooded and flood is unframed:
                        line += f"; flood: {flooded[0]} answered, median {flooded[1] or 0:.1f} ms"
                    if flooded and flooded[2]:
                        line += f"; flood connection errors {flooded[2]} {flooded[3]}"
                    print(line, flush=True)
        finally:
            stop_nginx(nginx)
            service.terminate()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--service", default=os.path.join(TOP, "build", "default", "zorvik-service"))
    parser.add_argument("--connections", type=int, default=300)
    parser.add_argument("--seconds", type=int, default=8)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    options.service = os.path.abspath(options.service)
    if options.inside:
        return inside(options)
    return run_inside(__file__, sys.argv[1:], "the flood benchmark")


if __name__ == "__main__":
    sys.exit(main())
