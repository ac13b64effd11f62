#!/usr/bin/env python3
"""The record's page for contestants, read in headless Chromium against a record that the real
service wrote: submissions taken over HTTP in three phases around the stage end (a faked, stopped
clock per phase), a witness (`zorvik-service witness`, its own faked clock) cosigning after the first
two. The record is served from loopback by a small HTTP server, and also opened as a saved copy from
disk with its folder picked. For each chosen file the page must give the truthful verdict: found (its
receipts, arrival and the witness's first sighting, before or after the end), absent, or broken when
a file of the record was altered, with what failed; contradicted when a witness's cosignature is
signed again at a time that rules out an entry's arrival, by more than the clock skew (and not
when by less). And for a pasted receipt (the reply whole or its
token): valid and in the record, not valid (a letter of its entry or signature changed, another key),
or valid and missing (signed by the log's key for an entry never stored), past the merge delay or
still within it. And on the real clock, a stage ending seconds from now: a solution sent 3 s before
the end, the checkpoint pushed to a `witness serve`, and the published folder alone, opened from disk
after the end, shows it witnessed before the end."""

import argparse
import base64
import contextlib
import datetime
import functools
import hashlib
import json
import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from dataclasses import dataclass

from zorvik_testing.browser import CHROMIUM, Chromium
from zorvik_testing.clock import faked_clock
from zorvik_testing.record import WitnessServer, recosign
from zorvik_testing import receipts as receipt_tokens
from zorvik_testing.service import ACCEPTED, JSON, Service, Tally, compare, submission

ORIGIN = "zgloszenia.zorvik.example/34/etap-szkolny"
WITNESS = "swiadek.zorvik.example/1"
STAGE_END = "2026-11-20T23:59:59Z"
GRACE = 120
PAGE_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "record", "page")
PAGE_FILES = ("index.html", "rejestr.js", "rejestr.css")
PREFIX = "/rejestr/"  # where the site serves the record
SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "deploy", "nginx-site.conf")

# (the service's clock, the solutions sent then, when the witness cosigns afterwards or None). 600
# entries: two full bundles and a partial one, so that proofs cross tiles and a partial right edge.
# Solution 5 is sent twice. The last phase is within the grace and not yet cosigned.
PHASES = [
    ("2026-11-20T23:00:00Z", list(range(0, 300)), "2026-11-20T23:30:00Z"),
    ("2026-11-20T23:59:58Z", list(range(300, 560)) + [5], "2026-11-21T00:00:10Z"),
    ("2026-11-21T00:00:30Z", list(range(560, 599)), None),
]
NEVER_SENT = 1000


def solution(number):
    return f"rozwiązanie zadania, wersja {number}\n".encode()


def digest(number):
    return hashlib.sha256(solution(number)).hexdigest()


def at(text):
    return int(datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp())


def tile_name(n):
    groups = []
    while True:
        groups.append(n % 1000)
        n //= 1000
        if n == 0:
            break
    groups.reverse()
    return "/".join(("x" if i < len(groups) - 1 else "") + f"{g:03d}" for i, g in enumerate(groups))


# ---- the record, made by the real service ------------------------------------------------------

def run_command(options, args, env=None):
    result = subprocess.run([options.service, *args], capture_output=True, timeout=60,
                            env={**os.environ, **(env or {})})
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(args[:2])}: exit {result.returncode}: {result.stderr.decode()}")
    return result.stdout.decode()


def wait_for_size(record, size):
    """The checkpoint the service publishes once it has recorded `size` entries (at most 10 s after
    the last 200, by its promise; 30 s here)."""
    path = os.path.join(record, "checkpoint")
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            with open(path) as file:
                lines = file.read().split("\n")
            if len(lines) > 1 and lines[1] == str(size):
                return []
        except FileNotFoundError:
            pass
        time.sleep(0.1)
    return [f"no checkpoint of size {size} within 30 s"]


def make_record(options, folder):
    """The record directory, the receipts each solution got, and what went wrong making them; a copy
    of the record as it was after each phase is left beside it (`record-<size>`)."""
    record = os.path.join(folder, "record")
    database = os.path.join(folder, "submissions.sqlite3")
    log_key, witness_key, state = (os.path.join(folder, name) for name in ("log.key", "witness.key", "witness.state"))
    log_vkey = run_command(options, ["record-key", ORIGIN, "--record-key", log_key, "--record-dir", record]).strip()
    witness_vkey = run_command(options, ["witness-key", WITNESS, "--witness-key", witness_key]).strip()
    receipts, problems, size = {}, [], 0
    make_record.replies = {}  # the last 200's text for each solution
    for moment, numbers, witnessed in PHASES:
        service = Service(options.service, folder, "--listen", "127.0.0.1:0", "--database", database,
                          "--record-dir", record, "--record-key", log_key, "--record-witnesses", witness_vkey,
                          "--stage-end", STAGE_END, "--grace", str(GRACE), "--rate", "0",
                          env=faked_clock(at(moment)))
        try:
            for number in numbers:
                status, _, text = service.request(body=submission(digest(number)), headers=JSON)
                accepted = ACCEPTED.search(text)
                if status != 200 or not accepted:
                    problems.append(f"solution {number} at {moment}: {status} {text}")
                    continue
                receipts.setdefault(number, []).append(accepted.group(2))
                make_record.replies[number] = text
            size += len(numbers)
            problems += wait_for_size(record, size)
        finally:
            problems += compare(f"the service at {moment} stops", 0, service.terminate())
        if witnessed:
            run_command(options, ["witness", "--witness-key", witness_key, "--state", state, "--log-key", log_vkey,
                                  "--out", record, record], env=faked_clock(at(witnessed)))
        shutil.copytree(record, f"{record}-{size}")  # as it stood then, for the record that grows
    for name in PAGE_FILES:
        with open(os.path.join(PAGE_SOURCE, name), "rb") as source, open(os.path.join(record, name), "rb") as copy:
            if source.read() != copy.read():
                problems.append(f"the record's {name} is not the page's source (a stale build?)")
    return record, receipts, problems


# ---- serving and reading the page --------------------------------------------------------------

def site_policy():
    """The Content-Security-Policy that the site sends with the record's files."""
    with open(SITE) as file:
        match = re.search(r'location \^~ /rejestr/ \{.*?add_header Content-Security-Policy "([^"]+)"', file.read(),
                          re.S)
    if not match:
        raise RuntimeError("service/deploy/nginx-site.conf no longer sets a Content-Security-Policy for /rejestr/")
    return match.group(1)


class Growing:
    """A record that grows while the page reads it: the checkpoint comes from `before`, and from then
    on every file from `after`, where the partial tiles it names have given way to wider ones."""

    def __init__(self, before, after):
        self.before, self.after, self.grown = before, after, False

    def directory(self, path):
        if self.grown:
            return self.after
        self.grown = path == "/checkpoint"
        return self.before


class Quiet(http.server.SimpleHTTPRequestHandler):
    """The record's files as the site serves them, with its policy: the page may load nothing from
    elsewhere and run no inline script."""
    seen = None  # (method, path) of every request, for the check that the file is never sent
    policy = None
    record = None  # a Growing record, or None for the directory given

    def log_message(self, *args):
        pass

    def end_headers(self):
        self.send_header("Content-Security-Policy", self.policy)
        super().end_headers()

    def do_GET(self):
        self.seen.append(("GET", self.path))
        if not self.path.startswith(PREFIX):
            # The rest of the site (the browser asks it for /favicon.ico), not the record's.
            self.send_response(204)
            self.end_headers()
            return
        super().do_GET()

    def translate_path(self, path):
        path = "/" + path[len(PREFIX):]
        if isinstance(self.record, Growing):
            self.directory = self.record.directory(path)
        return super().translate_path(path)

    def do_POST(self):
        self.seen.append(("POST", self.path))
        self.send_error(405)

    do_PUT = do_POST


@contextlib.contextmanager
def serve(directory, growing=None):
    """The record at PREFIX on a loopback HTTP server of its own, for the time of the block."""
    seen = []
    handler = functools.partial(
        type("Handler", (Quiet,), {"seen": seen, "policy": site_policy(), "record": growing}), directory=directory)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield Place(base=f"http://127.0.0.1:{server.server_address[1]}{PREFIX}", record=directory, seen=seen)
    finally:
        server.shutdown()
        server.server_close()


READ_VERDICT = """(() => {
  const v = document.getElementById('verdict');
  return {verdict: v.dataset.verdict, lines: [...v.querySelectorAll('p')].map(p => p.textContent),
          reason: (v.querySelector('[data-reason]') || {dataset: {}}).dataset.reason || null,
          digest: document.getElementById('digest-hex').textContent,
          record: document.getElementById('record').textContent,
          progress: document.getElementById('progress').textContent,
          folderAsked: !document.getElementById('folder-step').hidden};
})()"""


def pick(browser, session, selector, paths):
    root = browser.call("DOM.getDocument", {"depth": 0}, session=session)["root"]["nodeId"]
    node = browser.call("DOM.querySelector", {"nodeId": root, "selector": selector}, session=session)["nodeId"]
    # Absolute paths: the browser refuses a page that holds a relative one.
    browser.call("DOM.setFileInputFiles", {"files": [os.path.abspath(p) for p in paths], "nodeId": node},
                 session=session)


ASK_FOR_FOLDER = "Wskaż jeszcze folder z zapisaną kopią rejestru."
NO_RECORD_HERE = "Nie udało się sprawdzić rejestru: w wybranym folderze nie ma rejestru (plików checkpoint i key)."


VERDICTS = ("found", "absent", "broken", "contradicted", "error")


def wait_for(browser, session, done, what):
    deadline = time.monotonic() + 60
    while True:
        page = browser.evaluate(session, READ_VERDICT)
        if done(page):
            return page, []
        if time.monotonic() > deadline:
            return page, [f"no {what} within 60 s: {page}"]
        time.sleep(0.05)


def verdict_for(browser, place, file):
    """Opens the page, picks the folder (from disk) and the file, in the place's order, and waits for
    the verdict."""
    session = browser.open(place.base + "index.html")
    problems = []
    if place.folder and not place.file_first:
        pick(browser, session, "#folder", [place.folder])
    pick(browser, session, "#solution", [file])
    if place.folder and place.file_first:
        _, problems = wait_for(browser, session, lambda page: page["progress"] == ASK_FOR_FOLDER,
                               "ask for the folder")
        pick(browser, session, "#folder", [place.folder])
    page, late = wait_for(browser, session, lambda page: page["verdict"] in VERDICTS,
                          "verdict")
    return session, page, problems + late


def console_problems(browser, session, base):
    """Console messages from warning up, uncaught exceptions, and requests outside `base` but the
    browser's own for the site's icon."""
    icon = urllib.parse.urljoin(base, "/favicon.ico")
    found = []
    for problem in browser.problems(session, None):
        match = re.match(r"request for (.*)", problem)
        url = match and urllib.parse.unquote(match.group(1))
        if not (url and (url.startswith(base) or url == icon)):
            found.append(problem)
    return found


# ---- what the page should say ------------------------------------------------------------------

def entry_line(receipt, moment):
    return f"W rejestrze: zgłoszenie nr {receipt}, przyjęte {moment[:10]} {moment[11:19]} UTC."


def witness_line(moment, arrival, before):
    """The earliest cosignature holding the entry: its witness and time, the seconds since the entry's
    arrival (its second), and the side of the stage end."""
    when = f"o {moment[11:19]}" if moment[:10] == arrival[:10] else f"{moment[:10]} o {moment[11:19]}"
    seconds = at(moment) - at(arrival)
    since = f"{seconds} s po przyjęciu" if seconds >= 0 else \
        f"{-seconds} s przed przyjęciem według zegara serwisu (tyle różnią się zegary)"
    side = "przed końcem etapu" if before else "po końcu etapu"
    return f"Poświadczone przez {WITNESS} {when} UTC, {since} — {side}."


NOT_WITNESSED = "Żaden świadek nie widział jeszcze tego zgłoszenia w rejestrze."
ABSENT = ["Tego pliku nie ma w rejestrze.",
          "Sprawdzono wszystkie zgłoszenia (600); zgadzają się z podpisanym punktem kontrolnym."]


def broken(reason):
    return [f"Rejestr nie zgadza się ze swoim podpisanym punktem kontrolnym: {reason}."]


def expected_found(receipts):
    first, second, last = (PHASES[i][0] for i in range(3))
    witness_1, witness_2 = PHASES[0][2], PHASES[1][2]
    return {
        # Cosigned twice; the earlier cosignature is what proves when.
        7: [entry_line(receipts[7][0], first), witness_line(witness_1, first, True)],
        # Sent once in each of the first two phases: each entry with its own first sighting.
        5: [entry_line(receipts[5][0], first), witness_line(witness_1, first, True),
            entry_line(receipts[5][1], second), witness_line(witness_2, second, False)],
        # Just before the end, first seen after it, on the next day.
        400: [entry_line(receipts[400][0], second), witness_line(witness_2, second, False)],
        # Within the grace, after the last cosignature.
        580: [entry_line(receipts[580][0], last), NOT_WITNESSED],
    }


# ---- altered copies of the record --------------------------------------------------------------

def flip_hash(path, index):
    """Changes one byte of the index-th hash of a tile."""
    with open(path, "r+b") as file:
        file.seek(index * 32 + 5)
        byte = file.read(1)
        file.seek(index * 32 + 5)
        file.write(bytes([byte[0] ^ 0x40]))


def rewrite_entry(path, receipt, old, new):
    """Replaces `old` with `new` (as long) in the entry with this receipt in an entry bundle (each
    entry after its length, a big-endian uint16)."""
    with open(path, "rb") as file:
        data = bytearray(file.read())
    at = 0
    while at < len(data):
        length = int.from_bytes(data[at:at + 2], "big")
        entry = bytes(data[at + 2:at + 2 + length])
        if entry.split(b" ")[0] == receipt.encode() and old.encode() in entry:
            data[at + 2:at + 2 + length] = entry.replace(old.encode(), new.encode())
            with open(path, "wb") as file:
                file.write(data)
            return
        at += 2 + length
    raise RuntimeError(f"no entry {receipt} with {old} in {path}")


def flip_signature(path, name):
    """Changes the signature (not the key ID) on the line of `name`."""
    with open(path, encoding="utf-8") as file:
        text = file.read()
    lines = text.split("\n")
    for i, line in enumerate(lines):
        if line.startswith(f"\u2014 {name} "):
            raw = bytearray(base64.b64decode(line.split(" ")[2]))
            raw[-1] ^= 1
            lines[i] = f"\u2014 {name} {base64.b64encode(bytes(raw)).decode()}"
    with open(path, "w", encoding="utf-8") as file:
        file.write("\n".join(lines))


def entries(record):
    """Every entry of the record's bundles, in tree order, as text."""
    found, n = [], 0
    while True:
        folder = os.path.join(record, "tile", "entries")
        path = os.path.join(folder, tile_name(n))
        if not os.path.exists(path):
            partials = path + ".p"
            if not os.path.isdir(partials):
                return found
            path = os.path.join(partials, os.listdir(partials)[0])
        with open(path, "rb") as file:
            data = file.read()
        at = 0
        while at < len(data):
            length = int.from_bytes(data[at:at + 2], "big")
            found.append(data[at + 2:at + 2 + length].decode())
            at += 2 + length
        n += 1


def bound_alterations(record, receipts):
    """(name, how the copy is altered, the file checked, the verdict, its lines): checkpoints/300
    cosigned again by the witness's key at another time; `record verify` must agree (exit 1 exactly
    when the page says contradicted)."""
    found_7 = expected_found(receipts)[7]
    key = os.path.join(os.path.dirname(record), "witness.key")
    first = PHASES[0][0]
    texts = entries(record)

    def cosigned_at(moment):  # checkpoints/300, which holds the first phase and lacks the second
        return lambda d: recosign(f"{d}/checkpoints/300", key, at(moment))

    def contradicted(index, moment, late, count):
        receipt, arrival = texts[index].split(" ")[:2]
        shown = arrival.replace("T", " ").rstrip("Z")
        said = (f"w którym ten wpis już jest, wcześniej: {moment[:10]} {moment[11:19]} UTC" if late else
                f"w którym tego wpisu jeszcze nie ma, dopiero {moment[:10]} {moment[11:19]} UTC — ponad 60 s "
                "później, a tyle najwyżej trwa wpisanie zgłoszenia do rejestru")
        return ["Czasy przyjęcia w rejestrze przeczą poświadczeniom świadków: "
                f"wpis {index + 1} (zgłoszenie nr {receipt}) ma czas przyjęcia {shown} UTC, a świadek {WITNESS} "
                f"poświadczył checkpoints/300, {said} (z zapasem 5 s na różnicę zegarów); "
                f"takich wpisów jest {count}."]
    # The first phase arrived at 23:00:00 (the service's stopped clock): a cosignature holding it at
    # 22:59:55 is within the witness's whole second and the 5 s skew, at 22:59:54 past them. The
    # second (261 entries) arrived at 23:59:58: a cosignature lacking it at 00:01:03 is within the 60 s
    # merge delay and the skew, at 00:01:04 past them; the third, at 00:00:30, is within either way.
    held_early, lacked_late = "2026-11-20T22:59:55Z", "2026-11-21T00:01:03Z"
    too_early, too_late = "2026-11-20T22:59:54Z", "2026-11-21T00:01:04Z"
    return [
        ("a cosignature holding the file's entry 5 s before its arrival, within the skew",
         cosigned_at(held_early), 7, "found",
         [found_7[0], witness_line(held_early, first, True)]),
        ("a cosignature holding the entries 6 s before their arrival", cosigned_at(too_early), 7,
         "contradicted", contradicted(0, too_early, True, 300)),
        ("a cosignature lacking the entries 65 s after their arrival, within the merge delay and the skew",
         cosigned_at(lacked_late), 400, "found", expected_found(receipts)[400]),
        ("a cosignature lacking the entries 66 s after their arrival", cosigned_at(too_late), 400,
         "contradicted", contradicted(300, too_late, False, 261)),
        ("a cosignature lacking the entries, a file never sent", cosigned_at(too_late), NEVER_SENT,
         "contradicted", contradicted(300, too_late, False, 261)),
    ]


def alterations(record, receipts):
    """(name, how the copy is altered, the file checked, the verdict, its lines). Solution 7 is in
    the first bundle and cosigned twice; solution 580 is in the partial third bundle and in no cosigned
    checkpoint, so its one proof is against the checkpoint's root. 600 leaves make level 1's tile
    partial with two hashes."""
    leaf = {entry.split(" ")[0]: index for index, entry in enumerate(entries(record))}
    sibling_7, sibling_580 = leaf[receipts[7][0]] ^ 1, leaf[receipts[580][0]] ^ 1
    other = str(receipts[200][0])  # in the first bundle too
    never = digest(NEVER_SENT)
    found_7 = expected_found(receipts)[7]
    return [        ("the leaf hash beside the file's, in its bundle's tile",
         lambda d: flip_hash(f"{d}/tile/0/000", sibling_7), 7, "broken",
         broken("skróty w pliku tile/0/000 nie zgadzają się z wpisami")),
        ("the leaf hash beside the file's in the partial tile, a file not yet cosigned",
         lambda d: flip_hash(f"{d}/tile/0/002.p/88", sibling_580 - 512), 580, "broken",
         broken("skróty w pliku tile/0/002.p/88 nie zgadzają się z wpisami")),
        ("the second bundle's root in level 1's partial tile, a sibling on the file's path",
         lambda d: flip_hash(f"{d}/tile/1/000.p/2", 1), 580, "broken",
         broken("skróty w pliku tile/1/000.p/2 nie zgadzają się z wpisami")),
        # The absence rests on the entries alone, so a wrong hash tile does not touch it.
        ("a wrong hash tile, a file never sent", lambda d: flip_hash(f"{d}/tile/0/000", 8), NEVER_SENT,
         "absent", ABSENT),
        # The altered entry might have been this very file's: "not in the record" cannot be said.
        ("another submission's entry altered, a file never sent",
         lambda d: rewrite_entry(f"{d}/tile/entries/000", other, digest(200), "0" * 64), NEVER_SENT, "broken",
         broken("wpisy w tile/entries nie dają podpisanego korzenia drzewa")),
        # The file's own entry still proves its place in the signed tree.
        ("another submission's entry altered, a file sent",
         lambda d: rewrite_entry(f"{d}/tile/entries/000", other, digest(200), "0" * 64), 7, "found", found_7),
        ("another submission's entry made to claim a file never sent",
         lambda d: rewrite_entry(f"{d}/tile/entries/000", other, digest(200), never), NEVER_SENT, "broken",
         broken("wpisy w tile/entries nie dają podpisanego korzenia drzewa")),
        # The file's own entry made to say it came in a minute earlier: its leaf is no longer the tree's.
        ("the file's own entry backdated",
         lambda d: rewrite_entry(f"{d}/tile/entries/{tile_name(leaf[receipts[400][0]] // 256)}", receipts[400][0],
                                 "T23:59:58.", "T23:58:58."), 400, "broken",
         broken("wpisy w tile/entries nie dają podpisanego korzenia drzewa")),
        ("an entry bundle removed", lambda d: os.remove(f"{d}/tile/entries/001"), NEVER_SENT, "broken",
         broken("brak pliku tile/entries/001")),
        ("the checkpoint's signature altered", lambda d: flip_signature(f"{d}/checkpoint", ORIGIN), 7, "broken",
         broken("podpis rejestru w checkpoint jest nieprawidłowy")),
        ("the witness's cosignature altered", lambda d: flip_signature(f"{d}/checkpoints/300", WITNESS), 7,
         "broken", broken(f"podpis świadka {WITNESS} w checkpoints/300 jest nieprawidłowy")),
        # A record served from an older checkpoint than one a witness already cosigned: rolled back.
        ("the record rolled back to the first cosigned checkpoint",
         lambda d: shutil.copy(f"{d}/checkpoints/300", f"{d}/checkpoint"), 7, "broken",
         broken("rejestr ma mniej zgłoszeń (300), niż poświadczył świadek (561)")),
    ]


# ---- the cases ---------------------------------------------------------------------------------

@dataclass
class Place:
    """Where the page is opened: over http (`seen` collects the server's requests) or from disk (the
    record's `folder` picked on the page)."""
    base: str  # the page's folder as a URL, ending in "/"
    record: str  # the record's directory
    folder: str = None
    file_first: bool = False  # from disk: the file picked before the folder
    seen: list = None


def check_page(browser, place, number, want_verdict, want_lines, solutions, quiet=True):
    """quiet: the console must stay clean (no 404 for a file the record should have)."""
    if place.seen is not None:
        place.seen.clear()
    session, page, problems = verdict_for(browser, place, os.path.join(solutions, f"{number}.txt"))
    problems += compare("verdict, its lines", (want_verdict, want_lines), (page["verdict"], page["lines"]))
    problems += compare("the digest shown", digest(number), page["digest"])
    problems += compare("the folder asked for", place.folder is not None, page["folderAsked"])
    if want_verdict in ("found", "absent", "contradicted"):
        problems += console_problems(browser, session, place.base) if quiet else []
        # What the verdict rests on: this record, its size and the key that signed it.
        with open(os.path.join(place.record, "key")) as file:
            key = "+".join(file.read().split("+")[:2])
        problems += compare("the record's line", f"Rejestr {ORIGIN}: 600 zgłoszeń; podpis punktu kontrolnego "
                            f"zgadza się z kluczem {key}. Koniec etapu: 2026-11-20 23:59:59 UTC.", page["record"])
    # Every request a read of the record (or the browser's for the site's icon); nothing sent, the
    # digest named nowhere.
    for method, target in place.seen or []:
        if method != "GET" or digest(number) in target or not (target.startswith(PREFIX) or target == "/favicon.ico"):
            problems.append(f"the page sent {method} {target}")
    return problems


READ_RECEIPT = """(() => {
  const v = document.getElementById('receipt-verdict');
  return {verdict: v.dataset.verdict, lines: [...v.querySelectorAll('p')].map(p => p.textContent)};
})()"""
RECEIPT_VERDICTS = ("in", "missing", "pending", "invalid", "broken", "contradicted", "error")
HERE = os.path.dirname(os.path.abspath(__file__))


def receipt_verdict(browser, place, pasted):
    """Opens the page, picks the folder (from disk), pastes `pasted` and asks; (verdict, lines), problems."""
    session = browser.open(place.base + "index.html")
    if place.folder:
        pick(browser, session, "#folder", [place.folder])
        deadline = time.monotonic() + 10
        while not browser.evaluate(session, "document.getElementById('folder').files.length > 0"):
            if time.monotonic() > deadline:
                return (None, []), ["the folder was not picked within 10 s"]
            time.sleep(0.05)
    browser.evaluate(session, f"document.getElementById('receipt').value = {json.dumps(pasted)}; "
                              "document.getElementById('check-receipt').click(); true")
    deadline = time.monotonic() + 60
    while True:
        page = browser.evaluate(session, READ_RECEIPT)
        if page["verdict"] in RECEIPT_VERDICTS:
            return (page["verdict"], page["lines"]), console_problems(browser, session, place.base)
        if time.monotonic() > deadline:
            return (page["verdict"], page["lines"]), [f"no verdict on the receipt within 60 s: {page}"]
        time.sleep(0.05)


def receipt_cases(record, replies):
    """(what, pasted, verdict, lines): solution 7's reply and its token, each altered, by another key,
    and two receipts signed by the log's key for entries it never stored, one long ago and one now."""
    reply = replies[7]
    match = ACCEPTED.fullmatch(reply)
    token = match.group(4) + match.group(5)
    name, log = receipt_tokens.signing_key(os.path.join(os.path.dirname(record), "log.key"))
    _, stranger = receipt_tokens.signing_key(os.path.join(os.path.dirname(record), "stranger.key"))

    def about(number, digest_hex, arrival):
        return f"Zgłoszenie nr {number}, skrót {digest_hex}, przyjęte {arrival} UTC."
    shown = about(match.group(2), digest(7), match.group(3))
    long_ago = int(datetime.datetime(2026, 11, 20, 23, 59, 30, 250000, tzinfo=datetime.timezone.utc).timestamp()
                   * 1_000_000)
    now = time.time_ns() // 1000
    unrecorded = receipt_tokens.token(name, log, 4321, long_ago, digest(NEVER_SENT))
    recent = receipt_tokens.token(name, log, 4322, now, digest(NEVER_SENT))
    due = datetime.datetime.fromtimestamp(now // 1_000_000 + 60, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")
    recent_arrival = datetime.datetime.fromtimestamp(now // 1_000_000, datetime.timezone.utc).strftime(
        "%Y-%m-%d %H:%M:%S") + f".{now % 1_000_000:06d}"
    in_record = ["Pokwitowanie jest ważne i zgłoszenie jest w rejestrze.", shown]
    not_ours = "Pokwitowanie jest nieważne: nie podpisał go klucz rejestru " + ORIGIN + "."
    return [
        ("the reply pasted whole", "OK! Odpowiedź serwera: " + reply + "\n", "in", in_record),
        ("the token alone", token, "in", in_record),
        ("a letter of the entry changed", receipt_tokens.altered(token, 20), "invalid", [not_ours]),
        ("a letter of the signature changed", receipt_tokens.altered(token, 120), "invalid", [not_ours]),
        ("signed by another key", receipt_tokens.token(name, stranger, int(match.group(2)), long_ago, digest(7)),
         "invalid", [not_ours]),
        ("not a receipt", "przyjęto skrót", "invalid", ["Pokwitowanie jest nieważne: to nie jest pokwitowanie."]),
        ("signed and never recorded", unrecorded, "missing",
         ["Pokwitowanie jest ważne, ale zgłoszenia nie ma w rejestrze: organizatorzy je podpisali i nie zapisali "
          "— pokaż to pokwitowanie jury.",
          about(4321, digest(NEVER_SENT), "2026-11-20 23:59:30.250000") +
          " Powinno być w rejestrze najpóźniej 60 s po przyjęciu."]),
        ("signed just now, not recorded yet", recent, "pending",
         [f"Pokwitowanie jest ważne; zgłoszenia jeszcze nie ma w rejestrze, ale ma na to czas do {due} UTC. "
          "Sprawdź ponownie później.", about(4322, digest(NEVER_SENT), recent_arrival)]),
    ]


def constants_agree():
    """The page's merge delay and clock skew are the service's constants."""
    with open(os.path.join(PAGE_SOURCE, "rejestr.js"), encoding="utf-8") as file:
        page_text = file.read()
    problems = []
    for header, service_name, page_name in (("receipt.hpp", "maxMergeDelaySeconds", "MAX_MERGE_DELAY_SECONDS"),
                                            ("bounds.hpp", "witnessClockSkewSeconds", "WITNESS_CLOCK_SKEW_SECONDS")):
        with open(os.path.join(HERE, "..", "src", "record", header), encoding="utf-8") as file:
            service = re.search(service_name + r" = (\d+);", file.read())
        page = re.search(page_name + r" = (\d+);", page_text)
        problems += compare(f"{service_name} (s)", service and service.group(1), page and page.group(1))
    return problems


def cosigned_at(checkpoint_text, name):
    """The time in the cosignature `name` put on this checkpoint (after its key ID, 8 bytes), or
    None."""
    for line in checkpoint_text.split("\n\n", 1)[-1].splitlines():
        if line.startswith(f"\u2014 {name} "):
            return int.from_bytes(base64.b64decode(line.split(" ")[2])[4:12], "big")
    return None


def iso(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def edge_case(options, folder, browser, tally):
    """On the real clock: a stage that ends a few seconds from now, a witness the service pushes to,
    a solution sent 3 s before the end. After the end, the published folder alone, opened from disk,
    must show the entry witnessed before the end."""
    work = os.path.join(folder, "edge")
    os.makedirs(work)
    record = os.path.join(work, "rejestr")
    log_key, witness_key = os.path.join(work, "log.key"), os.path.join(work, "witness.key")
    log_vkey = run_command(options, ["record-key", ORIGIN, "--record-key", log_key, "--record-dir", record]).strip()
    witness_vkey = run_command(options, ["witness-key", WITNESS, "--witness-key", witness_key]).strip()
    witness = WitnessServer(options.service, work, witness_key, log_vkey)
    policy = os.path.join(work, "witnesses.policy")
    with open(policy, "w") as file:
        file.write(f"witness w1 {witness_vkey} http://127.0.0.1:{witness.port}/\nquorum w1\n")
    end = int(time.time()) + 8
    number, problems = 1001, []
    try:
        service = Service(options.service, work, "--listen", "127.0.0.1:0", "--database",
                          os.path.join(work, "submissions.sqlite3"), "--record-dir", record, "--record-key",
                          log_key, "--record-policy", policy, "--stage-end", iso(end), "--grace", str(GRACE),
                          "--rate", "0")
        try:
            if time.time() > end - 3:
                problems.append(f"the service took until {time.time() - end:.1f} s from the end to start")
            time.sleep(max(0.0, end - 3 - time.time()))
            status, _, text = service.request(body=submission(digest(number)), headers=JSON)
            accepted = ACCEPTED.search(text)
            if status != 200 or not accepted:
                problems.append(f"3 s before the end: {status} {text}")
            else:
                arrival = accepted.group(3)
                arrival_iso = arrival[:10] + "T" + arrival[11:19] + "Z"
                deadline, cosigned = time.monotonic() + 15, None
                while cosigned is None and time.monotonic() < deadline:
                    with contextlib.suppress(FileNotFoundError):
                        with open(os.path.join(record, "checkpoint"), encoding="utf-8") as file:
                            text = file.read()
                        if text.split("\n")[1] == "1":
                            cosigned = cosigned_at(text, WITNESS)
                    time.sleep(0.05)
                if cosigned is None:
                    problems.append("no cosigned checkpoint holding the entry within 15 s")
                else:
                    # The promise itself: answered 3 s before the end, cosigned before it.
                    problems += [] if cosigned <= end else [f"cosigned at {iso(cosigned)}, after the end {iso(end)}"]
                    time.sleep(max(0.0, end + 1 - time.time()))
                    published = os.path.join(work, "opublikowany rejestr")
                    shutil.copytree(record, published)
                    place = Place(base="file://" + published + "/", record=published, folder=published)
                    _, page, late = verdict_for(browser, place, os.path.join(folder, "solutions", f"{number}.txt"))
                    problems += late + compare("verdict, its lines", ("found", [
                        entry_line(accepted.group(2), arrival_iso), witness_line(iso(cosigned), arrival_iso, True)]),
                        (page["verdict"], page["lines"]))
        finally:
            problems += compare("the service stops", 0, service.terminate())
    finally:
        witness.stop()
    tally.check("on the real clock, sent 3 s before the end: the published folder shows it witnessed before "
                "the end", problems)


def run(options, folder, tally):
    record, receipts, problems = make_record(options, folder)
    tally.check("the service records 600 submissions and the witness cosigns twice", problems)
    if problems:
        return
    solutions = os.path.join(folder, "solutions")
    os.makedirs(solutions)
    for number in [*range(600), NEVER_SENT, 1001]:
        with open(os.path.join(solutions, f"{number}.txt"), "wb") as file:
            file.write(solution(number))

    run_command(options, ["record-key", ORIGIN, "--record-key", os.path.join(folder, "stranger.key")])
    tally.check("the page's merge delay and clock skew are the service's", constants_agree())
    cases = receipt_cases(record, make_record.replies)
    with Chromium(options.chromium) as browser:
        edge_case(options, folder, browser, tally)
        with serve(record) as place:
            for what, pasted, verdict, lines in cases:
                got, problems = receipt_verdict(browser, place, pasted)
                tally.check(f"over http, a receipt: {what}: {verdict}",
                            compare("verdict, its lines", (verdict, lines), got) + problems)
            for number, lines in expected_found(receipts).items():
                tally.check(f"over http: solution {number} is found with its receipts and witness",
                            check_page(browser, place, number, "found", lines, solutions))
            tally.check("over http: a file never sent is absent",
                        check_page(browser, place, NEVER_SENT, "absent", ABSENT, solutions))

        # The tree grows between the checkpoint and the tiles: its partial bundle is gone, and the page
        # starts again from the new checkpoint.
        with serve(record, Growing(f"{record}-561", record)) as place:
            tally.check("over http, the record growing while it is read: a file sent is found",
                        check_page(browser, place, 7, "found", expected_found(receipts)[7], solutions, quiet=False) +
                        # Read first, looked at again on the missing bundle, and read for the new start.
                        compare("the checkpoint's reads", 3, place.seen.count(("GET", PREFIX + "checkpoint"))))

        # A saved copy: fetch() cannot read file:// pages, so the page asks for the folder.
        copy = os.path.join(folder, "zapisana kopia")
        shutil.copytree(record, copy)
        place = Place(base="file://" + copy + "/", record=copy, folder=copy)
        tally.check("from disk, the folder picked: a file sent is found",
                    check_page(browser, place, 7, "found", expected_found(receipts)[7], solutions))
        for what, pasted, verdict, lines in (cases[0], cases[6]):
            got, problems = receipt_verdict(browser, place, pasted)
            tally.check(f"from disk, the folder picked, a receipt: {what}: {verdict}",
                        compare("verdict, its lines", (verdict, lines), got) + problems)
        tally.check("from disk, the folder picked: a file never sent is absent",
                    check_page(browser, place, NEVER_SENT, "absent", ABSENT, solutions))
        place = Place(base="file://" + copy + "/", record=copy, folder=copy, file_first=True)
        tally.check("from disk, the file picked first: the page asks for the folder, then finds the file",
                    check_page(browser, place, 7, "found", expected_found(receipts)[7], solutions))
        place = Place(base="file://" + copy + "/", record=copy, folder=solutions)
        tally.check("from disk, a folder that holds no record: no verdict, and why",
                    check_page(browser, place, 7, "error", [NO_RECORD_HERE], solutions))

        bounded = bound_alterations(record, receipts)
        for case in bounded + alterations(record, receipts):
            name, alter, number, want_verdict, want_lines = case
            altered = os.path.join(folder, "altered")
            shutil.rmtree(altered, ignore_errors=True)
            shutil.copytree(record, altered)
            alter(altered)
            with serve(altered) as place:
                problems = check_page(browser, place, number, want_verdict, want_lines, solutions)
                if case in bounded and want_verdict == "contradicted" and number != NEVER_SENT:
                    # A receipt rests on the same record: its verdict is the same contradiction.
                    pasted = "OK! Odpowiedź serwera: " + make_record.replies[number]
                    got, late = receipt_verdict(browser, place, pasted)
                    problems += compare("the receipt's verdict, its lines", (want_verdict, want_lines), got) + late
            if case in bounded:
                verified = subprocess.run([options.service, "record", "verify", altered], capture_output=True,
                                          text=True, timeout=60)
                problems += compare("record verify's exit", 1 if want_verdict == "contradicted" else 0,
                                    verified.returncode)
                wrong = verified.returncode != (want_verdict == "contradicted")
                count = re.search(r"takich wpisów jest (\d+)", want_lines[0])
                if count:  # the first 20 entries named, the rest counted
                    named = [line for line in verified.stdout.splitlines() if line.startswith("entry ")]
                    problems += compare("entries named by record verify", 20, len(named))
                    for said in (f"... and {int(count.group(1)) - 20} more entries outside their witnesses' bounds",
                                 f"{count.group(1)} entries claim an arrival time the witnesses' cosignatures rule out"):
                        wrong = wrong or said not in verified.stdout.splitlines()
                problems += [verified.stdout + verified.stderr] * wrong
            tally.check(f"altered: {name}: {want_verdict}", problems)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--service", required=True)
    parser.add_argument("--chromium", default=CHROMIUM)
    parser.add_argument("--keep", help="copy the record here, to look at it")
    options = parser.parse_args()
    options.service = os.path.abspath(options.service)
    tally = Tally()
    with tempfile.TemporaryDirectory(prefix="zorvik-record-page-") as folder:
        run(options, folder, tally)
        if options.keep:
            shutil.copytree(os.path.join(folder, "record"), options.keep, dirs_exist_ok=True)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
