#!/usr/bin/env python3
"""The deadline's edge, witnessed: 2,000 submissions over the stage's last 10 s through the shipped
site (nginx, TLS, HTTP/1.1 keep-alive), the service pushing each checkpoint to two witnesses of its
record_policy: our `witness serve` behind the shipped witness site (nginx, TLS, the certificate
checked against the system's roots) and the independent witnessd (service/tests/witness/witnessd) on
plain HTTP. For every 200, the time from the 200 to the first cosignature, by each witness, of a
checkpoint that holds it (its leaf, from the record's entries; the cosignature's time from the
service's witness_cosigned event): p50, p99 and max per witness, against a goal of 3 s at most. A
benchmark, not a test: it builds nothing and prints figures. Needs root (a private network and mount
namespace, loopback only)."""

import argparse
import datetime
import hashlib
import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))

from zorvik_testing import nginx  # noqa: E402
from zorvik_testing.private_network import isolate, run_inside  # noqa: E402
from zorvik_testing.record import entries  # noqa: E402
from zorvik_testing.service import ACCEPTED, JSON, Service, submission  # noqa: E402

HOST = "zgloszenia.zorvik.example"
ORIGIN = "zgloszenia.zorvik.example/bench"
WITNESS_SITE = os.path.join(HERE, "..", "deploy", "nginx-witness.conf")
WITNESS_TLS_PORT = 8443
GOAL = 3.0  # s, the longest from a 200 to a cosignature holding it
GOPATH_SYSTEM = "/usr/share/gocode"


def percentile(values, fraction):
    return values[min(len(values) - 1, int(len(values) * fraction))]


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, check=True, **options).stdout.strip()


def wall(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def start_witnesses(options, work, log_vkey):
    gopath = os.path.join(work, "go")
    os.makedirs(gopath)
    witnessd = os.path.join(work, "witnessd")
    env = {**os.environ, "GO111MODULE": "off", "GOPATH": f"{gopath}:{GOPATH_SYSTEM}",
           "GOCACHE": os.path.join(work, "go-cache"), "GOFLAGS": "", "CGO_ENABLED": "0"}
    run(["go", "build", "-o", witnessd, os.path.join(HERE, "..", "tests", "witness", "witnessd", "main.go")], env=env,
        timeout=240)
    go_vkey = run([witnessd, "keygen", "go.witness.example/w", os.path.join(work, "go.key")])
    own_vkey = run([options.service, "witness-key", "own.witness.example/w", "--witness-key",
                    os.path.join(work, "own.key")])
    go = subprocess.Popen([witnessd, "serve", os.path.join(work, "go.key"), log_vkey], stdout=subprocess.PIPE,
                          text=True)
    go_port = int(go.stdout.readline().split()[1])
    threading.Thread(target=lambda: [None for _ in go.stdout], daemon=True).start()
    own_log = open(os.path.join(work, "own-witness.log"), "ab")
    own = subprocess.Popen([options.service, "witness", "serve", "--witness-key", os.path.join(work, "own.key"),
                            "--state-dir", os.path.join(work, "own-state"), "--log-key", log_vkey,
                            "--listen", "127.0.0.1:8090"], stderr=own_log, stdout=subprocess.DEVNULL)
    with open(WITNESS_SITE) as file:
        site = file.read()
    site = nginx.replace_once(site, "/etc/ssl/zorvik-witness/fullchain.pem", os.path.join(work, "good.pem"))
    site = nginx.replace_once(site, "/etc/ssl/zorvik-witness/privkey.pem", os.path.join(work, "good.key"))
    site = nginx.replace_once(site, "    listen [::]:443 ssl http2;\n", "")
    site = nginx.replace_once(site, "listen 443 ssl http2;", f"listen {WITNESS_TLS_PORT} ssl http2;")
    site = nginx.replace_once(site, "server_name swiadek.zorvik.example;", f"server_name {HOST};")
    return go, go_port, go_vkey, own, own_vkey, site


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--service", required=True)
    parser.add_argument("--submissions", type=int, default=2000)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if not options.inside:
        return run_inside(__file__, sys.argv[1:], "the witnessed deadline bench")
    with tempfile.TemporaryDirectory(prefix="zorvik-witness-edge-") as work:
        os.chmod(work, 0o755)
        isolate(work, HOST, now=time.time())
        record = os.path.join(work, "rejestr")
        log_key = os.path.join(work, "log.key")
        log_vkey = run([options.service, "record-key", ORIGIN, "--record-key", log_key, "--record-dir", record])
        go, go_port, go_vkey, own, own_vkey, witness_site = start_witnesses(options, work, log_vkey)
        policy = os.path.join(work, "policy")
        with open(policy, "w") as file:
            file.write(f"witness tls {own_vkey} https://{HOST}:{WITNESS_TLS_PORT}/\n"
                       f"witness plain {go_vkey} http://127.0.0.1:{go_port}/\n"
                       "group both all tls plain\nquorum both\n")
        lead = 3.0  # s from the start to the first submission
        end = time.time() + lead + options.seconds
        stage_end = datetime.datetime.fromtimestamp(end, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
        service = Service(options.service, work, "--database", os.path.join(work, "submissions.sqlite3"),
                          "--record-dir", record, "--record-key", log_key, "--record-policy", policy, "--rate", "0",
                          "--listen", "127.0.0.1:8080", "--stage-end", stage_end, "--grace", "5")
        folder = os.path.join(work, "nginx")
        os.mkdir(folder)
        site = nginx.site_text(HOST, os.path.join(work, "good.pem"), os.path.join(work, "good.key"), "127.0.0.1:8080")
        front = nginx.start_nginx(folder, nginx.write_main(folder, site + "\n" + witness_site, workers=2))
        try:
            context = ssl.create_default_context(cafile=os.path.join(work, "ca.pem"))
            answers, other = [], []
            lock = threading.Lock()
            first = end - options.seconds
            step = options.seconds / options.submissions

            def client(part):
                connection = http.client.HTTPSConnection(HOST, 443, context=context, timeout=30)
                for index in part:
                    time.sleep(max(0.0, first + index * step - time.time()))
                    body = submission(hashlib.sha256(f"edge-{index}".encode()).hexdigest())
                    try:
                        connection.request("POST", "/", body=body, headers=JSON)
                        response = connection.getresponse()
                        text = response.read().decode()
                        status = response.status
                    except OSError as error:
                        connection.close()
                        connection = http.client.HTTPSConnection(HOST, 443, context=context, timeout=30)
                        status, text = str(error), ""
                    at = time.time()
                    found = ACCEPTED.search(text)
                    with lock:
                        if status == 200 and found:
                            answers.append((int(found.group(2)), at))
                        else:
                            other.append(status)
                connection.close()

            clients = [threading.Thread(target=client, args=(range(i, options.submissions, options.clients),))
                       for i in range(options.clients)]
            for each in clients:
                each.start()
            for each in clients:
                each.join()
            leaf_of = {}
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                leaf_of = {int(line.split(" ")[0]): index for index, line in enumerate(entries(record))}
                cosigned = {name: [e for e in service.events() if e.get("event") == "witness_cosigned"
                                   and e.get("witness") == name] for name in ("tls", "plain")}
                if all(receipt in leaf_of for receipt, _ in answers) and all(
                        events and events[-1]["size"] >= len(leaf_of) for events in cosigned.values()):
                    break
                time.sleep(0.5)
            print(f"{len(answers)} answered 200 of {options.submissions} over the stage's last {options.seconds:.0f} s "
                  f"({len(other)} not: {sorted(set(map(str, other)))[:5]}); record size {len(leaf_of)}")
            for name, label in (("tls", "witness serve behind nginx, TLS"), ("plain", "witnessd, plain HTTP")):
                events = [(wall(e["time"]), e["size"]) for e in cosigned[name]]
                delays, never = [], 0
                for receipt, at in answers:
                    leaf = leaf_of.get(receipt)
                    when = next((t for t, size in events if leaf is not None and size > leaf and t >= at - 0.001),
                                None)
                    if when is None:
                        never += 1
                    else:
                        delays.append(when - at)
                delays.sort()
                if delays:
                    print(f"  {label}: from a 200 to its first cosignature p50 {percentile(delays, 0.5):.2f} s, "
                          f"p99 {percentile(delays, 0.99):.2f} s, max {delays[-1]:.2f} s over {len(delays)}; "
                          f"{never} never cosigned; goal max <= {GOAL:.0f} s: "
                          f"{'met' if delays[-1] <= GOAL and not never else 'NOT met'}")
                else:
                    print(f"  {label}: no cosignature of any 200")
            pushes = {name: len(cosigned[name]) for name in cosigned}
            refused = [e for e in service.events() if e.get("event", "").startswith("witness_")
                       and e.get("event") not in ("witness_cosigned",)]
            print(f"  cosignatures kept: {pushes}; other witness events: "
                  f"{[(e['event'], e.get('witness'), e.get('status'), e.get('message')) for e in refused][:6]}")
        finally:
            nginx.stop_nginx(front)
            service.terminate()
            go.kill()
            own.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())
