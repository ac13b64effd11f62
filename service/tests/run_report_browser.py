#!/usr/bin/env python3
"""`zorvik-service report` read in a real browser: the service takes submissions at chosen moments
around the stage end (a faked, stopped clock per phase, each from the addresses nginx would name in
X-Real-IP), `report` writes the page from the store, and headless Chromium opens it. The page must
load with no console message and no request, show every count, and draw one bar per minute with the
arrivals the test made, next to the stage-end line and the grace."""

import argparse
import datetime
import os
import subprocess
import sys
import tempfile

from zorvik_testing.browser import CHROMIUM, Chromium
from zorvik_testing.clock import faked_clock
from zorvik_testing.service import JSON, PostgresCluster, Service, Tally, compare, submission

STAGE_END = "2026-11-20T23:59:59Z"
GRACE = 120
DIGESTS = [f"{n:x}" * 64 for n in range(8)]  # "000…", "111…", …, "777…"


def at(text):
    return int(datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp())


# (faked time, [(address, digest index)], status every one of them gets)
PHASES = [
    ("2026-11-20T10:00:00Z", [("192.0.2.10", 0)], 200),  # long before the plotted hour
    ("2026-11-20T23:20:30Z", [("192.0.2.1", 1), ("192.0.2.1", 2), ("198.51.100.5", 3)], 200),
    ("2026-11-20T23:59:30Z", [("192.0.2.1", 1), ("192.0.2.2", 4), ("2001:db8::7", 5), ("192.0.2.1", 6),
                              ("198.51.100.5", 1)], 200),
    ("2026-11-21T00:01:10Z", [("192.0.2.3", 7), ("192.0.2.1", 4)], 200),  # within the grace
    ("2026-11-21T00:05:00Z", [("192.0.2.4", 0)], 403),  # too late: refused, so never counted
]

EXPECTED_SUMMARY = {"submissions": "11", "distinct-digests": "8", "distinct-addresses": "6",
                    "by-stage-end": "9", "within-grace": "2", "after-grace": None,
                    "before-plot": "1", "after-plot": "0"}
EXPECTED_BARS = {"2026-11-20T23:20Z": 3, "2026-11-20T23:59Z": 5, "2026-11-21T00:01Z": 2}
EXPECTED_BUSIEST = [["192.0.2.1", "5", "4"], ["198.51.100.5", "2", "2"], ["192.0.2.10", "1", "1"],
                    ["192.0.2.2", "1", "1"], ["192.0.2.3", "1", "1"], ["2001:db8::7", "1", "1"]]
EXPECTED_REPEATED = [[DIGESTS[1], "3", "192.0.2.1, 198.51.100.5"], [DIGESTS[4], "2", "192.0.2.2, 192.0.2.1"]]

# Everything the checks need from the page, measured as the browser laid it out.
READ_PAGE = """(() => {
  const text = id => { const e = document.getElementById(id); return e ? e.textContent.trim() : null; };
  const box = e => { if (!e) return null; const r = e.getBoundingClientRect();
                     return {left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width,
                             height: r.height}; };
  const rows = id => [...document.querySelectorAll(`#${id} tbody tr`)].map(
      tr => [...tr.cells].map(td => td.textContent.trim()));
  const summary = {};
  for (const id of %s) summary[id] = text(id);
  const svg = document.getElementById('arrivals');
  const axis = svg && svg.querySelector('line.axis');
  const bars = [...document.querySelectorAll('#arrivals rect.bar')].map(bar => {
    const b = box(bar);
    const hit = document.elementFromPoint((b.left + b.right) / 2, (b.top + b.bottom) / 2);
    return {minute: bar.dataset.minute, count: Number(bar.dataset.count), box: b,
            fill: getComputedStyle(bar).fill, onTop: hit === bar};
  });
  return {summary, bars, plot: box(svg), axis: box(axis),
          end: box(document.querySelector('#stage-end line')), grace: box(document.querySelector('#grace rect')),
          busiest: rows('busiest').map(r => [r[0], r[1], r[2]]),
          repeated: rows('repeated').map(r => [r[0], r[1], r[2]]),
          scripts: document.scripts.length,
          external: document.querySelectorAll('[src], link, iframe, object, embed').length};
})()"""


def make_submissions(options, folder, database, env):
    problems = []
    for moment, senders, status in PHASES:
        service = Service(options.service, folder, "--database", database, "--trusted-proxy", "127.0.0.1",
                          "--stage-end", STAGE_END, "--grace", str(GRACE), env={**env, **faked_clock(at(moment))})
        try:
            for address, digest in senders:
                got, _, text = service.request(body=submission(DIGESTS[digest]),
                                               headers={**JSON, "X-Real-IP": address})
                if got != status:
                    problems.append(f"{moment} from {address}: {got} {text}")
        finally:
            code = service.terminate()
        problems += compare(f"service at {moment} stops", 0, code)
    return problems


def check_empty(options, folder, database, env):
    path = os.path.join(folder, "empty.html")
    with open(path, "wb") as page_file:
        result = subprocess.run([options.service, "report", "--database", database], stdout=page_file,
                                stderr=subprocess.PIPE, env={**os.environ, **env}, timeout=60)
    problems = compare("exit, stderr", (0, b""), (result.returncode, result.stderr))
    # A page that could not be written whole is an error, not a success.
    with open("/dev/full", "wb") as full:
        result = subprocess.run([options.service, "report", "--database", database], stdout=full,
                                stderr=subprocess.PIPE, env={**os.environ, **env}, timeout=60)
    problems += compare("exit on a full disk", 2, result.returncode)
    url = "file://" + path
    with Chromium(options.chromium) as browser:
        session = browser.open(url)
        page = browser.evaluate(session, READ_PAGE % list(EXPECTED_SUMMARY))
        problems += browser.problems(session, url)
    expected = {key: None for key in EXPECTED_SUMMARY}
    expected.update({"submissions": "0", "distinct-digests": "0", "distinct-addresses": "0"})
    return (problems + compare("summary", expected, page["summary"]) +
            compare("plot, bars, tables", (None, [], [], []),
                    (page["plot"], page["bars"], page["busiest"], page["repeated"])))


def check_bars(page):
    """Every bar is drawn, on top, in proportion to its count, on the axis, and on its side of the
    stage-end line; the grace lies right of the line."""
    problems = compare("bars (minute: arrivals)", EXPECTED_BARS, {bar["minute"]: bar["count"] for bar in page["bars"]})
    if not page["plot"] or page["plot"]["width"] < 300 or page["plot"]["height"] < 100:
        return problems + [f"the plot is missing or too small: {page['plot']}"]
    if not page["end"] or not page["grace"]:
        return problems + [f"a marker is missing: end {page['end']}, grace {page['grace']}"]
    per_arrival = None
    for bar in page["bars"]:
        box = bar["box"]
        if box["height"] <= 0 or box["width"] <= 0 or not bar["onTop"] or bar["fill"] in ("none", ""):
            problems.append(f"bar {bar['minute']} is not visible: {bar}")
            continue
        scale = box["height"] / bar["count"]
        per_arrival = per_arrival or scale
        if abs(scale - per_arrival) > 0.5:
            problems.append(f"bar {bar['minute']} is {box['height']:.1f} px for {bar['count']}, "
                            f"not {per_arrival:.1f} px an arrival")
        if abs(box["bottom"] - page["axis"]["top"]) > 1.5:
            problems.append(f"bar {bar['minute']} does not stand on the axis: {box} vs {page['axis']}")
        before_end = bar["minute"] < "2026-11-21"
        if before_end != (box["right"] <= page["end"]["left"] + 1):
            problems.append(f"bar {bar['minute']} is on the wrong side of the stage end: {box} vs {page['end']}")
        in_grace = bar["minute"] == "2026-11-21T00:01Z"
        if in_grace != (page["grace"]["left"] - 1 <= box["left"] and box["right"] <= page["grace"]["right"] + 1):
            problems.append(f"bar {bar['minute']} and the grace {page['grace']} do not match")
    if abs(page["grace"]["left"] - page["end"]["left"]) > 2:
        problems.append(f"the grace does not start at the stage end: {page['grace']} vs {page['end']}")
    return problems


def run(options, folder, tally):
    env, cluster = {}, None
    if options.backend == "postgres":
        cluster = PostgresCluster()
        database, env = cluster.address, {"PGPASSWORD": cluster.PASSWORD}
    else:
        database = os.path.join(folder, "submissions.sqlite3")
    try:
        tally.check("an empty store without a stage end: a page with nothing to plot",
                    check_empty(options, folder, database, env))
        tally.check("submissions made around the stage end", make_submissions(options, folder, database, env))
        # As the organisers run it: the service's own config file.
        config = os.path.join(folder, "service.conf")
        with open(config, "w") as file:
            file.write(f"database = {database}\nstage_end = {STAGE_END}\ngrace = {GRACE}\n")
        page_path = os.path.join(folder, "report.html")
        with open(page_path, "wb") as page_file:
            result = subprocess.run([options.service, "report", "--config", config], stdout=page_file,
                                    stderr=subprocess.PIPE, env={**os.environ, **env}, timeout=60)
        tally.check("report exits 0 and says nothing on stderr",
                    compare("exit, stderr", (0, b""), (result.returncode, result.stderr)))
    finally:
        if cluster:
            cluster.remove()

    url = "file://" + page_path
    with Chromium(options.chromium) as browser:
        session = browser.open(url)
        page = browser.evaluate(session, READ_PAGE % list(EXPECTED_SUMMARY))
        tally.check("the page loads with no console message and fetches nothing",
                    browser.problems(session, url) + compare("scripts, external elements", (0, 0),
                                                             (page["scripts"], page["external"])))
    tally.check("every submission is counted", compare("summary", EXPECTED_SUMMARY, page["summary"]))
    tally.check("the plot shows each minute's arrivals with the end and the grace marked", check_bars(page))
    tally.check("busiest addresses", compare("rows (address, submissions, digests)", EXPECTED_BUSIEST,
                                             page["busiest"]))
    tally.check("digests sent more than once", compare("rows (digest, times, addresses)", EXPECTED_REPEATED,
                                                      page["repeated"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--service", required=True)
    parser.add_argument("--backend", choices=["sqlite", "postgres"], default="sqlite")
    parser.add_argument("--chromium", default=CHROMIUM)
    parser.add_argument("--keep", help="copy the page here, to look at it")
    options = parser.parse_args()
    options.service = os.path.abspath(options.service)
    tally = Tally()
    with tempfile.TemporaryDirectory(prefix="zorvik-report-") as folder:
        run(options, folder, tally)
        if options.keep:
            subprocess.run(["cp", os.path.join(folder, "report.html"), options.keep], check=True)
    return tally.finish()


if __name__ == "__main__":
    sys.exit(main())
