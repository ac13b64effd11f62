#!/usr/bin/env python3
"""The dialogue, the command line and the file's line, checked byte for byte against the real program."""

import hashlib
import os
import sys
import tempfile

from zorvik_testing.harness import (AFTER_STAGE, CLOSING_PROMPT, CONTEST_QUESTION, SEND_QUESTION, STAGE_END, WITHIN_STAGE,
                                     Tally, asked, compare, launch_from_command_line)

CLOSING = asked(CLOSING_PROMPT)
CONFIRMED = asked(CONTEST_QUESTION)
NO_FILE = "Nie podano żadnego pliku\n"
MANY_FILES = "Podano więcej niż jeden plik\n"

# The fixture: names and contents of the files every case may name.
POLISH_NAME = "zadanie 1 żółć.cpp"
FILES = {
    "abc.cpp": b"abc",
    "empty.cpp": b"",
    POLISH_NAME: "int main() { return 0; } // zażółć gęślą jaźń\n".encode(),
    "exact.bin": b"e" * 200000,
    "over.bin": b"o" * 200001,
    "tie.bin": b"t" * 200250,
    "below-tie.bin": b"b" * 200750,
    "big.bin": b"g" * 300000,
}
DIRECTORY = "katalog"
# A path past the old 260-character limit of Windows.
LONG_PATH = "/".join(["podkatalog-o-bardzo-dlugiej-nazwie-" + str(i) for i in range(8)]) + "/rozwiazanie.cpp"
LINK = "link.cpp"  # a symbolic link to abc.cpp

# How each platform describes the failures that the cases provoke. The Windows texts are the system's
# own message texts as Wine gives them; Windows itself words them differently, in the user's language.
DESCRIPTIONS = {
    "posix": {
        "missing": "stat {path}: No such file or directory",
        "empty": "stat {path}: No such file or directory",
        "directory": "read {path}: Is a directory",
    },
    "windows": {
        "missing": "CreateFile {path}: File not found.",
        "empty": "CreateFile {path}: Path not found.",
        "directory": "ReadFile {path}: Invalid function.",
    },
}


def digested(name):
    """The file's whole line when it is accepted, followed by the unanswered send question."""
    return f"{name}: {hashlib.sha256(FILES[name]).hexdigest()}\n" + asked(SEND_QUESTION)


def too_large(name, percentage):
    size = len(FILES[name])
    return f"{name}: Przekroczono dozwolony rozmiar pliku: {size}/200000 bajtów ({percentage}%)\n"


def missing(name):
    return f"{name}: Błąd odczytu rozmiaru pliku: {{missing:{name}}}\n"


def usage():
    return "Usage of {program}:\n"


def case(name, args, stdout, *, now=WITHIN_STAGE, stdin=b"", stderr="", status=0, keep_open=False,
         expect_wait=False, platforms=("posix", "windows")):
    return dict(name=name, args=args, stdout=stdout, now=now, stdin=stdin, stderr=stderr, status=status,
                keep_open=keep_open, expect_wait=expect_wait, platforms=platforms)


YES_ANSWERS = [b"t\n", b"T\n", b"tak\n", b"y\n", b"Y\n", b"yes\n", b"t", b"t\r\n"]
NO_ANSWERS = [b"", b"\n", b"\r\n", b" t\n", b"n\n", b"N\n", b"nie\n", b"1\n", "ż\n".encode(), "Ťak\n".encode(),
              b"\xff\n", b"\xc5", b"\xe2\x82"]

CASES = [
    # The stage-date check and the contest confirmation.
    case("within the stage no confirmation", ["abc.cpp"], digested("abc.cpp") + CLOSING),
    case("last second of the stage still holds", ["abc.cpp"], digested("abc.cpp") + CLOSING,
         now=STAGE_END + ".9"),
    case("first second after the stage asks", ["abc.cpp"], CONFIRMED, now="1795219201"),
    case("confirmed after the stage runs as before", ["abc.cpp"], CONFIRMED + digested("abc.cpp") + CLOSING,
         now=AFTER_STAGE, stdin=b"t\n"),
    case("declined confirmation ignores a bad option", ["-x"], CONFIRMED, now=AFTER_STAGE, stdin=b"n\n"),
    case("declined confirmation ignores help", ["-h"], CONFIRMED, now=AFTER_STAGE),
    case("confirmed, then the bad option counts", ["-x"], CONFIRMED, now=AFTER_STAGE, stdin=b"t\n",
         stderr="flag provided but not defined: -x\n" + usage(), status=2),
    # The yes/no decision, seen through the confirmation: yes goes on to the missing-path message.
    *[case(f"answer {answer!r} is yes", [], CONFIRMED + NO_FILE + CLOSING, now=AFTER_STAGE, stdin=answer)
      for answer in YES_ANSWERS],
    *[case(f"answer {answer!r} is no", [], CONFIRMED, now=AFTER_STAGE, stdin=answer) for answer in NO_ANSWERS],
    # Whatever one fetch took beyond the first character is gone; the rest of the pipe is not.
    case("two answers in one fetch: the second is lost", [], CONFIRMED + NO_FILE + CLOSING, now=AFTER_STAGE,
         stdin=b"t\nt\n", expect_wait=True),
    case("one fetch takes 4096 bytes, the next question the rest", ["abc.cpp"],
         CONFIRMED + digested("abc.cpp") + CLOSING, now=AFTER_STAGE,
         stdin=b"t" + b"x" * 4095 + b"n" + b"x" * 4095 + b"\n", keep_open=True),
    # The option parser.
    *[case(f"help request {arg}", [arg, "abc.cpp"], "", stderr=usage()) for arg in ["-h", "--help", "-help=x", "--h"]],
    *[case(f"undefined option {arg}", [arg, "abc.cpp"], "", stderr=f"flag provided but not defined: -{name}\n" + usage(),
           status=2) for arg, name in [("-H", "H"), ("--x", "x"), ("-x=1", "x"), ("-x", "x")]],
    *[case(f"bad syntax {arg}", [arg], "", stderr=f"bad flag syntax: {arg}\n" + usage(), status=2)
      for arg in ["---x", "-=x"]],
    # The number of paths.
    case("no argument", [], NO_FILE + CLOSING),
    case("double dash alone leaves no path", ["--"], NO_FILE + CLOSING),
    case("two paths", ["abc.cpp", "empty.cpp"], MANY_FILES + CLOSING),
    case("an option after a path is a second path", ["abc.cpp", "-x"], MANY_FILES + CLOSING),
    case("double dash makes an option a path", ["--", "-x"], missing("-x") + CLOSING),
    case("lone dash is a path", ["-"], missing("-") + CLOSING),
    case("empty argument is a path", [""], ": Błąd odczytu rozmiaru pliku: {empty:}\n" + CLOSING),
    # The file's line.
    case("empty file", ["empty.cpp"], digested("empty.cpp") + CLOSING),
    case("exactly the limit is accepted", ["exact.bin"], digested("exact.bin") + CLOSING),
    case("one byte over the limit", ["over.bin"], too_large("over.bin", "100.00") + CLOSING),
    case("exact tie rounds to even", ["tie.bin"], too_large("tie.bin", "100.12") + CLOSING),
    case("just below a tie rounds down", ["below-tie.bin"], too_large("below-tie.bin", "100.37") + CLOSING),
    case("half as much again", ["big.bin"], too_large("big.bin", "150.00") + CLOSING),
    case("path with blanks and Polish letters", [POLISH_NAME], digested(POLISH_NAME) + CLOSING),
    case("missing file", ["brak.cpp"], missing("brak.cpp") + CLOSING),
    case("directory passes the size check and fails to read", [DIRECTORY],
         f"{DIRECTORY}: Błąd odczytu pliku: {{directory:{DIRECTORY}}}\n" + CLOSING),
    case("path longer than 260 characters", [LONG_PATH],
         f"{LONG_PATH}: {hashlib.sha256(FILES['abc.cpp']).hexdigest()}\n" + asked(SEND_QUESTION) + CLOSING),
    case("symbolic link is followed", [LINK],
         f"{LINK}: {hashlib.sha256(FILES['abc.cpp']).hexdigest()}\n" + asked(SEND_QUESTION) + CLOSING,
         platforms=("posix",)),
]


def make_fixture(folder):
    for name, contents in FILES.items():
        with open(os.path.join(folder, name), "wb") as file:
            file.write(contents)
    os.mkdir(os.path.join(folder, DIRECTORY))
    os.makedirs(os.path.dirname(os.path.join(folder, LONG_PATH)))
    with open(os.path.join(folder, LONG_PATH), "wb") as file:
        file.write(FILES["abc.cpp"])
    os.symlink("abc.cpp", os.path.join(folder, LINK))


def expand(text, program, platform):
    """Fills in the program's name, as the first word of its command line, and the platform's failure
    descriptions."""
    if platform == "windows":
        program = "Z:" + program.replace("/", "\\")  # how Wine names a program started by its Linux path
    text = text.replace("{program}", program)
    for kind, description in DESCRIPTIONS[platform].items():
        marker = "{" + kind + ":"
        while marker in text:
            start = text.index(marker)
            end = text.index("}", start)
            text = text[:start] + description.format(path=text[start + len(marker):end]) + text[end + 1:]
    return text


def main():
    launch, options = launch_from_command_line(__doc__)
    tally = Tally()
    with tempfile.TemporaryDirectory() as folder:
        make_fixture(folder)
        for c in CASES:
            if options.platform not in c["platforms"] or options.only not in c["name"]:
                continue
            outcome = launch.run(c["args"], stdin=c["stdin"], now=c["now"], cwd=folder, keep_open=c["keep_open"],
                                 expect_wait=c["expect_wait"])
            problems = []
            if not outcome.finished:
                problems.append("did not finish: it waited for input it had already been given")
            if c["expect_wait"] and not outcome.waited:
                problems.append("finished without waiting for the closing prompt's answer")
            problems += compare("stdout", expand(c["stdout"], launch.program, options.platform),
                                outcome.stdout.decode("utf-8", "backslashreplace"))
            problems += compare("stderr", expand(c["stderr"], launch.program, options.platform),
                                outcome.stderr.decode("utf-8", "backslashreplace"))
            problems += compare("exit status", c["status"], outcome.status)
            tally.check(c["name"], problems)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
