#!/usr/bin/env python3
"""The log pushes every checkpoint to the witnesses of its tlog-policy file (C2SP tlog-witness), from
outside: `zorvik-service serve` with `record_policy` naming an independent witness (witness/witnessd,
on Go's golang.org/x/mod, sharing no code with the service), our own `witness serve`, and a dead one
(a socket that takes connections and never answers).

- `check` refuses a policy file that is wrong, table of cases;
- both live witnesses cosign; their cosignatures are on `checkpoint` and in checkpoints/<size>, and
  `record verify` and the Go checker (record/checkrecord) accept the record with them;
- every answer the log must handle, the Go witness told to give it: 409 in a loop, 400, 403, 404,
  422, 500, a bad cosignature, slowly, not at all: each logged as its event, while checkpoints go on
  and our witness cosigns each of them; told to behave again, the Go witness is brought back with a
  real 409 and the proof from its size;
- after a restart the service starts from `old 0`: each witness's 409 names its size, and the proof
  from there is cosigned;
- a witness behind the shipped witness site (nginx, TLS) cosigns, and one whose certificate is not
  from a trusted root never gets a request;
- 200s under load with a dead witness and with no witness at all: every 200 answered (the p99 of
  each is printed, never asserted).
Runs in a network and mount namespace of its own (root), so that nginx has the witnesses' host name
and the test CA is the system's roots."""

import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))

from zorvik_testing import nginx  # noqa: E402
from zorvik_testing.private_network import isolate, run_inside  # noqa: E402
from zorvik_testing.record import WitnessServer  # noqa: E402
from zorvik_testing.service import JSON, Service, Tally, compare, submission  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ORIGIN = "zgloszenia.zorvik.example/push"
GOPATH_SYSTEM = "/usr/share/gocode"
HOST = "swiadek.zorvik.example"
WITNESS_SITE = os.path.join(HERE, "..", "deploy", "nginx-witness.conf")


def witness_site(work, port, certificate, upstream):
    """The shipped witness site on `port`, with `certificate` (made by isolate) and our witness behind."""
    with open(WITNESS_SITE) as file:
        site = file.read()
    site = nginx.replace_once(site, "server 127.0.0.1:8090;", f"server 127.0.0.1:{upstream};")
    site = nginx.replace_once(site, "/etc/ssl/zorvik-witness/fullchain.pem", os.path.join(work, f"{certificate}.pem"))
    site = nginx.replace_once(site, "/etc/ssl/zorvik-witness/privkey.pem", os.path.join(work, f"{certificate}.key"))
    site = nginx.replace_once(site, "    listen [::]:443 ssl http2;\n", "")
    site = nginx.replace_once(site, "listen 443 ssl http2;", f"listen {port} ssl http2;")
    # Two servers of one site in one nginx: the upstream needs a name of its own in each.
    return site.replace("zorvik_witness", f"zorvik_witness_{port}")


def go_build(work, name, source):
    gopath = os.path.join(work, "go-" + name)
    os.makedirs(gopath)
    program = os.path.join(work, name)
    env = {**os.environ, "GO111MODULE": "off", "GOPATH": f"{gopath}:{GOPATH_SYSTEM}",
           "GOCACHE": os.path.join(work, "go-cache"), "GOFLAGS": "", "CGO_ENABLED": "0"}
    result = subprocess.run(["go", "build", "-o", program, source], capture_output=True, text=True, env=env,
                            timeout=240)
    if result.returncode != 0:
        raise RuntimeError(f"go build failed: {result.stderr}")
    return program


def run(command):
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    return result.returncode, (result.stdout + result.stderr).strip()


class GoWitness:
    """witnessd serve: its port, and the requests it has answered (one JSON line each)."""

    def __init__(self, program, key, log_vkey):
        self.process = subprocess.Popen([program, "serve", key, log_vkey], stdout=subprocess.PIPE, text=True)
        first = self.process.stdout.readline()
        if not first.startswith("listening "):
            raise RuntimeError(f"witnessd did not start: {first!r}")
        self.port = int(first.split()[1])
        self.requests = []
        self.lock = threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            with self.lock:
                self.requests.append(json.loads(line))

    def seen(self):
        with self.lock:
            return list(self.requests)

    def mode(self, mode):
        urllib.request.urlopen(f"http://127.0.0.1:{self.port}/mode", data=mode.encode(), timeout=5).read()

    def stop(self):
        self.process.kill()
        self.process.wait()


def wait_for(what, predicate, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise TimeoutError(what)


def record_size(record):
    with open(os.path.join(record, "checkpoint")) as file:
        return int(file.read().split("\n")[1])


def signers(text):
    return [line.split(" ")[1] for line in text.split("\n\n", 1)[1].splitlines()]


def submit(service, label):
    digest = __import__("hashlib").sha256(label.encode()).hexdigest()
    status, _, _ = service.request(body=submission(digest), headers=JSON)
    return status


def load(service, prefix, count, threads=8, pause=0.02):
    """Latencies in ms of each 200, and the statuses that were not 200; each connection waits `pause`
    s between two submissions, so that the load spans several checkpoints."""
    times, other = [], []
    lock = threading.Lock()

    def work(part):
        for index in part:
            started = time.monotonic()
            try:
                status = submit(service, f"{prefix}-{index}")
            except OSError as error:
                status = str(error)
            elapsed = (time.monotonic() - started) * 1000
            with lock:
                (times.append(elapsed) if status == 200 else other.append(status))
            time.sleep(pause)

    workers = [threading.Thread(target=work, args=(range(i, count, threads),)) for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return sorted(times), other


def percentile(values, fraction):
    return values[min(len(values) - 1, int(len(values) * fraction))] if values else float("nan")


def events(service, name):
    return [event for event in service.events() if event.get("event") == name]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--service", required=True)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if not options.inside:
        return run_inside(__file__, sys.argv[1:], "the push test")
    program = options.service
    tally = Tally()
    with tempfile.TemporaryDirectory(prefix="zorvik-push-") as work:
        os.chmod(work, 0o755)
        isolate(work, HOST, now=time.time())
        witnessd = go_build(work, "witnessd", os.path.join(HERE, "witness", "witnessd", "main.go"))
        checker = go_build(work, "checkrecord", os.path.join(HERE, "record", "checkrecord", "main.go"))
        record = os.path.join(work, "rejestr")
        log_key = os.path.join(work, "log.key")
        status, log_vkey = run([program, "record-key", ORIGIN, "--record-key", log_key, "--record-dir", record])
        assert status == 0, log_vkey
        status, go_vkey = run([witnessd, "keygen", "go.witness.example/w", os.path.join(work, "go.key")])
        assert status == 0, go_vkey
        status, own_vkey = run([program, "witness-key", "own.witness.example/w", "--witness-key",
                                os.path.join(work, "own.key")])
        assert status == 0, own_vkey
        go = GoWitness(witnessd, os.path.join(work, "go.key"), log_vkey)
        own = WitnessServer(program, work, os.path.join(work, "own.key"), log_vkey)
        dead = socket.socket()
        dead.bind(("127.0.0.1", 0))
        dead.listen(64)  # takes connections, never reads them
        dead_port = dead.getsockname()[1]
        dead_vkey = run([program, "witness-key", "dead.witness.example/w", "--witness-key",
                         os.path.join(work, "dead.key")])[1]
        tls_vkey = run([program, "witness-key", "tls.witness.example/w", "--witness-key",
                        os.path.join(work, "tls.key")])[1]
        tls = WitnessServer(program, work, os.path.join(work, "tls.key"), log_vkey, name="tls")
        site = os.path.join(work, "nginx")
        os.mkdir(site)
        front = nginx.start_nginx(site, nginx.write_main(site, witness_site(work, 8443, "good", tls.port) +
                                                         witness_site(work, 8444, "untrusted", tls.port)), port=8443)

        # The policy's checks at start.
        witness_lines = (f"witness go {go_vkey} http://127.0.0.1:{go.port}\n"
                         f"witness own {own_vkey} http://127.0.0.1:{own.port}/\n")
        bad = [("a log key for a witness", f"witness go {log_vkey} http://127.0.0.1:1/\n"),
               ("no address", f"witness go {go_vkey}\n"),
               ("a group of the undefined", witness_lines + "group g 1 go nobody\n"),
               ("a quorum of the undefined", witness_lines + "quorum g\n"),
               ("a threshold over its members", witness_lines + "group g 3 go own\n")]
        for name, text in bad:
            path = os.path.join(work, "bad-policy")
            with open(path, "w") as file:
                file.write(text)
            status, output = run([program, "check", "--stage-end", "none", "--record-policy", path])
            tally.check(f"check refuses a policy with {name}",
                        compare("exit", 255, status) + ([] if "record_policy" in output else [output]))
        status, output = run([program, "check", "--stage-end", "none", "--record-policy",
                              os.path.join(work, "missing")])
        tally.check("check refuses a policy file that is not there", compare("exit", 255, status))

        policy = os.path.join(work, "policy")
        with open(policy, "w") as file:
            file.write("# The witnesses this log pushes to (C2SP tlog-policy)\n" + witness_lines +
                       f"witness dead {dead_vkey} http://127.0.0.1:{dead_port}/\n"
                       f"witness tls {tls_vkey} https://{HOST}:8443/\n"
                       f"witness rogue {dead_vkey} https://{HOST}:8444/\n"
                       "group live all go own\nquorum live\n")
        status, output = run([program, "check", "--stage-end", "none", "--record-policy", policy])
        tally.check("check takes the good policy", compare("exit", 0, status))

        database = os.path.join(work, "submissions.sqlite3")
        service = Service(program, work, "--database", database, "--record-dir", record, "--record-key", log_key,
                          "--record-policy", policy, "--rate", "0", "--listen", "127.0.0.1:0")
        try:
            # Both live witnesses cosign, and the quorum is logged.
            for index in range(20):
                submit(service, f"first-{index}")
            problems = []
            try:
                wait_for("a checkpoint of 20 cosigned by both", lambda: record_size(record) == 20 and {
                    "go.witness.example/w", "own.witness.example/w"} <= set(signers(open(
                        os.path.join(record, "checkpoint")).read())), 15)
            except TimeoutError as error:
                problems.append(str(error))
            problems += [] if events(service, "witness_quorum") else ["no witness_quorum event"]
            with open(os.path.join(record, "checkpoints", "20")) as file:
                kept = signers(file.read())
            wanted = {ORIGIN, "go.witness.example/w", "own.witness.example/w"}
            problems += [] if wanted <= set(kept) else [f"checkpoints/20 is signed by {kept}, not all of {wanted}"]
            tally.check("both witnesses cosign; the cosignatures are on checkpoint and in checkpoints/20",
                        problems)
            status, output = run([program, "record", "verify", record])
            tally.check("record verify accepts the checkpoint with cosignature lines",
                        compare("exit", 0, status) + ([] if status == 0 else [output]))
            status, output = run([checker, record, log_vkey, "--witness", go_vkey, "--witness", own_vkey])
            tally.check("the Go checker accepts it, with both witnesses' cosignatures",
                        compare("exit", 0, status) + ([] if status == 0 else [output]))
            problems = []
            try:
                wait_for("the witness behind nginx cosigning", lambda: "tls.witness.example/w" in signers(
                    open(os.path.join(record, "checkpoint")).read()), 10)
                rogue = wait_for("the untrusted certificate refused", lambda: [
                    e for e in events(service, "witness_unreachable") if e["witness"] == "rogue"], 10)
                problems += [] if "certificate" in rogue[0]["message"].lower() else [rogue[0]["message"]]
            except TimeoutError as error:
                problems.append(str(error))
            tally.check("behind nginx with TLS: cosigned; a certificate from no trusted root: refused", problems)
            unreachable = wait_for("the dead witness's timeout", lambda: [
                e for e in events(service, "witness_unreachable") if e["witness"] == "dead"], 5)
            tally.check("the dead witness is logged as unreachable after its 1 s timeout",
                        [] if 900 <= unreachable[0]["ms"] <= 2500 else [f"after {unreachable[0]['ms']} ms"])

            # Every answer the log must handle. The Go witness misbehaves; ours goes on cosigning.
            cases = [
                {"mode": "409-loop", "event": "witness_conflict", "most": 4},
                {"mode": "400", "event": "witness_refused", "status": 400},
                {"mode": "403", "event": "witness_refused", "status": 403},
                {"mode": "404", "event": "witness_refused", "status": 404},
                {"mode": "422", "event": "witness_refused", "status": 422},
                {"mode": "500", "event": "witness_refused", "status": 500},
                {"mode": "bad-cosign", "event": "witness_bad_reply", "status": 200},
                {"mode": "slow-3000", "event": "witness_unreachable"},
                {"mode": "slow-300", "event": "witness_cosigned", "cosigned": True},
                # After a cosignature: a run of timeouts is logged once, so this one must be new.
                {"mode": "silent", "event": "witness_unreachable"},
            ]
            for number, case in enumerate(cases):
                go.mode(case["mode"])
                time.sleep(1.2)  # a push of the last checkpoint in flight finishes first
                before = len(service.events())
                size = record_size(record) + 1
                status = submit(service, f"case-{number}")
                problems = compare("status", 200, status)
                try:
                    wait_for(f"checkpoint {size} cosigned by our witness", lambda: size in [
                        e.get("size") for e in service.events()[before:]
                        if e.get("event") == "witness_cosigned" and e.get("witness") == "own"], 10)
                    found = wait_for(f"{case['event']} for {size}", lambda: [
                        e for e in service.events()[before:] if e.get("event") == case["event"]
                        and e.get("witness") == "go" and e.get("size") == size], 10)
                    if "status" in case:
                        problems += compare("status logged", case["status"], found[0].get("status"))
                    time.sleep(2.5)
                    sent = [r for r in go.seen() if r["size"] == size or (r["size"] == -1 and r["mode"] == case["mode"])]
                    if "most" in case:
                        problems += [] if 2 <= len(sent) <= case["most"] else [
                            f"{len(sent)} requests for one checkpoint, not 2 to {case['most']}"]
                    cosigned_go = "go.witness.example/w" in signers(open(os.path.join(record, "checkpoint")).read())
                    problems += compare("the Go witness's cosignature on the checkpoint", case.get("cosigned", False),
                                        cosigned_go and record_size(record) == size)
                except TimeoutError as error:
                    problems.append(str(error))
                tally.check(f"Go witness answering {case['mode']}: {case['event']}, checkpoints go on", problems)

            missed = events(service, "witness_quorum_missed")
            tally.check("the quorum (both live witnesses) missed while the Go witness misbehaves: logged",
                        [] if missed else ["no witness_quorum_missed event"])

            # Back to normal: the log's idea of its size is wrong after the loop; a real 409 sets it right.
            go.mode("normal")
            time.sleep(1.2)
            before = len(service.events())
            size = record_size(record) + 1
            submit(service, "normal-again")
            problems = []
            try:
                wait_for("the Go witness cosigns again", lambda: [
                    e for e in service.events()[before:] if e.get("event") == "witness_cosigned"
                    and e.get("witness") == "go" and e.get("size") == size], 10)
            except TimeoutError as error:
                problems.append(str(error))
            tally.check("the Go witness cosigns again after a 409 that names its size", problems)

            # A restart: the service starts from old 0, each witness answers 409 with its size, and gets
            # the proof from there.
            service.terminate()
            service = Service(program, work, "--database", database, "--record-dir", record, "--record-key",
                              log_key, "--record-policy", policy, "--rate", "0", "--listen", "127.0.0.1:0",
                              name="restarted")
            submit(service, "after-restart")
            problems = []
            try:
                for name in ("go", "own"):
                    conflict = wait_for(f"{name}'s 409 after the restart", lambda: [
                        e for e in events(service, "witness_conflict") if e["witness"] == name], 10)[0]
                    problems += compare(f"{name}: the old size sent first", 0, conflict["old"])
                    cosigned = wait_for(f"{name}'s cosignature after the restart", lambda: [
                        e for e in events(service, "witness_cosigned") if e["witness"] == name], 10)[0]
                    problems += compare(f"{name}: resent from the size the 409 named", conflict["witness_size"],
                                        cosigned["old"])
            except TimeoutError as error:
                problems.append(str(error))
            problems += [f"refused: {e}" for e in events(service, "witness_refused")]
            tally.check("after a restart: a 409 from each witness, the proof from its size, cosigned", problems)

            # 200s with a dead witness in the policy, then with none.
            before = len(service.events())
            times_dead, other_dead = load(service, "dead", 1000)
            time.sleep(2)
            checkpoints = [e for e in service.events()[before:] if e.get("event") == "record_checkpoint"]
        finally:
            service.terminate()
        tally.check("with a dead witness: every 200 answered", compare("not 200", [], other_dead))
        last = record_size(record)
        tally.check("with a dead witness: checkpoints continue to the last submission",
                    compare("size", 20 + len(cases) + 2 + 1000, last) + ([] if len(checkpoints) >= 2 else [f"{len(checkpoints)} checkpoints during the load"]))
        # The same load on a service whose only witness is the dead one, and on one with none: the
        # live witnesses' own disk writes are then no part of the comparison.
        only_dead = os.path.join(work, "only-dead.policy")
        with open(only_dead, "w") as file:
            file.write(f"witness dead {dead_vkey} http://127.0.0.1:{dead_port}/\n")
        figures = {"all witnesses and a dead one": times_dead}
        for name, extra in (("a dead witness alone", ["--record-policy", only_dead]), ("no witness", [])):
            tag = name.replace(" ", "-")
            alone = Service(program, work, "--database", os.path.join(work, f"{tag}.sqlite3"), "--record-dir",
                            os.path.join(work, tag), "--record-key", log_key, "--rate", "0", "--listen",
                            "127.0.0.1:0", *extra, name=tag)
            try:
                figures[name], other = load(alone, tag, 1000)
            finally:
                alone.terminate()
            tally.check(f"with {name}: every 200 answered", compare("not 200", [], other))
        print("200s, 1000 submissions from 8 connections, p50/p99/max ms: " + "; ".join(
            f"{name} {percentile(t, 0.5):.1f}/{percentile(t, 0.99):.1f}/{t[-1]:.1f}" for name, t in figures.items()))
        go.stop()
        own.stop()
        tls.stop()
        nginx.stop_nginx(front)
        dead.close()
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
