#!/usr/bin/env python3
"""How long the record's page takes, in headless Chromium, from the moment a contestant picks their
file to the verdict, on a record of 100,000 entries (391 entry bundles): a file that is in it (its
proof, and a witness's cosigned checkpoint) and one that is not (every entry hashed and combined up
to the signed root), each with every entry's arrival checked against the witnesses' bounds; and a
pasted receipt for the file that is in it. The record is the service's own: an SQLite store filled
directly in parts, after each `zorvik-service record rebuild` and a `zorvik-service witness` run
(its clock a few seconds past the part's last arrival), so that every entry lies between
cosignatures; `record verify` is timed on it first. The page is read over http
from a local nginx (static files, as the site serves /rejestr/), and as a saved copy from disk with
its folder picked. A benchmark, not a test: it builds nothing and prints figures.

  python3 service/bench/record_page.py --service build/default/zorvik-service [--entries N] [--rounds N]
      [--cosigned N]"""

import argparse
import hashlib
import json
import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
from zorvik_testing.browser import CHROMIUM, Chromium  # noqa: E402
from zorvik_testing.clock import faked_clock  # noqa: E402
from zorvik_testing import receipts as receipt_tokens  # noqa: E402
from zorvik_testing.record import entries  # noqa: E402
from zorvik_testing.service import Service  # noqa: E402

ORIGIN = "zgloszenia.zorvik.example/34/etap-szkolny"
WITNESS = "swiadek.zorvik.example/1"
STAGE_END = "2026-11-20T23:59:59Z"
FIRST_ARRIVAL_US = 1795200000 * 1000000  # 2026-11-20 18:40:00 UTC
ARRIVAL_STEP_US = 150000
NGINX = "/usr/sbin/nginx"


def solution(number):
    return f"rozwiązanie do pomiaru, wersja {number}\n".encode()


def command(options, *args, env=None):
    result = subprocess.run([options.service, *args], capture_output=True, timeout=600,
                            env={**os.environ, **(env or {})})
    if result.returncode != 0:
        sys.exit(f"zorvik-service {args[0]}: exit {result.returncode}: {result.stderr.decode()}")
    return result.stdout.decode()


def make_record(options, folder):
    """The record of `options.entries` submissions, as the service writes it from its store, cosigned
    after each of `options.cosigned` parts."""
    database = os.path.join(folder, "submissions.sqlite3")
    # The service makes its own tables; the rows then go in directly, their leaves already given.
    Service(options.service, folder, "--listen", "127.0.0.1:0", "--database", database).terminate()
    record = os.path.join(folder, "record")
    keys = {name: os.path.join(folder, name) for name in ("log.key", "witness.key", "witness.state")}
    log_vkey = command(options, "record-key", ORIGIN, "--record-key", keys["log.key"], "--record-dir", record).strip()
    witness_vkey = command(options, "witness-key", WITNESS, "--witness-key", keys["witness.key"]).strip()
    bounds = [options.entries * (k + 1) // options.cosigned for k in range(options.cosigned)]
    rebuilt, begin = 0.0, 0
    for end in bounds:
        with sqlite3.connect(database) as db:
            db.executemany("INSERT INTO submissions (received_us, sha256, address, leaf) VALUES (?, ?, ?, ?)",
                           ((FIRST_ARRIVAL_US + i * ARRIVAL_STEP_US, hashlib.sha256(solution(i)).hexdigest(),
                             f"192.0.2.{i % 250 + 1}", i) for i in range(begin, end)))
        started = time.monotonic()
        command(options, "record", "rebuild", "--database", database, "--record-dir", record, "--record-key",
                keys["log.key"], "--record-witnesses", witness_vkey, "--stage-end", STAGE_END)
        rebuilt = time.monotonic() - started
        last_second = (FIRST_ARRIVAL_US + (end - 1) * ARRIVAL_STEP_US) // 1000000
        command(options, "witness", "--witness-key", keys["witness.key"], "--state", keys["witness.state"],
                "--log-key", log_vkey, "--out", record, record, env=faked_clock(last_second + 3))
        begin = end
    print(f"record rebuild of {options.entries} entries: {rebuilt:.1f} s; {options.cosigned} cosigned checkpoints")
    started = time.monotonic()
    said = command(options, "record", "verify", record)
    print(f"record verify, the bounds included: {time.monotonic() - started:.2f} s: {said.splitlines()[-1]}")
    return record


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_nginx(folder, root):
    """nginx serving `root` as static files on loopback: one process, the way a worker serves them."""
    port = free_port()
    configuration = os.path.join(folder, "nginx.conf")
    with open(configuration, "w") as file:
        file.write(f"""daemon off;
master_process off;
pid {folder}/nginx.pid;
error_log {folder}/nginx-error.log warn;
events {{ worker_connections 256; }}
http {{
    access_log off;
    types {{ text/html html; text/javascript js; text/css css; }}
    default_type application/octet-stream;
    client_body_temp_path {folder}/body; proxy_temp_path {folder}/proxy; fastcgi_temp_path {folder}/fastcgi;
    uwsgi_temp_path {folder}/uwsgi; scgi_temp_path {folder}/scgi;
    server {{ listen 127.0.0.1:{port}; root {root}; }}
}}
""")
    process = subprocess.Popen([NGINX, "-c", configuration, "-e", f"{folder}/nginx-error.log"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return process, f"http://127.0.0.1:{port}/"
        except OSError:
            time.sleep(0.05)
    process.kill()
    sys.exit("nginx did not start")


def pick(browser, session, selector, path):
    root = browser.call("DOM.getDocument", {"depth": 0}, session=session)["root"]["nodeId"]
    node = browser.call("DOM.querySelector", {"nodeId": root, "selector": selector}, session=session)["nodeId"]
    browser.call("DOM.setFileInputFiles", {"files": [path], "nodeId": node}, session=session)


def one_check(browser, url, file, folder):
    """(seconds from the pick to the verdict as seen from outside, the page's own figure, verdict)."""
    session = browser.open(url)
    # Every round from the network, as a contestant's first visit is.
    browser.call("Network.setCacheDisabled", {"cacheDisabled": True}, session=session)
    if folder:
        pick(browser, session, "#folder", folder)
    started = time.monotonic()
    pick(browser, session, "#solution", file)
    while True:
        state = browser.evaluate(session, "(() => { const v = document.getElementById('verdict'); "
                                          "return [v.dataset.verdict, v.dataset.seconds || null]; })()")
        if state[0] in ("found", "absent", "broken", "contradicted", "error") and state[1] is not None:
            break
        time.sleep(0.01)
    outside = time.monotonic() - started
    browser.call("Target.closeTarget", {"targetId": browser.call("Target.getTargetInfo", session=session)
                                        ["targetInfo"]["targetId"]})
    return outside, float(state[1]), state[0]


READ_RECEIPT = "(() => document.getElementById('receipt-verdict').dataset.verdict)()"


def one_receipt(browser, url, pasted, folder):
    """(seconds from the click to the receipt's verdict, the verdict)."""
    session = browser.open(url)
    browser.call("Network.setCacheDisabled", {"cacheDisabled": True}, session=session)
    if folder:
        pick(browser, session, "#folder", folder)
        while not browser.evaluate(session, "document.getElementById('folder').files.length > 0"):
            time.sleep(0.01)
    started = time.monotonic()
    browser.evaluate(session, f"document.getElementById('receipt').value = {json.dumps(pasted)}; "
                              "document.getElementById('check-receipt').click(); true")
    while (verdict := browser.evaluate(session, READ_RECEIPT)) in ("", "working"):
        time.sleep(0.01)
    outside = time.monotonic() - started
    browser.call("Target.closeTarget", {"targetId": browser.call("Target.getTargetInfo", session=session)
                                        ["targetInfo"]["targetId"]})
    return outside, verdict


def receipt_for(folder, record, number):
    """A receipt for entry `number`, signed as the service signs one."""
    receipt, arrival, digest = entries(record)[number].split(" ")
    micros = FIRST_ARRIVAL_US + number * ARRIVAL_STEP_US
    assert arrival.endswith(f".{micros % 1000000:06d}Z"), arrival
    name, key = receipt_tokens.signing_key(os.path.join(folder, "log.key"))
    return receipt_tokens.token(name, key, int(receipt), micros, digest)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--service", required=True)
    parser.add_argument("--chromium", default=CHROMIUM)
    parser.add_argument("--entries", type=int, default=100000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cosigned", type=int, default=10, help="cosigned checkpoints (witness runs)")
    options = parser.parse_args()
    options.service = os.path.abspath(options.service)
    with tempfile.TemporaryDirectory(prefix="zorvik-record-page-bench-") as folder:
        record = make_record(options, folder)
        files = {"found": options.entries * 3 // 4, "absent": options.entries + 1}
        for name, number in files.items():
            with open(os.path.join(folder, f"{name}.txt"), "wb") as file:
                file.write(solution(number))
        token = receipt_for(folder, record, files["found"])
        nginx, base = start_nginx(folder, record)
        bundles = (options.entries + 255) // 256
        print(f"{options.entries} entries in {bundles} bundles; {options.rounds} rounds each, "
              "the browser's cache off; medians (slowest)")
        try:
            with Chromium(options.chromium) as browser:
                places = [("http, nginx", base + "index.html", None), ("file://, folder picked",
                          "file://" + record + "/index.html", record)]
                for place, url, pick_folder in places:
                    for name in files:
                        rounds = [one_check(browser, url, os.path.join(folder, f"{name}.txt"), pick_folder)
                                  for _ in range(options.rounds)]
                        verdicts = {verdict for _, _, verdict in rounds}
                        if verdicts != {name}:
                            print(f"  {place}, {name}: unexpected verdicts {sorted(verdicts)}")
                            continue
                        outside = [r[0] for r in rounds]
                        inside = [r[1] for r in rounds]
                        print(f"  {place:24} {name:7} pick to verdict {statistics.median(outside):5.2f} s "
                              f"({max(outside):.2f}); the page's own count {statistics.median(inside):5.2f} s")
                    rounds = [one_receipt(browser, url, token, pick_folder) for _ in range(options.rounds)]
                    verdicts = {verdict for _, verdict in rounds}
                    if verdicts != {"in"}:
                        print(f"  {place}, receipt: unexpected verdicts {sorted(verdicts)}")
                        continue
                    outside = [r[0] for r in rounds]
                    print(f"  {place:24} receipt click to verdict {statistics.median(outside):5.2f} s "
                          f"({max(outside):.2f})")
        finally:
            nginx.terminate()
            nginx.wait()


if __name__ == "__main__":
    main()
