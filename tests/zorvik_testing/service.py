"""Runs zorvik-service (and, when asked, a throwaway PostgreSQL cluster) from outside for the tests
and the benchmark."""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# Tally and compare too: the service tests report the same way.
from zorvik_testing.harness import CommandFailed, Tally, compare, run_checked  # noqa: F401

POSTGRES_BIN = "/usr/lib/postgresql/15/bin"
# A 200: the digest's prefix (1) and the receipt number (2), the arrival to the µs (3); with a record,
# the signed receipt's token over two lines (4 and 5: join them) and the record's address (6).
ACCEPTED = re.compile(r"przyjęto skrót ([0-9a-f]{8})… \(nr (\d+)\)\n"
                      r"czas przyjęcia: (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}) UTC"
                      r"(?:\npokwitowanie: ([A-Za-z0-9_-]{66})\n([A-Za-z0-9_-]{78}))?"
                      r"(?:\nrejestr: (\S+))?")


class Service:
    """One `zorvik-service serve`, its access log in a file."""

    def __init__(self, program, folder, *args, env=None, name="service", launcher=()):
        """launcher: a command put in front of the program, e.g. one that runs it on another machine of
        the test (machines.Machine.command)."""
        self.log_path = os.path.join(folder, f"{name}.log")
        self.log = open(self.log_path, "ab")
        self.offset = self.log.tell()
        self.process = subprocess.Popen([*launcher, program, "serve", *args], stdout=subprocess.DEVNULL,
                                        stderr=self.log,
                                        env={**os.environ, **(env or {})})
        deadline = time.monotonic() + 20
        self.port = self.listen = None
        while time.monotonic() < deadline and self.listen is None:
            for event in self.events():
                if event.get("event") == "listening":
                    self.listen, self.port = event["listen"], event["port"]
            if self.process.poll() is not None:
                raise RuntimeError(f"the service did not start: {self.log_text()}")
            time.sleep(0.02)
        if self.listen is None:
            self.kill()
            raise RuntimeError("the service did not report listening")

    def log_text(self):
        with open(self.log_path, "rb") as file:
            file.seek(self.offset)
            return file.read().decode("utf-8", "replace")

    def events(self):
        """The access log's lines so far. A line the service is still writing has no line end yet, and
        is left for the next call."""
        complete = self.log_text().split("\n")[:-1]
        return [json.loads(line) for line in complete if line.startswith("{")]

    def connection(self, timeout=10):
        if self.listen.startswith("unix:"):
            return UnixConnection(self.listen[5:], timeout)
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method="POST", path="/", body=b"", headers=None, timeout=10):
        """(status, headers, text) of one request on a fresh connection."""
        connection = self.connection(timeout)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read().decode()
        finally:
            connection.close()

    def terminate(self, timeout=20):
        self.process.send_signal(signal.SIGTERM)
        return self.wait(timeout)

    def wait(self, timeout=20):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return None

    def kill(self):
        self.process.kill()
        self.process.wait()
        self.log.close()


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout):
        super().__init__("localhost", timeout=timeout)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.path)


def submission(digest):
    return json.dumps({"sha256": digest}, separators=(",", ":")).encode()


JSON = {"Content-Type": "application/json"}


class PostgresCluster:
    """A cluster of its own in a temporary folder, reached only through a Unix socket there, with a
    password (scram) so that the service has to be given one. Its default is synchronous_commit = off,
    the setting that would let a commit be acknowledged before it is on disk: the service has to ask
    for durable commits itself, whatever the cluster it is given."""

    USER, PASSWORD = "zorvik", "tajne-haslo-testowe"

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="zorvik-pg-")
        self.data = os.path.join(self.folder, "data")
        self.as_postgres = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        if self.as_postgres:
            shutil.chown(self.folder, "postgres")
        password_file = os.path.join(self.folder, "initial-password")
        with open(password_file, "w") as file:
            file.write(self.PASSWORD + "\n")
        if self.as_postgres:
            shutil.chown(password_file, "postgres")
        self.run(f"{POSTGRES_BIN}/initdb", "-D", self.data, "-U", self.USER, "--auth=scram-sha-256",
                 f"--pwfile={password_file}", "-E", "UTF8", "--no-instructions")
        os.remove(password_file)
        self.start()

    def run(self, *command):
        run_checked([*self.as_postgres, *command], cwd=self.folder)

    def start(self):
        self.run(f"{POSTGRES_BIN}/pg_ctl", "-D", self.data, "-l", os.path.join(self.folder, "server.log"), "-w",
                 "-o", f"-c listen_addresses='' -k {self.folder} -c fsync=on -c synchronous_commit=off", "start")

    def stop(self):
        self.run(f"{POSTGRES_BIN}/pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop")

    def crash(self):
        """Stops the cluster the way a crash would: no checkpoint, nothing written that was not yet."""
        self.run(f"{POSTGRES_BIN}/pg_ctl", "-D", self.data, "-m", "immediate", "-w", "stop")

    @property
    def address(self):
        return f"postgresql://{self.USER}@/postgres?host={self.folder}"

    def remove(self):
        try:
            self.stop()
        except CommandFailed:
            pass
        shutil.rmtree(self.folder, ignore_errors=True)
