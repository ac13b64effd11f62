#!/usr/bin/env python3
"""The real program posting its digest to a local HTTPS scenario service, in a private network and
mount namespace (see private_network.py). Needs root."""

import argparse
import base64
import contextlib
import hashlib
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

from zorvik_testing.harness import CLOSING_PROMPT, SEND_QUESTION, WITHIN_STAGE, Tally, asked, compare, launch_for
from zorvik_testing.private_network import isolate, openssl, run_inside
from zorvik_testing.scenario import start_node, stop

HERE = os.path.dirname(os.path.abspath(__file__))
SOLUTION = "tajne-rozwiazanie.cpp"  # its name must never reach the service
CONTENTS = b"int main() { return 42; }\n"
DIGEST = hashlib.sha256(CONTENTS).hexdigest()
DOCUMENT = ('{"sha256":"%s"}' % DIGEST).encode()
PROXY_USER, PROXY_PASSWORD = "uczen", "tajne:haslo"
PROXY_HOST, PROXY_PORT = "posrednik.zorvik.test", 3128  # the name, in the cases of a proxy's machines
WRONG_PASSWORD = "zle-haslo"
MIB = 1024 * 1024

OK = "OK! Odpowiedź serwera: "
ERROR = "Błąd! Odpowiedź serwera: "


def failure(cause, address=None):
    return f'Wystąpił błąd: Post "{address or "{url}"}": {cause}\n'


def case(name, scenario, reply, *, cert="good", alpn="h2,http/1.1", env=None, requests=1, proxy=None,
         answer=b"t\n", slow=False, checks=(), platforms=("posix", "windows"), body="whole", libcurl=(7, 88),
         machines=None, machines_of="service", refused=None, next_after=None, lasts=None, drop_syns_for=None):
    """reply: the line(s) printed after the send question: text, bytes, or a compiled pattern.
    machines: what each address of the service's name does, in the order the name gives them (see
    MACHINES), instead of the one address 127.0.0.1; machines_of "proxy": of the proxy's name
    (PROXY_HOST) instead, the service staying at 127.0.0.1; refused: how many of the program's
    connection attempts must then have been refused (one per refusing address tried); next_after:
    (least, most) seconds from the first attempt at the first address to the first at the second.
    lasts: (least, most) seconds from the program's first connection attempt (to the service, or to
    the proxy when there is one) to its end. drop_syns_for: the service's port drops every connection
    attempt for that many seconds after the first, as a front whose accept queue is full.
    body: "early" when the service answers the second request (a POST to /next) before it has read all
    of its body; what it had received by then must be the start of the document, maybe none of it.
    libcurl: the oldest libcurl the case holds with; a case that needs the release's newer one is
    skipped (and says so) against a program built on an older one."""
    return dict(name=name, scenario=scenario, reply=reply, cert=cert, alpn=alpn, env=env or {},
                requests=requests, proxy=proxy, answer=answer, slow=slow, checks=checks, platforms=platforms,
                body=body, libcurl=libcurl, machines=machines, machines_of=machines_of, refused=refused,
                next_after=next_after, lasts=lasts, drop_syns_for=drop_syns_for)


def proxied(user=PROXY_USER, password=PROXY_PASSWORD, host="127.0.0.1"):
    if user is None:
        return f"http://{host}:{PROXY_PORT}"
    return f"http://{user}:{password.replace(':', '%3A')}@{host}:{PROXY_PORT}"


# Checks on the recorded requests. Each takes (requests, service_host) and returns problems.
def http1_fields(requests, service_host):
    names = [name for name, _ in requests[0]["headers"]]
    expected = ["Host", "User-Agent", "Content-Length", "Content-Type", "Accept-Encoding"]
    problems = compare("HTTP/1.1 header names", expected, names)
    fields = dict(requests[0]["headers"])
    problems += compare("Host", service_host, fields.get("Host"))
    problems += compare("Accept-Encoding", "gzip", fields.get("Accept-Encoding"))
    if not fields.get("User-Agent", "").startswith("zorvik-submit/"):
        problems.append(f"User-Agent does not name the program: {fields.get('User-Agent')!r}")
    return problems + compare("protocol", "http/1.1", requests[0]["protocol"])


def h2_fields(requests, service_host):
    headers = requests[0]["headers"]
    pseudo = sorted(name for name, _ in headers[:4])
    problems = compare("HTTP/2 pseudo-fields first", [":authority", ":method", ":path", ":scheme"], pseudo)
    problems += compare("HTTP/2 fields after them", ["user-agent", "content-length", "content-type", "accept-encoding"],
                        [name for name, _ in headers[4:]])
    problems += compare(":authority", service_host, dict(headers).get(":authority"))
    return problems + compare("protocol", "h2", requests[0]["protocol"])


def redirected_as(method, with_body):
    def check(requests, service_host):
        second = requests[1]
        fields = {name.lower(): value for name, value in second["headers"]}
        problems = compare("method after the redirect", method, second["method"])
        problems += compare("path after the redirect", "/next", second["path"])
        problems += compare("body after the redirect", DOCUMENT if with_body else b"",
                            base64.b64decode(second["body_base64"]))
        problems += compare("Content-Type after the redirect", "application/json", fields.get("content-type"))
        problems += compare("Content-Length after the redirect", "77" if with_body else None,
                            fields.get("content-length"))
        problems += compare("Referer after the redirect", f"https://{service_host}/", fields.get("referer"))
        return problems
    return check


def no_referer_to_http(requests, service_host):
    second = requests[1]
    fields = {name.lower() for name, _ in second["headers"]}
    return compare("plain request", (False, "/plain"), (second["tls"], second["path"])) + \
        (["a Referer went from https to http"] if "referer" in fields else [])


NO_REPLY = "the request got no reply, and it is not sent again"
CONFLICTING_LENGTH = "the reply's Content-Length fields disagree"
HEADER_TOO_LARGE = "the reply's header is too large"

def certificate_problem(reason):
    return re.compile(r'Wystąpił błąd: Post "https://[^"]+/": TLS certificate verification failed: '
                      r'SSL certificate problem: ' + re.escape(reason) + r'\n')


# What the release's libcurl (8.14) keeps over HTTP/2 and Debian 12's 7.88 loses.
RELEASE_CURL = (8, 14)
EARLY_PAGE = "odpowiedź, zanim treść zapytania dotarła"
EARLY_NO_REPLY = re.compile(r'Wystąpił błąd: Post "https://[^"]+/next": HTTP/2 stream \d+ was closed cleanly, '
                            r'but before getting +all response header fields, treated as error\n')

class ByLibcurl:
    """A failure whose description is libcurl's own words, which its versions word differently: the
    text of Debian 12's libcurl, and that of the release's."""

    def __init__(self, older, release):
        self.older, self.release = older, release

    def pick(self, libcurl):
        return self.release if libcurl >= RELEASE_CURL else self.older


CERTIFICATE_PROBLEM = re.compile(r'Wystąpił błąd: Post "https://[^"]+/": TLS certificate verification failed: '
                                 r'(SSL certificate problem: .+|SSL: no alternative certificate subject name .+)\n')
CONNECT_FAILED = ByLibcurl(*(re.compile(r'Wystąpił błąd: Post "https://([^"]+)/": Failed to connect to \1 port 443 '
                                       r'after \d+ ms: ' + cause + r'\n')
                            for cause in ("Couldn't connect to server", "Could not connect to server")))
# Connecting for one request has the whole 30 s, as the exchange has. libcurl words the end in one of
# four ways, by which of its checks notices first and whether connecting's limit or the exchange's
# (a few milliseconds shorter, since it counts from before the program's own set-up) is nearer.
CONNECT_TIMED_OUT = re.compile(r'Wystąpił błąd: Post "https://([^"]+)/": (Failed to connect to \1 port 443 after '
                               r'(29|30)\d{3} ms: Timeout was reached|Connection timed out after (29|30)\d{3} milliseconds|'
                               r'Connection timeout after (29|30)\d{3} ms|'
                               r'Operation timed out after (29|30)\d{3} milliseconds with 0 bytes received)\n')
# The bounds of the three limits, measured from the first connection attempt to the program's end:
# the limit itself, and the program's checks of it (libcurl calls back at least once a second) and
# its exit after it.
HANDSHAKE_LIMIT = (10, 12)
OVERALL_LIMIT = (29.5, 32)
# A silent address of a name keeps half of connecting's 30 s; libcurl 7.88 moves on at its next
# wake-up after that, up to a second later.
SILENT_SHARE = (14.5, 16.5)

# The addresses the service's name stands for in the cases with `machines`, in the order the name
# gives them. The resolver sorts a name's addresses by how long a prefix each shares with the source
# address (127.0.0.1); these two share the same length, so the hosts file's order stands. What an
# address does: "live", the scenario service listens there; "refusing", nothing does, and the
# kernel answers a connection attempt at once with a reset; "silent", a listener whose accept queue
# is full, so the kernel drops every connection attempt without a word, as a machine that is gone.
MACHINES = ["127.0.0.2", "127.0.0.3"]

CASES = [
    case("200 with a word", "ok-word", OK + "przyjęto\n", checks=[h2_fields]),
    case("200 over HTTP/1.1", "ok-word", OK + "przyjęto\n", alpn="http/1.1", checks=[http1_fields]),
    case("200 with an empty body", "ok-empty", OK + "\n"),
    case("201 is not success", "created", ERROR + "utworzono\n"),
    case("204 is not success", "no-content", ERROR + "\n"),
    case("500 page shown whole", "server-error", ERROR + "<html>\n<body>Błąd serwera</body>\n</html>\n\n"),
    case("no answer sends nothing", "ok-word", "", answer=b"n\n", requests=0),
    *[case(f"{status} becomes a GET", f"redirect-{status}", OK + "dotarło\n", requests=2,
           checks=[redirected_as("GET", False)]) for status in (301, 302, 303)],
    *[case(f"{status} repeats the POST", f"redirect-{status}", OK + "dotarło\n", requests=2,
           checks=[redirected_as("POST", True)]) for status in (307, 308)],
    case("307 over HTTP/1.1", "redirect-307", OK + "dotarło\n", alpn="http/1.1", requests=2,
         checks=[redirected_as("POST", True)]),
    case("absolute Location", "redirect-absolute", OK + "dotarło\n", requests=2),
    case("redirect from https to http drops the Referer", "redirect-to-http", OK + "zwykłe http\n", requests=2,
         checks=[no_referer_to_http]),
    case("redirect loop stops after ten requests", "redirect-loop",
         failure("stopped after 10 redirects", "/loop/10"), requests=10),
    case("redirect without Location is the final reply", "redirect-no-location", ERROR + "brak lokalizacji\n"),
    case("large redirect body is dropped", "redirect-big-body", OK + "dotarło\n", requests=2),
    case("gzip in any letter case is decompressed", "gzip", OK + "skompresowana odpowiedź\n"),
    case("deflate is shown as sent", "deflate", OK.encode() + zlib.compress(b"nie rozpakowuj") + b"\n"),
    case("gzip bomb stops at the body limit", "gzip-bomb", OK.encode() + b"A" * MIB + b"\n"),
    case("endless body stops at the body limit", "endless", OK.encode() + b"x" * MIB + b"\n"),
    case("five informational replies are skipped", "info-5", OK + "po pięciu\n"),
    case("six informational replies fail", "info-6", failure("too many 1xx informational replies")),
    # Nothing is sent twice: a request that got no reply is the failure, whatever the protocol allows.
    case("refused stream is not sent again", "refused-stream", failure(NO_REPLY), alpn="h2"),
    case("refused stream after a redirect is not sent again", "refused-after-redirect",
         failure(NO_REPLY, "{url}next"), alpn="h2", requests=2, checks=[redirected_as("POST", True)]),
    case("reset stream is not sent again", "reset-stream",
         failure("HTTP/2 stream 1 was not closed cleanly: INTERNAL_ERROR (err 2)"), alpn="h2"),
    # libcurl 8 calls a TLS connection that ends without its closing alert what it is, a truncation.
    case("connection ending after the request over HTTP/1.1", "die-after-request",
         ByLibcurl(failure("Empty reply from server"),
                   re.compile(r'Wystąpił błąd: Post "https://[^"]+/": OpenSSL SSL_read: OpenSSL/[0-9.]+: '
                              r'error:0A000126:SSL routines::unexpected eof while reading, errno \d+\n')),
         alpn="http/1.1"),
    case("connection ending after the request over HTTP/2", "die-after-request",
         ByLibcurl(failure("HTTP/2 stream 1 was not closed cleanly before end of the underlying stream"),
                   failure("Error in the HTTP2 framing layer")), alpn="h2"),
    case("connection ending after the repeated request over HTTP/1.1", "die-after-redirect",
         failure(NO_REPLY, "{url}next"), alpn="http/1.1", requests=2, checks=[redirected_as("POST", True)]),
    case("connection ending after the repeated request over HTTP/2", "die-after-redirect",
         # The stream's number depends on whether the connection was reused; under Wine it was not.
         ByLibcurl(re.compile(r'Wystąpił błąd: Post "https://[^"]+/next": '
                              r'HTTP/2 stream [13] was not closed cleanly before end of the underlying stream\n'),
                   failure("Error in the HTTP2 framing layer", "{url}next")),
         alpn="h2", requests=2, checks=[redirected_as("POST", True)]),
    # A body cut short is the part that arrived, whatever the protocol, and whether the end came a
    # moment later or in the same read as the part.
    *[case(f"body cut short over {name}", "short-body", OK + "początek\n", alpn=alpn)
      for name, alpn in (("HTTP/1.1", "http/1.1"), ("HTTP/2", "h2"))],
    case("body cut short over HTTP/1.1, the part and the end together", "short-body-together", OK + "początek\n",
         alpn="http/1.1"),
    case("body cut short over HTTP/2, the part and the end together", "short-body-together", OK + "początek\n",
         alpn="h2", libcurl=RELEASE_CURL),
    # A whole reply given before the body was read, then RST_STREAM with NO_ERROR, is the reply
    # (apache2, caddy and lighttpd answer so): the service answers the POST repeated after a 307
    # while the program cannot yet send, or is sending, its body. A reset before the reply's head
    # stays a failure; another code, or NO_ERROR before the body's end, only cuts the body short,
    # like any failure while the body is read.
    case("whole early reply before the body, then NO_ERROR", "early-before-body", OK + EARLY_PAGE + "\n",
         alpn="h2", requests=2, body="early", libcurl=RELEASE_CURL),
    case("whole early reply during the body, then NO_ERROR", "early-during-body", OK + EARLY_PAGE + "\n",
         alpn="h2", requests=2, body="early", libcurl=RELEASE_CURL),
    case("early redirect before the body is followed", "early-before-body-redirect", OK + "dotarło\n", alpn="h2",
         requests=3, body="early", libcurl=RELEASE_CURL),
    case("early 307 before the body is followed", "early-before-body-307", OK + EARLY_PAGE + "\n", alpn="h2",
         requests=3, body="early", libcurl=RELEASE_CURL),
    case("whole early reply, then CANCEL", "early-before-body-cancel", OK + EARLY_PAGE + "\n", alpn="h2", requests=2,
         body="early", libcurl=RELEASE_CURL),
    case("NO_ERROR before the early reply is whole", "early-before-body-incomplete",
         OK.encode() + EARLY_PAGE.encode()[:len(EARLY_PAGE.encode()) // 2] + b"\n", alpn="h2",
         requests=2, body="early", libcurl=RELEASE_CURL),
    case("NO_ERROR before any reply fails", "early-before-body-no-reply", EARLY_NO_REPLY, alpn="h2", requests=2,
         body="early"),
    case("gzip in several members is decompressed whole", "gzip-members", OK + "pierwszy drugi\n"),
    case("bytes after the gzip data end the body", "gzip-garbage", OK + "pierwszy \n"),
    case("two different Content-Length fields fail", "content-length-two", failure(CONFLICTING_LENGTH),
         alpn="http/1.1"),
    case("a Content-Length list of different values fails", "content-length-list", failure(CONFLICTING_LENGTH),
         alpn="http/1.1"),
    case("repeated equal Content-Length values are one", "content-length-same", OK + "pięć\n", alpn="http/1.1"),
    case("one 2 MB header field is too large", "header-field-2mb", failure(HEADER_TOO_LARGE), alpn="http/1.1"),
    case("a 2 MB block of header fields is too large", "header-block-2mb", failure(HEADER_TOO_LARGE),
         alpn="http/1.1"),
    case("control bytes in the last Location are escaped", "redirect-loop-control",
         failure("stopped after 10 redirects", "/loop/10\\x1b[2J\\x07\\x0dkoniec"), alpn="http/1.1", requests=10),
    case("control bytes in an unreadable Location are escaped", "location-control",
         failure('failed to read the Location field "/\\x1b]0;tytul\\x07dalej"'), alpn="http/1.1"),
    case("plain HTTP on the TLS port", "plain-http", failure("http: server gave HTTP response to HTTPS client"),
         requests=0),
    case("certificate for another host", "ok-word", CERTIFICATE_PROBLEM, cert="other-host", requests=0),
    case("expired certificate", "ok-word", CERTIFICATE_PROBLEM, cert="expired", requests=0),
    case("untrusted certificate", "ok-word", CERTIFICATE_PROBLEM, cert="untrusted", requests=0),
    # As strict as Debian's and Ubuntu's own OpenSSL (security level 2), on Windows too.
    case("1024-bit RSA key", "ok-word", certificate_problem("EE certificate key too weak"), cert="rsa-1024",
         requests=0),
    case("certificate made for clients only", "ok-word", certificate_problem("unsuitable certificate purpose"),
         cert="client-only", requests=0),
    # OpenSSL's configuration file still rules the connection, though the digest does not read it:
    # one that asks for security level 3 (128 bits) refuses the service's 2048-bit RSA key (112). (On
    # Windows the system's chain engine, not OpenSSL's, judges the chain.)
    case("OpenSSL's configuration file is honoured", "ok-word", certificate_problem("EE certificate key too weak"),
         env={"OPENSSL_CONF": "{folder}/strict-openssl.cnf"}, requests=0, platforms=("posix",)),
    case("proxy with credentials", "ok-word", OK + "przyjęto\n", env={"HTTPS_PROXY": proxied()}, proxy="used"),
    case("lower-case https_proxy when the upper-case one is empty", "ok-word", OK + "przyjęto\n",
         env={"HTTPS_PROXY": "", "https_proxy": proxied()}, proxy="used"),
    case("proxy refusing the credentials", "ok-word",
         re.compile(r'Wystąpił błąd: Post "https://[^"]+/": .*407.*\n'),
         env={"HTTPS_PROXY": proxied(password=WRONG_PASSWORD)}, proxy="refused", requests=0),
    case("NO_PROXY reaches the service directly", "ok-word", OK + "przyjęto\n",
         env={"HTTPS_PROXY": proxied(), "NO_PROXY": "localhost, .example"}, proxy="unused"),
    case("unreadable proxy address is ignored", "ok-word", OK + "przyjęto\n",
         env={"HTTPS_PROXY": "http://[nie adres"}),
    # The three limits of time; each waits out its limit.
    case("stalled header hits the overall limit", "stall-header",
         re.compile(r'Wystąpił błąd: Post "https://[^"]+/": Operation timed out after (29|30)\d{3} milliseconds .*\n'),
         slow=True, lasts=OVERALL_LIMIT),
    case("stalled body shows the part received", "stall-body", OK + "część odpowiedzi\n", slow=True,
         lasts=OVERALL_LIMIT),
    case("stalled handshake ends at the handshake's limit", "hold-tls", failure("TLS handshake timeout"),
         requests=0, slow=True, lasts=HANDSHAKE_LIMIT),
    case("handshake trickling a byte every 0.5 s ends at the handshake's limit", "trickle-tls",
         failure("TLS handshake timeout"), requests=0, slow=True, lasts=HANDSHAKE_LIMIT),
    case("proxy that never answers CONNECT ends at connecting's limit", "ok-word", CONNECT_TIMED_OUT,
         env={"HTTPS_PROXY": proxied()}, proxy="stalled", requests=0, slow=True, lasts=OVERALL_LIMIT),
    # A real proxy holds the tunnel's CONNECT while its own connection to a service that is gone waits.
    case("tinyproxy holding CONNECT to a silent service ends at connecting's limit", "ok-word", CONNECT_TIMED_OUT,
         env={"HTTPS_PROXY": proxied(user=None)}, proxy="tinyproxy", machines=("silent",), refused=0, requests=0,
         slow=True, lasts=OVERALL_LIMIT),
    # A front whose accept queue is full drops connection attempts; the kernel's retries carry the one
    # request through within connecting's 30 s: after 11 s where Linux retries a few times a second
    # apart first (net.ipv4.tcp_syn_linear_timeouts: after 1, 2, 3, 4, 5, 7 and 11 s), after 15 s where
    # it doubles from the start (1, 3, 7, 15 s).
    case("connection attempts dropped for 8 s: sent once, when one gets through", "ok-word", OK + "przyjęto\n",
         slow=True, drop_syns_for=8, lasts=(8, 18)),
    # The service's name stands for two machines. One that cannot be reached has not seen the request,
    # so the program goes on to the next address; the one request is sent once, and the user hears
    # only of the outcome. A machine that is gone answers nothing: the next address is still tried
    # after its half of connecting's time, and a name with none that answers fails when connecting's
    # time is up.
    *[case(f"{' then '.join(machines)}: {outcome}", "ok-word", reply, machines=machines, refused=refused,
           requests=requests, slow=slow, next_after=next_after, lasts=lasts)
      for machines, refused, requests, reply, outcome, slow, next_after, lasts in [
          (("refusing", "live"), 1, 1, OK + "przyjęto\n", "sent once to the second", False, (0, 1.5), None),
          (("live", "refusing"), 0, 1, OK + "przyjęto\n", "sent once to the first", False, None, None),
          (("refusing", "refusing"), 2, 0, CONNECT_FAILED, "one failure", False, (0, 1.5), None),
          (("silent", "live"), 0, 1, OK + "przyjęto\n", "sent once to the second", True, SILENT_SHARE,
           (SILENT_SHARE[0], SILENT_SHARE[1] + 1.5)),
          (("silent", "silent"), 0, 0, CONNECT_TIMED_OUT, "one failure at connecting's limit", True, SILENT_SHARE,
           OVERALL_LIMIT),
          (("silent",), 0, 0, CONNECT_TIMED_OUT, "one failure at connecting's limit", True, None, OVERALL_LIMIT),
      ]],
    # Through a proxy, the addresses tried are the proxy's.
    case("proxy's name, silent then live: sent once through the second", "ok-word", OK + "przyjęto\n",
         env={"HTTPS_PROXY": proxied(host=PROXY_HOST)}, proxy="used", machines=("silent", "live"),
         machines_of="proxy", refused=0, slow=True, next_after=SILENT_SHARE),
]


STRICT_OPENSSL_CONF = """openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_section
[ssl_section]
system_default = system_default_section
[system_default_section]
CipherString = DEFAULT@SECLEVEL=3
"""


def read_log(path):
    if not os.path.exists(path):
        return []
    with open(path) as file:
        return [json.loads(line) for line in file if line.strip()]


def tcp_counters():
    """Two of the namespace's own TCP counters: connection attempts answered with a reset, and those
    dropped because an accept queue was full. (Not the connections started: libcurl on Windows makes
    one to 127.0.0.1 for itself.)"""
    values = {}
    for path in ("/proc/net/snmp", "/proc/net/netstat"):
        with open(path) as file:
            lines = file.read().splitlines()
        for names, numbers in zip(lines[::2], lines[1::2]):
            kind = names.split(":")[0]
            values.update({f"{kind}.{name}": int(number)
                           for name, number in zip(names.split()[1:], numbers.split()[1:])})
    return values["Tcp.AttemptFails"], values["TcpExt.ListenOverflows"]


@contextlib.contextmanager
def several_machines(machines, folder, host, port):
    """`host` mapped to one address per machine for the case, and the silent machines made; yields
    the address a live machine's server listens on (127.0.0.1, off the name, when none is live)."""
    hosts = os.path.join(folder, "hosts")
    with open(hosts) as file:
        usual = file.read()
    addresses = MACHINES[:len(machines)]
    sockets = []
    try:
        # Rewritten in place, since this very file is mounted over /etc/hosts.
        with open(hosts, "w") as file:
            file.write("".join(line + "\n" for line in usual.splitlines() if not line.endswith(f" {host}")))
            file.write("".join(f"{address} {host}\n" for address in addresses))
        for machine, address in zip(machines, addresses):
            if machine == "silent":
                # The queue of a listener with no backlog holds one connection that nobody accepts.
                sockets.append(socket.create_server((address, port), backlog=0))
                sockets.append(socket.create_connection((address, port), timeout=5))
        yield next((address for machine, address in zip(machines, addresses) if machine == "live"), "127.0.0.1")
    finally:
        for open_socket in sockets:
            open_socket.close()
        with open(hosts, "w") as file:
            file.write(usual)


class ConnectionAttempts:
    """The connection attempts (TCP SYNs) made to a port on the loopback link while the watch runs,
    read off the link itself: when the first one to each address passed. What the program prints
    cannot tell when it moved on to another address."""

    SYN, ACK = 0x02, 0x10

    def __init__(self, port, after_first=None):
        """after_first: (seconds, action), the action run that long after the first attempt."""
        self.port = port
        self.first = {}  # address: time.monotonic() of its first attempt, in the order first tried
        self.count = 0  # attempts in all, retransmitted SYNs included
        self.after_first = after_first
        self.timer = None
        self.link = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))  # IPv4
        self.link.bind(("lo", 0))
        self.link.settimeout(0.1)
        self.running = True
        self.reader = threading.Thread(target=self.read)
        self.reader.start()

    def read(self):
        while self.running:
            try:
                packet, (_, _, kind, _, _) = self.link.recvfrom(128)
            except TimeoutError:
                continue
            # Loopback shows each packet twice: as sent, and as received.
            if kind == socket.PACKET_OUTGOING:
                continue
            seen = time.monotonic()
            header = (packet[0] & 0x0F) * 4
            if len(packet) < header + 14 or packet[9] != socket.IPPROTO_TCP:
                continue
            port = struct.unpack("!H", packet[header + 2:header + 4])[0]
            if port == self.port and packet[header + 13] & (self.SYN | self.ACK) == self.SYN:
                self.first.setdefault(socket.inet_ntoa(packet[16:20]), seen)
                self.count += 1
                if self.after_first and not self.timer:
                    self.timer = threading.Timer(*self.after_first)
                    self.timer.start()

    def stop(self):
        """{address: time of its first attempt}, in the order first tried."""
        self.running = False
        self.reader.join()
        self.link.close()
        if self.timer:
            self.timer.cancel()
        return self.first


TINYPROXY_CONF = """Port {port}
Listen 127.0.0.1
Timeout 600
ConnectPort 443
LogFile "{log}"
LogLevel Connect
PidFile "{folder}/tinyproxy.pid"
"""


def start_tinyproxy(logs):
    """Debian's tinyproxy on the proxy's port, in the foreground; its log."""
    conf, log = os.path.join(logs, "tinyproxy.conf"), os.path.join(logs, "tinyproxy.log")
    with open(conf, "w") as file:
        file.write(TINYPROXY_CONF.format(port=PROXY_PORT, log=log, folder=logs))
    process = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    for _ in range(100):
        with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", PROXY_PORT), timeout=1):
            return process, log
        time.sleep(0.05)
    process.kill()
    raise RuntimeError(f"tinyproxy did not start: {process.communicate()[1]!r}")


def tinyproxy_tunnels(log):
    """The CONNECT requests in tinyproxy's log, as the scenario proxy logs them."""
    with open(log, errors="replace") as file:
        return [{"method": "CONNECT", "target": found.group(1), "headers": []}
                for found in re.finditer(r"Request \(file descriptor \d+\): CONNECT (\S+) HTTP/1\.1", file.read())]


# Drops connection attempts to a port where they arrive, as a remote machine's full queue would.
DROP_SYNS = """table inet zorvik_dropped_syns {{
  chain input {{
    type filter hook input priority 0; policy accept;
    tcp dport {port} tcp flags & (syn | ack) == syn drop
  }}
}}
"""


@contextlib.contextmanager
def dropped_syns(port):
    """Connection attempts to `port` dropped until the action yielded is called, or the block ends."""
    subprocess.run(["nft", "-f", "-"], input=DROP_SYNS.format(port=port), text=True, check=True)
    lock, lifted = threading.Lock(), []

    def lift():
        with lock:
            if not lifted:
                lifted.append(True)
                subprocess.run(["nft", "delete", "table", "inet", "zorvik_dropped_syns"], check=True)
    try:
        yield lift
    finally:
        lift()


def run_case(c, launch, folder, service_host, libcurl):
    """The problems found, and a note on what was measured."""
    url = f"https://{service_host}/"
    env = {name: value.replace("{folder}", folder) for name, value in c["env"].items()}
    logs = tempfile.mkdtemp(dir=folder)
    service_log, proxy_log = os.path.join(logs, "service.jsonl"), os.path.join(logs, "proxy.jsonl")
    port = PROXY_PORT if c["machines_of"] == "proxy" else 443
    machines = several_machines(c["machines"], folder, PROXY_HOST if port == PROXY_PORT else service_host, port) \
        if c["machines"] else contextlib.nullcontext("127.0.0.1")
    attempts = {}
    with machines as address:
        service_address, proxy_address = ("127.0.0.1", address) if port == PROXY_PORT else (address, "127.0.0.1")
        service = start_node(["--scenario", c["scenario"], "--cert", os.path.join(folder, f"{c['cert']}.pem"),
                              "--key", os.path.join(folder, f"{c['cert']}.key"), "--host", service_address,
                              "--port", "443", "--alpn", c["alpn"]], service_log)
        if c["proxy"] == "tinyproxy":
            proxy, proxy_log = start_tinyproxy(logs)
        else:
            proxy = start_node(["--proxy", *(["--stall"] if c["proxy"] == "stalled" else []), "--host", proxy_address,
                                "--port", str(PROXY_PORT), "--user", PROXY_USER, "--password", PROXY_PASSWORD],
                               proxy_log)
        # The first attempt goes to the proxy when there is one.
        watched = PROXY_PORT if c["proxy"] not in (None, "unused") else port
        drops = dropped_syns(watched) if c["drop_syns_for"] else contextlib.nullcontext(None)
        watch, syns = None, 0
        try:
            with drops as lift:
                watch = ConnectionAttempts(watched, (c["drop_syns_for"], lift) if lift else None) \
                    if c["machines"] or c["lasts"] else None
                before = tcp_counters()
                outcome = launch.run([SOLUTION], stdin=c["answer"], now=WITHIN_STAGE, cwd=folder, timeout=60,
                                     extra_env=env)
                ended = time.monotonic()
                refused, dropped = (after - earlier for after, earlier in zip(tcp_counters(), before))
        finally:
            if watch:
                syns = watch.count
                attempts = watch.stop()
            stop(service)
            stop(proxy)
    requests = read_log(service_log)
    tunnels = tinyproxy_tunnels(proxy_log) if c["proxy"] == "tinyproxy" else read_log(proxy_log)

    problems, note, tried = [], "", list(attempts)
    if c["machines"]:
        problems += compare("connection attempts refused", c["refused"], refused)
        if "silent" in c["machines"] and dropped == 0:
            problems.append("no connection attempt reached a silent machine")
        if watched == port:  # the attempts seen are the program's own to the machines
            problems += compare("first address tried", MACHINES[0], tried[0] if tried else None)
    if c["next_after"] is not None:
        if len(tried) < 2:
            problems.append(f"the second address was never tried (attempts: {attempts})")
        else:
            after = attempts[MACHINES[1]] - attempts[MACHINES[0]]
            note += f", second address tried {after:.2f} s after the first"
            least, most = c["next_after"]
            if not least <= after <= most:
                problems.append(f"the second address was tried {after:.2f} s after the first, not within "
                                f"{least} to {most} s")
    if c["lasts"] is not None:
        least, most = c["lasts"]
        if not tried:
            problems.append("no connection attempt was seen")
        else:
            lasted = ended - min(attempts.values())
            note += f", {lasted:.2f} s from the first connection attempt to the end"
            if not least <= lasted <= most:
                problems.append(f"the program ended {lasted:.2f} s after its first connection attempt, not within "
                                f"{least} to {most} s")
    if c["drop_syns_for"]:
        note += f", {syns} connection attempts"
        # The first attempt and at least its retries after 1, 3 and 7 s are dropped; a later one gets through.
        if syns < 5:
            problems.append(f"{syns} connection attempts were seen, not at least four dropped and one more")
    prefix = (f"{SOLUTION}: {DIGEST}\n" + asked(SEND_QUESTION)).encode()
    suffix = asked(CLOSING_PROMPT).encode()
    stdout = outcome.stdout
    if not (stdout.startswith(prefix) and stdout.endswith(suffix)):
        problems.append(f"the dialogue around the reply differs: {stdout[:300]!r} ... {stdout[-100:]!r}")
    reply = stdout[len(prefix):len(stdout) - len(suffix)]
    expected = c["reply"]
    if isinstance(expected, ByLibcurl):
        expected = expected.pick(libcurl)
    if isinstance(expected, re.Pattern):
        if not expected.fullmatch(reply.decode("utf-8", "replace")):
            problems.append(f"reply {reply[:300]!r} does not match {expected.pattern!r}")
    else:
        expected = expected.replace("{url}", url).encode() if isinstance(expected, str) else expected
        if reply != expected:
            problems.append(f"reply differs:\n  expected {expected[:300]!r}\n  actual   {reply[:300]!r}"
                            f" ({len(expected)} and {len(reply)} bytes)")
    problems += compare("stderr", b"", outcome.stderr)
    problems += compare("exit status", 0, outcome.status)
    if PROXY_PASSWORD.encode() in stdout or WRONG_PASSWORD.encode() in stdout:
        problems.append("a proxy password reached the output")

    problems += compare("requests received", c["requests"], len(requests))
    if requests:
        first = requests[0]
        problems += compare("first request", ("POST", "/"), (first["method"], first["path"]))
        problems += compare("first request's body", DOCUMENT, base64.b64decode(first["body_base64"]))
    if c["body"] == "early":
        repeated = requests[1] if len(requests) > 1 else {"method": None, "path": None, "body_base64": None}
        problems += compare("the POST answered early", ("POST", "/next"), (repeated["method"], repeated["path"]))
        received = base64.b64decode(repeated["body_base64"] or "")
        if not DOCUMENT.startswith(received) or received == DOCUMENT:
            problems.append(f"the service answered early, having received {received!r}, not a part of the body")
    for request in requests:
        text = json.dumps(request, ensure_ascii=False)
        if "tajne" in text or "rozwiazanie" in text or base64.b64encode(CONTENTS).decode() in text:
            problems.append(f"a request names the file: {text[:300]}")
    for check in c["checks"]:
        if len(requests) >= 2 or check in (http1_fields, h2_fields):
            problems += check(requests, service_host) if requests else ["no request to check"]

    if c["proxy"] is None or c["proxy"] == "unused":
        problems += compare("CONNECT requests", 0, len(tunnels))
    else:
        connects = [t for t in tunnels if t["method"] == "CONNECT"]
        if len(connects) != 1:
            problems.append(f"expected one CONNECT, the proxy saw {tunnels}")
        else:
            fields = {name.lower(): value for name, value in connects[0]["headers"]}
            problems += compare("CONNECT target", f"{service_host}:443", connects[0]["target"])
            if c["proxy"] == "used":
                credentials = base64.b64encode(f"{PROXY_USER}:{PROXY_PASSWORD}".encode()).decode()
                problems += compare("Proxy-Authorization", f"Basic {credentials}", fields.get("proxy-authorization"))
    return problems, note


def trust_in_wine(folder, import_root):
    """A Wine prefix of the namespace's own, with the test CA in its registry Root store. Wine's sockets
    are made by the wineserver, so it must run inside the namespace too."""
    wine = os.path.join(HERE, "..", "windows")
    subprocess.run([os.path.join(wine, "wine-prefix.sh"), "start"], check=True)
    der = os.path.join(folder, "ca.der")
    openssl("x509", "-in", "ca.pem", "-outform", "DER", "-out", der, cwd=folder)
    subprocess.run([os.path.join(wine, "wine.sh"), import_root, der], check=True)
    return lambda: subprocess.run([os.path.join(wine, "wine-prefix.sh"), "stop"], check=True)


def inside(options):
    launch = launch_for(options.program, options.launcher)
    tally = Tally()
    with tempfile.TemporaryDirectory() as folder:
        isolate(folder, options.service_host)
        finish = trust_in_wine(folder, os.path.abspath(options.import_root)) if options.platform == "windows" else (lambda: None)
        with open(os.path.join(folder, SOLUTION), "wb") as file:
            file.write(CONTENTS)
        with open(os.path.join(folder, "strict-openssl.cnf"), "w") as file:
            file.write(STRICT_OPENSSL_CONF)
        libcurl = tuple(int(part) for part in options.libcurl.split(".")[:2])
        for c in CASES:
            if c["slow"] != options.slow or options.only not in c["name"] or options.platform not in c["platforms"]:
                continue
            if libcurl < c["libcurl"]:
                print(f"skipped {c['name']}: holds from libcurl {'.'.join(map(str, c['libcurl']))}, the release's;"
                      f" this program has {options.libcurl}")
                continue
            started = time.monotonic()
            problems, note = run_case(c, launch, folder, options.service_host, libcurl)
            tally.check(f"{c['name']} ({time.monotonic() - started:.1f} s{note})", problems)
        finish()
    return tally.finish()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--service-host", required=True, help="the host of the address built into the program")
    parser.add_argument("--launcher", default="", help="command put in front of the program, e.g. a Wine loader")
    parser.add_argument("--platform", choices=["posix", "windows"], default="posix")
    parser.add_argument("--import-root", help="Windows tool that trusts a CA in the Wine prefix")
    parser.add_argument("--libcurl", required=True, help="the version of the libcurl the program is built on")
    parser.add_argument("--slow", action="store_true", help="run the cases that wait out a time limit instead")
    parser.add_argument("--only", default="")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.inside:
        return inside(options)
    return run_inside(__file__, sys.argv[1:], "the network tests")


if __name__ == "__main__":
    sys.exit(main())
