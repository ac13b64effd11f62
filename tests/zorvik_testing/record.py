"""The service's public record read from outside, as its readers see it on disk: the checkpoint, the
entries in their bundles, and a still copy of a record the service is writing right now.

A live record cannot be read in place: each round writes wider partial tiles and removes the narrower
ones before it replaces the checkpoint, so a reader holding the old checkpoint may find the files it
names gone. A still copy is taken the way a careful reader would take it: the checkpoint, then the
tiles, and again until the tiles hold every file that checkpoint names."""

import base64
import json
import os
import shutil
import subprocess
import time

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

TILE_WIDTH = 256


def tile_name(index):
    """`N` of a tile's path: 3-digit groups, every one but the last prefixed with `x`."""
    groups = [f"{index % 1000:03d}"]
    index //= 1000
    while index:
        groups.append(f"x{index % 1000:03d}")
        index //= 1000
    return "/".join(reversed(groups))


def parse_checkpoint(text):
    """(size, root in base64) of a checkpoint's text."""
    lines = text.split("\n")
    return int(lines[1]), lines[2]


def read_checkpoint(directory):
    with open(os.path.join(directory, "checkpoint")) as file:
        return file.read()


def needed_files(size):
    """(path, full path) of every tile and bundle a tree of `size` is read from: the partial one, or the
    full one that may have replaced it."""
    needed = []
    for level in ["entries", *range(64)]:
        step = TILE_WIDTH ** (0 if level == "entries" else level)
        if size // step == 0:
            break
        last, width = size // (step * TILE_WIDTH), (size // step) % TILE_WIDTH
        for index in range(last):
            path = f"tile/{level}/{tile_name(index)}"
            needed.append((path, path))
        if width:
            path = f"tile/{level}/{tile_name(last)}"
            needed.append((f"{path}.p/{width}", path))
    return needed


def still_copy(directory, into, attempts=50):
    """Copies the record in `directory` into `into` as of one checkpoint; returns that checkpoint's text."""
    for _ in range(attempts):
        text = read_checkpoint(directory)
        size, _ = parse_checkpoint(text)
        shutil.rmtree(into, ignore_errors=True)
        os.makedirs(into)
        for root, _, files in os.walk(os.path.join(directory, "tile")):
            target = os.path.join(into, os.path.relpath(root, directory))
            os.makedirs(target, exist_ok=True)
            for name in files:
                if name.endswith(".new"):
                    continue
                try:
                    shutil.copyfile(os.path.join(root, name), os.path.join(target, name))
                except FileNotFoundError:  # a narrower partial removed meanwhile
                    pass
        for name in ("key", "witnesses"):
            if os.path.exists(os.path.join(directory, name)):
                shutil.copyfile(os.path.join(directory, name), os.path.join(into, name))
        with open(os.path.join(into, "checkpoint"), "w") as file:
            file.write(text)
        if all(os.path.exists(os.path.join(into, partial)) or os.path.exists(os.path.join(into, full))
               for partial, full in needed_files(size)):
            return text
        time.sleep(0.05)
    raise RuntimeError(f"{directory}: no still copy in {attempts} attempts (its tiles never matched its checkpoint)")


def entries(directory):
    """Every entry of the record, in order, its line end stripped, read from its bundles (the full one
    where a partial is gone)."""
    size, _ = parse_checkpoint(read_checkpoint(directory))
    found = []
    for index in range((size + TILE_WIDTH - 1) // TILE_WIDTH):
        width = min(TILE_WIDTH, size - index * TILE_WIDTH)
        path = os.path.join(directory, "tile", "entries", tile_name(index))
        partial = f"{path}.p/{width}"
        with open(partial if width < TILE_WIDTH and os.path.exists(partial) else path, "rb") as file:
            data = file.read()
        at = 0
        while at < len(data) and len(found) < index * TILE_WIDTH + width:
            length = int.from_bytes(data[at:at + 2], "big")
            found.append(data[at + 2:at + 2 + length].decode().rstrip("\n"))
            at += 2 + length
    return found


def signing_key(path, key_type):
    """(name, key) of a signing key's file, PRIVATE+KEY+<name>+<key ID>+<base64(type || seed)>: type 1
    for the log's (note) key, 4 for a witness's (cosignature) key."""
    with open(path, encoding="ascii") as file:
        text = file.read().strip()
    prefix = "PRIVATE+KEY+"
    assert text.startswith(prefix), "not a signing key"
    name, _, material = text[len(prefix):].split("+", 2)
    raw = base64.b64decode(material)
    assert raw[0] == key_type and len(raw) == 33, f"not an Ed25519 key of type {key_type}"
    return name, Ed25519PrivateKey.from_private_bytes(raw[1:])


def recosign(path, key_path, timestamp):
    """Replaces the witness's cosignature line in the checkpoint file at `path` with one it signs at
    `timestamp` (POSIX seconds), as C2SP tlog-cosignature v1 has it: base64(key ID ‖ timestamp, 8 bytes
    big-endian ‖ Ed25519 over "cosignature/v1\\ntime <timestamp>\\n" and the checkpoint's body)."""
    name, key = signing_key(key_path, 4)
    with open(path, encoding="utf-8") as file:
        text = file.read()
    body, _, signatures = text.partition("\n\n")
    body += "\n"
    lines = signatures.rstrip("\n").split("\n")
    ours = [i for i, line in enumerate(lines) if line.startswith(f"\u2014 {name} ")]
    assert ours, f"{path} has no cosignature by {name}"
    for i in ours:
        key_id = base64.b64decode(lines[i].split(" ")[2])[:4]
        signed = key.sign(f"cosignature/v1\ntime {timestamp}\n".encode() + body.encode())
        raw = key_id + timestamp.to_bytes(8, "big") + signed
        lines[i] = f"\u2014 {name} {base64.b64encode(raw).decode()}"
    with open(path, "w", encoding="utf-8") as file:
        file.write(body + "\n" + "\n".join(lines) + "\n")


class WitnessServer:
    """`zorvik-service witness serve` on a loopback port of its own, cosigning `log_vkey`'s checkpoints;
    its JSON events in `<name>-witness.log`."""

    def __init__(self, program, folder, key, log_vkey, name="own"):
        self.log_path = os.path.join(folder, f"{name}-witness.log")
        self.log = open(self.log_path, "ab")
        self.process = subprocess.Popen([program, "witness", "serve", "--witness-key", key, "--state-dir",
                                         os.path.join(folder, f"{name}-state"), "--log-key", log_vkey,
                                         "--listen", "127.0.0.1:0"], stderr=self.log, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        self.port = None
        while self.port is None and time.monotonic() < deadline:
            with open(self.log_path) as file:
                for line in file:
                    if line.startswith("{") and json.loads(line).get("event") == "listening":
                        self.port = json.loads(line)["port"]
            time.sleep(0.02)
        if self.port is None:
            raise RuntimeError(f"the witness {name} did not start: {self.log_path}")

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.log.close()
