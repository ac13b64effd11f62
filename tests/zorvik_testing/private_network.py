"""A private network and mount namespace for tests that need the service's real host name: loopback
only, that name mapped to 127.0.0.1 by a hosts file mounted over /etc/hosts, and a test CA mounted
over /etc/ssl/certs, so that the programs run exactly as shipped. Needs root (unshare)."""

import os
import shutil
import subprocess
import sys

from zorvik_testing.clock import WITHIN_STAGE, faked_clock


def run_inside(script, argv, what):
    """Runs `script` again with `--inside` in a namespace of its own; its exit status."""
    if os.geteuid() != 0:
        print(f"{what} needs root for its private network and mount namespace")
        print("0 passed, 1 failed")
        return 1
    command = ["unshare", "--mount", "--net", "--", sys.executable, os.path.abspath(script), "--inside", *argv]
    return subprocess.run(command).returncode


def isolate(folder, service_host, now=WITHIN_STAGE, addresses=("127.0.0.1",)):
    """Called inside: loopback up, certificates made in `folder` (valid at `now`), the host name (for
    each of `addresses`) and the CA mounted."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    trust = make_certificates(folder, service_host, now)
    hosts = os.path.join(folder, "hosts")
    with open(hosts, "w") as file:
        file.write("127.0.0.1 localhost\n::1 localhost\n" + "".join(f"{a} {service_host}\n" for a in addresses))
    subprocess.run(["mount", "--bind", hosts, "/etc/hosts"], check=True)
    subprocess.run(["mount", "--bind", trust, "/etc/ssl/certs"], check=True)


def openssl(*args, now=None, cwd):
    env = dict(os.environ)
    if now is not None:
        env.update(faked_clock(now))
    subprocess.run(["openssl", *args], cwd=cwd, env=env, check=True, capture_output=True)


def make_certificates(folder, service_host, now=WITHIN_STAGE):
    """A test CA and server certificates, valid (or not) at `now`: the faked time the program runs at
    in the tests, the real one when it runs on the real clock."""
    now = int(now)
    day = 86400
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "400",
            "-subj", "/CN=Zorvik test CA", now=now - 30 * day, cwd=folder)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "rogue-ca.key", "-out", "rogue-ca.pem",
            "-days", "400", "-subj", "/CN=Untrusted CA", now=now - 30 * day, cwd=folder)
    kinds = {  # name: (host, signing CA, start, days, RSA bits, extended key usage)
        "good": (service_host, "ca", now - day, 30, 2048, "serverAuth"),
        "other-host": ("inny.example", "ca", now - day, 30, 2048, "serverAuth"),
        "expired": (service_host, "ca", now - 20 * day, 10, 2048, "serverAuth"),
        "untrusted": (service_host, "rogue-ca", now - day, 30, 2048, "serverAuth"),
        "proxy": ("127.0.0.1", "ca", now - day, 30, 2048, "serverAuth"),
        # What a system at security level 2 refuses, though the trusted CA signed it.
        "rsa-1024": (service_host, "ca", now - day, 30, 1024, "serverAuth"),
        # Made for a client: anyone holding one from a trusted CA must not pass for the service.
        "client-only": (service_host, "ca", now - day, 30, 2048, "clientAuth"),
    }
    for name, (host, ca, start, days, bits, usage) in kinds.items():
        with open(os.path.join(folder, f"{name}.ext"), "w") as ext:
            ext.write(f"subjectAltName=DNS:{host}\nbasicConstraints=CA:FALSE\nextendedKeyUsage={usage}\n")
        openssl("req", "-newkey", f"rsa:{bits}", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
                "-subj", f"/CN={host}", cwd=folder)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key", "-CAcreateserial",
                "-days", str(days), "-extfile", f"{name}.ext", "-out", f"{name}.pem", now=start, cwd=folder)
    trust = os.path.join(folder, "trust")
    os.mkdir(trust)
    shutil.copy(os.path.join(folder, "ca.pem"), os.path.join(trust, "ca-certificates.crt"))
    digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", os.path.join(folder, "ca.pem")],
                            capture_output=True, text=True, check=True).stdout.strip()
    os.symlink("ca-certificates.crt", os.path.join(trust, f"{digest}.0"))
    return trust
