#!/usr/bin/env python3
"""The contestants' real program sends a real file through nginx (TLS, HTTP/2) to zorvik-service,
inside a private network and mount namespace: loopback only, the service's host name in a hosts
file mounted over /etc/hosts, a test CA mounted over /etc/ssl/certs. Needs root (unshare)."""

import argparse
import concurrent.futures
import hashlib
import os
import re
import select
import socket
import ssl
import subprocess
import sys
import tempfile
import time

from zorvik_testing.clock import faked_clock
from zorvik_testing.harness import CLOSING_PROMPT, SEND_QUESTION, WITHIN_STAGE, Launch, asked
from zorvik_testing.nginx import SITE, start_nginx, stop_nginx, write_configuration
from zorvik_testing.private_network import isolate, run_inside
from zorvik_testing.raw_http import read_reply
from zorvik_testing.service import ACCEPTED, Service, Tally, compare, submission

SOLUTION = "zadanie-a.cpp"
CONTENTS = b"#include <cstdio>\nint main() { std::puts(\"42\"); }\n"
DIGEST = hashlib.sha256(CONTENTS).hexdigest()
ACCEPTED_LINE = re.compile(r"OK! Odpowiedź serwera: przyjęto skrót " + DIGEST[:8] +
                           r"… \(nr (\d+)\)\nczas przyjęcia: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} UTC\n")

# Other requests through the same nginx, made with curl: what a person poking at the address would
# see. A POST or PUT with no body says nothing of one (no Content-Length, no Transfer-Encoding): it
# must be answered at once, so curl waits 3 s at most.
BAD_BODY = 'nieprawidłowe zgłoszenie; oczekiwano {"sha256":"<64 cyfry szesnastkowe>"}'
NOT_ALLOWED = "niedozwolona metoda; zgłoszenia przyjmuje tylko POST /"
JSON = ["-H", "Content-Type: application/json"]
CURL_CASES = [  # name, HTTP version, curl's arguments, body, status, text
    ("GET through nginx", "2", ["-X", "GET"], None, 405, NOT_ALLOWED),
    ("body too large for nginx", "2", JSON, b"x" * 5000, 413, "zgłoszenie jest za duże (najwyżej 1 KiB)"),
    ("wrong content type", "2", ["-H", "Content-Type: text/plain"], b'{"sha256":"' + b"a" * 64 + b'"}', 415,
     "nieobsługiwany typ treści; oczekiwano application/json"),
    ("POST without a body over HTTP/2", "2", ["-X", "POST", *JSON], None, 400, BAD_BODY),
    ("POST without a body over HTTP/1.1", "1.1", ["-X", "POST", *JSON], None, 400, BAD_BODY),
    ("PUT without a body over HTTP/2", "2", ["-X", "PUT", *JSON], None, 405, NOT_ALLOWED),
    ("PUT without a body over HTTP/1.1", "1.1", ["-X", "PUT", *JSON], None, 405, NOT_ALLOWED),
    ("TRACE over HTTP/2", "2", ["-X", "TRACE"], None, 405, NOT_ALLOWED),
    ("TRACE with a body too large for nginx", "2", ["-X", "TRACE"], b"x" * 5000, 405, NOT_ALLOWED),
]

# Requests that nginx answers by itself, written byte for byte over TLS: each gets a short Polish
# text/plain reply like the service's own, never nginx's HTML page.
BAD_REQUEST = "nieprawidłowe żądanie HTTP"
HEAD = "Host: {host}\r\nContent-Type: application/json\r\n"
NGINX_CASES = [  # name, request (with {host}), status, text, extra header expected
    ("TRACE over HTTP/1.1", "TRACE / HTTP/1.1\r\nHost: {host}\r\n\r\n", 405, NOT_ALLOWED, ("allow", "POST")),
    ("not HTTP at all", "HELLO THERE\r\n\r\n", 400, BAD_REQUEST, None),
    ("two Content-Lengths", "POST / HTTP/1.1\r\n" + HEAD + "Content-Length: 5\r\nContent-Length: 7\r\n\r\nabcde",
     400, BAD_REQUEST, None),
    ("Content-Length and Transfer-Encoding together",
     "POST / HTTP/1.1\r\n" + HEAD + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     400, BAD_REQUEST, None),
    ("a Transfer-Encoding nginx cannot read", "POST / HTTP/1.1\r\n" + HEAD + "Transfer-Encoding: gzip\r\n\r\n",
     501, "nieobsługiwany sposób przesłania treści", None),
    ("no Host", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400, BAD_REQUEST, None),
    ("header over nginx's buffers", "POST / HTTP/1.1\r\n" + HEAD + "X-Long: " + "a" * 9000 + "\r\n\r\n",
     431, "nagłówki żądania są za duże", None),
    ("URI too long", "GET /" + "a" * 9000 + " HTTP/1.1\r\nHost: {host}\r\n\r\n", 414,
     "adres w żądaniu jest za długi", None),
    ("HTTP version nginx does not speak", "POST / HTTP/2.0\r\n" + HEAD + "\r\n", 505,
     "nieobsługiwana wersja HTTP", None),
    ("nginx's internal replies are not pages", "GET /.zorvik-reply/400 HTTP/1.1\r\nHost: {host}\r\n\r\n", 404,
     "nie ma takiej strony; zgłoszenia przyjmuje tylko POST /", None),
]
UNAVAILABLE = "serwis zgłoszeń jest chwilowo niedostępny; spróbuj ponownie za chwilę"
LATE = "żądanie nie nadeszło w porę; spróbuj ponownie"

# TLS 1.2 suites offered alone: only those with forward secrecy (ECDHE) and authenticated encryption
# (GCM, ChaCha20-Poly1305) may be agreed on.
TLS12_CASES = [  # OpenSSL's name, accepted
    ("ECDHE-RSA-AES128-GCM-SHA256", True),
    ("ECDHE-RSA-AES256-GCM-SHA384", True),
    ("ECDHE-RSA-CHACHA20-POLY1305", True),
    ("AES128-SHA", False),  # neither
    ("AES256-GCM-SHA384", False),  # authenticated, but the key exchange is RSA: no forward secrecy
    ("ECDHE-RSA-AES128-SHA", False),  # forward secret, but CBC with HMAC-SHA1
    ("ECDHE-RSA-AES256-SHA384", False),  # forward secret, but CBC with HMAC-SHA384
]


def tls_context(host=None, cipher=None):
    context = ssl.create_default_context()
    context.check_hostname, context.verify_mode = False, ssl.CERT_NONE  # valid only at the faked time
    if cipher:
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.set_ciphers(cipher + ":@SECLEVEL=0")  # offered even where the client's defaults would not
    return context


def connect_tls(host, context=None, session=None):
    plain = socket.create_connection(("127.0.0.1", 443), timeout=10)
    try:
        return (context or tls_context()).wrap_socket(plain, server_hostname=host, session=session)
    except BaseException:
        plain.close()
        raise


def over_tls(host, request):
    """(status, headers, text) of the reply to raw bytes sent to nginx over TLS (HTTP/1.1)."""
    with connect_tls(host) as connection:
        connection.sendall(request.encode())
        return read_reply(connection)


def tls12_agreed(host, cipher):
    """The suite agreed on when only `cipher` is offered over TLS 1.2; None when nginx refuses it."""
    try:
        with connect_tls(host, tls_context(cipher=cipher)) as connection:
            return connection.cipher()[0]
    except ssl.SSLError:
        return None


def trickled_body(host):
    """A whole head, then the body a byte every 2 s: (seconds until a reply, the reply) or (seconds,
    None) when none came in 20 s. Each byte restarts nginx's client_body_timeout."""
    body = submission("ab" * 32)
    start = time.monotonic()
    with connect_tls(host) as connection:
        connection.sendall((f"POST / HTTP/1.1\r\n{HEAD.format(host=host)}Content-Length: {len(body)}\r\n\r\n")
                           .encode())
        connection.settimeout(2)
        for byte in body:
            connection.sendall(bytes([byte]))
            try:
                data = connection.recv(65536)  # application data only: TLS's own records are not returned
            except socket.timeout:
                if time.monotonic() - start > 20:
                    break
                continue
            connection.settimeout(10)
            reply = read_reply(connection, data) if data else None
            return time.monotonic() - start, reply
    return time.monotonic() - start, None


def stalled_head(host):
    """How nginx ends a connection whose head stops halfway, and after how many seconds: 'reset' or
    'closed'. TLS runs over memory buffers here, so that the socket's own end shows: Python's TLS
    socket reports a reset as a plain end of the stream."""
    plain = socket.create_connection(("127.0.0.1", 443), timeout=10)
    with plain:
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = tls_context().wrap_bio(incoming, outgoing, server_hostname=host)
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                plain.sendall(outgoing.read())
                incoming.write(plain.recv(65536))
        tls.write(f"POST / HTTP/1.1\r\nHost: {host}\r\n".encode())
        plain.sendall(outgoing.read())
        start = time.monotonic()
        plain.settimeout(30)
        try:
            while plain.recv(65536):
                pass  # TLS session tickets, nothing of HTTP
            return "closed", time.monotonic() - start
        except ConnectionResetError:
            return "reset", time.monotonic() - start
        except socket.timeout:
            return "still open after 30 s", time.monotonic() - start


def connection_limit():
    with open(SITE) as file:
        match = re.search(r"^\s*limit_conn zorvik_service_addresses (\d+);", file.read(), re.M)
    return int(match.group(1)) if match else 0


def over_connection_limit(host):
    """(the limit, the reply to one more request from the same address) while `limit` requests from
    it are in progress: heads sent whole, their bodies held back."""
    limit = connection_limit()
    if limit == 0:
        return 0, "the site has no limit_conn zorvik_service_addresses"
    held = []
    try:
        # TLS 1.2 sessions resumed: the handshakes cost no signature each.
        context = tls_context()
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        session = None
        body = submission("cd" * 32)
        head = f"POST / HTTP/1.1\r\n{HEAD.format(host=host)}Content-Length: {len(body)}\r\n\r\n".encode()
        for _ in range(limit):
            connection = connect_tls(host, context, session)
            session = connection.session
            held.append(connection)
            connection.sendall(head)
        time.sleep(0.5)  # every head read by nginx
        with connect_tls(host, context, session) as connection:
            connection.sendall(head + body)
            return limit, read_reply(connection)
    except OSError as error:
        return limit, f"{type(error).__name__}: {error} with {len(held)} held"
    finally:
        for connection in held:
            connection.close()


def curl(url, version, args, body, folder):
    body_file = os.path.join(folder, "curl-body")
    with open(body_file, "wb") as file:
        file.write(body or b"")
    command = ["curl", "-sS", "--http2" if version == "2" else "--http1.1", "--max-time", "3", "-o", "-",
               "-w", "\n%{http_code} %{http_version}", *args, url]
    if body is not None:
        command[1:1] = ["--data-binary", f"@{body_file}"]
    # The test certificates are valid at the clients' faked time only.
    env = {**os.environ, **faked_clock(WITHIN_STAGE)}
    result = subprocess.run(command, capture_output=True, timeout=30, env=env)
    text, _, status = result.stdout.decode().rpartition("\n")
    code, _, got_version = status.partition(" ")
    return int(code or 0), got_version, text, result.stderr.decode()


def inside(options):
    tally = Tally()
    with tempfile.TemporaryDirectory(prefix="zorvik-e2e-") as folder:
        isolate(folder, options.service_host)
        with open(os.path.join(folder, SOLUTION), "wb") as file:
            file.write(CONTENTS)

        database = os.path.join(folder, "submissions.sqlite3")
        # nginx's address is the one proxy trusted, as in the example configuration. A burst large
        # enough for the connection limit's requests, which each take a token when their head arrives.
        service = Service(options.service, folder, "--listen", "127.0.0.1:8080", "--database", database,
                          "--trusted-proxy", "127.0.0.1, ::1", "--burst", "1000")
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

            for name, version, args, body, status, text in CURL_CASES:
                got = curl(f"https://{options.service_host}/", version, args, body, folder)
                tally.check(f"{name} -> {status}", compare("status, protocol, text", (status, version, text), got[:3]) +
                            ([got[3]] if got[3] else []))
            for name, request, status, text, header in NGINX_CASES:
                got = over_tls(options.service_host, request.format(host=options.service_host))
                problems = compare("status, text", (status, text), (got[0], got[2]))
                problems += compare("Content-Type", "text/plain; charset=utf-8", got[1].get("content-type"))
                if header:
                    problems += compare(header[0], header[1], got[1].get(header[0]))
                tally.check(f"nginx itself: {name} -> {status}", problems)

            host = options.service_host
            servers = [over_tls(host, "GET / HTTP/1.1\r\nHost: {host}\r\n\r\n".format(host=host))[1].get("server"),
                       over_tls(host, "HELLO THERE\r\n\r\n")[1].get("server")]
            tally.check("nginx names no version, proxying or answering itself",
                        compare("Server headers", ["nginx", "nginx"], servers))
            for cipher, accepted in TLS12_CASES:
                agreed = tls12_agreed(host, cipher)
                tally.check(f"TLS 1.2 with only {cipher} offered is {'agreed' if accepted else 'refused'}",
                            compare("suite agreed", cipher if accepted else None, agreed))

            # Both take about 10 s: run side by side.
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                trickled = pool.submit(trickled_body, host)
                stalled = pool.submit(stalled_head, host)
                seconds, reply = trickled.result()
                how, stalled_seconds = stalled.result()
            problems = [] if reply else [f"no reply in {seconds:.0f} s"]
            if reply:
                problems += compare("status, text", True, (reply[0], reply[2]) in [(400, BAD_REQUEST), (408, LATE)])
                problems += [] if seconds < 15 else [f"the reply came after {seconds:.1f} s"]
            tally.check("a body sent a byte every 2 s is cut off within 15 s of its head", problems)
            tally.check("a connection whose head times out is reset, not closed",
                        compare("how it ended", "reset", how))
            print(f"     reply to the trickled body after {seconds:.1f} s; stalled head ended after "
                  f"{stalled_seconds:.1f} s")

            limit, got = over_connection_limit(host)
            problems = [got] if isinstance(got, str) else compare("status, text", (503, UNAVAILABLE), (got[0], got[2]))
            if not isinstance(got, str):
                problems += compare("Retry-After", "5", got[1].get("retry-after"))
            tally.check(f"one address with {limit} requests in progress: one more gets nginx's 503", problems)
            # The held requests are gone: the same address is served again.
            got = over_tls(host, "POST / HTTP/1.1\r\n" + HEAD.format(host=host) + "Content-Length: 77\r\n\r\n" +
                           submission("ef" * 32).decode())
            tally.check("the same address is served once its requests are over",
                        compare("status", 200, got[0]) + ([] if ACCEPTED.fullmatch(got[2]) else [f"reply {got[2]!r}"]))
        finally:
            code = service.terminate()
        try:
            # With the service gone, nginx answers for it.
            got = over_tls(options.service_host, "POST / HTTP/1.1\r\n" + HEAD.format(host=options.service_host) +
                           "Content-Length: 0\r\n\r\n")
            problems = compare("status, text", (503, UNAVAILABLE), (got[0], got[2]))
            problems += compare("Content-Type", "text/plain; charset=utf-8", got[1].get("content-type"))
            problems += compare("Retry-After", "5", got[1].get("retry-after"))
            tally.check("nginx itself: the service is unreachable -> 503", problems)
        finally:
            stop_nginx(nginx)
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
