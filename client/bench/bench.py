#!/usr/bin/env python3
"""Figures, not a test: the program side by side with the usual tools, in one run.

1. The whole run answering no on a 200000-byte file, against sha256sum of the same file.
2. A send to a local HTTPS service (the tests' scenario server, in a private namespace), against curl
   making the same POST.
For each: wall time from hyperfine and peak memory (maximum resident set) from /usr/bin/time.
Needs root (unshare), hyperfine and GNU time:  bench/bench.py --program build/default/zorvik-submit"""

import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
from zorvik_testing.clock import WITHIN_STAGE, faked_clock_words
from zorvik_testing.private_network import isolate, run_inside
from zorvik_testing.scenario import start_node, stop

# Both sides of each comparison run under the same faked clock (the certificates are valid at that
# time, and the program asks no confirmation within the stage), so its small cost cancels out.
CLOCK = faked_clock_words(WITHIN_STAGE)


def hyperfine(commands, runs):
    with tempfile.NamedTemporaryFile(suffix=".json") as export:
        subprocess.run(["hyperfine", "--shell", "bash", "--warmup", "3", "--runs", str(runs), "--style", "basic",
                        "--export-json", export.name, *commands], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        with open(export.name) as file:
            return json.load(file)["results"]


def peak_kib(command):
    result = subprocess.run(["/usr/bin/time", "-f", "%M", "bash", "-c", command], capture_output=True, text=True)
    return int(result.stderr.strip().splitlines()[-1])


def report(title, labelled, runs):
    print(f"\n{title}")
    print(f"  {'command':<34} {'mean ms':>9} {'stddev':>8} {'min ms':>8} {'peak RSS KiB':>13}")
    results = hyperfine([command for _, command in labelled], runs)
    for (label, command), result in zip(labelled, results):
        print(f"  {label:<34} {result['mean'] * 1000:9.2f} {result['stddev'] * 1000:8.2f} "
              f"{result['min'] * 1000:8.2f} {peak_kib(command):13d}")


def inside(options):
    program = os.path.abspath(options.program)
    with tempfile.TemporaryDirectory() as folder:
        solution = os.path.join(folder, "solution.bin")
        with open(solution, "wb") as file:
            file.write(os.urandom(200000))
        report("Digest of a 200000-byte file (the program answers no to sending)", [
            ("zorvik-submit, answering n", f"printf 'n\\n' | {CLOCK} {program} {solution} >/dev/null"),
            ("sha256sum", f"{CLOCK} sha256sum {solution} >/dev/null"),
        ], options.runs)

        isolate(folder, options.service_host)
        server = start_node(["--scenario", "ok-word", "--cert", os.path.join(folder, "good.pem"),
                             "--key", os.path.join(folder, "good.key"), "--port", "443"], os.devnull)
        digest = hashlib.sha256(open(solution, "rb").read()).hexdigest()
        body = '{"sha256":"%s"}' % digest
        try:
            report("A send to the local HTTPS service (HTTP/2, TLS 1.3)", [
                ("zorvik-submit, answering t", f"printf 't\\n' | {CLOCK} {program} {solution} >/dev/null"),
                ("curl, the same POST", f"{CLOCK} curl -sS --http2 -o /dev/null -H 'Content-Type: application/json' "
                                        f"--data '{body}' https://{options.service_host}/"),
            ], options.runs)
        finally:
            stop(server)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--service-host", default="zgloszenia.zorvik.example")
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.inside:
        return inside(options)
    return run_inside(__file__, sys.argv[1:], "the benchmark")


if __name__ == "__main__":
    sys.exit(main())
