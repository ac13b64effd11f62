"""The client's scenario service (client/tests/network/scenario_server.js), started and stopped."""

import os
import subprocess

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "client", "tests", "network",
                      "scenario_server.js")


def start_node(args, log):
    process = subprocess.Popen(["node", SERVER, *args, "--log", log], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = process.stdout.readline()
    if line.strip() != b"ready":
        process.kill()
        raise RuntimeError(f"scenario server did not start: {line!r} {process.stderr.read()!r}")
    return process


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
