#!/usr/bin/env python3
"""The service's rooms stand on each other in one order, and no file includes a header of a room above
its own: the pieces every room uses (base/: addresses, files), then the settings and the log beside
them in src/, the store, the record, then the HTTP server and the report, and main.cpp over all. A new
room, or a header that is not there, fails too, so that it is placed on purpose."""

import os
import re
import sys

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
# Lowest first; a room may include its own headers and those of the rooms below it.
ORDER = [["base"], ["settings"], ["store"], ["record"], ["http", "report"], ["main"]]
LEVEL = {room: level for level, rooms in enumerate(ORDER) for room in rooms}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def room_of(path):
    """A file's room: its folder under src/, or for src/'s own files `settings` (config, log) or
    `main`."""
    parts = path.split("/")
    if len(parts) > 1:
        return parts[0]
    return "main" if parts[0] == "main.cpp" else "settings"


def main():
    faults = []
    seen = 0
    for folder, _, names in os.walk(SRC):
        for name in sorted(names):
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.relpath(os.path.join(folder, name), SRC).replace(os.sep, "/")
            room = room_of(path)
            if room not in LEVEL:
                faults.append(f"{path}: the room {room}/ has no place in the order")
                continue
            seen += 1
            with open(os.path.join(folder, name), encoding="utf-8") as file:
                for header in INCLUDE.findall(file.read()):
                    if header == "text.hpp":  # common/, below the service
                        continue
                    if not os.path.isfile(os.path.join(SRC, header)):
                        faults.append(f"{path}: includes {header}, which is not in src/")
                        continue
                    target = room_of(header)
                    if LEVEL.get(target, len(ORDER)) > LEVEL[room]:
                        faults.append(f"{path} ({room}) includes {header} ({target}), a room above it")
    for fault in faults:
        print(fault)
    print(f"{seen} files read: " + (f"{len(faults)} faults" if faults else "every include stays level or goes down"))
    return 1 if faults or not seen else 0


if __name__ == "__main__":
    sys.exit(main())
