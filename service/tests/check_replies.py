#!/usr/bin/env python3
"""nginx's site repeats some of the service's Polish replies: whatever nginx answers by itself for a
cause the service also answers (a request that is not HTTP, another path, another method, a body over
1 KiB) must read exactly as the service's own reply, so that a contestant sees one sentence whichever
of the two answered. The site's sentences are read from its `return STATUS "text";` lines, the
service's from service/src/http/replies.hpp (`inline constexpr std::string_view name = "text";`, one a
line); each shared one must be there byte for byte."""

import argparse
import os
import re
import sys

from zorvik_testing.harness import Tally

HERE = os.path.dirname(os.path.abspath(__file__))
SITE = os.path.join(HERE, "..", "deploy", "nginx-site.conf")
HEADER = os.path.join(HERE, "..", "src", "http", "replies.hpp")

# The statuses nginx answers for the same cause as the service. The others are nginx's alone: 408,
# 414, 431, 500, 501, 505, and 503 (the service unreachable, where the service's 503 says the store
# failed).
SHARED = {
    400: "a request that is not HTTP",
    404: "another path",
    405: "another method",
    413: "a body over 1 KiB",
}

NGINX_RETURN = re.compile(r'^\s*location = /\.zorvik-reply/(\d+) \{.*?\breturn (\d+) "((?:[^"\\]|\\.)*)";', re.M | re.S)
CXX_CONSTANT = re.compile(r'^\s*inline constexpr std::string_view (\w+) = "((?:[^"\\]|\\.)*)";\s*(?://.*)?$', re.M)


def unescape(text, escapes, origin):
    """A quoted string's contents with its backslash escapes replaced; `escapes` maps the character
    after a backslash to what it stands for."""
    def replace(match):
        if match.group(1) not in escapes:
            raise ValueError(f"{origin}: cannot read the escape \\{match.group(1)} in {text!r}")
        return escapes[match.group(1)]
    return re.sub(r"\\(.)", replace, text)


def site_replies(path):
    """{status: text} of the site's internal reply locations."""
    with open(path, encoding="utf-8") as file:
        text = file.read()
    replies = {}
    for location, status, body in NGINX_RETURN.findall(text):
        if location != status:
            raise ValueError(f"{path}: /.zorvik-reply/{location} returns {status}")
        # nginx's configuration reads \" \' \\ \t \r \n in a quoted string.
        replies[int(status)] = unescape(body, {'"': '"', "'": "'", "\\": "\\", "t": "\t", "r": "\r", "n": "\n"},
                                        path)
    return replies


def service_replies(path):
    """{name: text} of the header's constants."""
    with open(path, encoding="utf-8") as file:
        text = file.read()
    return {name: unescape(body, {'"': '"', "\\": "\\", "t": "\t", "n": "\n"}, path)
            for name, body in CXX_CONSTANT.findall(text)}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--site", default=SITE)
    parser.add_argument("--header", default=HEADER)
    options = parser.parse_args()
    tally = Tally()
    site = site_replies(options.site)
    try:
        service = service_replies(options.header)
    except FileNotFoundError:
        service = {}
    form = 'inline constexpr std::string_view name = "text";'
    tally.check("the service's replies are read from its header",
                [] if service else [f"no `{form}` lines in {options.header}"])
    by_text = {text: name for name, text in service.items()}
    for status, cause in SHARED.items():
        if status not in site:
            problems = [f"the site has no reply for {status}"]
        elif site[status] not in by_text:
            problems = [f"the site's {site[status]!r} is none of the service's sentences:"] + \
                [f"  {name} = {text!r}" for name, text in sorted(service.items())]
        else:
            problems = []
            print(f"     {status}: {by_text[site[status]]}")
        tally.check(f"{status} ({cause}): nginx says what the service says", problems)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
