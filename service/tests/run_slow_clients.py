#!/usr/bin/env python3
"""One address holding the site's connections open slowly, against the organisers' deployment as
docs/service.md installs it: Debian's own nginx.conf with service/deploy/nginx-limits.sh applied to
it, the shipped site, and the firewall's cap on connections per client
(service/deploy/nftables-zorvik.nft, included from Debian's /etc/nftables.conf) on the server's
machine. The server, an attacker and the clients are network namespaces on one bridge (the clients'
is this test's own), each with an IPv4 and an IPv6 address.

First the cap alone (a listener that only holds connections): one address, and two addresses of one
IPv6 /64, get exactly the cap and then TCP resets, while another address still gets in, and a
connection let go makes room again. Then slowhttptest attacks from the attacker's one address: slow
heads (slowloris), slow bodies and slow reads, each for a few tens of seconds. Meanwhile real
submissions from the clients' address, each on a new TLS connection, must be answered 200 within 1 s:
at least 99 % of them. The share, the reasons of the failures, the attacker's connections the server
held at most, and nginx's complaints are printed.

--form before runs the same against the layout in which the fault was found (Debian's nginx.conf as
the package ships it, no cap, the site's earlier 10 s header timeout); its figures are the point, and
its checks are expected to fail. Other forms leave out one change or another. Needs root (namespaces)."""

import argparse
import concurrent.futures
import csv
import http.client
import json
import os
import re
import resource
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

from zorvik_testing.machines import Network
from zorvik_testing.nginx import FOREGROUND, start_nginx, stop_nginx, write_configuration
from zorvik_testing.private_network import isolate, run_inside
from zorvik_testing.service import ACCEPTED, Service, Tally, compare, submission

HERE = os.path.dirname(os.path.abspath(__file__))
DEPLOY = os.path.normpath(os.path.join(HERE, "..", "deploy"))
LIMITS_SCRIPT = os.path.join(DEPLOY, "nginx-limits.sh")
FIREWALL = os.path.join(DEPLOY, "nftables-zorvik.nft")
DEBIAN_NGINX = "/etc/nginx/nginx.conf"
DEBIAN_NFTABLES = "/etc/nftables.conf"
HOST = "zgloszenia.zorvik.test"

# Everything is on-link in one /48; the attacker's IPv6 addresses share a /64 that nobody else is in.
CLIENTS, SERVER, ATTACKER = "10.79.0.10", "10.79.0.1", "10.79.0.2"
CLIENTS6, SERVER6 = "fd79:0:0:1::10", "fd79:0:0:1::1"
ATTACKER6 = ("fd79:0:0:2::2", "fd79:0:0:2::3")
# systemd's default for a service such as Debian's nginx.service: a soft limit of 1,024 open files (the
# hard limit stays this test's own: raising it may not be allowed here).
SYSTEMD_NOFILE = "--nofile=1024:"

GOAL_SHARE, GOAL_SECONDS = 0.99, 1.0  # of the real submissions during an attack: a 200 within 1 s
PROBES_PER_SECOND = 8
# An attack that the server never held this many connections of did not test anything.
ATTACK_FLOOR = 200
# The kernel lists a namespace's sockets bucket by bucket, not at one instant: a reading taken while
# connections end and others begin may show a few more than were ever open at once.
READING_SLACK = 0.01

# The attacks: slowhttptest's mode and its own options. Each opens connections at 400 a second for the
# whole run (nginx ends the slow ones, the attacker keeps opening), sends its next bit every 3 s.
ATTACKS = [
    ("slow heads (slowloris)", ["-H", "-i", "3", "-x", "24"]),
    # A body under the site's 1 KiB, of the one content type the service reads a body for: nginx passes
    # it on as it arrives, and the service must wait for it.
    ("slow bodies", ["-B", "-t", "POST", "-f", "application/json", "-s", "1000", "-i", "3", "-x", "10"]),
    ("slow reads", ["-X", "-k", "10", "-w", "1", "-y", "64", "-n", "3", "-z", "16"]),
]
ATTACK_RATE = 400

FORMS = {  # name: (nginx-limits.sh applied, the firewall's cap loaded, the site's header timeout if not its own)
    "deployed": (True, True, None),
    # The layout in which the fault was found: the site's header timeout was 10 s then.
    "before": (False, False, "10s"),
    "debian": (False, False, None),
    "limits-only": (True, False, None),
    "cap-only": (False, True, None),
}

# nginx-limits.sh on what an nginx.conf may hold: (case, given, the file afterwards or None for a refusal)
LIMITS_CASES = [
    ("Debian's layout", "user www-data;\nevents {\n\tworker_connections 768;\n\t# multi_accept on;\n}\nhttp {\n}\n",
     "user www-data;\nworker_rlimit_nofile 8192;\nevents {\n\tworker_connections 4096;\n\t# multi_accept on;\n}\n"
     "http {\n}\n"),
    ("higher values kept", "worker_rlimit_nofile 100000;\nevents { worker_connections 16384; }\n",
     "worker_rlimit_nofile 100000;\nevents { worker_connections 16384; }\n"),
    ("one line, comments left alone", "worker_rlimit_nofile 100; # worker_rlimit_nofile 5;\n"
     "events { worker_connections 16; } # worker_connections 2;\n",
     "worker_rlimit_nofile 8192; # worker_rlimit_nofile 5;\nevents { worker_connections 4096; } "
     "# worker_connections 2;\n"),
    ("both missing", "events {\n}\n", "worker_rlimit_nofile 8192;\nevents {\n\tworker_connections 4096;\n}\n"),
    ("no events block to add to", "# events {\nhttp {\n}\n", None),
]

# On the server: holds every connection it is given until its client lets go, and resets one whose
# client sends anything, as nginx resets a connection whose head timed out.
HOLDER = r"""
import selectors, socket, struct
listener = socket.create_server(("::", 443), family=socket.AF_INET6, dualstack_ipv6=True, backlog=4096)
selector = selectors.DefaultSelector()
selector.register(listener, selectors.EVENT_READ)
while True:
    for key, _ in selector.select():
        if key.fileobj is listener:
            connection, _ = listener.accept()
            selector.register(connection, selectors.EVENT_READ)
            continue
        connection = key.fileobj
        try:
            if connection.recv(4096):
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        selector.unregister(connection)
        connection.close()
"""

# On the attacker: connections to TARGET:443 from the SOURCES in turn, driven by commands on its input,
# each answered with a line of JSON:
#   open N    N new connections: how many were made, refused (a reset), or left unanswered
#   reset N   a byte on N of those held, which the server answers with a reset: how many it reset
#   reopen    new connections from the addresses and ports of those just reset
# At the end of its input it resets all it holds.
OPENER = r"""
import errno, json, select, socket, struct, sys, time
target, sources = sys.argv[1], sys.argv[2:]
family = socket.AF_INET6 if ":" in target else socket.AF_INET
held, gone = [], []

def connect(ends, seconds=3):
    waiting, outcome = {}, {"connected": 0, "refused": 0, "unanswered": 0, "other": 0}
    poll = select.poll()

    def settle(timeout):
        for descriptor, _ in poll.poll(timeout * 1000):
            s = waiting.pop(descriptor)
            poll.unregister(descriptor)
            error = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if error == 0:
                outcome["connected"] += 1
                held.append(s)
            else:
                outcome["refused" if error == errno.ECONNREFUSED else "other"] += 1
                s.close()
    for address, port in ends:
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((address, port))
        s.setblocking(False)
        s.connect_ex((target, 443))
        waiting[s.fileno()] = s
        poll.register(s, select.POLLOUT)
        # New ones one at a time, so that the count decides which: the first ones made, the rest refused.
        if port == 0:
            settle(seconds)
    deadline = time.monotonic() + seconds
    while waiting and time.monotonic() < deadline:
        settle(max(0, deadline - time.monotonic()))
    outcome["unanswered"] = len(waiting)
    for s in waiting.values():
        s.close()
    return outcome

for line in sys.stdin:
    command = line.split()
    if command[0] == "open":
        result = connect([(sources[n % len(sources)], 0) for n in range(int(command[1]))])
    elif command[0] == "reset":
        chosen, held[:] = held[:int(command[1])], held[int(command[1]):]
        gone[:] = [s.getsockname()[:2] for s in chosen]
        for s in chosen:
            s.setblocking(True)
            s.settimeout(3)
            s.send(b"x")
        result = {"reset": 0}
        for s in chosen:
            try:
                s.recv(1)
            except ConnectionResetError:
                result["reset"] += 1
            except OSError:
                pass
            s.close()
    elif command[0] == "reopen":
        result = connect(gone)
    print(json.dumps(result), flush=True)
for s in held:
    s.close()
"""


def firewall_cap():
    """The cap the shipped firewall file sets (both of its rules must agree)."""
    with open(FIREWALL) as file:
        caps = {int(word) for line in file if "ct count over" in line and not line.lstrip().startswith("#")
                for word in [line.split("ct count over")[1].split()[0]]}
    if len(caps) != 1:
        raise RuntimeError(f"{FIREWALL}: expected one cap in its rules, found {sorted(caps)}")
    return caps.pop()


def check_limits_script(tally, folder):
    problems = []
    for name, given, wanted in LIMITS_CASES:
        path = os.path.join(folder, "limits-case.conf")
        with open(path, "w") as file:
            file.write(given)
        runs = [subprocess.run([LIMITS_SCRIPT, path], capture_output=True, text=True) for _ in range(2)]
        with open(path) as file:
            result = file.read()
        if wanted is None:
            problems += compare(f"{name}: exit status, file", (1, given), (runs[0].returncode, result))
        else:
            # The second run finds nothing to do.
            problems += compare(f"{name}: exit statuses, file", (0, 0, wanted),
                                (runs[0].returncode, runs[1].returncode, result))
    tally.check("nginx-limits.sh raises both limits in any layout, keeps higher ones, and a second run changes "
                "nothing", problems)


# TCP states in /proc/net/tcp that hold a connection open (conntrack counts them too): all but
# TIME_WAIT (06), CLOSE (07) and LISTEN (0A). A slow reader's connection that nginx has given up on
# stays in FIN_WAIT1 (04) while its last bytes trickle out.
OPEN_STATES = {"01", "02", "03", "04", "05", "08", "09", "0B"}


def tcp_held(pid, remote, table="tcp"):
    """Open TCP connections to port 443 of the network namespace of process `pid` from `remote` (an
    IPv4 address; None for any), from its /proc/net/tcp (or tcp6)."""
    wanted = "" if remote is None else "%08X" % struct.unpack("<I", socket.inet_aton(remote))[0] + ":"
    try:
        with open(f"/proc/{pid}/net/{table}") as file:
            table = file.read()
    except OSError:
        return 0
    count = 0
    for line in table.splitlines()[1:]:
        fields = line.split()
        if fields[3] in OPEN_STATES and fields[1].endswith(":01BB") and fields[2].startswith(wanted):
            count += 1
    return count


def add_ipv6(machine, addresses):
    for address in addresses:
        machine.run("ip", "-6", "addr", "add", f"{address}/48", "dev", "eth0", "nodad")


def load_firewall(tally, folder, server):
    """docs/service.md's way: Debian's /etc/nftables.conf with the include line added, loaded as its
    service loads it; then the file alone, twice, must leave the same single table."""
    conf = os.path.join(folder, "nftables.conf")
    shutil.copy(DEBIAN_NFTABLES, conf)
    with open(conf, "a") as file:
        file.write(f'include "{FIREWALL}"\n')
    problems = []
    loaded = server.run("nft", "-f", conf, check=False)
    problems += [] if loaded.returncode == 0 else [f"nft -f {conf}: {loaded.stderr.strip()}"]
    first = server.run("nft", "list", "table", "inet", "zorvik", check=False).stdout
    again = server.run("nft", "-f", FIREWALL, check=False)
    problems += [] if again.returncode == 0 else [f"nft -f {FIREWALL} again: {again.stderr.strip()}"]
    tables = server.run("nft", "list", "tables", check=False).stdout.split("\n")
    second = server.run("nft", "list", "table", "inet", "zorvik", check=False).stdout
    problems += compare("tables", ["table inet filter", "table inet zorvik"], sorted(t for t in tables if t))
    problems += compare("the table after loading the file again", first, second)
    tally.check("the firewall file loads through Debian's nftables.conf and again on its own, as one table", problems)


def check_cap(tally, folder, server, attacker, cap):
    """The cap with a listener that holds every connection: per IPv4 address, per IPv6 /64. Then the
    server resets some of them, the attacker takes back the room with new ones, and comes back from the
    ports just reset too: conntrack keeps a reset connection's entry for 10 s, and a connection that
    takes it over is not new, so the count would never see it."""
    holder = server.start(["prlimit", "--nofile=8192", "python3", "-c", HOLDER], log=os.path.join(folder,
                                                                                                    "holder.log"))
    try:
        wait_listening((SERVER, 443))
        extra = 16
        for name, target, sources, other in [
            ("one IPv4 address", SERVER, [ATTACKER], (CLIENTS, SERVER)),
            ("two addresses of one IPv6 /64", SERVER6, list(ATTACKER6), (CLIENTS6, SERVER6)),
        ]:
            opener = subprocess.Popen(attacker.command(["python3", "-c", OPENER, target, *sources]),
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

            def ask(command):
                opener.stdin.write(command + "\n")
                opener.stdin.flush()
                return json.loads(opener.stdout.readline() or "{}")

            def outcome(connected=0, refused=0, unanswered=0):
                return {"connected": connected, "refused": refused, "unanswered": unanswered, "other": 0}
            problems = []
            try:
                problems += compare(f"{cap + extra} connections opened", outcome(cap, extra),
                                    ask(f"open {cap + extra}"))
                problems += [] if connects(other) else [f"a connection from {other[0]} was refused meanwhile"]
                problems += compare(f"{extra} connections reset by the server", {"reset": extra},
                                    ask(f"reset {extra}"))
                time.sleep(0.1)
                problems += compare(f"{extra} new connections after the resets", outcome(extra), ask(f"open {extra}"))
                problems += compare("connections again from the ports just reset", outcome(unanswered=extra),
                                    ask("reopen"))
                problems += compare(f"{extra} more new connections", outcome(refused=extra), ask(f"open {extra}"))
                problems += compare("connections the server holds", cap, tcp_held(server.holder.pid, None, "tcp6"))
            finally:
                try:
                    opener.stdin.close()
                except BrokenPipeError:
                    pass  # it has ended, and what it said is above
                opener.wait(timeout=30)
            time.sleep(0.5)
            again = subprocess.run(attacker.command(["python3", "-c", OPENER, target, sources[0]]), input="open 1\n",
                                   capture_output=True, text=True, timeout=30)
            problems += compare("a new connection once all were let go", outcome(1), json.loads(again.stdout or "{}"))
            tally.check(f"the firewall's cap: {name}: {cap} connections, then resets, also for connections that "
                        f"take over a reset one's port; others get in", problems)
    finally:
        holder.kill()
        holder.wait()


def connects(pair):
    source, target = pair
    family = socket.AF_INET6 if ":" in target else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((source, 0))
        s.settimeout(3)
        try:
            s.connect((target, 443))
            return True
        except OSError:
            return False


def wait_listening(address, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(address, timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {address}")


def probe(context):
    """One real submission on a new TLS connection: (seconds, outcome), outcome 'ok' for a 200 with a
    receipt, else the status or the error."""
    start = time.monotonic()
    connection = http.client.HTTPSConnection(HOST, 443, context=context, timeout=5)
    try:
        connection.request("POST", "/", body=submission(os.urandom(32).hex()),
                           headers={"Content-Type": "application/json"})
        response = connection.getresponse()
        text = response.read().decode("utf-8", "replace")
        outcome = "ok" if response.status == 200 and ACCEPTED.fullmatch(text) else f"status {response.status}"
    except (OSError, http.client.HTTPException) as error:
        outcome = type(error).__name__
    finally:
        connection.close()
    return time.monotonic() - start, outcome


def run_probes(context, start, end, results):
    """Submissions from `start` to `end` (monotonic) at a steady rate, each on its own thread."""
    with concurrent.futures.ThreadPoolExecutor(32) as pool:
        futures = []
        moment = start
        while moment < end:
            time.sleep(max(0.0, moment - time.monotonic()))
            futures.append(pool.submit(probe, context))
            moment += 1 / PROBES_PER_SECOND
        results.extend(future.result() for future in futures)


def attack_figures(prefix):
    """slowhttptest's own statistics: the most connections it had connected at once, how many it opened
    and how many of them were closed or refused by the other side."""
    try:
        with open(prefix + ".csv") as file:
            rows = list(csv.DictReader(file))
    except OSError:
        return None
    if not rows:
        return None

    def number(row, name):
        return int(row.get(name) or 0)
    last = rows[-1]
    return {"most connected": max(number(row, "Connected") for row in rows),
            "opened": number(last, "Connected") + number(last, "Closed") + number(last, "Pending"),
            "closed": number(last, "Closed")}


def run_attack(tally, folder, server, attacker, nginx, name, arguments, seconds, cap, context):
    prefix = os.path.join(folder, "slowhttptest-" + arguments[0].lstrip("-"))
    files = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    command = attacker.command(["prlimit", f"--nofile={files}", "slowhttptest", *arguments, "-c",
                                str(ATTACK_RATE * seconds),
                                "-r", str(ATTACK_RATE), "-l", str(seconds), "-p", "3", "-g", "-o", prefix,
                                "-u", f"https://{SERVER}/"])
    log_before = read_error_log(folder)
    started = time.monotonic()
    output = open(prefix + ".out", "w+")
    attack = subprocess.Popen(command, stdout=output, stderr=subprocess.STDOUT, cwd=folder)
    peak = [0]
    sampling = threading.Event()

    def sample():
        while not sampling.wait(0.25):
            peak[0] = max(peak[0], tcp_held(server.holder.pid, ATTACKER))
    sampler = threading.Thread(target=sample)
    sampler.start()
    results = []
    try:
        # The first seconds fill the server; the submissions are measured while the attack holds.
        run_probes(context, started + 3, started + seconds - 1, results)
        attack.wait(timeout=seconds + 60)
    finally:
        if attack.poll() is None:
            attack.kill()
            attack.wait()
        sampling.set()
        sampler.join()
        output.seek(0)
        said = output.read()
        output.close()
    log = read_error_log(folder)[len(log_before):]
    short = log.count("worker_connections are not enough")
    no_files = log.count("Too many open files")
    answered = sum(1 for elapsed, outcome in results if outcome == "ok" and elapsed <= GOAL_SECONDS)
    failures = {}
    for elapsed, outcome in results:
        if outcome != "ok":
            failures[outcome] = failures.get(outcome, 0) + 1
        elif elapsed > GOAL_SECONDS:
            failures["200 after 1 s"] = failures.get("200 after 1 s", 0) + 1
    share = answered / len(results) if results else 0.0
    slowest = max((elapsed for elapsed, outcome in results if outcome == "ok"), default=0.0)
    print(f"     {name}: {answered} of {len(results)} submissions answered 200 within {GOAL_SECONDS:.0f} s "
          f"({100 * share:.1f} %), the slowest 200 after {slowest:.2f} s; failures {failures}; the attacker's "
          f"connections held by the server at most {peak[0]}; slowhttptest {attack_figures(prefix)}; nginx logged "
          f"'worker_connections are not enough' {short} times, 'Too many open files' {no_files} times")
    problems = []
    if attack.returncode != 0 or "Exit status" not in said:
        problems.append(f"slowhttptest exited {attack.returncode}: {said[-500:]!r}")
    if len(results) < PROBES_PER_SECOND * (seconds - 6):
        problems.append(f"only {len(results)} submissions were made")
    if share < GOAL_SHARE:
        problems.append(f"{100 * share:.1f} % answered 200 within {GOAL_SECONDS:.0f} s, less than "
                        f"{100 * GOAL_SHARE:.0f} %: {failures}")
    if peak[0] < ATTACK_FLOOR:
        problems.append(f"the server never held more than {peak[0]} of the attacker's connections: no attack")
    if cap is not None and peak[0] > cap * (1 + READING_SLACK):
        problems.append(f"the server held {peak[0]} of the attacker's connections, over the cap of {cap}")
    if short or no_files:
        problems.append(f"nginx ran out of connections ({short} times) or files ({no_files} times)")
    if nginx.poll() is not None:
        problems.append(f"nginx exited: {nginx.returncode}")
    tally.check(f"{name} from one address: {100 * GOAL_SHARE:.0f} % of other submissions answered 200 within "
                f"{GOAL_SECONDS:.0f} s", problems)


def read_error_log(folder):
    try:
        with open(os.path.join(folder, "error.log"), errors="replace") as file:
            return file.read()
    except OSError:
        return ""


def inside(options):
    tally = Tally()
    limits, capped, header_timeout = FORMS[options.form]
    folder = tempfile.mkdtemp(prefix="zorvik-slow-")
    os.chmod(folder, 0o755)
    began = time.monotonic()
    try:
        isolate(folder, HOST, now=time.time(), addresses=(SERVER,))
        check_limits_script(tally, folder)
        network = Network(CLIENTS)
        try:
            subprocess.run(["ip", "-6", "addr", "add", f"{CLIENTS6}/48", "dev", "zorvik-lan", "nodad"], check=True)
            server = network.machine("srv", SERVER)
            attacker = network.machine("atk", ATTACKER)
            add_ipv6(server, [SERVER6])
            add_ipv6(attacker, ATTACKER6)
            cap = None
            if capped:
                load_firewall(tally, folder, server)
                cap = firewall_cap()
                check_cap(tally, folder, server, attacker, cap)
            run_site(tally, folder, server, attacker, options, limits, cap, header_timeout)
        finally:
            network.remove()
    finally:
        main = "nginx-limits.sh applied" if limits else "nginx.conf as Debian ships it"
        print(f"     form {options.form!r} ({main}, {'the cap loaded' if capped else 'no cap'}, the site's header "
              f"timeout {header_timeout or 'as shipped'}), {time.monotonic() - began:.0f} s in all")
        if options.keep:
            print(f"     kept {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)
    return tally.finish()


def run_site(tally, folder, server, attacker, options, limits, cap, header_timeout):
    main = os.path.join(folder, "debian-nginx.conf")
    shutil.copy(DEBIAN_NGINX, main)
    if limits:
        subprocess.run([LIMITS_SCRIPT, main], check=True, capture_output=True)
    service = Service(options.service, folder, "--listen", "127.0.0.1:8080", "--database",
                      os.path.join(folder, "submissions.sqlite3"), "--rate", "0", "--trusted-proxy", "127.0.0.1",
                      launcher=server.command([]))
    try:
        configuration = write_configuration(folder, HOST, os.path.join(folder, "good.pem"),
                                            os.path.join(folder, "good.key"), "127.0.0.1:8080", debian_main=main)
        if header_timeout:
            site = os.path.join(folder, "sites-enabled", "zorvik")
            with open(site) as file:
                text, count = re.subn(r"client_header_timeout \S+;", f"client_header_timeout {header_timeout};",
                                      file.read())
            if count != 1:
                raise RuntimeError("the site no longer has exactly one client_header_timeout")
            with open(site, "w") as file:
                file.write(text)
        # As systemd starts Debian's nginx.service: with its default limit on open files.
        nginx = start_nginx(folder, configuration, server.command(["prlimit", SYSTEMD_NOFILE]), SERVER,
                            directives=FOREGROUND)
        try:
            context = ssl.create_default_context(cafile=os.path.join(folder, "ca.pem"))
            _, outcome = probe(context)
            tally.check("a submission through the site before any attack", compare("outcome", "ok", outcome))
            for name, arguments in ATTACKS:
                if options.only and options.only not in name:
                    continue
                run_attack(tally, folder, server, attacker, nginx, name, arguments, options.seconds, cap, context)
                time.sleep(2)  # what the attack left behind times out
        finally:
            stop_nginx(nginx)
    finally:
        service.terminate()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--service", required=True)
    parser.add_argument("--form", choices=sorted(FORMS), default="deployed",
                        help="the deployment attacked: as shipped (deployed), Debian's nginx.conf and no cap (debian), "
                             "or one of the two changes alone")
    parser.add_argument("--seconds", type=int, default=25, help="the length of each attack")
    parser.add_argument("--only", default="", help="run only the attacks whose name contains this")
    parser.add_argument("--keep", action="store_true", help="keep the folder with the logs")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    options.service = os.path.abspath(options.service)
    if options.inside:
        return inside(options)
    return run_inside(__file__, sys.argv[1:], "the slow-clients test")


if __name__ == "__main__":
    sys.exit(main())
