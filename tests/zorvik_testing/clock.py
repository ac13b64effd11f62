"""The faked clock every test and benchmark runs the programs under (libfaketime)."""

FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"

# Seconds since 1970 for the faked clock.
WITHIN_STAGE = "1790000000"  # 2026-09-23, well within the stage
STAGE_END = "1795219200"  # 2026-11-21 00:00:00 UTC
AFTER_STAGE = "1800000000"  # 2027-01-15


def faked_clock(now):
    """Environment variables that stop the wall clock at `now` (seconds since 1970). The monotonic
    clock stays real, so time limits still run out."""
    return {"LD_PRELOAD": FAKETIME_LIBRARY, "FAKETIME_FMT": "%s", "FAKETIME": str(now),
            "FAKETIME_DONT_FAKE_MONOTONIC": "1"}


def faked_clock_words(now):
    """The same as `NAME=value` words for a shell command line."""
    return " ".join(f"{name}={value}" for name, value in faked_clock(now).items())
