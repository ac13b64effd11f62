#!/usr/bin/env python3
"""Throughput and latency of zorvik-service behind nginx (TLS, HTTP/2), on SQLite, driven by h2load
for a bounded time, against what the same nginx can do without it. A benchmark, not a test: it builds
nothing and prints figures. Needs root: it runs in a private network and mount namespace, loopback only.

Each round drives, one after another with the same load and the same POST:
  ceiling  nginx answering the POST itself (`return 200`): the most its TLS and HTTP/2 front allows;
  proxy    nginx proxying it, with the site's own settings, to a trivial upstream that answers at
           once: the most any service behind this nginx could reach;
  apart    the same, the trivial upstream a process of its own (another nginx, one worker), as any
           real service is: its side of the hop (accepting the bytes, answering) is then paid on the
           machine's cores beside nginx, not inside nginx's own worker;
  service  the site as shipped, in front of zorvik-service, every 200 durable;
  record   the same site in front of a second zorvik-service of the same build that also keeps the
           public record (--record-dir, --record-key), on a database of its own, a signed receipt in
           each 200: against `service`, what the record costs. Started only when asked for. With
           --witnesses N it also pushes every checkpoint to N witnesses (`witness serve`, on this
           machine: their CPU is counted too) named in its --record-policy.
Ratios are taken within each round; the medians over the rounds are reported.

--compare record drives only `service` (the record off) and `record` (on), their order swapped every
round, and after each `record` run waits until the record holds every stored row (the recorder's
catch-up, its CPU counted in that front's), so that neither front pays for the other's work."""

import argparse
import hashlib
import os
import re
import resource
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..")
from zorvik_testing.nginx import site_text, start_nginx, stop_nginx, write_configuration
from zorvik_testing.private_network import run_inside
from zorvik_testing.service import Service

HOST = "bench.zorvik.example"
# As long as the service's own reply, so that every front sends the same bytes.
REPLY = "przyjęto skrót 1a2b3c4d… (nr 123456)\\nczas przyjęcia: 2026-11-20 12:34:56.123456 UTC"
TARGETS = {"ceiling": "https://127.0.0.1:8443/", "proxy": "https://127.0.0.1:8444/",
           "apart": "https://127.0.0.1:8445/", "service": "https://127.0.0.1/", "record": "https://127.0.0.1:8446/"}
APART_PORT = 8082
ORIGIN = "zgloszenia.zorvik.example/34/etap-szkolny"  # the record's name, as the organisers would give it
# Per round: (front, against) ratios of their rates, when both were driven.
ROUND_RATIOS = [("service", "proxy"), ("service", "apart"), ("record", "service")]
# What every trivial front answers, at once.
ANSWER = f'location / {{ default_type "text/plain; charset=utf-8"; return 200 "{REPLY}"; }}'


def percentile(sorted_values, fraction):
    return sorted_values[min(len(sorted_values) - 1, int(fraction * len(sorted_values)))]


def upstreams(options, folder):
    """Where the service, the trivial upstream and the service keeping the record listen, as the site's
    upstream names them: all on TCP, or all on a Unix socket, so that the hops cost nginx the same."""
    if options.hop == "unix":
        return f"unix:{folder}/service.sock", f"unix:{folder}/trivial.sock", f"unix:{folder}/record.sock"
    return "127.0.0.1:8080", "127.0.0.1:8081", "127.0.0.1:8083"


def extra_servers(options, folder, certificate, key):
    """The ceiling, the trivial upstream, the site again in front of that upstream, and (when asked for)
    the site in front of the service that keeps the record."""
    _, trivial, recording = upstreams(options, folder)
    copies = [("proxy", 8444, trivial), ("apart", 8445, f"127.0.0.1:{APART_PORT}")]
    if "record" in options.only:
        copies.append(("record", 8446, recording))
    for name, port, upstream in copies:
        site = site_text(HOST, certificate, key, upstream)
        site = site.replace("zorvik_service", f"zorvik_{name}").replace("listen 443 ssl", f"listen {port} ssl")
        with open(os.path.join(folder, f"{name}-site.conf"), "w") as file:
            file.write(site)
    includes = "".join(f"    include {folder}/{name}-site.conf;\n" for name, _, _ in copies)
    return f"""
    # h2load keeps its connections; nginx's default would close each after 1,000 requests.
    keepalive_requests 10000000;
{includes}    server {{
        listen 8443 ssl http2;
        server_name {HOST};
        ssl_certificate {certificate};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.2 TLSv1.3;
        client_max_body_size 1k;
        client_body_buffer_size 1k;
        {ANSWER}
    }}
    server {{
        listen {trivial};
        access_log off;
        {ANSWER}
    }}
"""


def start_apart(folder):
    """The trivial upstream as a process of its own: an nginx with one worker that answers at once."""
    apart = os.path.join(folder, "apart")
    os.mkdir(apart)
    configuration = os.path.join(apart, "nginx.conf")
    with open(configuration, "w") as file:
        file.write(f"""daemon off;
worker_processes 1;
pid {apart}/nginx.pid;
error_log {apart}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    client_body_temp_path {apart}/body;
    keepalive_requests 10000000;
    server {{
        listen 127.0.0.1:{APART_PORT};
        {ANSWER}
    }}
}}
""")
    return start_nginx(apart, configuration, port=APART_PORT)


def cpu_seconds(pids):
    """User and system CPU time used so far by these processes and their threads."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as file:
                fields = file.read().rpartition(")")[2].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / os.sysconf("SC_CLK_TCK")


def processes(nginx, apart, service):
    """The processes that serve a request: {name: [pid, ...]}; nginx's masters only fork their workers.
    service: the zorvik-service behind the front about to be driven."""
    workers = {nginx.pid: [], apart.pid: []}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as file:
                    parent = int(file.read().rpartition(")")[2].split()[1])
            except OSError:
                continue
            if parent in workers:
                workers[parent].append(int(entry))
    return {"nginx": workers[nginx.pid], "trivial": workers[apart.pid], "zorvik-service": [service.process.pid]}


def drive(options, url, body, log, serving, settle=None):
    """settle: called once h2load is done, before the CPU times are read; what it returns is `lag`."""
    before = {name: cpu_seconds(pids) for name, pids in serving.items()}
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    run = subprocess.run(["h2load", "-D", str(options.seconds), "--warm-up-time", "1",
                          "-c", str(options.clients), "-m", str(options.streams), "-t", "1",
                          "-d", body, "-H", "content-type: application/json", "--log-file", log, url],
                         capture_output=True, text=True, timeout=options.seconds + 60)
    lag = settle() if settle else None
    cpu = {name: cpu_seconds(pids) - before[name] for name, pids in serving.items()}
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu["h2load"] = after.ru_utime + after.ru_stime - children.ru_utime - children.ru_stime
    statuses, latencies = {}, []
    with open(log) as file:
        for line in file:
            fields = line.split("\t")
            if len(fields) < 3:
                raise RuntimeError(f"h2load's log has {line!r}; its output: {run.stdout[-2000:]}")
            _, status, micros = fields[:3]
            statuses[status] = statuses.get(status, 0) + 1
            if status != "-1":  # -1: still in flight when the time was up; no duration to count
                latencies.append(int(micros) / 1000)
    os.remove(log)
    latencies.sort()
    if run.returncode != 0 or not latencies:
        raise RuntimeError(f"h2load failed on {url}: {run.stdout[-2000:]} {run.stderr[-2000:]}")
    # h2load's own count: its log holds only the measured window, the CPU times cover the warm-up too.
    done = re.search(r"requests: \d+ total, \d+ started, (\d+) done", run.stdout)
    requests = int(done.group(1)) if done else len(latencies)
    return dict(statuses=statuses, per_second=statuses.get("200", 0) / options.seconds,
                cpu_per_request={name: seconds / max(requests, 1) for name, seconds in cpu.items()},
                p50=percentile(latencies, 0.50), p99=percentile(latencies, 0.99), max=latencies[-1], lag=lag)


def fresh_database(options, folder, name):
    database = os.path.join(options.database_folder or folder, name)
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(database + suffix):
            os.remove(database + suffix)
    return database


def start_service(options, folder, address, database, *extra, name="service"):
    return Service(options.service, folder, "--listen", address, "--database", database,
                   "--trusted-proxy", "127.0.0.1", *(["--socket-group", "nogroup"] if options.hop == "unix" else []),
                   "--rate", "0", "--threads", str(options.threads), "--max-batch", str(options.max_batch), *extra,
                   name=name)


class Recording:
    """The second service, of the same build, that keeps the public record; its key made as the
    organisers make theirs."""

    def __init__(self, options, folder):
        self.options = options
        self.directory = os.path.join(folder, "rejestr")
        key = os.path.join(folder, "record.key")
        self.verifier = subprocess.run([options.service, "record-key", ORIGIN, "--record-key", key,
                                        "--record-dir", self.directory],
                                       capture_output=True, text=True, check=True).stdout.strip()
        self.database = fresh_database(options, folder, "bench-record.sqlite3")
        self.witnesses, policy = self.start_witnesses(folder)
        self.service = start_service(options, folder, upstreams(options, folder)[2], self.database,
                                     "--record-dir", self.directory, "--record-key", key, *policy, name="record")

    def start_witnesses(self, folder):
        """`witness serve` processes for the record's policy, and the service's options naming it."""
        if not self.options.witnesses:
            return [], []
        lines, processes = [], []
        for number in range(self.options.witnesses):
            name, key = f"swiadek{number}.bench.example", os.path.join(folder, f"witness{number}.key")
            verifier = subprocess.run([self.options.service, "witness-key", name, "--witness-key", key],
                                      capture_output=True, text=True, check=True).stdout.strip()
            address = f"127.0.0.1:{8090 + number}"
            processes.append(subprocess.Popen(
                [self.options.service, "witness", "serve", "--witness-key", key, "--state-dir",
                 os.path.join(folder, f"witness{number}"), "--log-key", self.verifier, "--listen", address],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            lines.append(f"witness w{number} {verifier} http://{address}/")
        policy = os.path.join(folder, "policy")
        with open(policy, "w") as file:
            file.write("\n".join(lines) + f"\ngroup all all {' '.join(f'w{n}' for n in range(len(lines)))}\n"
                       "quorum all\n")
        for number in range(len(processes)):
            deadline = time.monotonic() + 10
            while True:
                try:
                    socket.create_connection(("127.0.0.1", 8090 + number), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise RuntimeError(f"witness {number} did not start")
                    time.sleep(0.05)
        return processes, ["--record-policy", policy]

    def cosigned(self):
        """How many witnesses' cosignatures the record's checkpoint carries now."""
        try:
            with open(os.path.join(self.directory, "checkpoint")) as file:
                return sum(1 for line in file if line.startswith("\u2014 swiadek"))
        except OSError:
            return 0

    def rows(self):
        db = sqlite3.connect(f"file:{self.database}?mode=ro", uri=True)
        try:
            return db.execute("SELECT COUNT(*) FROM submissions").fetchone()[0]
        finally:
            db.close()

    def size(self):
        """The size in the record's signed checkpoint (None before the first)."""
        try:
            with open(os.path.join(self.directory, "checkpoint")) as file:
                return int(file.read().split("\n")[1])
        except (OSError, IndexError, ValueError):
            return None

    def catch_up(self, limit=600):
        """Seconds until the signed checkpoint holds every row stored: what the record lags a load by."""
        start = time.monotonic()
        while self.size() != self.rows():
            if time.monotonic() - start > limit:
                raise RuntimeError(f"the record holds {self.size()} of {self.rows()} rows after {limit} s")
            time.sleep(0.02)
        return time.monotonic() - start

    def verify(self):
        """`record verify` of the directory once the service is stopped: its first line and exit status."""
        result = subprocess.run([self.options.service, "record", "verify", self.directory, "--log-key",
                                 self.verifier], capture_output=True, text=True)
        return (result.stdout + result.stderr).strip().split("\n")[0], result.returncode


def inside(options):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with tempfile.TemporaryDirectory(prefix="zorvik-bench-") as folder:
        os.chmod(folder, 0o711)  # nginx's workers (nobody) reach the Unix sockets in it
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out",
                        "cert.pem", "-days", "2", "-subj", f"/CN={HOST}"],
                       cwd=folder, check=True, capture_output=True)
        certificate, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
        database = fresh_database(options, folder, "bench.sqlite3")
        service_address = upstreams(options, folder)[0]
        service = start_service(options, folder, service_address, database)
        recording = Recording(options, folder) if "record" in options.only else None
        configuration = write_configuration(folder, HOST, certificate, key, service_address,
                                            workers=options.nginx_workers,
                                            http_extra=extra_servers(options, folder, certificate, key))
        nginx = start_nginx(folder, configuration)
        apart = start_apart(folder)
        if options.hop == "unix":
            # nginx's workers run as nobody; its master made the socket as root.
            os.chmod(upstreams(options, folder)[1][5:], 0o666)
        body = os.path.join(folder, "body.json")
        with open(body, "w") as file:
            file.write('{"sha256":"%s"}' % hashlib.sha256(b"bench").hexdigest())
        rounds = []
        try:
            for number in range(options.rounds):
                # Swapped every other round, so that neither front always runs on what the other left
                # (a warm cache, a WAL to checkpoint).
                order = options.only[::-1] if options.alternate and number % 2 else options.only
                figures = {}
                for name in order:
                    behind = recording.service if name == "record" else service
                    serving = processes(nginx, apart, behind)
                    if name == "record" and recording.witnesses:
                        serving["witnesses"] = [witness.pid for witness in recording.witnesses]
                    figures[name] = drive(options, TARGETS[name], body, os.path.join(folder, f"h2load-{name}.log"),
                                          serving, recording.catch_up if name == "record" else None)
                rounds.append(figures)
                ratio = "".join(f"; {a}/{b} {figures[a]['per_second'] / figures[b]['per_second']:.2f}"
                                for a, b in ROUND_RATIOS if {a, b} <= figures.keys())
                print(f"round {number + 1}: " + "; ".join(
                    f"{name} {figures[name]['per_second']:.0f}/s p99 {figures[name]['p99']:.1f} ms" +
                    (f" (record complete {figures[name]['lag']:.2f} s after)" if name == "record" else "")
                    for name in options.only) + ratio, flush=True)
        finally:
            stop_nginx(nginx)
            stop_nginx(apart)
            service.terminate()
            if recording:
                cosigned = recording.cosigned()
                recording.service.terminate()
                for witness in recording.witnesses:
                    witness.terminate()
                    witness.wait()
        rows = subprocess.run([options.service, "export", "--database", database], capture_output=True,
                              text=True, check=True).stdout.count("\n") - 1
        if recording:
            recorded = (recording.rows(), recording.size(), *recording.verify())
    print(f"clients {options.clients} x streams {options.streams}, {options.rounds} rounds of {options.seconds} s "
          f"each, service threads {options.threads}, nginx workers {options.nginx_workers}")
    for name in options.only:
        figures = [r[name] for r in rounds]
        statuses = {}
        for f in figures:
            for status, count in f["statuses"].items():
                statuses[status] = statuses.get(status, 0) + count
        print(f"{name:8} 200/s median {statistics.median(f['per_second'] for f in figures):7.0f}  "
              f"p50 {statistics.median(f['p50'] for f in figures):6.2f} ms  "
              f"p99 {statistics.median(f['p99'] for f in figures):6.2f} ms  "
              f"max {max(f['max'] for f in figures):7.2f} ms  statuses {statuses}")
        cpu = {process: statistics.median(f["cpu_per_request"][process] for f in figures) * 1e6
               for process in figures[0]["cpu_per_request"]}
        print(f"{'':8} CPU µs per request (median): " +
              ", ".join(f"{process} {micros:.1f}" for process, micros in cpu.items()))
    pairs = [("service", "ceiling"), ("proxy", "ceiling"), ("service", "proxy"), ("service", "apart"),
             ("record", "service")]
    for a, b in pairs:
        if a in options.only and b in options.only:
            ratios = [r[a]["per_second"] / r[b]["per_second"] for r in rounds]
            print(f"ratio {a}/{b}: {statistics.median(ratios):.2f} (median of the rounds), lowest {min(ratios):.2f}")
    if {"record", "service"} <= set(options.only):
        def median(front, figure):
            return statistics.median(r[front][figure] for r in rounds)
        print(f"record on/off: accepted/s {median('record', 'per_second') / median('service', 'per_second'):.3f}, "
              f"p99 {median('record', 'p99') / median('service', 'p99'):.3f} (ratios of the medians)")
    if "service" in options.only:
        replies = sum(r["service"]["statuses"].get("200", 0) for r in rounds)
        print(f"rows stored: {rows} (200 replies in the measured windows: {replies}; rows also include the "
              "warm-ups)")
    if recording:
        lags = [r["record"]["lag"] for r in rounds]
        stored, size, verdict, code = recorded
        print(f"record: complete after each run in {statistics.median(lags):.2f} s (median), at most "
              f"{max(lags):.2f} s; rows stored {stored}, record size {size}; record verify (exit {code}): {verdict}")
        if options.witnesses:
            print(f"record: its last checkpoint carries {cosigned} of {options.witnesses} witnesses' cosignatures")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--service", default=os.path.join(TOP, "build", "default", "zorvik-service"))
    parser.add_argument("--seconds", type=int, default=5, help="measured seconds per front and round")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--only", help="which fronts, comma-separated (default: ceiling,proxy,apart,service)")
    parser.add_argument("--compare", choices=["fronts", "record"], default="fronts",
                        help="record: the service with the record on against the same with it off (only those "
                             "two fronts, alternating)")
    parser.add_argument("--clients", type=int, default=64)
    parser.add_argument("--streams", type=int, default=2)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--witnesses", type=int, default=0, help="witnesses the record front pushes to")
    parser.add_argument("--max-batch", type=int, default=2048)
    parser.add_argument("--nginx-workers", type=int, default=1)
    parser.add_argument("--hop", choices=["tcp", "unix"], default="tcp",
                        help="how nginx reaches the services and the trivial upstream")
    parser.add_argument("--database-folder", help="where the SQLite files go (default: a temporary folder)")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    options.service = os.path.abspath(options.service)
    if options.compare == "record" and options.only:
        parser.error("--compare record drives its own two fronts; leave out --only")
    fronts = "service,record" if options.compare == "record" else options.only or "ceiling,proxy,apart,service"
    options.only = [name for name in fronts.split(",") if name]
    unknown = [name for name in options.only if name not in TARGETS]
    if unknown:
        parser.error(f"no such front: {', '.join(unknown)} (fronts: {', '.join(TARGETS)})")
    options.alternate = options.compare == "record"
    if options.inside:
        return inside(options)
    return run_inside(__file__, sys.argv[1:], "the benchmark")


if __name__ == "__main__":
    sys.exit(main())
