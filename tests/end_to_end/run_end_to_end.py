#!/usr/bin/env python3
"""The contestants' real program sends a real file through nginx (TLS, HTTP/2) to zorvik-service,
inside a private network and mount namespace: loopback only, the service's host name in a hosts
file mounted over /etc/hosts, a test CA mounted over /etc/ssl/certs. Needs root (unshare)."""

import argparse
import hashlib
import os
import re
import subprocess
import sys
import tempfile

from zorvik_testing.clock import faked_clock
from zorvik_testing.harness import CLOSING_PROMPT, SEND_QUESTION, WITHIN_STAGE, Launch, asked
from zorvik_testing.nginx import start_nginx, stop_nginx, write_configuration
from zorvik_testing.private_network import isolate, run_inside
from zorvik_testing.service import Service, Tally, compare

SOLUTION = "zadanie-a.cpp"
CONTENTS = b"#include <cstdio>\nint main() { std::puts(\"42\"); }\n"
DIGEST = hashlib.sha256(CONTENTS).hexdigest()
ACCEPTED_LINE = re.compile(r"OK! Odpowiedź serwera: przyjęto skrót " + DIGEST[:8] +
                           r"… \(nr (\d+)\) \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\n")

# Other requests through the same nginx, made with curl over HTTP/2: what a person poking at the
# address would see.
CURL_CASES = [
    ("GET through nginx", ["-X", "GET"], None, 405, "niedozwolona metoda; zgłoszenia przyjmuje tylko POST /"),
    ("body too large for nginx", ["-H", "Content-Type: application/json"], b"x" * 5000, 413,
     "zgłoszenie jest za duże (najwyżej 1 KiB)"),
    ("wrong content type", ["-H", "Content-Type: text/plain"], b'{"sha256":"' + b"a" * 64 + b'"}', 415,
     "nieobsługiwany typ treści; oczekiwano application/json"),
]


def curl(url, args, body, folder):
    body_file = os.path.join(folder, "curl-body")
    with open(body_file, "wb") as file:
        file.write(body or b"")
    command = ["curl", "-sS", "--http2", "-o", "-", "-w", "\n%{http_code} %{http_version}", *args, url]
    if body is not None:
        command[1:1] = ["--data-binary", f"@{body_file}"]
    # The test certificates are valid at the clients' faked time only.
    env = {**os.environ, **faked_clock(WITHIN_STAGE)}
    result = subprocess.run(command, capture_output=True, timeout=30, env=env)
    text, _, status = result.stdout.decode().rpartition("\n")
    code, _, version = status.partition(" ")
    return int(code or 0), version, text, result.stderr.decode()


def inside(options):
    tally = Tally()
    with tempfile.TemporaryDirectory(prefix="zorvik-e2e-") as folder:
        isolate(folder, options.service_host)
        with open(os.path.join(folder, SOLUTION), "wb") as file:
            file.write(CONTENTS)

        database = os.path.join(folder, "submissions.sqlite3")
        service = Service(options.service, folder, "--listen", "127.0.0.1:8080", "--database", database)
        configuration = write_configuration(folder, options.service_host, os.path.join(folder, "good.pem"),
                                            os.path.join(folder, "good.key"), "127.0.0.1:8080")
        nginx = start_nginx(folder, configuration)
        try:
            outcome = Launch(options.client).run([SOLUTION], stdin=b"t\n", now=WITHIN_STAGE, cwd=folder, timeout=60)
            stdout = outcome.stdout.decode("utf-8", "replace")
            prefix = f"{SOLUTION}: {DIGEST}\n" + asked(SEND_QUESTION)
            suffix = asked(CLOSING_PROMPT)
            reply = stdout[len(prefix):len(stdout) - len(suffix)]
            problems = []
            if not (stdout.startswith(prefix) and stdout.endswith(suffix)):
                problems.append(f"the dialogue differs: {stdout!r}")
            match = ACCEPTED_LINE.fullmatch(reply)
            if not match:
                problems.append(f"reply line {reply!r} is not an accepted receipt")
            problems += compare("exit status", 0, outcome.status) + compare("stderr", b"", outcome.stderr)
            tally.check("the real client gets its receipt through nginx", problems)

            for name, args, body, status, text in CURL_CASES:
                got = curl(f"https://{options.service_host}/", args, body, folder)
                tally.check(f"{name} -> {status}", compare("status, protocol, text", (status, "2", text), got[:3]) +
                            ([got[3]] if got[3] else []))
        finally:
            stop_nginx(nginx)
            code = service.terminate()
        tally.check("service stops cleanly", compare("exit status", 0, code))
        # Read once nginx has gone: it logs a request only after the reply is out.
        with open(os.path.join(folder, "access.log")) as file:
            access = file.read()
        tally.check("the client's request went over HTTP/2", [] if '"POST / HTTP/2.0" HTTP/2.0 200' in access
                    else [f"nginx log: {access!r}"])

        result = subprocess.run([options.service, "verify", "--database", database, os.path.join(folder, SOLUTION)],
                                capture_output=True, text=True)
        lines = result.stdout.splitlines()
        receipt = match.group(1) if match else "?"
        problems = compare("exit status", 0, result.returncode)
        if len(lines) != 3 or not re.fullmatch(rf"  zgłoszeń: 1; pierwsze \S+Z \(nr {receipt}\)", lines[1]):
            problems.append(f"verify output: {lines}")
        problems += compare("addresses", "  adresy: 127.0.0.1", lines[2] if len(lines) == 3 else None)
        tally.check("verify finds the file, sent from 127.0.0.1", problems)
        log = service.log_text()
        tally.check("the service log keeps the digest short", ["whole digest logged"] if DIGEST in log else [])
    return tally.finish()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--service", required=True)
    parser.add_argument("--client", required=True, help="the built zorvik-submit")
    parser.add_argument("--service-host", required=True, help="the host of the address built into the client")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    options.service, options.client = os.path.abspath(options.service), os.path.abspath(options.client)
    if options.inside:
        return inside(options)
    return run_inside(__file__, sys.argv[1:], "the end-to-end test")


if __name__ == "__main__":
    sys.exit(main())
