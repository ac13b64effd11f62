#!/usr/bin/env python3
"""Throughput and latency of zorvik-service behind nginx (TLS, HTTP/2), on SQLite, driven by h2load
for a bounded time. A benchmark, not a test: it builds nothing and prints figures. Needs root: it
runs in a private network and mount namespace, loopback only."""

import argparse
import hashlib
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..")
from zorvik_testing.nginx import start_nginx, stop_nginx, write_configuration
from zorvik_testing.private_network import run_inside
from zorvik_testing.service import Service


def percentile(sorted_values, fraction):
    return sorted_values[min(len(sorted_values) - 1, int(fraction * len(sorted_values)))]


def inside(options):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with tempfile.TemporaryDirectory(prefix="zorvik-bench-") as folder:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out",
                        "cert.pem", "-days", "2", "-subj", "/CN=bench.zorvik.example"],
                       cwd=folder, check=True, capture_output=True)
        database = os.path.join(options.database_folder or folder, "bench.sqlite3")
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(database + suffix):
                os.remove(database + suffix)
        service = Service(options.service, folder, "--listen", "127.0.0.1:8080", "--database", database,
                          "--rate", "0", "--threads", str(options.threads), "--max-batch", str(options.max_batch))
        configuration = write_configuration(folder, "bench.zorvik.example", os.path.join(folder, "cert.pem"),
                                            os.path.join(folder, "key.pem"), "127.0.0.1:8080",
                                            workers=options.nginx_workers)
        nginx = start_nginx(folder, configuration)
        body = os.path.join(folder, "body.json")
        with open(body, "w") as file:
            file.write('{"sha256":"%s"}' % hashlib.sha256(b"bench").hexdigest())
        log = os.path.join(folder, "h2load.log")
        try:
            run = subprocess.run(["h2load", "-D", str(options.seconds), "--warm-up-time", "1",
                                  "-c", str(options.clients), "-m", str(options.streams), "-t", "1",
                                  "-d", body, "-H", "content-type: application/json", "--log-file", log,
                                  "https://127.0.0.1/"], capture_output=True, text=True, timeout=options.seconds + 60)
        finally:
            stop_nginx(nginx)
            service.terminate()
        summary = [line for line in run.stdout.splitlines()
                   if line.startswith(("finished in", "requests:", "status codes:"))]
        statuses, latencies = {}, []
        with open(log) as file:
            for line in file:
                _, status, micros = line.split("\t")[:3]
                statuses[status] = statuses.get(status, 0) + 1
                if status != "-1":  # -1: still in flight when the time was up; no duration to count
                    latencies.append(int(micros) / 1000)
        latencies.sort()
        rows = subprocess.run([options.service, "export", "--database", database], capture_output=True,
                              text=True, check=True).stdout.count("\n") - 1
        measured = max(1, options.seconds)
        print("\n".join(summary))
        print(f"clients {options.clients} x streams {options.streams}, service threads {options.threads}, "
              f"nginx workers {options.nginx_workers}, {options.seconds} s measured")
        print(f"responses by status: {statuses}")
        print(f"accepted per second: {statuses.get('200', 0) / measured:.0f}")
        if latencies:
            print(f"latency ms: p50 {percentile(latencies, 0.50):.2f}  p99 {percentile(latencies, 0.99):.2f}  "
                  f"max {latencies[-1]:.2f}")
        print(f"rows stored: {rows} (200 replies in the measured window: {statuses.get('200', 0)}; "
              "rows also include the warm-up)")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--service", default=os.path.join(TOP, "build", "default", "zorvik-service"))
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--clients", type=int, default=64)
    parser.add_argument("--streams", type=int, default=2)
    parser.add_argument("--threads", type=int, default=256)
    parser.add_argument("--max-batch", type=int, default=2048)
    parser.add_argument("--nginx-workers", type=int, default=1)
    parser.add_argument("--database-folder", help="where the SQLite file goes (default: a temporary folder)")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    options.service = os.path.abspath(options.service)
    if options.inside:
        return inside(options)
    return run_inside(__file__, sys.argv[1:], "the benchmark")


if __name__ == "__main__":
    sys.exit(main())
