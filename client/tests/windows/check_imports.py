#!/usr/bin/env python3
"""The Windows program imports only DLLs that every Windows 10 and 11 has."""

import subprocess
import sys

SYSTEM_DLLS = {"advapi32.dll", "bcrypt.dll", "crypt32.dll", "kernel32.dll", "msvcrt.dll", "user32.dll",
               "ws2_32.dll"}


def main():
    program = sys.argv[1]
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", program], capture_output=True, text=True, check=True)
    imported = {line.split("DLL Name:")[1].strip().lower() for line in dump.stdout.splitlines() if "DLL Name:" in line}
    others = sorted(imported - SYSTEM_DLLS)
    print("imports: " + ", ".join(sorted(imported)))
    if not imported or others:
        print(f"FAIL not a system DLL: {', '.join(others) or '(no imports found)'}")
        print("0 passed, 1 failed")
        return 1
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
