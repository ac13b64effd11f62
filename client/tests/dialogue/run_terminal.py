#!/usr/bin/env python3
"""The program in a real terminal (tmux), answered the way a contestant types: one line per answer."""

import hashlib
import os
import shlex
import subprocess
import sys
import tempfile
import time

from zorvik_testing.clock import faked_clock_words
from zorvik_testing.harness import (AFTER_STAGE, CLOSING_PROMPT, CONTEST_QUESTION, SEND_QUESTION, Tally,
                                    launch_from_command_line)


class Terminal:
    started = 0

    def __init__(self, command, cwd):
        Terminal.started += 1
        self.server = ["tmux", "-L", f"zorvik-test-{os.getpid()}-{Terminal.started}"]
        subprocess.run(self.server + ["new-session", "-d", "-x", "160", "-y", "40", "-c", cwd, command],
                       check=True)

    def screen(self):
        captured = subprocess.run(self.server + ["capture-pane", "-p"], capture_output=True, text=True)
        return [line.rstrip() for line in captured.stdout.rstrip("\n").split("\n")]

    def wait_for(self, text, seconds=30.0):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if any(line.endswith(text.rstrip()) for line in self.screen()):
                return True
            time.sleep(0.1)
        return False

    def type(self, *keys):
        subprocess.run(self.server + ["send-keys"] + list(keys), check=True)

    def close(self):
        subprocess.run(self.server + ["kill-server"], capture_output=True)


# Each scenario: the keys typed at each question, and the screen the run leaves behind. The terminal
# echoes a typed line with its line break; the program adds its own after the read.
DIGEST = hashlib.sha256(b"abc").hexdigest()
SCENARIOS = [
    dict(name="typed answers, one line per question", platforms=("posix", "windows"),
         steps=[(CONTEST_QUESTION, ["t", "Enter"]), (SEND_QUESTION, ["n", "Enter"]), (CLOSING_PROMPT, ["Enter"])],
         screen=[CONTEST_QUESTION + "t", "", f"abc.cpp: {DIGEST}", SEND_QUESTION + "n", "", CLOSING_PROMPT, "",
                 "status=0"]),
]


def start_answered(scenario, launch, folder):
    """Starts the run and types the first answer's first key. Wine's console sometimes drops every key
    of a fresh session (the program never sees them, nor echoes them); such a session is started
    again, so that the test checks the program and not that."""
    program = " ".join(shlex.quote(word) for word in launch.launcher + [launch.program])
    clock = faked_clock_words(AFTER_STAGE)
    question, keys = scenario["steps"][0]
    for _ in range(4):
        terminal = Terminal(f"env {clock} {program} abc.cpp; echo status=$?; sleep 600", folder)
        if not terminal.wait_for(question):
            return terminal, [f"never showed {question!r}:\n" + "\n".join(terminal.screen())]
        terminal.type(keys[0])
        if terminal.wait_for(question + keys[0], seconds=3):
            terminal.type(*keys[1:])
            return terminal, []
        terminal.close()
    return terminal, ["the terminal never took a key"]


def run_scenario(scenario, launch, folder):
    terminal, problems = start_answered(scenario, launch, folder)
    try:
        for question, keys in ([] if problems else scenario["steps"][1:]):
            if not terminal.wait_for(question):
                return [f"never showed {question!r}:\n" + "\n".join(terminal.screen())]
            if question == CLOSING_PROMPT:
                time.sleep(0.5)
                if any(line.startswith("status=") for line in terminal.screen()):
                    problems.append("ended without waiting for Enter at the closing prompt")
            terminal.type(*keys)
        if not problems and not terminal.wait_for("status=0"):
            problems.append("did not end with status 0")
        shown = terminal.screen()
        while shown and not shown[-1]:
            shown.pop()
        expected = [line.rstrip() for line in scenario["screen"]]
        if shown != expected:
            problems.append("screen differs:\n" + "\n".join(shown) + "\nexpected:\n" + "\n".join(expected))
        return problems
    finally:
        terminal.close()


def main():
    launch, options = launch_from_command_line(__doc__)
    tally = Tally()
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "abc.cpp"), "wb") as file:
            file.write(b"abc")
        for scenario in SCENARIOS:
            if options.platform in scenario["platforms"] and options.only in scenario["name"]:
                tally.check(scenario["name"], run_scenario(scenario, launch, folder))
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
