#!/usr/bin/env python3
"""The release's signing (scripts/sign-exe.sh) with a throwaway code-signing CA: the signed .exe
verifies against that CA and no other, a changed byte or a missing signature fails verification,
removing the signature gives back the unsigned bytes, and the signed .exe still passes the dialogue
table under Wine."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from zorvik_testing.harness import Tally

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..", "..")
PASSWORD = "hasło organizatora"


def openssl(folder, *args):
    subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)


def make_signing_key(folder):
    """A CA, a code-signing certificate it issued, and the PKCS#12 file and password file an
    organiser would hand to the release; a second CA that issued nothing of it."""
    for name in ("ca", "other-ca"):
        openssl(folder, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out",
                f"{name}.pem", "-days", "30", "-subj", f"/CN=Zorvik {name} for signing tests",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    with open(os.path.join(folder, "signer.ext"), "w") as ext:
        ext.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n"
                  "authorityKeyIdentifier=keyid\nsubjectKeyIdentifier=hash\n")
    openssl(folder, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "signer.key", "-out", "signer.csr", "-subj",
            "/CN=Organizatorzy Zorvik (test)")
    openssl(folder, "x509", "-req", "-in", "signer.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "30", "-extfile", "signer.ext", "-out", "signer.pem")
    password_file = os.path.join(folder, "password.txt")
    with open(password_file, "w", encoding="utf-8") as file:
        file.write(PASSWORD + "\n")
    openssl(folder, "pkcs12", "-export", "-inkey", "signer.key", "-in", "signer.pem", "-certfile", "ca.pem",
            "-out", "signer.p12", "-passout", f"file:{password_file}")
    return os.path.join(folder, "signer.p12"), password_file


def verify(exe, ca):
    result = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in", exe], capture_output=True, text=True)
    return result.returncode == 0, result.stdout + result.stderr


def expect(verified, wanted, what, output):
    if verified == wanted:
        return []
    return [f"{what}: verification {'passed' if verified else 'failed'}, expected it to "
            f"{'pass' if wanted else 'fail'}\n{output[-1500:]}"]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True, help="the unsigned .exe")
    parser.add_argument("--launcher", required=True, help="the Wine launcher for the dialogue table")
    options = parser.parse_args()
    tally = Tally()
    with tempfile.TemporaryDirectory() as folder:
        pkcs12, password_file = make_signing_key(folder)
        ca, other_ca = os.path.join(folder, "ca.pem"), os.path.join(folder, "other-ca.pem")
        # As the release does: the unsigned .exe padded and checksummed as signing leaves it.
        unsigned = os.path.join(folder, "unsigned.exe")
        shutil.copy(options.program, unsigned)
        subprocess.run([sys.executable, os.path.join(TOP, "scripts", "pe-normalise.py"), unsigned], check=True)
        signed = os.path.join(folder, "zorvik-submit.exe")
        result = subprocess.run([os.path.join(TOP, "scripts", "sign-exe.sh"), unsigned, signed, pkcs12,
                                 password_file], capture_output=True, text=True)
        tally.check("sign-exe.sh signs", [] if result.returncode == 0 and os.path.exists(signed)
                    else [f"exit status {result.returncode}: {result.stderr}"])
        if result.returncode != 0:
            return tally.finish()

        verified, output = verify(signed, ca)
        tally.check("the signed .exe verifies against its CA", expect(verified, True, "signed", output))
        verified, output = verify(signed, other_ca)
        tally.check("the signed .exe does not verify against another CA", expect(verified, False, "other CA", output))
        verified, output = verify(unsigned, ca)
        tally.check("the unsigned .exe does not verify", expect(verified, False, "unsigned", output))

        # A rebuild can be compared with a signed release once its signature is removed.
        removed = os.path.join(folder, "removed.exe")
        subprocess.run(["osslsigncode", "remove-signature", "-in", signed, "-out", removed], check=True,
                       capture_output=True)
        with open(removed, "rb") as a, open(unsigned, "rb") as b:
            same = a.read() == b.read()
        tally.check("removing the signature gives back the unsigned bytes",
                    [] if same else ["the .exe without its signature differs from the unsigned one"])

        # One byte in the middle of the code, then one in the signature's own certificate table.
        size = os.path.getsize(unsigned)
        for what, offset in (("a changed byte in the program", size // 2), ("a changed byte in the signature", -200)):
            changed = os.path.join(folder, "changed.exe")
            shutil.copy(signed, changed)
            with open(changed, "r+b") as file:
                file.seek(offset, os.SEEK_SET if offset >= 0 else os.SEEK_END)
                byte = file.read(1)
                file.seek(-1, os.SEEK_CUR)
                file.write(bytes([byte[0] ^ 0x01]))
            verified, output = verify(changed, ca)
            tally.check(f"{what} fails verification", expect(verified, False, what, output))

        dialogue = subprocess.run([sys.executable, os.path.join(HERE, "..", "dialogue", "run_dialogue.py"),
                                   "--program", signed, "--launcher", options.launcher, "--platform", "windows"],
                                  capture_output=True, text=True)
        tally.check("the signed .exe passes the dialogue table under Wine",
                    [] if dialogue.returncode == 0 else [dialogue.stdout[-3000:] + dialogue.stderr[-1000:]])
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
