#!/usr/bin/env python3
"""The whole chain on this one machine, for a build that still posts to the placeholder address:
the project's own zorvik-service and nginx start in a private network and mount namespace where the
placeholder host is 127.0.0.1 and a throwaway CA (made now, valid now) is the only trusted one; the
program runs on the given file with this terminal for its questions, on the real clock; then
`zorvik-service verify` looks the file up in what the service stored. Needs root (unshare); run.sh
starts it. The test tools it uses come from tests/ (PYTHONPATH)."""

import argparse
import os
import subprocess
import sys
import tempfile
import time

from zorvik_testing.nginx import start_nginx, stop_nginx, write_configuration
from zorvik_testing.private_network import isolate
from zorvik_testing.service import Service

UPSTREAM = "127.0.0.1:8080"


def say(text):
    print(f"run.sh: {text}", flush=True)


def inside(options):
    with tempfile.TemporaryDirectory(prefix="zorvik-local-") as folder:
        isolate(folder, options.service_host, now=int(time.time()))
        database = os.path.join(folder, "submissions.sqlite3")
        service = Service(options.service, folder, "--listen", UPSTREAM, "--database", database,
                          "--trusted-proxy", "127.0.0.1")
        try:
            nginx = start_nginx(folder, write_configuration(folder, options.service_host,
                                                            os.path.join(folder, "good.pem"),
                                                            os.path.join(folder, "good.key"), UPSTREAM))
        except Exception:
            service.terminate()
            raise
        try:
            say(f"zorvik-service and nginx run on this machine; https://{options.service_host}/ leads to them "
                "(a private network, a CA made just now).")
            say("zorvik-submit starts; answer its questions here:")
            print(flush=True)
            try:
                program = subprocess.run([options.client, *options.arguments]).returncode
            except KeyboardInterrupt:  # Ctrl+C reached the program as well; stop the rest quietly
                program = None
            print(flush=True)
        finally:
            stop_nginx(nginx)
            service.terminate()
        if program is None:
            say("interrupted.")
            return 130
        if len(options.arguments) != 1 or not os.path.isfile(options.arguments[0]):
            say("zorvik-service verify needs one solution file; nothing to look up.")
            return program
        say(f"what zorvik-service stored, as the organisers check it (zorvik-service verify {options.arguments[0]}):")
        verify = subprocess.run([options.service, "verify", "--database", database, options.arguments[0]])
        return program if program else (0 if verify.returncode in (0, 1) else verify.returncode)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--client", required=True, help="the built zorvik-submit")
    parser.add_argument("--service", required=True, help="the built zorvik-service")
    parser.add_argument("--service-host", required=True, help="the host of the address built into the client")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("arguments", nargs="*", help="the program's arguments, after --")
    options = parser.parse_args()
    options.client, options.service = os.path.abspath(options.client), os.path.abspath(options.service)
    if options.inside:
        return inside(options)
    if os.geteuid() != 0:
        print("local_chain.py needs root for its private network and mount namespace", file=sys.stderr)
        return 1
    inner = subprocess.Popen(["unshare", "--mount", "--net", "--", sys.executable, os.path.abspath(__file__),
                              "--inside", *sys.argv[1:]])
    while True:
        try:
            return inner.wait()
        except KeyboardInterrupt:  # the inner run got it too, and stops its servers
            pass


if __name__ == "__main__":
    sys.exit(main())
