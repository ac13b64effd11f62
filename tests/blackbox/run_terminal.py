#!/usr/bin/env python3
"""The program in a real terminal (tmux), answered the way a contestant types: one line per answer."""

import hashlib
import os
import shlex
import subprocess
import sys
import tempfile
import time

from harness import (AFTER_STAGE, CLOSING_PROMPT, CONTEST_QUESTION, FAKETIME_LIBRARY, SEND_QUESTION, Tally,
                     launch_from_command_line)


class Terminal:
    def __init__(self, command, cwd):
        self.server = ["tmux", "-L", f"zorvik-test-{os.getpid()}"]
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


def main():
    launch, options = launch_from_command_line(__doc__)
    tally = Tally()
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "abc.cpp"), "wb") as file:
            file.write(b"abc")
        program = " ".join(shlex.quote(word) for word in launch.launcher + [launch.program])
        clock = f"LD_PRELOAD={FAKETIME_LIBRARY} FAKETIME_FMT=%s FAKETIME={AFTER_STAGE}"
        terminal = Terminal(f"env {clock} {program} abc.cpp; echo status=$?; sleep 600", folder)
        try:
            problems = []
            steps = [(CONTEST_QUESTION, "t"), (SEND_QUESTION, "n"), (CLOSING_PROMPT, "")]
            for question, answer in steps:
                if not terminal.wait_for(question):
                    problems.append(f"never showed {question!r}")
                    break
                if question == CLOSING_PROMPT:
                    time.sleep(0.5)
                    if any(line.startswith("status=") for line in terminal.screen()):
                        problems.append("ended without waiting for Enter at the closing prompt")
                if answer:
                    terminal.type(answer)
                terminal.type("Enter")
            if not problems and not terminal.wait_for("status=0"):
                problems.append("did not end with status 0 after Enter at the closing prompt")
            digest = hashlib.sha256(b"abc").hexdigest()
            # The terminal echoes each typed line with its line break; the program adds its own after the read.
            expected = [CONTEST_QUESTION + "t", "", f"abc.cpp: {digest}", SEND_QUESTION + "n", "",
                        CLOSING_PROMPT, "", "status=0"]
            shown = terminal.screen()
            while shown and not shown[-1]:
                shown.pop()
            if not problems and shown != [line.rstrip() for line in expected]:
                problems.append("screen differs:\n" + "\n".join(shown))
            tally.check("typed answers, one line per question", problems)
        finally:
            terminal.close()
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
