#!/usr/bin/env python3
"""The README's first command on a build with the placeholder address: scripts/run.sh hands over to
scripts/local_chain.py, which this test runs the same way, answering each question as it appears
(the program drops whatever a fetch held beyond its answer, so all answers at once would not do).
Yes to every question: the dialogue must end with the service's receipt, and `zorvik-service verify`
must then find the file, sent once from 127.0.0.1. Real clock, so the contest question may come
first. Needs root (unshare)."""

import argparse
import hashlib
import os
import re
import select
import subprocess
import sys
import tempfile
import time

from zorvik_testing.harness import CLOSING_PROMPT, CONTEST_QUESTION, SEND_QUESTION
from zorvik_testing.service import Tally, compare

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SOLUTION = "rozwiązanie zadania.cpp"  # a blank and a Polish letter, as a newcomer's file may have
CONTENTS = b"int main() { return 0; }\n"
DIGEST = hashlib.sha256(CONTENTS).hexdigest()
ANSWERS = {CONTEST_QUESTION: b"t\n", SEND_QUESTION: b"t\n", CLOSING_PROMPT: b"\n"}


def converse(command, cwd, env, timeout=120):
    """Runs the command, answering each question when the output ends with it; all it printed, the
    questions it was asked, and its exit status."""
    process = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    output, asked = b"", []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([process.stdout], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(process.stdout.fileno(), 65536)
        if not chunk:
            break
        output += chunk
        for question, answer in ANSWERS.items():
            if output.endswith(question.encode()):
                asked.append(question)
                process.stdin.write(answer)
                process.stdin.flush()
    process.stdin.close()
    try:
        status = process.wait(timeout=max(1.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        process.kill()
        status = process.wait()
        output += b"\n[timed out]"
    return output.decode("utf-8", "replace"), asked, status


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--service", required=True)
    parser.add_argument("--client", required=True, help="the built zorvik-submit")
    parser.add_argument("--service-host", required=True, help="the host of the address built into the client")
    options = parser.parse_args()
    tally = Tally()
    if os.geteuid() != 0:
        tally.check("the first command needs root for its private network", ["not root"])
        return tally.finish()
    with tempfile.TemporaryDirectory(prefix="zorvik-first-") as folder:
        with open(os.path.join(folder, SOLUTION), "wb") as file:
            file.write(CONTENTS)
        # What run.sh runs, from where the user called it, with a path relative to there.
        command = [sys.executable, os.path.join(TOP, "scripts", "local_chain.py"),
                   "--client", os.path.abspath(options.client), "--service", os.path.abspath(options.service),
                   "--service-host", options.service_host, "--", SOLUTION]
        output, asked, status = converse(command, folder, dict(os.environ))
    print(output)

    expected = [SEND_QUESTION, CLOSING_PROMPT]
    if asked[:1] == [CONTEST_QUESTION]:  # after the stage end, on the real clock
        expected.insert(0, CONTEST_QUESTION)
    tally.check("the program asks its questions and ends", compare("questions", expected, asked) +
                compare("exit status", 0, status))
    receipt = re.search(r"^OK! Odpowiedź serwera: przyjęto skrót " + DIGEST[:8] +
                        r"… \(nr (\d+)\)\nczas przyjęcia: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} UTC$", output,
                        re.MULTILINE)
    tally.check("answering t prints the service's receipt",
                [] if receipt and output.index(f"{SOLUTION}: {DIGEST}\n") < receipt.start() else
                ["no receipt after the digest line"])
    number = receipt.group(1) if receipt else r"\d+"
    verify = re.search(rf"^{re.escape(SOLUTION)}: {DIGEST}\n  zgłoszeń: 1; pierwsze \S+Z \(nr {number}\)\n"
                       r"  adresy: 127\.0\.0\.1\n\Z", output, re.MULTILINE)
    tally.check("zorvik-service verify then finds the file, with that receipt",
                [] if verify and (not receipt or verify.start() > receipt.end()) else
                ["no verify line with the receipt's number at the end"])
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
