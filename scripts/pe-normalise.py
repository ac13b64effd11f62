#!/usr/bin/env python3
"""Makes a Windows program exactly what removing an Authenticode signature gives back: its size a
multiple of 8 (signing pads it so) and the PE header's checksum filled in (signing computes it; the
linker leaves 0). Then a signed release, its signature removed (osslsigncode remove-signature),
compares byte for byte with a rebuild of the unsigned program.

    scripts/pe-normalise.py program.exe"""

import struct
import sys


def pe_checksum(data, checksum_offset):
    total = 0
    for offset in range(0, len(data), 2):
        if offset == checksum_offset:
            continue
        word = data[offset] | (data[offset + 1] << 8 if offset + 1 < len(data) else 0)
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def main():
    path = sys.argv[1]
    with open(path, "rb") as file:
        data = bytearray(file.read())
    header = struct.unpack_from("<I", data, 0x3C)[0]
    if data[header:header + 4] != b"PE\0\0":
        sys.exit(f"{path}: not a PE file")
    data += bytes(-len(data) % 8)
    # The checksum follows the signature (4), the file header (20) and 64 bytes of the optional header.
    checksum_offset = header + 4 + 20 + 64
    struct.pack_into("<I", data, checksum_offset, 0)
    struct.pack_into("<I", data, checksum_offset, pe_checksum(data, checksum_offset))
    with open(path, "wb") as file:
        file.write(data)


if __name__ == "__main__":
    main()
