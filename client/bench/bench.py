#!/usr/bin/env python3
"""Figures, not a test: the program side by side with the usual tools, in one run.

1. The whole run answering no on a 200000-byte file, against sha256sum of the same file.
2. A send to a local HTTPS service (the tests' scenario server, HTTP/2 and TLS 1.3, in a private
   namespace), against curl making the same POST.
Each comparison is a series of paired runs (the two commands one after the other, in alternating
order); a ratio is the median of the pairs' ratios. Wall time is measured around the process, peak
memory (maximum resident set) by GNU time in a run of its own. Needs root (unshare), curl and time:
    client/bench/bench.py --program build/release-linux/zorvik-submit"""

import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import tempfile
import time

from zorvik_testing.clock import STAGE_END, WITHIN_STAGE, faked_clock
from zorvik_testing.private_network import isolate, run_inside
from zorvik_testing.scenario import start_node, stop

GOALS = {  # (comparison, measure): the ratio it should stay within
    ("digest", "wall"): 1.5, ("digest", "memory"): 2.0, ("send", "wall"): 0.8, ("send", "memory"): 1.0,
}


def run_once(command, stdin, env):
    """Wall seconds of one run, and the peak resident KiB of another. The peak is taken by GNU time,
    a small process, because a child forked from this Python inherits its resident size."""
    figures = []
    for wrapper in ([], ["/usr/bin/time", "-f", "%M", "-o", "/dev/stderr"]):
        read_end, write_end = os.pipe()
        os.write(write_end, stdin)
        os.close(write_end)
        started = time.perf_counter()
        process = subprocess.Popen(wrapper + command, stdin=read_end, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE if wrapper else subprocess.DEVNULL, env=env)
        os.close(read_end)
        stderr = process.communicate()[1]
        figures.append(time.perf_counter() - started)
        if process.returncode != 0:
            raise RuntimeError(f"{command[0]} ended with {process.returncode}: {stderr!r}")
    return figures[0], int(stderr.decode().strip().splitlines()[-1])


def paired(ours, theirs, runs, warmup=3):
    """Median figures of each side and the median of the pairs' ratios."""
    for _ in range(warmup):
        run_once(*ours)
        run_once(*theirs)
    pairs = []
    for i in range(runs):
        if i % 2 == 0:
            a, b = run_once(*ours), run_once(*theirs)
        else:
            b, a = run_once(*theirs), run_once(*ours)
        pairs.append((a, b))
    return {
        "ours": (statistics.median(p[0][0] for p in pairs), statistics.median(p[0][1] for p in pairs)),
        "theirs": (statistics.median(p[1][0] for p in pairs), statistics.median(p[1][1] for p in pairs)),
        "wall": statistics.median(p[0][0] / p[1][0] for p in pairs),
        "memory": statistics.median(p[0][1] / p[1][1] for p in pairs),
    }


def report(title, key, labels, figures, ratios):
    print(f"\n{title}")
    print(f"  {'command':<34} {'median ms':>10} {'peak RSS KiB':>13}")
    for label, side in zip(labels, ("ours", "theirs")):
        wall, memory = figures[side]
        print(f"  {label:<34} {wall * 1000:10.2f} {memory:13.0f}")
    for measure in ("wall", "memory"):
        ratios.append((f"{key} {measure}", figures[measure], GOALS[(key, measure)]))


def inside(options):
    program = os.path.abspath(options.program)
    ratios = []
    env = dict(os.environ, LC_ALL="C.UTF-8")
    with tempfile.TemporaryDirectory() as folder:
        solution = os.path.join(folder, "solution.bin")
        with open(solution, "wb") as file:
            file.write(os.urandom(200000))
        # The real clock: after the stage the program first asks whether this is the right contest.
        answers = b"t\nn\n" if time.time() > int(STAGE_END) else b"n\n"
        figures = paired(([program, solution], answers, env), (["sha256sum", solution], b"", env), options.runs)
        report("Digest of a 200000-byte file (the program answers no to sending)", "digest",
               ["zorvik-submit, answering n", "sha256sum"], figures, ratios)

        isolate(folder, options.service_host)
        server = start_node(["--scenario", "ok-word", "--cert", os.path.join(folder, "good.pem"),
                             "--key", os.path.join(folder, "good.key"), "--port", "443"], os.devnull)
        digest = hashlib.sha256(open(solution, "rb").read()).hexdigest()
        body = '{"sha256":"%s"}' % digest
        # Both sides under the same faked clock: the test certificates are valid at that time.
        faked = dict(env, **faked_clock(WITHIN_STAGE))
        curl = ["curl", "-sS", "--http2", "--tlsv1.3", "-o", "/dev/null", "-H", "Content-Type: application/json",
                "--data", body, f"https://{options.service_host}/"]
        try:
            check = subprocess.run([program, solution], input=b"t\n", env=faked, capture_output=True)
            if b"OK! " not in check.stdout:
                raise RuntimeError(f"the program's send failed: {check.stdout[-300:]!r}")
            figures = paired(([program, solution], b"t\n", faked), (curl, b"", faked), options.runs)
        finally:
            stop(server)
        report("A send to the local HTTPS service (HTTP/2, TLS 1.3)", "send",
               ["zorvik-submit, answering t", "curl, the same POST"], figures, ratios)

    print(f"\nRatios (median of {options.runs} paired runs; goal in brackets)")
    for name, ratio, goal in ratios:
        print(f"  {name:<14} {ratio:5.2f}x  (<= {goal:.1f}x)  {'met' if ratio <= goal else 'MISSED'}")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--service-host", default="zgloszenia.zorvik.example")
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.inside:
        return inside(options)
    return run_inside(__file__, sys.argv[1:], "the benchmark")


if __name__ == "__main__":
    sys.exit(main())
