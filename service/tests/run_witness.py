#!/usr/bin/env python3
"""`zorvik-service witness serve` from outside, driven by a log of its own (witness/logclient, on Go's
golang.org/x/mod, sharing no code with the service): every status code of C2SP tlog-witness's
add-checkpoint with each cosignature verified; kill -9 of the witness while requests are in flight and
its restart, after which it is never behind a size it cosigned; a fork offered, refused with 422 and
both checkpoints kept; a body over the limit; and the happy path through nginx with TLS, using the
site file in deploy/. Runs in a network and mount namespace of its own (root), so that nginx has the
witness's host name and port 443 to itself."""

import argparse
import base64
import hashlib
import json
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import time

from zorvik_testing import nginx
from zorvik_testing.harness import Tally, compare
from zorvik_testing.private_network import isolate, run_inside

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT_SOURCE = os.path.join(HERE, "witness", "logclient", "main.go")
SITE = os.path.join(HERE, "..", "deploy", "nginx-witness.conf")
GOPATH_SYSTEM = "/usr/share/gocode"  # Debian's golang-golang-x-mod-dev
HOST = "swiadek.zorvik.example"
WITNESS = "swiadek.zorvik.example/w1"
# One log a part of the test: the witness sees each for the first time there. Two come from the
# policy file, one from --log-key.
LOGS = {"protocol": "log.zorvik.example/protocol", "crash": "log.zorvik.example/crash",
        "nginx": "log.zorvik.example/nginx"}
ROUNDS = 6  # kill -9s while the log pushes


class Witness:
    """One `zorvik-service witness serve`, its log in a file; the port it reports."""

    def __init__(self, program, folder, args):
        self.log_path = os.path.join(folder, "witness.log")
        self.log = open(self.log_path, "ab")
        self.offset = self.log.tell()
        self.process = subprocess.Popen([program, "witness", "serve", *args], stdout=subprocess.DEVNULL,
                                        stderr=self.log)
        deadline = time.monotonic() + 20
        self.port = None
        while time.monotonic() < deadline and self.port is None:
            for line in self.text().split("\n")[:-1]:
                if line.startswith("{") and json.loads(line).get("event") == "listening":
                    self.port = json.loads(line)["port"]
            if self.process.poll() is not None:
                raise RuntimeError(f"the witness did not start: {self.text()}")
            time.sleep(0.02)
        if self.port is None:
            self.kill()
            raise RuntimeError("the witness did not report listening")
        self.url = f"http://127.0.0.1:{self.port}"

    def text(self):
        with open(self.log_path, "rb") as file:
            file.seek(self.offset)
            return file.read().decode("utf-8", "replace")

    def kill(self):
        self.process.kill()
        self.process.wait()
        self.log.close()

    def terminate(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.kill()
            return None
        finally:
            self.log.close()


def build_client(work):
    gopath = os.path.join(work, "go")
    os.makedirs(gopath)
    program = os.path.join(work, "logclient")
    env = {**os.environ, "GO111MODULE": "off", "GOPATH": f"{gopath}:{GOPATH_SYSTEM}",
           "GOCACHE": os.path.join(work, "go-cache"), "GOFLAGS": "", "CGO_ENABLED": "0"}
    result = subprocess.run(["go", "build", "-o", program, CLIENT_SOURCE], capture_output=True, text=True,
                            env=env, timeout=240)
    if result.returncode != 0:
        raise RuntimeError(f"go build failed: {result.stderr}")
    return program


def run(command, timeout=120):
    result = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    return result.returncode, (result.stdout + result.stderr).strip()


def said(status, output, want=0):
    return [] if status == want else [f"exit {status}, not {want}:\n{output}"]


def checkpoint_of(note):
    """(origin, size, root) of a note's first three lines."""
    origin, size, root = note.split("\n")[:3]
    return origin, int(size), base64.b64decode(root)


def evidence_folders(state, origin):
    folder = os.path.join(state, "evidence", hashlib.sha256(origin.encode()).hexdigest())
    if not os.path.isdir(folder):
        return []
    return [os.path.join(folder, name) for name in sorted(os.listdir(folder))]


def post(port, body, timeout=10):
    """(status, body) of one raw POST /add-checkpoint."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as connection:
        connection.sendall(b"POST /add-checkpoint HTTP/1.1\r\nHost: witness\r\nConnection: close\r\n"
                           + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
        reply = b""
        while chunk := connection.recv(65536):
            reply += chunk
    head, _, text = reply.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), text.decode()


def inside(options):
    tally = Tally()
    with tempfile.TemporaryDirectory(prefix="zorvik-witness-") as work:
        os.chmod(work, 0o755)
        isolate(work, HOST, now=time.time())
        client = build_client(work)
        program = options.service
        witness_key = os.path.join(work, "witness.key")
        status, output = run([program, "witness-key", WITNESS, "--witness-key", witness_key])
        if status != 0:
            raise RuntimeError(output)
        witness_vkey = output.strip()
        keys, vkeys = {}, {}
        for part, origin in LOGS.items():
            keys[part] = os.path.join(work, f"{part}.key")
            status, output = run([client, "keygen", origin, keys[part]])
            if status != 0:
                raise RuntimeError(output)
            vkeys[part] = output.strip()
        policy = os.path.join(work, "policy")
        with open(policy, "w") as file:
            file.write("# The logs this witness cosigns (C2SP tlog-policy)\n"
                       f"log {vkeys['protocol']} https://log.zorvik.example/protocol/\n"
                       f"witness {WITNESS} {witness_vkey}\n"
                       f"log {vkeys['crash']}\n")
        state = os.path.join(work, "state")
        args = ["--witness-key", witness_key, "--state-dir", state, "--log-policy", policy,
                "--log-key", vkeys["nginx"], "--listen", "127.0.0.1:0"]
        witness = Witness(program, work, args)

        # Every status code, in the order a log meets them.
        status, output = run([client, "protocol", witness.url, witness_vkey, keys["protocol"]])
        print(output)
        tally.check("add-checkpoint: every status code, each cosignature verified", said(status, output))
        refused = evidence_folders(state, LOGS["protocol"])
        tally.check("the protocol's three contradicting checkpoints kept as evidence",
                    compare("evidence folders", 3, len(refused)))

        # Too large, and a second witness on the same state.
        code, text = post(witness.port, b"old 0\n" + b"A" * 30000)
        tally.check("a body over 24 KiB: 413", compare("status", 413, code))
        status, output = run([program, "witness", "serve", *args])
        tally.check("a second witness on the same state refuses to start",
                    said(status, output, 2) + ([] if "another witness" in output else [output]))

        # kill -9 while the log pushes from four goroutines, and a restart: never behind.
        journal = os.path.join(work, "journal")
        for round in range(ROUNDS):
            grow = subprocess.Popen([client, "grow", witness.url, witness_vkey, keys["crash"], journal, "3", "4"],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            time.sleep(random.uniform(0.2, 2.0))
            witness.kill()
            witness = Witness(program, work, args)
            output, _ = grow.communicate(timeout=60)
            tally.check(f"kill -9 round {round + 1}: every cosignature verified, none lost on restart",
                        said(grow.returncode, output.strip()))
        status, output = run([client, "grow", witness.url, witness_vkey, keys["crash"], journal, "1", "2"])
        tally.check("after the last restart: not behind any size cosigned, and growing",
                    said(status, output))

        # A fork at the witness's size and past it.
        before = len(evidence_folders(state, LOGS["crash"]))
        status, output = run([client, "fork", witness.url, witness_vkey, keys["crash"], journal])
        print(output)
        problems = said(status, output)
        kept = evidence_folders(state, LOGS["crash"])
        problems += compare("evidence folders added", 2, len(kept) - before)
        with open(os.path.join(state, "logs", hashlib.sha256(LOGS["crash"].encode()).hexdigest())) as file:
            last = checkpoint_of(file.read())
        for folder in kept[before:] if len(kept) - before == 2 else []:
            with open(os.path.join(folder, "cosigned")) as file:
                cosigned = checkpoint_of(file.read())
            with open(os.path.join(folder, "offered")) as file:
                offered = checkpoint_of(file.read())
            problems += compare(f"{folder}: the cosigned checkpoint", last, cosigned)
            if offered[2] == cosigned[2] or offered[1] < cosigned[1]:
                problems.append(f"{folder}: the offered checkpoint {offered} is no fork of {cosigned}")
        tally.check("a fork: 422 for each, both checkpoints kept", problems)
        witness.kill()
        witness = Witness(program, work, args)
        status, output = run([client, "grow", witness.url, witness_vkey, keys["crash"], journal, "1", "2"])
        tally.check("after the fork and a kill -9: still on the tree it cosigned, growing", said(status, output))

        # Through nginx with TLS, the site as deployed.
        with open(SITE) as file:
            site = file.read()
        site = nginx.replace_once(site, "server 127.0.0.1:8090;", f"server 127.0.0.1:{witness.port};")
        site = nginx.replace_once(site, "/etc/ssl/zorvik-witness/fullchain.pem", os.path.join(work, "good.pem"))
        site = nginx.replace_once(site, "/etc/ssl/zorvik-witness/privkey.pem", os.path.join(work, "good.key"))
        site = nginx.replace_once(site, "    listen [::]:443 ssl http2;\n", "")
        folder = os.path.join(work, "nginx")
        os.mkdir(folder)
        proxy = nginx.start_nginx(folder, nginx.write_main(folder, site))
        try:
            status, output = run([client, "happy", f"https://{HOST}", witness_vkey, keys["nginx"],
                                  os.path.join(work, "ca.pem")])
            print(output)
            tally.check("through nginx with TLS: first cosignature, growth, the same size again",
                        said(status, output))
        finally:
            nginx.stop_nginx(proxy)
        tally.check("SIGTERM: the witness stops with 0", compare("exit status", 0, witness.terminate()))
    return tally.finish()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--service", required=True)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.inside:
        return inside(options)
    return run_inside(__file__, sys.argv[1:], "the witness test")


if __name__ == "__main__":
    sys.exit(main())
