#!/usr/bin/env python3
"""The service's public record, checked by a program built on Go's golang.org/x/mod (record/checkrecord),
which shares no code with the service: a record made under load from several threads must be accepted
with every checkpoint seen on the way as an old one, every 200's receipt must be in it, and each copy
of it with one fault put in must be rejected for that fault.

Faults that the tree's hashes alone would catch are put in plainly; faults that only the entry rules
(shape, unique receipts) or the old checkpoints catch are put in with the tiles rebuilt and the
checkpoint signed again with the log's own key, so that nothing but the rule under test stands in the
way. The record's layout here is written from the record's formats, not from the service's code."""

import argparse
import base64
import concurrent.futures
import hashlib
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time

from zorvik_testing.service import ACCEPTED, JSON, Service, Tally, compare, submission

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER_SOURCE = os.path.join(HERE, "record", "checkrecord", "main.go")
RECEIPT_CHECKER_SOURCE = os.path.join(HERE, "record", "checkreceipt", "main.go")
GOPATH_SYSTEM = "/usr/share/gocode"  # Debian's golang-golang-x-mod-dev
ORIGIN = "zgloszenia.zorvik.example/34/etap-szkolny"
WITNESS = "swiadek.zorvik.example"
DASH = "\u2014 "
TILE = 256
SUBMISSIONS = 600  # two full tiles and a partial one at level 0, a partial one at level 1
WAVES = 4  # a checkpoint awaited after each, so that there are old ones of several sizes
THREADS = 6
SUMMARY = re.compile(r"record ok: size (\d+), (\d+) entries in \d+ bundles, \d+ hash tiles, \d+ inclusion proofs, "
                     r"(\d+) old checkpoints consistent, (\d+) checkpoints, (\d+) cosignatures checked")


# --- The record's formats -------------------------------------------------------------------------

def tile_path(level, n, width):
    groups = [f"{n % 1000:03d}"]
    n //= 1000
    while n:
        groups.insert(0, f"x{n % 1000:03d}")
        n //= 1000
    path = f"tile/{level}/" + "/".join(groups)
    return path if width == TILE else f"{path}.p/{width}"


def widths(count):
    return [min(TILE, count - start) for start in range(0, count, TILE)]


def leaf_hash(entry):
    return hashlib.sha256(b"\0" + entry).digest()


def node_hash(left, right):
    return hashlib.sha256(b"\1" + left + right).digest()


def tree_levels(leaves):
    levels = [leaves]
    while len(levels[-1]) >= 2:
        below = levels[-1]
        levels.append([node_hash(below[i], below[i + 1]) for i in range(0, len(below) - 1, 2)])
    return levels


def root_of(leaves):
    """RFC 6962's tree hash, straight from its definition."""
    if not leaves:
        return hashlib.sha256(b"").digest()
    if len(leaves) == 1:
        return leaves[0]
    split = 1 << ((len(leaves) - 1).bit_length() - 1)
    return node_hash(root_of(leaves[:split]), root_of(leaves[split:]))


def read_file(folder, path):
    with open(os.path.join(folder, path), "rb") as file:
        return file.read()


def write_file(folder, path, data):
    full = os.path.join(folder, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as file:
        file.write(data)


def read_tile(folder, level, n, width):
    """A partial tile, or the full one that replaced it."""
    try:
        return read_file(folder, tile_path(level, n, width))
    except FileNotFoundError:
        return read_file(folder, tile_path(level, n, TILE))


def bundle(entries):
    return b"".join(len(entry).to_bytes(2, "big") + entry for entry in entries)


def unbundle(data):
    entries = []
    while data:
        length = int.from_bytes(data[:2], "big")
        entries.append(data[2:2 + length])
        data = data[2 + length:]
    return entries


def read_entries(folder, size):
    entries = []
    for n, width in enumerate(widths(size)):
        entries += unbundle(read_tile(folder, "entries", n, width))[:width]
    return entries


def write_tree(folder, entries):
    """Every bundle and hash tile of the tree of these entries, in place of the ones there."""
    shutil.rmtree(os.path.join(folder, "tile"), ignore_errors=True)
    for n, width in enumerate(widths(len(entries))):
        write_file(folder, tile_path("entries", n, width), bundle(entries[n * TILE:n * TILE + width]))
    levels = tree_levels([leaf_hash(entry) for entry in entries])
    for level in range(0, (len(levels) + 7) // 8):
        hashes = levels[8 * level]
        for n, width in enumerate(widths(len(hashes))):
            write_file(folder, tile_path(str(level), n, width), b"".join(hashes[n * TILE:n * TILE + width]))


def checkpoint_body(size, root, origin=ORIGIN):
    return f"{origin}\n{size}\n{base64.b64encode(root).decode()}\n"


def parse_checkpoint(text):
    """(body, signature lines) of a signed note."""
    body, _, signatures = text.partition("\n\n")
    return body + "\n", signatures.splitlines(keepends=True)


def key_id(name, key_type, public):
    return hashlib.sha256(name.encode() + b"\n" + bytes([key_type]) + public).digest()[:4]


class Ed25519:
    """An Ed25519 key from its 32-byte seed, signing through OpenSSL's command line (the machines'
    Python has no Ed25519 of its own)."""

    PKCS8_PREFIX = bytes.fromhex("302e020100300506032b657004220420")  # PKCS #8 wrapping of a seed

    def __init__(self, seed=None):
        self.seed = seed or os.urandom(32)
        self.public = self.openssl(b"", "pkey", "-inform", "DER", "-pubout", "-outform", "DER")[-32:]

    def openssl(self, message, command, *args):
        """Runs openssl with the key in a file of its own (-in for pkey, -inkey for pkeyutl)."""
        with tempfile.TemporaryDirectory(prefix="zorvik-ed25519-") as folder:
            key, data = os.path.join(folder, "key.der"), os.path.join(folder, "message")
            with open(key, "wb") as file:
                file.write(self.PKCS8_PREFIX + self.seed)
            with open(data, "wb") as file:
                file.write(message)
            where = ["-in", key] if command == "pkey" else ["-inkey", key, "-in", data]
            return subprocess.run(["openssl", command, *where, *args], check=True, capture_output=True,
                                  timeout=30).stdout

    def sign(self, message):
        return self.openssl(message, "pkeyutl", "-sign", "-rawin", "-keyform", "DER")


class LogKey:
    """The log's signing key, read from the note private-key file the service made, or a new one."""

    def __init__(self, name, private):
        self.name, self.private = name, private
        self.id = key_id(name, 1, private.public)

    @classmethod
    def from_file(cls, path):
        text = open(path).read().strip()
        prefix, word, name, _, encoded = text.split("+", 4)
        raw = base64.b64decode(encoded)
        if (prefix, word) != ("PRIVATE", "KEY") or len(raw) != 33 or raw[0] != 1:
            raise ValueError(f"{path} is not an Ed25519 note private key")
        return cls(name, Ed25519(raw[1:]))

    def verifier(self):
        encoded = base64.b64encode(b"\x01" + self.private.public).decode()
        return f"{self.name}+{self.id.hex()}+{encoded}"

    def sign(self, body):
        signature = self.id + self.private.sign(body.encode())
        return f"{body}\n{DASH}{self.name} {base64.b64encode(signature).decode()}\n"


def signed_checkpoint(key, entries):
    return key.sign(checkpoint_body(len(entries), root_of([leaf_hash(entry) for entry in entries]), key.name))


# --- Faults put into a copy of the record ---------------------------------------------------------

def change_digest(entry):
    """The same shape, another digest: the last hex digit moved on by one."""
    last = entry[-2:-1]
    return entry[:-2] + (b"0" if last == b"f" else b"%x" % (int(last, 16) + 1)) + b"\n"


def edit_bundle(folder, size, n, edit):
    width = min(TILE, size - n * TILE)
    path = tile_path("entries", n, width)
    write_file(folder, path, bundle(edit(unbundle(read_file(folder, path)))))
    return []


def flip_byte(folder, path, offset):
    data = bytearray(read_file(folder, path))
    data[offset] ^= 0x01
    write_file(folder, path, bytes(data))
    return []


def rewritten(record, edit, sign=True):
    """A fault that only one rule catches: the entries edited, the tiles rebuilt, and (sign) the
    checkpoint signed again by the log."""
    def tamper(folder):
        entries = edit(list(record.entries))
        write_tree(folder, entries)
        if sign:
            write_file(folder, "checkpoint", signed_checkpoint(record.key, entries).encode())
            shutil.rmtree(os.path.join(folder, "checkpoints"), ignore_errors=True)
        return []
    return tamper


def replace_entry(index, new):
    def edit(entries):
        entries[index] = new(entries[index])
        return entries
    return edit


def swap(first, second):
    def edit(entries):
        entries[first], entries[second] = entries[second], entries[first]
        return entries
    return edit


def with_arrival(arrival):
    return lambda entry: b"%s %s %s" % (entry.split(b" ")[0], arrival, entry.split(b" ")[2])


def kept_checkpoint(folder):
    """The name of one file in checkpoints/ (the smallest size), or None."""
    kept = os.path.join(folder, "checkpoints")
    names = sorted((name for name in os.listdir(kept) if name.isdigit()), key=int) if os.path.isdir(kept) else []
    return names[0] if names else None


def fault_signature(folder):
    body, lines = parse_checkpoint(read_file(folder, "checkpoint").decode())
    name, encoded = lines[0][len(DASH):].split(" ")
    raw = bytearray(base64.b64decode(encoded))
    raw[10] ^= 0x80  # in the Ed25519 signature, past the key ID
    lines[0] = f"{DASH}{name} {base64.b64encode(bytes(raw)).decode()}\n"
    write_file(folder, "checkpoint", (body + "\n" + "".join(lines)).encode())
    return []


def fault_cosignature(folder):
    name = kept_checkpoint(folder)
    path = f"checkpoints/{name}"
    body, lines = parse_checkpoint(read_file(folder, path).decode())
    for number, line in enumerate(lines):
        if line.startswith(f"{DASH}{WITNESS} "):
            raw = bytearray(base64.b64decode(line.split(" ")[2]))
            raw[20] ^= 0x01  # in the signature, past the key ID and the time
            lines[number] = f"{DASH}{WITNESS} {base64.b64encode(bytes(raw)).decode()}\n"
    write_file(folder, path, (body + "\n" + "".join(lines)).encode())
    return []


def fault_kept_root(record):
    def tamper(folder):
        name = kept_checkpoint(folder)
        other = [leaf_hash(entry) for entry in record.entries[:int(name)]]
        other[0] = leaf_hash(change_digest(record.entries[0]))
        write_file(folder, f"checkpoints/{name}", record.key.sign(checkpoint_body(int(name), root_of(other))).encode())
        return []
    return tamper


def fault_other_key(record):
    """Another tree's root, signed by another key of the log's name."""
    def tamper(folder):
        stranger = LogKey(record.key.name, Ed25519())
        entries = replace_entry(5, change_digest)(list(record.entries))
        write_file(folder, "checkpoint", signed_checkpoint(stranger, entries).encode())
        return []
    return tamper


def old_checkpoint(record, entries):
    """An old checkpoint of these entries, signed by the log itself."""
    def tamper(folder):
        path = os.path.join(folder, "old-forged")
        write_file(folder, "old-forged", signed_checkpoint(record.key, entries).encode())
        return ["--old", path]
    return tamper


def full_for_partial(record):
    """The last partial tiles replaced by full ones whose first hashes are the partial ones: what a
    reader sees once the log has grown past the next tile boundary."""
    def tamper(folder):
        size = len(record.entries)
        n, width = size // TILE, size % TILE
        more = [b"%d 2026-11-20T23:59:58.%06dZ %s\n" % (10 ** 6 + i, i, hashlib.sha256(b"%d" % i).hexdigest().encode())
                for i in range(TILE - width)]
        os.remove(os.path.join(folder, tile_path("entries", n, width)))
        write_file(folder, tile_path("entries", n, TILE), bundle(record.entries[n * TILE:] + more))
        os.remove(os.path.join(folder, tile_path("0", n, width)))
        write_file(folder, tile_path("0", n, TILE), b"".join(leaf_hash(e) for e in record.entries[n * TILE:] + more))
        return []
    return tamper


def faults(record):
    """(name, fault, what the rejection must name). The fault edits a copy of the record in place and
    returns extra arguments for the checker; None for the rejection means the copy must be accepted."""
    size = len(record.entries)
    fork = replace_entry(100, change_digest)(list(record.entries[:400]))
    return [
        ("an entry's digest changed in its bundle",
         lambda folder: edit_bundle(folder, size, 1, replace_entry(44, change_digest)),
         "tile/0/001: hash 44 "),
        ("an entry's digest changed, the hash tiles rebuilt",
         rewritten(record, replace_entry(300, change_digest), False), "checkpoint: signed root"),
        ("an entry dropped from its bundle",
         lambda folder: edit_bundle(folder, size, 1, lambda e: e[:10] + e[11:]),
         "tile/entries/001 holds 255 entries, not 256"),
        ("an entry dropped, bundles and tiles rewritten", rewritten(record, lambda e: e[:10] + e[11:], False),
         f"neither {tile_path('entries', size // TILE, size % TILE)} nor"),
        ("two entries swapped in their bundle", lambda folder: edit_bundle(folder, size, 0, swap(10, 11)),
         "tile/0/000: hash 10 "),
        ("two entries swapped across bundles, the hash tiles rebuilt", rewritten(record, swap(255, 256), False),
         "checkpoint: signed root"),
        ("a level-0 hash tile's byte flipped",
         lambda folder: flip_byte(folder, tile_path("0", 1, TILE), 5 * 32 + 3), "tile/0/001: hash 5 "),
        ("a level-1 hash tile's byte flipped",
         lambda folder: flip_byte(folder, tile_path("1", 0, size // TILE), 32 + 31),
         f"{tile_path('1', 0, size // TILE)}: hash 1 "),
        ("the checkpoint's signature changed", fault_signature, "checkpoint: the log's signature does not verify"),
        ("another tree's checkpoint signed by another key of the log's name", fault_other_key(record),
         "checkpoint: the log's signature does not verify"),
        ("an old checkpoint of a fork, signed by the log", old_checkpoint(record, fork),
         "is not a prefix of the record"),
        ("an old checkpoint larger than the record, signed by the log",
         old_checkpoint(record, record.entries + [b"999999 2026-11-20T23:59:58.000000Z " + b"a" * 64 + b"\n"]),
         f"size {size + 1} is beyond the record's {size}"),
        ("a kept checkpoint with another tree's root, signed by the log", fault_kept_root(record), "signed root"),
        ("a cosignature's byte flipped", fault_cosignature, f"cosignature of {WITNESS}"),
        ("a receipt twice, re-signed by the log",
         rewritten(record, replace_entry(500, lambda e: record.entries[7].split(b" ")[0] + e[e.index(b" "):])),
         "receipt " + record.entries[7].split(b" ")[0].decode() + " is in entries 7 and 500"),
        ("a receipt with a leading zero, re-signed by the log", rewritten(record, replace_entry(3, lambda e: b"0" + e)),
         "entry 3 is not"),
        ("a comma before the fraction, re-signed by the log",
         rewritten(record, replace_entry(3, with_arrival(b"2026-11-20T23:59:58,123456Z"))), "entry 3 is not"),
        ("a one-digit hour, re-signed by the log",
         rewritten(record, replace_entry(3, with_arrival(b"2026-11-20T3:59:58.123456Z"))), "entry 3 is not"),
        ("three fractional digits, re-signed by the log",
         rewritten(record, replace_entry(3, with_arrival(b"2026-11-20T23:59:58.123Z"))), "entry 3 is not"),
        ("month 13, re-signed by the log",
         rewritten(record, replace_entry(3, with_arrival(b"2026-13-20T23:59:58.123456Z"))), "entry 3: arrival"),
        ("an upper-case digest, re-signed by the log", rewritten(record, replace_entry(3, lambda e: e.upper())),
         "entry 3 is not"),
        ("an entry without its line end, re-signed by the log", rewritten(record, replace_entry(3, lambda e: e[:-1])),
         "entry 3 is not"),
        ("the last partial tiles replaced by full ones", full_for_partial(record), None),
    ]


def check_faults(tally, checker, snapshot, record, work):
    for name, fault, rejection in faults(record):
        folder = os.path.join(work, "fault")
        shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(snapshot, folder)
        try:
            extra = fault(folder)
        except (OSError, ValueError, IndexError) as error:
            tally.check(f"the fault can be put in: {name}", [f"{error!r}"])
            continue
        result = run_checker(checker, folder, record, *extra)
        if rejection is None:
            problems = compare("exit status", 0, result.returncode)
        else:
            problems = compare("exit status", 1, result.returncode)
            if rejection not in result.stdout:
                problems.append(f"the rejection does not name {rejection!r}")
        if problems:
            problems.append(f"checker said: {(result.stdout + result.stderr).strip()}")
        tally.check(f"{'accepted' if rejection is None else 'rejected'}: {name}", problems)


# --- The checker ----------------------------------------------------------------------------------

def build_checker(work, source=CHECKER_SOURCE):
    """Builds record/checkrecord (or another program of record/) in GOPATH mode against Debian's x/mod: no
    module proxy is reachable."""
    gopath = os.path.join(work, "go")
    os.makedirs(gopath, exist_ok=True)
    program = os.path.join(work, os.path.basename(os.path.dirname(source)))
    env = {**os.environ, "GO111MODULE": "off", "GOPATH": f"{gopath}:{GOPATH_SYSTEM}",
           "GOCACHE": os.path.join(work, "go-cache"), "GOFLAGS": "", "CGO_ENABLED": "0"}
    result = subprocess.run(["go", "build", "-o", program, source], capture_output=True, text=True,
                            env=env, timeout=240)
    if result.returncode != 0:
        raise RuntimeError(f"go build failed: {result.stderr}")
    return program


def run_checker(checker, folder, record, *extra):
    witnesses = ["--witness", record.witness] if record.witness else []
    return subprocess.run([checker, folder, record.verifier, *witnesses, *extra], capture_output=True, text=True,
                          timeout=120)


# --- The service under load -----------------------------------------------------------------------

class Record:
    """What the test knows of the record it made: keys, and later the entries read back."""

    def __init__(self, key, verifier, witness):
        self.key, self.verifier, self.witness = key, verifier, witness
        self.entries = []


def checkpoint_size(folder):
    try:
        return int(read_file(folder, "checkpoint").decode().split("\n")[1])
    except (OSError, IndexError, ValueError, UnicodeDecodeError):
        return None


class Copier:
    """Copies the checkpoint every 0.2 s while the load runs, each new text once."""

    def __init__(self, record_dir, olds):
        self.record_dir, self.olds, self.seen = record_dir, olds, set()
        self.lock, self.stop = threading.Lock(), threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def copy(self):
        try:
            text = read_file(self.record_dir, "checkpoint")
        except FileNotFoundError:
            return
        with self.lock:
            if text not in self.seen:
                self.seen.add(text)
                write_file(self.olds, f"{len(self.seen):03d}", text)

    def run(self):
        while not self.stop.wait(0.2):
            self.copy()

    def finish(self):
        self.stop.set()
        self.thread.join()
        self.copy()


def submit(service, digests, replies=None):
    """Posts each digest on a connection of its own thread; returns {digest: receipt} of the 200s, and
    puts each 200's reply in `replies` by digest when given."""
    accepted, lock = {}, threading.Lock()

    def worker(share):
        connection = service.connection(timeout=10)
        for digest in share:
            try:
                connection.request("POST", "/", submission(digest), JSON)
                response = connection.getresponse()
                text = response.read().decode()
            except (OSError, ConnectionError):
                connection.close()
                connection = service.connection(timeout=10)
                continue
            match = ACCEPTED.fullmatch(text)
            if response.status == 200 and match:
                with lock:
                    accepted[digest] = match.group(2)
                    if replies is not None:
                        replies[digest] = match
        connection.close()

    with concurrent.futures.ThreadPoolExecutor(THREADS) as pool:
        list(pool.map(worker, [digests[i::THREADS] for i in range(THREADS)]))
    return accepted


def wait_for_size(record_dir, size, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and checkpoint_size(record_dir) != size:
        time.sleep(0.1)
    return checkpoint_size(record_dir)


def tool(program, *args):
    return subprocess.run([program, *args], capture_output=True, text=True, timeout=60)


def make_keys(tally, program, work, record_dir):
    key_file = os.path.join(work, "record.key")
    made = tool(program, "record-key", ORIGIN, "--record-key", key_file, "--record-dir", record_dir)
    verifier = made.stdout.strip()
    problems = compare("exit status", 0, made.returncode)
    if made.returncode == 0:
        problems += compare("DIR/key", verifier + "\n", read_file(record_dir, "key").decode())
        problems += compare("key file mode", 0o600, stat.S_IMODE(os.stat(key_file).st_mode))
        key = LogKey.from_file(key_file)
        problems += compare("the private key's verifier", key.verifier(), verifier)
    tally.check("record-key makes the log's key, DIR/key and a 0600 key file",
                problems + ([made.stderr.strip()] if problems else []))
    if made.returncode != 0:
        raise RuntimeError("no log key")

    witness_file = os.path.join(work, "witness.key")
    made = tool(program, "witness-key", WITNESS, "--witness-key", witness_file)
    witness = made.stdout.strip() if made.returncode == 0 else None
    tally.check("witness-key makes a witness's key",
                compare("exit status", 0, made.returncode) + ([made.stderr.strip()] if made.returncode else []))
    return key_file, Record(key, verifier, witness), witness_file


def cosign(tally, program, work, record, witness_file, record_dir, wave):
    result = tool(program, "witness", "--witness-key", witness_file, "--state", os.path.join(work, "witness.state"),
                  "--log-key", record.verifier, "--out", record_dir, record_dir)
    tally.check(f"the witness cosigns the checkpoint after wave {wave}",
                compare("exit status", 0, result.returncode) + ([result.stderr.strip()] if result.returncode else []))
    return result.returncode == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--service", required=True)
    options = parser.parse_args()
    program = os.path.abspath(options.service)
    tally = Tally()
    with tempfile.TemporaryDirectory(prefix="zorvik-record-go-") as work:
        checker = build_checker(work)
        record_dir, olds = os.path.join(work, "record"), os.path.join(work, "olds")
        os.makedirs(record_dir)
        os.makedirs(olds)
        key_file, record, witness_file = make_keys(tally, program, work, record_dir)

        service = Service(program, work, "--listen", "127.0.0.1:0", "--database", os.path.join(work, "x.sqlite3"),
                          "--record-dir", record_dir, "--record-key", key_file, "--rate", "0")
        copier = Copier(record_dir, olds)
        accepted, cosigned, replies = {}, set(), {}
        try:
            digests = [hashlib.sha256(b"record-%d-%d" % (os.getpid(), i)).hexdigest() for i in range(SUBMISSIONS)]
            share = SUBMISSIONS // WAVES
            for wave in range(WAVES):
                accepted.update(submit(service, digests[wave * share:(wave + 1) * share],
                                       replies if wave == 0 else None))
                size = wait_for_size(record_dir, len(accepted))
                tally.check(f"wave {wave + 1}: the checkpoint's size is the number of 200s within 15 s",
                            compare("size", len(accepted), size))
                copier.copy()
                if record.witness and cosign(tally, program, work, record, witness_file, record_dir, wave + 1):
                    cosigned.add(size)
        finally:
            copier.finish()
            code = service.terminate()
        tally.check("the service stops on SIGTERM", compare("exit status", 0, code))
        tally.check(f"all {SUBMISSIONS} submissions answered 200", compare("200s", SUBMISSIONS, len(accepted)))

        snapshot = os.path.join(work, "snapshot")
        shutil.copytree(record_dir, snapshot)
        old_files = sorted(os.path.join(olds, name) for name in os.listdir(olds))
        result = run_checker(checker, snapshot, record, *[word for f in old_files for word in ("--old", f)])
        match = SUMMARY.fullmatch(result.stdout.strip())
        problems = compare("exit status", 0, result.returncode)
        if not match:
            problems.append(f"checker said: {(result.stdout + result.stderr).strip()}")
        else:
            size, entries, consistent, kept, cosignatures = (int(group) for group in match.groups())
            problems += compare("size, entries, old checkpoints", (len(accepted), len(accepted), len(old_files)),
                                (size, entries, consistent))
            if kept < len(cosigned) or cosignatures < len(cosigned):
                problems.append(f"{kept} kept checkpoints and {cosignatures} cosignatures checked for "
                                f"{len(cosigned)} cosigned sizes")
        tally.check(f"the Go checker accepts the record with {len(old_files)} old checkpoints", problems)
        print("    " + result.stdout.strip())

        record.entries = read_entries(snapshot, checkpoint_size(snapshot) or 0)
        in_record = {entry.split(b" ")[0].decode(): entry.split(b" ")[2].strip().decode()
                     for entry in record.entries if entry.count(b" ") == 2}
        missing = [f"{receipt} ({digest[:8]})" for digest, receipt in accepted.items()
                   if in_record.get(receipt) != digest]
        tally.check("every 200's receipt is in an entry with its digest",
                    [f"{len(missing)} of {len(accepted)} not: {missing[:5]}"] if missing else [])

        check_faults(tally, checker, snapshot, record, work)
        check_receipts(tally, build_checker(work, RECEIPT_CHECKER_SOURCE), record, replies,
                       {entry.decode().rstrip("\n") for entry in record.entries})
    return tally.finish()


def check_receipts(tally, checker, record, replies, entries):
    """Each 200's receipt, read by x/mod's note package: a signed note under the log's verifier key, of
    the entry the reply names and the record holds, that no checkpoint reader takes for a checkpoint;
    one letter changed in its entry or its signature, and it is not a signed note."""
    tokens = {digest: match.group(4) + match.group(5) for digest, match in replies.items() if match.group(4)}
    problems = compare("200s with a receipt", len(replies), len(tokens)) if replies else ["no replies kept"]
    ordered = sorted(tokens)
    result = subprocess.run([checker, record.verifier, *(tokens[d] for d in ordered)], capture_output=True,
                            text=True, timeout=60)
    lines = result.stdout.splitlines()
    problems += compare("exit status", 0, result.returncode) + compare("lines", len(ordered), len(lines))
    for digest, line in zip(ordered, lines):
        match = replies[digest]
        moment = match.group(3).replace(" ", "T") + "Z"
        want = f"ok {match.group(2)} {moment} {digest}"
        if line != want:
            problems.append(f"{digest[:8]}: x/mod says {line!r}, the reply names {want!r}")
        elif line[3:] not in entries:
            problems.append(f"{digest[:8]}: its entry is not in the record")
    sample = tokens[ordered[0]] if ordered else "A" * 144
    altered = [sample[:at] + ("B" if sample[at] == "A" else "A") + sample[at + 1:] for at in (3, 10, 30, 90, 143)]
    result = subprocess.run([checker, record.verifier, *altered], capture_output=True, text=True, timeout=60)
    accepted = [line for line in result.stdout.splitlines() if not line.startswith("invalid ")]
    problems += compare("altered receipts x/mod accepts", [], accepted)
    tally.check(f"x/mod's note package: {len(tokens)} receipts are signed notes of their entries, not "
                "checkpoints; altered ones are not signed notes", problems)


if __name__ == "__main__":
    sys.exit(main())
