#!/usr/bin/env python3
"""The program finds the system's trusted roots where each common Linux layout keeps them. Each case
runs the real program in a mount namespace of its own that shows one layout: /etc seen through an
overlay (so folders such as /etc/pki can appear), /etc/ssl replaced by an empty folder, and the test
CA put where that layout keeps its bundle. The program then posts to the local HTTPS service, in the
private network of private_network.py. Needs root."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

from zorvik_testing.harness import SEND_QUESTION, WITHIN_STAGE, Tally, asked, compare, launch_for
from zorvik_testing.private_network import isolate, run_inside
from zorvik_testing.scenario import start_node, stop

SOLUTION = "rozwiazanie.cpp"
OK = "OK! Odpowiedź serwera: przyjęto\n"
CERTIFICATE_PROBLEM = re.compile(r'Wystąpił błąd: Post "https://[^"]+/": TLS certificate verification failed: '
                                 r'SSL certificate problem: (unable to get local issuer certificate|'
                                 r'self-signed certificate in certificate chain)\n')


def layout(name, bundle=None, *, hashed=None, env=None, trusted=True):
    """bundle: where the CA goes as a bundle file; hashed: a folder that gets it under its hash name;
    env: variables for the program, with {folder} for the test's folder."""
    return dict(name=name, bundle=bundle, hashed=hashed, env=env or {}, trusted=trusted)


LAYOUTS = [
    layout("Debian, Ubuntu and Arch", "/etc/ssl/certs/ca-certificates.crt"),
    layout("Debian's hashed folder alone", hashed="/etc/ssl/certs"),
    layout("Fedora and RHEL, no /etc/ssl", "/etc/pki/tls/certs/ca-bundle.crt"),
    layout("RHEL's extracted bundle, no /etc/ssl", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"),
    layout("openSUSE", "/etc/ssl/ca-bundle.pem"),
    layout("openSUSE's generated bundle, no /etc/ssl", "/var/lib/ca-certificates/ca-bundle.pem"),
    layout("Arch's extracted bundle, no /etc/ssl", "/etc/ca-certificates/extracted/tls-ca-bundle.pem"),
    layout("SSL_CERT_FILE, no /etc/ssl", env={"SSL_CERT_FILE": "{folder}/ca.pem"}),
    layout("SSL_CERT_DIR, no /etc/ssl", hashed="{folder}/hashed", env={"SSL_CERT_DIR": "{folder}/hashed"}),
    layout("no roots anywhere", trusted=False),
    layout("SSL_CERT_FILE elsewhere replaces Debian's bundle", "/etc/ssl/certs/ca-certificates.crt",
           env={"SSL_CERT_FILE": "{folder}/rogue-ca.pem"}, trusted=False),
]


def show_layout(case, folder):
    """Called in the case's own mount namespace, before the program starts."""
    work = tempfile.mkdtemp(dir=folder)
    for top in ("/etc", "/var/lib"):
        upper, scratch = os.path.join(work, top.strip("/").replace("/", "-")), os.path.join(work, "w" + top.replace("/", "-"))
        os.makedirs(upper)
        os.makedirs(scratch)
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o", f"lowerdir={top},upperdir={upper},workdir={scratch}",
                        top], check=True)
    # The overlay hides what was mounted on files under /etc; the service's name must still resolve.
    subprocess.run(["mount", "--bind", os.path.join(folder, "hosts"), "/etc/hosts"], check=True)
    empty = os.path.join(work, "ssl")
    os.mkdir(empty)
    subprocess.run(["mount", "--bind", empty, "/etc/ssl"], check=True)
    ca = os.path.join(folder, "ca.pem")
    if case["bundle"]:
        os.makedirs(os.path.dirname(case["bundle"]), exist_ok=True)
        shutil.copy(ca, case["bundle"])
    if case["hashed"]:
        hashed = case["hashed"].replace("{folder}", folder)
        os.makedirs(hashed, exist_ok=True)
        digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", ca], capture_output=True, text=True,
                                check=True).stdout.strip()
        shutil.copy(ca, os.path.join(hashed, f"{digest}.0"))
    return work


def run_layout(case, options, folder):
    env = {name: value.replace("{folder}", folder) for name, value in case["env"].items()}
    launcher = [sys.executable, os.path.abspath(__file__), "--program", options.program, "--service-host",
                options.service_host, "--show-layout", case["name"], "--folder", folder, "--"]
    launch = launch_for(options.program, "")
    launch.launcher = ["unshare", "--mount", "--propagation", "private", "--", *launcher]
    outcome = launch.run([SOLUTION], stdin=b"t\n", now=WITHIN_STAGE, cwd=folder, timeout=60, extra_env=env)
    problems = compare("stderr", b"", outcome.stderr) + compare("exit status", 0, outcome.status)
    text = outcome.stdout.decode("utf-8", "replace")
    question = asked(SEND_QUESTION)
    reply = text[text.find(question) + len(question):].split("\n", 1)[0] + "\n" if question in text else text
    if case["trusted"]:
        problems += compare("reply", OK, reply)
    elif not CERTIFICATE_PROBLEM.fullmatch(reply):
        problems.append(f"reply {reply!r} does not match {CERTIFICATE_PROBLEM.pattern!r}")
    return problems


def inside(options):
    # The machine's own choice of roots must not stand in for the layout's.
    for name in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
        os.environ.pop(name, None)
    tally = Tally()
    with tempfile.TemporaryDirectory() as folder:
        isolate(folder, options.service_host)
        with open(os.path.join(folder, SOLUTION), "w") as file:
            file.write("int main() {}\n")
        server = start_node(["--scenario", "ok-word", "--cert", os.path.join(folder, "good.pem"), "--key",
                             os.path.join(folder, "good.key"), "--port", "443"], os.devnull)
        try:
            for case in LAYOUTS:
                if options.only in case["name"]:
                    tally.check(case["name"], run_layout(case, options, folder))
        finally:
            stop(server)
    return tally.finish()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--program", required=True)
    parser.add_argument("--service-host", required=True, help="the host of the address built into the program")
    parser.add_argument("--only", default="")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--show-layout", help=argparse.SUPPRESS)
    parser.add_argument("--folder", help=argparse.SUPPRESS)
    parser.add_argument("command", nargs="*", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.show_layout:
        case = next(c for c in LAYOUTS if c["name"] == options.show_layout)
        show_layout(case, options.folder)
        os.execv(options.command[0], options.command)
    if options.inside:
        return inside(options)
    return run_inside(__file__, sys.argv[1:], "the trust layout tests")


if __name__ == "__main__":
    sys.exit(main())
