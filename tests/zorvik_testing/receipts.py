"""Receipts made and altered apart from the service: the signed text and the token written here again
from their description (service/src/record/receipt.hpp) with Python's `cryptography`, so that a
receipt the service never gave (one for an entry it did not store) can be put to the readers."""

import base64
from datetime import datetime, timezone

from zorvik_testing import record


def signing_key(path):
    """(name, key) of the log's signing key file."""
    return record.signing_key(path, 1)


def entry_line(receipt, micros, digest):
    moment = datetime.fromtimestamp(micros // 1_000_000, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    return f"{receipt} {moment}.{micros % 1_000_000:06d}Z {digest}\n"


def token(name, key, receipt, micros, digest):
    """The token of a receipt for this entry, signed by `key` under the log's `name`."""
    signed = f"zorvik-receipt/v1 {name}\n{entry_line(receipt, micros, digest)}".encode()
    raw = receipt.to_bytes(5, "big") + micros.to_bytes(7, "big") + bytes.fromhex(digest) + key.sign(signed)
    return base64.urlsafe_b64encode(raw).decode().rstrip("=")


def altered(text, at):
    """The token with its letter at `at` changed: the entry's bytes before 44 bytes (letter 59), the
    signature's after."""
    letter = "B" if text[at] == "A" else "A"
    return text[:at] + letter + text[at + 1:]


def token_in(reply):
    """The token of a 200's reply (ACCEPTED's groups 4 and 5), or None."""
    from zorvik_testing.service import ACCEPTED
    match = ACCEPTED.search(reply)
    return match.group(4) + match.group(5) if match and match.group(4) else None
