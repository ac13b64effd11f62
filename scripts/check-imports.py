#!/usr/bin/env python3
"""What a shipped program needs from the machine it runs on: the one check for both targets.

    scripts/check-imports.py PROGRAM...

A Windows program (PE) may import only DLLs that every Windows 10 and 11 has. A Linux program (ELF)
may need only glibc's libraries, and no glibc symbol newer than GLIBC_FLOOR, so that it runs on
Ubuntu 22.04 and Debian 12 alike. Prints what each needs and a closing count; exits 1 on a failure.
"""

import re
import subprocess
import sys

SYSTEM_DLLS = {"advapi32.dll", "bcrypt.dll", "crypt32.dll", "kernel32.dll", "msvcrt.dll", "user32.dll",
               "ws2_32.dll"}
GLIBC_LIBRARIES = re.compile(r"^(libc|libm|libpthread|libdl|librt)\.so\.[0-9]+$|^ld-linux-x86-64\.so\.2$")
GLIBC_FLOOR = (2, 35)


def objdump(tool, *arguments):
    return subprocess.run([tool, *arguments], capture_output=True, text=True, check=True).stdout


def checkWindows(program):
    dump = objdump("x86_64-w64-mingw32-objdump", "-p", program)
    imported = {line.split("DLL Name:")[1].strip().lower() for line in dump.splitlines() if "DLL Name:" in line}
    print(f"{program}: imports {', '.join(sorted(imported))}")
    others = sorted(imported - SYSTEM_DLLS)
    if not imported or others:
        return f"not a system DLL: {', '.join(others) or '(no imports found)'}"
    return None


def checkLinux(program):
    needed = re.findall(r"^\s*NEEDED\s+(\S+)", objdump("objdump", "-p", program), re.MULTILINE)
    versions = {tuple(int(part) for part in found.split("."))
                for found in re.findall(r"GLIBC_([0-9]+(?:\.[0-9]+)*)", objdump("objdump", "-T", program))}
    newest = max(versions, default=(0,))
    print(f"{program}: needs {', '.join(needed)}; newest glibc symbol GLIBC_{'.'.join(map(str, newest))}")
    others = [library for library in needed if not GLIBC_LIBRARIES.match(library)]
    if not needed or others:
        return f"a shared library beyond glibc: {', '.join(others) or '(none found)'}"
    if newest > GLIBC_FLOOR:
        return f"needs glibc {'.'.join(map(str, newest))}, above the floor {'.'.join(map(str, GLIBC_FLOOR))}"
    return None


def main():
    failed = 0
    for program in sys.argv[1:]:
        with open(program, "rb") as file:
            magic = file.read(4)
        if magic[:2] == b"MZ":
            failure = checkWindows(program)
        elif magic == b"\x7fELF":
            failure = checkLinux(program)
        else:
            failure = "neither a PE nor an ELF file"
        if failure:
            print(f"FAIL {program}: {failure}")
            failed += 1
    print(f"{len(sys.argv) - 1 - failed} passed, {failed} failed")
    return 1 if failed or len(sys.argv) < 2 else 0


if __name__ == "__main__":
    sys.exit(main())
