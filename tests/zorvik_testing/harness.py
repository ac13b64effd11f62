"""Runs the built program from outside: a launcher in front of it, a faked clock, stdin from a pipe."""

import argparse
import os
import shlex
import subprocess
import time
from dataclasses import dataclass, field

from zorvik_testing.clock import AFTER_STAGE, STAGE_END, WITHIN_STAGE, faked_clock  # noqa: F401

CONTEST_QUESTION = ("Ta aplikacja służy do wysyłania rozwiązań na etap szkolny 34. Zorvik. "
                    "Czy to poprawny konkurs? [t/N] > ")
SEND_QUESTION = "Czy wysłać przez Internet? [t/N] > "
CLOSING_PROMPT = "Aby zakończyć pracę programu naciśnij enter"

def asked(question):
    """A question as it stays on the screen: the text, then the line break written after the answer."""
    return question + "\n"


@dataclass
class Outcome:
    stdout: bytes
    stderr: bytes
    status: int
    finished: bool = True  # False when the program outlived the input it was given
    waited: bool = False  # True when it was still waiting for input after everything was handed over


@dataclass
class Launch:
    program: str
    launcher: list = field(default_factory=list)

    def run(self, args, stdin=b"", now=WITHIN_STAGE, cwd=None, keep_open=False, expect_wait=False,
            timeout=20.0, extra_env=None):
        """Runs once. stdin is in the pipe before the program starts, so one fetch may take all of it.
        keep_open leaves the pipe open afterwards: a program that wants more input than it was given
        does not finish. expect_wait checks that it is still waiting, then closes the pipe."""
        env = dict(os.environ)
        env.update(faked_clock(now))
        env["LC_ALL"] = "C.UTF-8"
        env.update(extra_env or {})
        read_end, write_end = os.pipe()
        os.set_blocking(write_end, True)
        if stdin:
            os.write(write_end, stdin)  # stays below the pipe's capacity
        if not keep_open and not expect_wait:
            os.close(write_end)
            write_end = None
        process = subprocess.Popen(self.launcher + [self.program] + list(args), stdin=read_end,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd, env=env)
        os.close(read_end)
        waited = False
        if expect_wait:
            time.sleep(1.0)
            waited = process.poll() is None
            os.close(write_end)
            write_end = None
        try:
            stdout, stderr = process.communicate(timeout=timeout)
            finished = True
        except subprocess.TimeoutExpired:
            process.kill()
            stdout, stderr = process.communicate()
            finished = False
        if write_end is not None:
            os.close(write_end)
        return Outcome(stdout, stderr, process.returncode, finished, waited)


def launch_from_command_line(description):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--program", required=True, help="the built program")
    parser.add_argument("--launcher", default="", help="command put in front of the program, e.g. a Wine loader")
    parser.add_argument("--platform", choices=["posix", "windows"], default="posix")
    parser.add_argument("--only", default="", help="run only the cases whose name contains this")
    options = parser.parse_args()
    return launch_for(options.program, options.launcher), options


def launch_for(program, launcher_text):
    """Absolute paths, since the cases run in a folder of their own."""
    launcher = shlex.split(launcher_text)
    if launcher and os.path.exists(launcher[0]):
        launcher[0] = os.path.abspath(launcher[0])
    return Launch(os.path.abspath(program), launcher)


class CommandFailed(subprocess.CalledProcessError):
    """A command that exited with an error, and what it said: a test that stops on it shows the tool's
    own words, not only its exit status."""

    def __str__(self):
        said = []
        for name, text in (("stderr", self.stderr), ("stdout", self.stdout)):
            if isinstance(text, bytes):
                text = text.decode("utf-8", "replace")
            if text and text.strip():
                said.append(f"{name}:\n    " + text.strip().replace("\n", "\n    "))
        return "\n".join([super().__str__(), *said])


def run_checked(command, **options):
    """subprocess.run of `command`, its output captured; CommandFailed when it exits with an error."""
    result = subprocess.run(command, capture_output=True, **options)
    if result.returncode != 0:
        raise CommandFailed(result.returncode, command, result.stdout, result.stderr)
    return result


class Tally:
    """Prints one line per case and the closing count that CI reads."""

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, problems):
        if problems:
            self.failed += 1
            print(f"FAIL {name}")
            for problem in problems:
                print("    " + problem.replace("\n", "\n    "))
        else:
            self.passed += 1
            print(f"ok   {name}")

    def finish(self):
        print(f"{self.passed} passed, {self.failed} failed")
        return 1 if self.failed or not self.passed else 0


def compare(label, expected, actual):
    if expected == actual:
        return []
    return [f"{label} differs:\n  expected {expected!r}\n  actual   {actual!r}"]


def wait_until(condition, seconds, interval=0.1):
    """Whether `condition()` holds within `seconds`, asked every `interval` and once more at the end."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(interval)
    return condition()
