"""The public record, from outside: the real service writing it under load, witnesses cosigning it,
and the promises it makes. Each case is a Tally line.

- every 200 is in a signed checkpoint within 10 s, and `record verify` accepts the record with every
  checkpoint seen on the way as an older one;
- kill -9 under load and a restart: the tree goes on from what was signed (no fork), and `record
  rebuild` from the database makes the same bytes as the live directory;
- two witnesses cosigning during a load; a fork (another tree under the same key and size) and a smaller
  tree after a larger one are refused with both checkpoints kept, and the state survives that and a
  restart;
- each entry's arrival time within its witness's bounds: a cosignature re-signed earlier than entries
  it holds, or later than the merge delay allows for entries it lacks, fails `record verify`, naming
  both times; one moved by less than the clock skew does not;
- the stage end: one last checkpoint holding exactly the 200s, 403 after the end, a row put in the
  database afterwards never enters the record (refused and logged), also across a restart.
On SQLite, and with --backend postgres on a throwaway cluster."""

import argparse
import base64
import filecmp
import functools
import hashlib
import http.server
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))

from zorvik_testing import receipts as receipt_tokens  # noqa: E402
from zorvik_testing.harness import wait_until  # noqa: E402
from zorvik_testing.record import entries, recosign  # noqa: E402
from zorvik_testing.service import ACCEPTED, JSON, PostgresCluster, Service, Tally, compare, submission  # noqa: E402

ORIGIN = "zgloszenia.zorvik.example/34/etap-szkolny"
MERGE_DELAY = 10  # seconds: the record's promise


def digest(label):
    return hashlib.sha256(label.encode()).hexdigest()


class Context:
    def __init__(self, service_program, folder, database=None, env=None):
        self.program = service_program
        self.folder = folder
        self.database = database
        self.env = env or {}
        self.count = 0

    def run(self, *args, check=False):
        return subprocess.run([self.program, *args], capture_output=True, text=True, check=check,
                              env={**os.environ, **self.env})

    def fresh(self, name):
        """A folder, a signing key and a database of their own for one case."""
        case = os.path.join(self.folder, name)
        os.makedirs(case)
        key = os.path.join(case, "log.key")
        made = self.run("record-key", ORIGIN, "--record-key", key, "--record-dir", os.path.join(case, "rejestr"),
                        check=True)
        database = self.database() if self.database else os.path.join(case, "submissions.sqlite3")
        return case, key, database, made.stdout.strip()

    def serve(self, case, key, database, *args, name="service"):
        return Service(self.program, case, "--database", database, "--record-dir", os.path.join(case, "rejestr"),
                       "--record-key", key, "--rate", "0", "--listen", "127.0.0.1:0", *args, env=self.env,
                       name=name)


def submit_many(service, labels, threads=4, pause=0.0):
    """(label, receipt) of each 200, from several connections at once; statuses other than 200 too.
    pause: seconds each connection waits between two submissions, to spread a load over time."""
    accepted, other = [], []
    lock = threading.Lock()

    def work(part):
        for label in part:
            try:
                status, _, text = service.request(body=submission(digest(label)), headers=JSON)
            except OSError as error:  # the service killed under the load
                with lock:
                    other.append((label, str(error)))
                continue
            found = ACCEPTED.search(text)
            with lock:
                if status == 200 and found:
                    accepted.append((label, int(found.group(2))))
                else:
                    other.append((label, status))
            time.sleep(pause)

    parts = [labels[i::threads] for i in range(threads)]
    workers = [threading.Thread(target=work, args=(part,)) for part in parts]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return accepted, other


def checkpoint_of(directory):
    with open(os.path.join(directory, "checkpoint")) as file:
        text = file.read()
    lines = text.split("\n")
    return text, int(lines[1]), lines[2]


def wait_for_size(directory, size, limit):
    return wait_until(lambda: checkpoint_of(directory)[1] >= size, limit)


def missing_receipts(directory, accepted):
    """The 200s whose receipt and digest are not an entry of the record."""
    have = {(int(line.split(" ")[0]), line.split(" ")[2].strip()) for line in entries(directory)}
    return [f"receipt {receipt} ({label}) is not in the record" for label, receipt in accepted
            if (receipt, digest(label)) not in have]


def copy_checkpoint(directory, into, name):
    path = os.path.join(into, name)
    shutil.copyfile(os.path.join(directory, "checkpoint"), path)
    return path


def check_load(tally, context):
    case, key, database, verifier = context.fresh("load")
    record = os.path.join(case, "rejestr")
    url = "https://zgloszenia.zorvik.example/rejestr/"
    service = context.serve(case, key, database, "--record-url", url)
    status, _, text = service.request(body=submission(digest("with-url")), headers=JSON)
    match = ACCEPTED.fullmatch(text)
    tally.check("the receipt names the record's address and carries the log's signature",
                compare("reply", (200, url, True), (status, match and match.group(6), bool(match and match.group(4)))))
    seen, stop = [], threading.Event()

    live = []

    def copier():  # checkpoints as a reader sees them during the load
        while not stop.wait(0.3):
            seen.append(copy_checkpoint(record, case, f"seen-{len(seen)}"))

    def verify_live():  # the live folder, its partial tiles replaced while it is read
        while not stop.is_set():
            live.append(context.run("record", "verify", record, "--log-key", verifier))

    copying = threading.Thread(target=copier)
    copying.start()
    checking = threading.Thread(target=verify_live)
    checking.start()
    try:
        accepted, other = submit_many(service, [f"load-{i}" for i in range(700)])
        last = time.monotonic()
        accepted.append(("with-url", int(ACCEPTED.search(text).group(2))))
        in_time = wait_for_size(record, len(accepted), MERGE_DELAY)
        waited = time.monotonic() - last
    finally:
        stop.set()
        copying.join()
        checking.join()
    failed = [r.stdout + r.stderr for r in live if r.returncode != 0]
    tally.check(f"record verify of the live folder during the load ({len(live)} runs)",
                failed[:3] + ([] if live else ["no run"]))
    problems = [f"not 200: {item}" for item in other]
    if not in_time:
        problems.append(f"after {MERGE_DELAY} s the checkpoint holds {checkpoint_of(record)[1]} of {len(accepted)}")
    tally.check(f"every 200 is in a signed checkpoint within {MERGE_DELAY} s (here {waited:.1f} s)",
                problems + missing_receipts(record, accepted))
    verified = context.run("record", "verify", record, "--log-key", verifier, *seen)
    tally.check(f"record verify: the record with the {len(seen)} checkpoints seen during the load",
                compare("exit", 0, verified.returncode) + ([verified.stdout + verified.stderr]
                                                            if verified.returncode else []))
    lines = entries(record)
    receipts = [int(line.split(" ")[0]) for line in lines]
    problems = compare("entries", len(accepted), len(lines))
    problems += [] if len(set(receipts)) == len(receipts) else ["a receipt twice"]
    problems += [f"an entry names more than receipt, time and digest: {line!r}" for line in lines
                 if len(line.split(" ")) != 3]
    tally.check("one entry per stored submission, nothing about the sender", problems)
    tally.check("SIGTERM exits 0", compare("exit", 0, service.terminate()))
    return case, key, database, verifier


def check_receipts(tally, context):
    """`record verify --receipt`: each 200's receipt found in the record, whether given as the token, the
    reply pasted whole or a file of replies; one letter changed in its entry or its signature, another
    key, or not a token at all: not valid; one signed by the log's own key for an entry it never stored:
    missing, and said to be the organisers' fault once past the merge delay, not before."""
    case, key, database, verifier = context.fresh("receipts")
    record = os.path.join(case, "rejestr")
    service = context.serve(case, key, database)
    replies = []
    try:
        for label in ("receipt-1", "receipt-2", "receipt-3"):
            status, _, text = service.request(body=submission(digest(label)), headers=JSON)
            replies.append("OK! Odpowiedź serwera: " + text if status == 200 else "")
        in_time = wait_for_size(record, 3, MERGE_DELAY)
    finally:
        service.terminate()
    tokens = [receipt_tokens.token_in(reply) for reply in replies]
    if not in_time or None in tokens:
        tally.check("receipts: three 200s with receipts, in the record", [f"in time {in_time}, replies {replies!r}"])
        return
    name, log = receipt_tokens.signing_key(key)
    _, stranger = receipt_tokens.signing_key(context.fresh("stranger")[1])
    now = time.time_ns() // 1000
    unrecorded = receipt_tokens.token(name, log, 999, now - 61_000_000, digest("never sent"))
    recent = receipt_tokens.token(name, log, 998, now, digest("just sent"))
    other_key = receipt_tokens.token(name, stranger, 1, now, digest("receipt-1"))
    file_of_replies = os.path.join(case, "replies.txt")
    with open(file_of_replies, "w", encoding="utf-8") as file:
        file.write("\n".join(replies) + "\n")
    in_record, not_valid = "valid, and its entry is in the record", ": not valid"
    fault = "the organisers signed this and did not record it"
    cases = [  # (what, options, exit status, what each line of a receipt must say in turn)
        ("each token", [arg for each in tokens for arg in ("--receipt", each)], 0, [in_record] * 3),
        ("each reply pasted whole", [arg for each in replies for arg in ("--receipt", each)], 0, [in_record] * 3),
        ("a file of replies", ["--receipts", file_of_replies], 0, [in_record] * 3),
        ("a letter of the entry changed", ["--receipt", receipt_tokens.altered(tokens[0], 20)], 1, [not_valid]),
        ("a letter of the signature changed", ["--receipt", receipt_tokens.altered(tokens[0], 120)], 1,
         [not_valid]),
        ("signed by another key", ["--receipt", other_key], 1, [not_valid]),
        ("not a token", ["--receipt", tokens[0][:100]], 1, [not_valid]),
        ("signed, never recorded, past the merge delay", ["--receipt", tokens[1], "--receipt", unrecorded], 1,
         [in_record, fault]),
        ("signed, not recorded yet, within the merge delay", ["--receipt", recent], 1,
         ["valid, not in the record yet"]),
    ]
    for what, args, status, said in cases:
        done = context.run("record", "verify", record, "--log-key", verifier, *args)
        lines = [line for line in done.stdout.splitlines() if line.startswith("receipt ")]
        wrong = [f"line {i + 1}: {line!r} lacks {want!r}" for i, (line, want) in enumerate(zip(lines, said))
                 if want not in line]
        if fault not in said and any(fault in line for line in lines):
            wrong.append("blames the organisers")
        tally.check(f"record verify with receipts: {what}",
                    compare("exit status", status, done.returncode) + compare("receipt lines", len(said), len(lines)) +
                    wrong + ([done.stdout + done.stderr] if wrong or done.returncode != status else []))


def check_kill_and_rebuild(tally, context):
    case, key, database, verifier = context.fresh("kill")
    record = os.path.join(case, "rejestr")
    service = context.serve(case, key, database)
    accepted, _ = submit_many(service, [f"before-{i}" for i in range(300)])
    wait_for_size(record, len(accepted), MERGE_DELAY)
    before = copy_checkpoint(record, case, "before-kill")
    # Killed while requests are still coming and a round may be half written.
    loader = threading.Thread(target=lambda: accepted.extend(submit_many(service, [f"during-{i}" for i in range(400)])[0]))
    loader.start()
    time.sleep(0.4)
    service.kill()
    loader.join()
    service = context.serve(case, key, database, name="service-again")
    more, _ = submit_many(service, [f"after-{i}" for i in range(100)])
    accepted += more
    in_time = wait_for_size(record, len(accepted), MERGE_DELAY)
    verified = context.run("record", "verify", record, "--log-key", verifier, before)
    problems = compare("exit", 0, verified.returncode) + ([verified.stdout] if verified.returncode else [])
    problems += [] if in_time else ["not every 200 in the record after the restart"]
    tally.check("after kill -9 and a restart the tree extends the checkpoint signed before",
                problems + missing_receipts(record, accepted))
    service.terminate()
    # The tiles and checkpoint again, from the database alone, into another folder: the same bytes.
    again = os.path.join(case, "rebuilt")
    rebuilt = context.run("record", "rebuild", "--database", database, "--record-dir", again, "--record-key", key)
    comparison = filecmp.dircmp(record, again)
    problems = compare("exit", 0, rebuilt.returncode)
    problems += different_files(comparison)
    tally.check("record rebuild makes the live directory's files byte for byte", problems)
    # Someone deletes the tiles: the next start writes them again.
    shutil.rmtree(os.path.join(record, "tile"))
    service = context.serve(case, key, database, name="service-third")
    service.terminate()
    tally.check("a start rewrites lost tiles from the database", different_files(filecmp.dircmp(record, again)))


def different_files(comparison):
    problems = [f"{comparison.left}: {name} differs" for name in comparison.diff_files]
    problems += [f"only in {comparison.left}: {name}" for name in comparison.left_only]
    problems += [f"only in {comparison.right}: {name}" for name in comparison.right_only]
    for sub in comparison.subdirs.values():
        problems += different_files(sub)
    return problems


def witness(context, record, key, state, log_key, out=None):
    args = ["witness", "--witness-key", key, "--state", state, "--log-key", log_key]
    if out:
        args += ["--out", out]
    return context.run(*args, record)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def check_witnesses(tally, context):
    case, key, database, verifier = context.fresh("witnesses")
    record = os.path.join(case, "rejestr")
    keys, states, verifiers = [], [], []
    for name in ("jury.zorvik.example", "komitet-okregowy.example/w2"):
        path = os.path.join(case, name.replace("/", "_") + ".key")
        made = context.run("witness-key", name, "--witness-key", path, check=True)
        keys.append(path)
        states.append(os.path.join(case, name.replace("/", "_") + ".state"))
        verifiers.append(made.stdout.strip())
    service = context.serve(case, key, database, "--record-witnesses", ",".join(verifiers))
    # The first witness writes into the record's folder itself; the second publishes in a folder of
    # its own, from which the organisers collect.
    published = os.path.join(case, "published-w2")
    results, collected, stop = [], [], threading.Event()

    def cosigning(index):
        while not stop.is_set():
            results.append(witness(context, record, keys[index], states[index], verifier,
                                   out=record if index == 0 else published))
            if index == 1:
                collected.append(context.run("record", "collect", "--record-dir", record, published))
            stop.wait(0.2)

    workers = [threading.Thread(target=cosigning, args=(i,)) for i in range(2)]
    for worker in workers:
        worker.start()
    # Spread over about 5 s, so that the witnesses see the tree at several sizes.
    accepted, _ = submit_many(service, [f"witnessed-{i}" for i in range(400)], pause=0.05)
    wait_for_size(record, len(accepted), MERGE_DELAY)

    def final_cosigned_by_both():  # each witness's round takes a process or two: seconds on a busy machine
        try:
            with open(os.path.join(record, "checkpoints", str(len(accepted)))) as file:
                text = file.read()
        except OSError:
            return False
        return all(f"— {name.split('+')[0]} " in text for name in verifiers)
    wait_until(final_cosigned_by_both, 30)
    stop.set()
    for worker in workers:
        worker.join()
    failed = [r.stderr for r in results + collected if r.returncode != 0]
    sizes = sorted(int(line) for line in open(os.path.join(record, "checkpoints", "index")))
    both = 0
    for size in sizes:
        with open(os.path.join(record, "checkpoints", str(size))) as file:
            text = file.read()
        both += all(f"— {name.split('+')[0]} " in text for name in verifiers)
    problems = failed + ([] if len(sizes) >= 3 else [f"only {len(sizes)} cosigned sizes"])
    problems += [] if sizes and sizes[-1] == len(accepted) else [f"the last cosigned size is not {len(accepted)}"]
    problems += [] if both >= 1 else ["no checkpoint cosigned by both witnesses"]
    verified = context.run("record", "verify", record, "--log-key", verifier, *sum([["--witness-key", v] for v in verifiers], []))
    problems += compare("record verify", 0, verified.returncode) + ([verified.stdout] if verified.returncode else [])
    tally.check(f"two witnesses cosign during a load ({len(results)} runs, {len(sizes)} sizes kept)", problems)

    # The same record read over http, as a witness elsewhere reads the published one: a third witness
    # cosigns it, and `record verify` of the address holds.
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(QuietHandler, directory=record))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    address = f"http://127.0.0.1:{server.server_address[1]}/"
    third_key = os.path.join(case, "third.key")
    third = context.run("witness-key", "szkola.example/rada-rodzicow", "--witness-key", third_key, check=True)
    remote = witness(context, address, third_key, os.path.join(case, "third.state"), verifier)
    remote_check = context.run("record", "verify", address, "--log-key", verifier,
                               *sum([["--witness-key", v] for v in verifiers], []))
    server.shutdown()
    problems = compare("witness exit", 0, remote.returncode) + [remote.stderr] * bool(remote.returncode)
    problems += [] if f"— {third.stdout.split('+')[0]} " in remote.stdout else ["no cosignature line printed"]
    problems += compare("record verify exit", 0, remote_check.returncode) + [remote_check.stdout] * bool(remote_check.returncode)
    tally.check("over http: a witness cosigns the published record and record verify reads it", problems)

    # Given one witness's key, the other's lines are not judged; a cosignature changed by one byte is.
    one_key = context.run("record", "verify", record, "--log-key", verifier, "--witness-key", verifiers[0])
    forged = os.path.join(case, "forged-cosignature")
    shutil.copytree(record, forged)
    path = os.path.join(forged, "checkpoints", str(sizes[-1]))
    with open(path) as file:
        lines = file.read().split("\n")
    witness_name = verifiers[1].split("+")[0]
    at = next(i for i, line in enumerate(lines) if line.startswith(f"— {witness_name} "))
    signature = base64.b64decode(lines[at].split(" ")[-1])
    lines[at] = lines[at].rsplit(" ", 1)[0] + " " + base64.b64encode(signature[:-1] + bytes([signature[-1] ^ 1])).decode()
    with open(path, "w") as file:
        file.write("\n".join(lines))
    forged_run = context.run("record", "verify", forged, "--log-key", verifier,
                             *sum([["--witness-key", v] for v in verifiers], []))
    problems = compare("exit with one witness's key", 0, one_key.returncode) + [one_key.stdout] * bool(one_key.returncode)
    problems += compare("exit with a changed cosignature", 1, forged_run.returncode)
    problems += [] if f"cosignature by {witness_name} that does not verify" in forged_run.stdout else [forged_run.stdout]
    tally.check("record verify judges the cosignatures of the keys it is given, and only those", problems)

    # A fork: the same key signs another tree of the same size (another database).
    fork_case = os.path.join(case, "fork")
    os.makedirs(fork_case)
    fork_db = context.database() if context.database else os.path.join(fork_case, "other.sqlite3")
    other = Service(context.program, fork_case, "--database", fork_db, "--record-dir", os.path.join(fork_case, "rejestr"),
                    "--record-key", key, "--rate", "0", "--listen", "127.0.0.1:0", env=context.env)
    forked, _ = submit_many(other, [f"forked-{i}" for i in range(len(accepted) + 10)])
    wait_for_size(os.path.join(fork_case, "rejestr"), len(forked), MERGE_DELAY)
    other.terminate()
    with open(states[0]) as file:
        state_before = file.read()
    refused = witness(context, os.path.join(fork_case, "rejestr"), keys[0], states[0], verifier)
    evidence = os.path.join(states[0] + ".evidence")
    kept = sorted(os.listdir(evidence)) if os.path.isdir(evidence) else []
    problems = compare("exit", 1, refused.returncode) + compare("printed", "", refused.stdout)
    if kept:
        folder = os.path.join(evidence, kept[-1])
        problems += compare("the cosigned checkpoint kept", state_before, open(os.path.join(folder, "cosigned")).read())
        problems += compare("the offered checkpoint kept", checkpoint_of(os.path.join(fork_case, "rejestr"))[0],
                            open(os.path.join(folder, "offered")).read())
    else:
        problems.append("no evidence kept")
    problems += compare("the state", state_before, open(states[0]).read())
    tally.check("a forked tree under the same key is refused, both checkpoints kept", problems)

    # A witness fooled into cosigning the fork (it never saw the true tree) publishes it: the organisers'
    # collect keeps none of it.
    fooled = os.path.join(case, "published-fooled")
    cosigned_fork = witness(context, os.path.join(fork_case, "rejestr"), keys[1], os.path.join(case, "fresh.state"),
                            verifier, out=fooled)

    # A smaller tree after a larger one: an old copy of the record.
    old = os.path.join(case, "old-copy")
    shutil.copytree(record, old)
    more, _ = submit_many(service, [f"later-{i}" for i in range(50)])
    wait_for_size(record, len(accepted) + len(more), MERGE_DELAY)
    moved_on = witness(context, record, keys[1], states[1], verifier)
    # The record is larger than the fork now: collect judges the fooled witness's checkpoint.
    kept_before = sorted(os.listdir(os.path.join(record, "checkpoints")))
    with open(os.path.join(record, "checkpoints", "index")) as file:
        index_before = file.read()
    gathered = context.run("record", "collect", "--record-dir", record, fooled)
    problems = compare("witness exit", 0, cosigned_fork.returncode) + compare("collect exit", 1, gathered.returncode)
    problems += compare("kept", kept_before, sorted(os.listdir(os.path.join(record, "checkpoints"))))
    problems += compare("index", index_before, open(os.path.join(record, "checkpoints", "index")).read())
    tally.check("collect keeps no cosignature of another tree", problems)
    service.terminate()
    went_back = witness(context, old, keys[1], states[1], verifier)
    problems = compare("exit after the record grew", 0, moved_on.returncode)
    problems += compare("exit for the old copy", 1, went_back.returncode)
    tally.check("a smaller tree after a larger one is refused", problems)

    # A restart of everything: the witness's state holds, and the record goes on.
    service = context.serve(case, key, database, "--record-witnesses", ",".join(verifiers), name="service-again")
    last, _ = submit_many(service, [f"restart-{i}" for i in range(20)])
    wait_for_size(record, len(accepted) + len(more) + len(last), MERGE_DELAY)
    again = witness(context, record, keys[0], states[0], verifier)
    still_refused = witness(context, os.path.join(fork_case, "rejestr"), keys[0], states[0], verifier)
    service.terminate()
    problems = compare("exit on the true record", 0, again.returncode) + [again.stderr] * bool(again.returncode)
    problems += compare("exit on the fork, again", 1, still_refused.returncode)
    tally.check("after restarts the witness goes on from its state, and still refuses the fork", problems)


def arrival_seconds(entry):
    """An entry's arrival, in POSIX seconds with its fraction."""
    moment = datetime.strptime(entry.split(" ")[1], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
    return moment.timestamp()


def check_bounds(tally, context):
    """Ten entries, a witness's cosignature of size 10, ten more, one of size 20; then copies whose
    checkpoints/10 the witness's key cosigns again at another time."""
    case, key, database, verifier = context.fresh("bounds")
    record = os.path.join(case, "rejestr")
    witness_key = os.path.join(case, "witness.key")
    witness_vkey = context.run("witness-key", "jury.zorvik.example", "--witness-key", witness_key,
                               check=True).stdout.strip()
    service = context.serve(case, key, database, "--record-witnesses", witness_vkey)
    problems = []
    try:
        for part in range(2):
            for i in range(10):
                status, _, text = service.request(body=submission(digest(f"bounded-{part}-{i}")), headers=JSON)
                problems += compare(f"submission {part}-{i}", 200, status)
            problems += [] if wait_for_size(record, 10 * (part + 1), MERGE_DELAY) else ["not recorded in time"]
            made = witness(context, record, witness_key, os.path.join(case, "witness.state"), verifier, out=record)
            problems += compare("witness exit", 0, made.returncode) + [made.stderr] * bool(made.returncode)
    finally:
        service.terminate()
    arrivals = [arrival_seconds(entry) for entry in entries(record)]
    if problems or len(arrivals) != 20 or not os.path.exists(os.path.join(record, "checkpoints", "10")):
        tally.check("bounds: a record of 20 entries cosigned at sizes 10 and 20",
                    problems + [f"{len(arrivals)} entries"])
        return
    first, tenth, last = int(arrivals[0]), int(arrivals[9]), int(arrivals[-1])
    witness_name = "jury.zorvik.example"
    late, early = "the first cosignature of a checkpoint holding it", "the last cosignature of a checkpoint lacking it"
    cases = [  # (what, checkpoints/10 cosigned again at, exit status, entries reported, what they say)
        ("as the witness cosigned", None, 0, [], None),
        ("cosigned 3 s before the tenth entry's second: within the whole second and the skew", tenth - 3, 0, [],
         None),
        ("cosigned a minute before the first entry it holds", first - 60, 1, list(range(10)), late),
        ("cosigned long after the entries it lacks arrived", last + 120, 1, list(range(10, 20)), early),
    ]
    for what, at, status, reported, says in cases:
        copy = os.path.join(case, f"copy-{at}")
        shutil.copytree(record, copy)
        if at is not None:
            recosign(os.path.join(copy, "checkpoints", "10"), witness_key, at)
        done = context.run("record", "verify", copy, "--log-key", verifier)
        lines = [line for line in done.stdout.splitlines() if line.startswith("entry ")]
        wrong = compare("exit status", status, done.returncode)
        wrong += compare("entries reported", reported, [int(line.split(" ")[1]) for line in lines])
        when = at and datetime.fromtimestamp(at, timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
        for index, line in zip(reported, lines):
            arrived = entries(copy)[index].split(" ")[1]
            for part in (f"arrived at {arrived}", f"{witness_name} cosigned checkpoints/10 at {when}", says):
                if part not in line:
                    wrong.append(f"{line!r} lacks {part!r}")
        if status == 0 and "every entry's arrival time is within the bounds of the 2 cosignatures" not in done.stdout:
            wrong.append("no line that the bounds held")
        tally.check(f"record verify, arrival bounds: {what}", wrong + [done.stdout + done.stderr] * bool(wrong))


def check_stage_end(tally, context):
    case, key, database, verifier = context.fresh("stage-end")
    record = os.path.join(case, "rejestr")
    end = datetime.now(timezone.utc) + timedelta(seconds=4)
    service = context.serve(case, key, database, "--stage-end", end.strftime("%Y-%m-%dT%H:%M:%SZ"), "--grace", "1")
    accepted, _ = submit_many(service, [f"in-time-{i}" for i in range(60)])
    while datetime.now(timezone.utc) < end + timedelta(seconds=1.5):
        time.sleep(0.1)
    late = service.request(body=submission(digest("late")), headers=JSON)
    # The close comes once every submission taken before the end has had its answer (24 s).
    deadline = time.monotonic() + 45
    closed = None
    while time.monotonic() < deadline and closed is None:
        closed = next((e for e in service.events() if e.get("event") == "record_closed"), None)
        time.sleep(0.2)
    problems = compare("late status", 403, late[0])
    problems += ["the record was not closed"] if closed is None else compare("closed at", len(accepted), closed["size"])
    problems += compare("entries", len(accepted), len(entries(record)))
    problems += missing_receipts(record, accepted)
    with open(os.path.join(record, "stage-end")) as file:
        problems += compare("stage-end", end.strftime("%Y-%m-%dT%H:%M:%SZ") + "\n", file.read())
    tally.check("the stage end: one last checkpoint with exactly the 200s, 403 after", problems)

    # A row appended behind the service's back, dated before the end, after the close.
    final, size, _ = checkpoint_of(record)
    add_row(context, database, digest("behind"), end - timedelta(seconds=2))

    def refused_events():
        return [e for e in service.events() if e.get("event") == "record_refused"]
    wait_until(refused_events, 10)  # the recorder's next round, a second away when the machine is idle
    refused = refused_events()
    service.terminate()
    service = context.serve(case, key, database, "--stage-end", end.strftime("%Y-%m-%dT%H:%M:%SZ"), name="again")
    time.sleep(1.5)
    service.terminate()
    problems = compare("checkpoint", final, checkpoint_of(record)[0])
    problems += ["the refusal is not logged"] if not refused else compare("waiting", 1, refused[-1]["waiting"])
    ready = [e for e in service.events() if e.get("event") == "record_ready"]
    problems += compare("closed after a restart", [1], [e["closed"] for e in ready])
    tally.check("after the close nothing enters the record, also after a restart; the attempt is logged",
                problems)


def add_row(context, database, sha, when):
    micros = int(when.timestamp() * 1_000_000)
    if database.startswith("postgres"):
        subprocess.run(["psql", "-q", database, "-c",
                        f"INSERT INTO submissions (received_us, sha256, address) VALUES ({micros}, '{sha}', 'hand')"],
                       check=True, env={**os.environ, **context.env}, capture_output=True)
        return
    with sqlite3.connect(database) as db:
        db.execute("INSERT INTO submissions (received_us, sha256, address) VALUES (?, ?, 'hand')", (micros, sha))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--backend", choices=["sqlite", "postgres"], default="sqlite")
    options = parser.parse_args()
    tally = Tally()
    folder = tempfile.mkdtemp(prefix="zorvik-record-")
    cluster = None
    try:
        if options.backend == "postgres":
            cluster = PostgresCluster()
            names = iter(range(1000))

            def database():  # a database of its own for each case, in the one cluster
                name = f"record{next(names)}"
                subprocess.run(["psql", "-q", cluster.address, "-c", f"CREATE DATABASE {name}"], check=True,
                               env={**os.environ, "PGPASSWORD": cluster.PASSWORD}, capture_output=True)
                return cluster.address.replace("/postgres?", f"/{name}?")

            context = Context(options.service, folder, database, {"PGPASSWORD": cluster.PASSWORD})
        else:
            context = Context(options.service, folder)
        check_load(tally, context)
        check_receipts(tally, context)
        check_kill_and_rebuild(tally, context)
        check_witnesses(tally, context)
        check_bounds(tally, context)
        check_stage_end(tally, context)
    finally:
        if cluster:
            cluster.remove()
        shutil.rmtree(folder, ignore_errors=True)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
