#!/usr/bin/env python3
"""The service's Debian package in a clean Debian 12 root, used as an organiser uses it: installed with
apt (the previous build first), the installed unit verified and rated by the root's own
systemd-analyze, the service skipped and refusing while unconfigured, then configured (the stage end,
the public record with its key as a credential, the site enabled with a certificate) and run as the
installed unit runs it (its user, umask, state and runtime directories, credentials, condition and
command, read from the unit and its drop-ins, since systemd is not PID 1 here), behind the root's nginx
with the packaged site: the real zorvik-submit gets its receipt, verify finds the file, the record's page
and files are served and `record verify` accepts the record. Then the package is upgraded to this
build (the configuration, the database and the record kept, a second submission numbered after the
first and the record grown from the old checkpoint), removed (data and configuration kept) and purged:
the configuration gone, the submissions and the record kept and named, and nothing else left behind
that was not there before the package came. Needs root (chroot, namespaces) and Debian's archive."""

import argparse
import glob
import hashlib
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import time

from zorvik_testing.harness import SEND_QUESTION, WITHIN_STAGE, Launch, Tally, asked, compare
from zorvik_testing.private_network import openssl
import send_pieced_end

UNIT = "zorvik-service.service"
# What the test does as the organiser, and the package does not undo: the key it made, the drop-in
# handing it over, the site's certificate. The package itself keeps /var/lib/zorvik (below).
ORGANISERS_FILES = ["etc/zorvik", "etc/zorvik/record.key", f"etc/systemd/system/{UNIT}.d",
                    f"etc/systemd/system/{UNIT}.d/record.conf", "etc/ssl/zorvik", "etc/ssl/zorvik/fullchain.pem",
                    "etc/ssl/zorvik/privkey.pem"]
KEPT = "var/lib/zorvik"
# Whatever a root changes by itself (package lists, caches, logs, dpkg's own records) or holds only while
# it runs (nginx's temporary folders, made at its first start); the user zorvik's lines in passwd and
# its kin are looked at apart.
VOLATILE = re.compile(r"^(proc|sys|dev|run|tmp|var/tmp|var/cache|var/log|var/lib/apt|var/lib/dpkg|var/lib/ucf|"
                      r"var/lib/systemd/deb-systemd-helper-masked|etc/ld\.so\.cache|var/lib/nginx|"
                      r"etc/(passwd|group|shadow|gshadow|subuid|subgid)-?)(/|$)")
SOLUTIONS = {"zadanie-a.cpp": b"int main() { return 0; }\n", "zadanie-b.cpp": b"int main() { return 1; }\n"}


def certificates(folder, host, *others):
    """A CA and the site's certificate (for `host` and any `others`), valid from before the faked time
    the client runs at until after the real one that curl and record verify run at; the CA as a trust
    folder."""
    start = int(WITHIN_STAGE) - 86400
    days = str(int((time.time() - start) / 86400) + 30)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", days,
            "-subj", "/CN=Zorvik package test CA", now=start, cwd=folder)
    with open(os.path.join(folder, "site.ext"), "w") as file:
        names = ",".join(f"DNS:{name}" for name in (host, *others))
        file.write(f"subjectAltName={names}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "site.key", "-out", "site.csr", "-subj", f"/CN={host}",
            cwd=folder)
    openssl("x509", "-req", "-in", "site.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", days,
            "-extfile", "site.ext", "-out", "site.pem", now=start, cwd=folder)
    trust = os.path.join(folder, "trust")
    os.mkdir(trust)
    shutil.copy(os.path.join(folder, "ca.pem"), os.path.join(trust, "ca-certificates.crt"))
    digest = run("openssl", "x509", "-hash", "-noout", "-in", os.path.join(folder, "ca.pem"), check=True).stdout.strip()
    os.symlink("ca-certificates.crt", os.path.join(trust, f"{digest}.0"))
    return trust


def run(*command, check=False, **options):
    return subprocess.run(list(command), capture_output=True, text=True, check=check, **options)


def chroot(root, *command, env=None):
    """A command as root inside the root, with a plain environment (apt without questions)."""
    environment = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive",
                   "HOME": "/root"}
    return run("chroot", root, *command, env={**environment, **(env or {})})


def said(result):
    return f"exit {result.returncode}\n{result.stdout[-3000:]}{result.stderr[-3000:]}"


def snapshot(root):
    """Every path in the root but the volatile ones: its kind, mode and owner, and a regular file's
    digest under etc/."""
    found = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            if VOLATILE.match(relative):
                continue
            info = os.lstat(path)
            entry = (stat.S_IFMT(info.st_mode), stat.S_IMODE(info.st_mode), info.st_uid, info.st_gid)
            if stat.S_ISREG(info.st_mode) and relative.startswith("etc/"):
                with open(path, "rb") as file:
                    entry += (hashlib.sha256(file.read()).hexdigest(),)
            elif stat.S_ISLNK(info.st_mode):
                entry += (os.readlink(path),)
            found[relative] = entry
    return found


def edit(path, replacements):
    """The organiser's edit: each old text, present exactly once, replaced."""
    with open(path) as file:
        text = file.read()
    for old, new in replacements:
        if text.count(old) != 1:
            raise AssertionError(f"{path} no longer has exactly one {old!r}")
        text = text.replace(old, new)
    with open(path, "w") as file:
        file.write(text)


class InstalledUnit:
    """The installed unit and its drop-ins, run as systemd would run their commands, for a root in which
    systemd is not PID 1: the unit's user and groups, umask, state and runtime directories (made and
    handed to the user as systemd does), credentials and environment. The sandbox itself is what
    systemd-analyze rates; this is what the service sees of its files."""

    def __init__(self, root):
        self.root = root
        paths = [os.path.join(root, "lib/systemd/system", UNIT)]
        paths += sorted(glob.glob(os.path.join(root, "etc/systemd/system", UNIT + ".d", "*.conf")))
        self.settings = []
        for path in paths:
            section = None
            with open(path) as file:
                for line in file:
                    line = line.strip()
                    if line.startswith("["):
                        section = line
                    elif section == "[Service]" and line and not line.startswith("#") and "=" in line:
                        key, _, value = line.partition("=")
                        self.settings.append((key.strip(), value.strip()))

    def values(self, key):
        return [value for name, value in self.settings if name == key]

    def one(self, key, default=None):
        values = self.values(key)
        if len(values) > 1:
            raise AssertionError(f"{key} is set {len(values)} times")
        return values[0] if values else default

    def account(self):
        with open(os.path.join(self.root, "etc/passwd")) as file:
            users = {line.split(":")[0]: line.split(":") for line in file}
        with open(os.path.join(self.root, "etc/group")) as file:
            groups = {line.split(":")[0]: int(line.split(":")[2]) for line in file}
        user = users[self.one("User")]
        extra = [groups[name] for value in self.values("SupplementaryGroups") for name in value.split()]
        return int(user[2]), groups[self.one("Group", self.one("User"))], extra

    def prepare(self):
        """The directories and credentials systemd makes before the first command; the environment."""
        uid, gid, _ = self.account()
        environment = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}
        for key, parent, variable in [("StateDirectory", "var/lib", "STATE_DIRECTORY"),
                                      ("RuntimeDirectory", "run", "RUNTIME_DIRECTORY")]:
            name = self.one(key)
            if not name:
                continue
            path = os.path.join(self.root, parent, name)
            os.makedirs(path, exist_ok=True)
            os.chmod(path, int(self.one(key + "Mode", "0755"), 8))
            if os.stat(path).st_uid != uid:  # systemd hands the whole tree over to a new owner
                for folder, folders, files in os.walk(path):
                    for entry in [folder] + [os.path.join(folder, name) for name in folders + files]:
                        os.lchown(entry, uid, gid)
            environment[variable] = "/" + os.path.join(parent, name)
        credentials = os.path.join(self.root, "run/credentials", UNIT)
        shutil.rmtree(credentials, ignore_errors=True)
        for value in self.values("LoadCredential"):
            name, _, source = value.partition(":")
            os.makedirs(credentials, mode=0o500, exist_ok=True)
            os.chown(credentials, uid, gid)
            target = os.path.join(credentials, name)
            shutil.copyfile(os.path.join(self.root, source.lstrip("/")), target)
            os.chown(target, uid, gid)
            os.chmod(target, 0o400)
            environment["CREDENTIALS_DIRECTORY"] = "/run/credentials/" + UNIT
        return environment

    def start(self, key, log):
        """The command of ExecCondition= or ExecStart=, as the unit's user inside the root."""
        environment = self.prepare()
        uid, gid, extra = self.account()
        umask = int(self.one("UMask", "0022"), 8)
        root = self.root

        def become():
            os.chroot(root)
            os.chdir("/")
            os.setgroups(extra)
            os.setgid(gid)
            os.setuid(uid)
            os.umask(umask)

        return subprocess.Popen(self.one(key).split(), stdout=log, stderr=log, stdin=subprocess.DEVNULL,
                                env=environment, preexec_fn=become)

    def condition(self):
        """ExecCondition's exit status and what it printed (which systemctl status shows)."""
        read, write = os.pipe()
        with os.fdopen(write, "w") as log:
            process = self.start("ExecCondition", log)
        with os.fdopen(read) as output:
            text = output.read()
        return process.wait(timeout=30), text


def wait_for(events, predicate, seconds):
    """The first event that `predicate` accepts, waiting at most `seconds` for it to be logged."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for event in events():
            if predicate(event):
                return event
        time.sleep(0.1)
    return None


def read_events(path, offset=0):
    """The JSON lines logged from `offset` on; a line still being written is left for the next call."""
    events = []
    with open(path, "rb") as file:
        file.seek(offset)
        for line in file.read().decode("utf-8", "replace").split("\n")[:-1]:
            try:
                events.append(json.loads(line))
            except ValueError:
                pass
    return events


def curl(url, *args):
    result = run("curl", "-sS", "--max-time", "20", "-D", "-", "-o", "/dev/null", *args, url)
    status = re.findall(r"^HTTP/\S+ (\d+)", result.stdout, re.M)
    headers = dict((name.lower(), value.strip()) for name, value in
                   re.findall(r"^([A-Za-z-]+): (.*)$", result.stdout, re.M))
    return (int(status[-1]) if status else 0), headers, result.stderr


def submit(launch, folder, name, content, record_url=None):
    """The contestant's run: `content` written to `name` in `folder`, sent by the real client with its
    question answered yes. The receipt's number (None without one) and what is wrong with the run."""
    with open(os.path.join(folder, name), "wb") as file:
        file.write(content)
    outcome = launch.run([name], stdin=b"t\n", now=WITHIN_STAGE, cwd=folder, timeout=60)
    stdout = outcome.stdout.decode("utf-8", "replace")
    digest = hashlib.sha256(content).hexdigest()
    receipt = re.search(r"przyjęto skrót " + digest[:8] + r"… \(nr (\d+)\)", stdout)
    problems = [] if receipt and stdout.startswith(f"{name}: {digest}\n" + asked(SEND_QUESTION)) else [stdout]
    problems += compare("client's exit status", 0, outcome.status)
    if record_url and receipt:
        problems += [] if record_url in stdout else [f"the receipt does not name {record_url}"]
    return (int(receipt.group(1)) if receipt else None), problems


def serving_phase(options):
    """Inside a network, mount and PID namespace of its own: nginx and the service as installed, the
    real client, verify, the record. Writes its checks as JSON for the outer run to count."""
    checks = []
    root, folder, host = options.root, options.work, options.service_host
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    hosts = os.path.join(folder, "hosts")
    with open(hosts, "w") as file:
        file.write(f"127.0.0.1 localhost {host}\n::1 localhost {host}\n")
    trust = os.path.join(folder, "trust")
    # The host's programs (the client, curl) and the root's (record verify) trust the test's CA.
    for target, source in [("/etc/hosts", hosts), ("/etc/ssl/certs", trust),
                           (os.path.join(root, "etc/hosts"), hosts), (os.path.join(root, "etc/ssl/certs"), trust)]:
        subprocess.run(["mount", "--bind", source, target], check=True)
    result = chroot(root, "nginx")
    checks.append(("nginx starts with the packaged site enabled", [] if result.returncode == 0 else [said(result)]))

    unit = InstalledUnit(root)
    log_path = os.path.join(folder, f"service-{options.phase}.log")
    with open(log_path, "ab") as log:
        offset = log.tell()
        service = unit.start("ExecStart", log)

    def events():
        return read_events(log_path, offset)

    listening = wait_for(events, lambda e: e.get("event") == "listening" or service.poll() is not None, 20)
    checks.append(("the installed unit's ExecStart, as its user, listens",
                   [] if listening and service.poll() is None else [f"exit {service.poll()}: {events()}"]))
    checks.append(("a chunked body's end sent in pieces straight to the installed service is answered, "
                   "and it lives", pieced_end(listening, service)))
    solution = options.solution
    number, problems = submit(Launch(options.client), folder, solution, SOLUTIONS[solution], options.record_url)
    if number is not None:
        problems += compare("receipt", options.receipt, number)
    checks.append((f"zorvik-submit sends {solution} through nginx and the site: receipt {options.receipt}", problems))

    # verify as the organiser, with the installed configuration: every file sent so far, once each.
    sent = sorted(SOLUTIONS)[:options.receipt]
    for name in sent:
        with open(os.path.join(root, "tmp", name), "wb") as file:
            file.write(SOLUTIONS[name])
    result = chroot(root, "zorvik-service", "verify", "--config", "/etc/zorvik/service.conf",
                    *[f"/tmp/{name}" for name in sent])
    problems = compare("verify's exit status", 0, result.returncode)
    problems += compare("files found once", len(sent), result.stdout.count("zgłoszeń: 1;"))
    checks.append((f"verify --config /etc/zorvik/service.conf finds {len(sent)} file(s)", problems))

    # The record: the page and its files through the site, the checkpoint covering every receipt.
    page = curl(f"https://{host}/rejestr/")
    problems = compare("status", 200, page[0])
    problems += [] if "default-src 'none'" in page[1].get("content-security-policy", "") else ["no CSP header"]
    problems += compare("content type", "text/html; charset=utf-8", page[1].get("content-type"))
    checkpoint = wait_for(events, lambda e: e.get("event") == "record_checkpoint" and
                          e.get("size", 0) >= options.receipt, 15)
    problems += [] if checkpoint else [f"no checkpoint of size {options.receipt} within 15 s"]
    for name in ["checkpoint", "key", "tile/entries/000.p/" + str(options.receipt)]:
        got = curl(f"https://{host}/rejestr/{name}")
        problems += compare(f"/rejestr/{name}", 200, got[0])
    checks.append(("the record's page and files through the site (read by nginx from the state directory)",
                   problems))
    command = ["zorvik-service", "record", "verify", f"https://{host}/rejestr/", "--log-key", options.log_key]
    old = os.path.join(root, "tmp/old-checkpoint")
    if os.path.exists(old):
        command.append("/tmp/old-checkpoint")
    result = chroot(root, *command)
    checks.append((f"record verify accepts the served record{' and the old checkpoint as its prefix' if os.path.exists(old) else ''}",
                   [] if result.returncode == 0 else [said(result)]))
    got = run("curl", "-sS", "--max-time", "20", f"https://{host}/rejestr/checkpoint")
    with open(old, "w") as file:
        file.write(got.stdout)

    state = os.path.join(root, KEPT)
    with open(os.path.join(root, "etc/passwd")) as file:
        uid = next(int(line.split(":")[2]) for line in file if line.startswith("zorvik:"))
    problems = []
    for path, mode in [("", 0o755), ("submissions.sqlite3", 0o600), ("rejestr", 0o755), ("rejestr/checkpoint", 0o644)]:
        info = os.stat(os.path.join(state, path))
        problems += compare(f"/{KEPT}/{path} mode and owner", (oct(mode), uid), (oct(stat.S_IMODE(info.st_mode)), info.st_uid))
    checks.append(("the database is the user's alone, the record readable by all", problems))

    service.send_signal(signal.SIGTERM)  # systemctl stop, as before an upgrade
    try:
        code = service.wait(timeout=30)
    except subprocess.TimeoutExpired:
        service.kill()
        code = None
    stopped = any(e.get("event") == "stopped" for e in events())
    checks.append(("SIGTERM stops it: exit 0", compare("exit status, stopped", (0, True), (code, stopped))))
    with open(options.results, "w") as file:
        json.dump(checks, file)
    return 0


def pieced_end(listening, service):
    """What is wrong once a chunked body's end is sent in pieces straight to the installed service."""
    if not listening or listening.get("event") != "listening":
        return ["not listening"]
    host, port = listening["listen"].rsplit(":", 1)
    try:
        status = send_pieced_end.send(host, port, "/")
        problems = [] if status.startswith("HTTP/1.1 400 ") else [f"reply {status!r}"]
    except OSError as error:
        problems = [f"connection: {error}"]
    time.sleep(0.5)
    return problems + ([] if service.poll() is None else [f"the service ended: exit {service.poll()}"])


def serve_inside(options, phase, solution, receipt, log_key, record_url):
    results = os.path.join(options.work, f"results-{phase}.json")
    command = ["unshare", "--net", "--mount", "--pid", "--fork", "--", sys.executable, os.path.abspath(__file__),
               "--phase", phase, "--root", options.root, "--work", options.work, "--client", options.client,
               "--service-host", options.service_host, "--solution", solution, "--receipt", str(receipt),
               "--log-key", log_key, "--record-url", record_url, "--results", results]
    result = subprocess.run(command, env={**os.environ, "PYTHONPATH": os.environ.get("PYTHONPATH", "")})
    if not os.path.exists(results):
        return [(f"{phase}: the serving run ended early (exit {result.returncode})", ["no results"])]
    with open(results) as file:
        return [(f"{phase}: {name}", problems) for name, problems in json.load(file)]


def analyze(tally, root, label):
    """The installed unit, checked by the root's own systemd-analyze (Debian 12's)."""
    result = chroot(root, "systemd-analyze", "verify", "--man=no", UNIT)
    tally.check(f"{label}: systemd-analyze verify on the installed unit has nothing to say",
                compare("exit status, output", (0, ""), (result.returncode, result.stdout + result.stderr)))
    result = chroot(root, "systemd-analyze", "security", "--offline=yes", "--threshold=20", UNIT)
    level = re.search(r"Overall exposure level for \S+: (\S+)", result.stdout)
    tally.check(f"{label}: systemd-analyze security rates the installed unit at most 2.0 "
                f"({level.group(1) if level else '?'})", [] if result.returncode == 0 and level else [said(result)])


def outer(options):
    tally = Tally()
    root = options.root = os.path.join(options.work, "root")
    if os.path.exists(options.work):
        shutil.rmtree(options.work)
    os.makedirs(root)
    with tarfile.open(options.base) as base:
        base.extractall(root, numeric_owner=True)
    with open(os.path.join(root, "usr/sbin/policy-rc.d"), "w") as file:
        file.write("#!/bin/sh\n# Nothing starts by itself in this root: the test starts what it runs.\nexit 101\n")
    os.chmod(os.path.join(root, "usr/sbin/policy-rc.d"), 0o755)
    # A server has a hosts file (the test mounts its own over it); a minimal root has none.
    if not os.path.exists(os.path.join(root, "etc/hosts")):
        with open(os.path.join(root, "etc/hosts"), "w") as file:
            file.write("127.0.0.1 localhost\n::1 localhost\n")
    subprocess.run(["mount", "-t", "proc", "proc", os.path.join(root, "proc")], check=True)
    first = options.previous or options.deb
    result = chroot(root, "apt-get", "update", "-qq")
    tally.check("apt-get update in the clean root", [] if result.returncode == 0 else [said(result)])
    # What the package needs and recommends, and systemd, as on a server: there before the package, so
    # that what purging leaves is the package's doing alone.
    needs = run("dpkg-deb", "-f", first, "Depends", check=True).stdout.strip()
    result = chroot(root, "apt-get", "satisfy", "-y", "-qq", f"{needs}, nginx, systemd")
    tally.check("the package's dependencies, nginx and systemd installed", [] if result.returncode == 0 else [said(result)])
    before = snapshot(root)

    # Installed as docs/service.md says, from the file.
    shutil.copy(first, os.path.join(root, "tmp"))
    result = chroot(root, "apt-get", "install", "-y", "./tmp/" + os.path.basename(first))
    problems = [] if result.returncode == 0 else [said(result)]
    problems += [] if "set stage_end" in result.stdout else ["apt's output does not say what to set"]
    version = run("dpkg-deb", "-f", first, "Version", check=True).stdout.strip()
    tally.check(f"apt install ./{os.path.basename(first)}", problems)
    with open(os.path.join(root, "etc/passwd")) as file:
        user = next((line.strip().split(":") for line in file if line.startswith("zorvik:")), None)
    tally.check("the system user zorvik is made, with no login",
                [] if user and int(user[2]) < 1000 and user[6] == "/usr/sbin/nologin" else [f"zorvik: {user}"])
    result = chroot(root, "dpkg-query", "-W", "-f", "${Conffiles}\n${Status}\n", "zorvik-service")
    problems = [f"{path} is not a conffile" for path in ["/etc/zorvik/service.conf", "/etc/nginx/sites-available/zorvik"]
                if path not in result.stdout]
    listed = chroot(root, "dpkg", "-L", "zorvik-service").stdout.split()
    problems += [f"ships {path}" for path in listed if path.startswith(("/srv", "/usr/local", "/var"))]
    problems += [] if not os.path.lexists(os.path.join(root, "etc/nginx/sites-enabled/zorvik")) else ["the site is enabled"]
    tally.check("the configuration and the site are conffiles, the site not enabled, nothing in /srv or /var",
                problems)
    analyze(tally, root, version)

    unit = InstalledUnit(root)
    code, text = unit.condition()
    tally.check("unconfigured: the unit's ExecCondition skips it (1) and says what is missing",
                compare("exit status", 1, code) + ([] if "stage_end is not set" in text else [text]))
    log = os.path.join(options.work, "unconfigured.log")
    with open(log, "ab") as file:
        process = unit.start("ExecStart", file)
    code = process.wait(timeout=30)
    event = next((e for e in read_events(log) if e.get("event") == "not_configured"), {})
    tally.check("unconfigured: serve itself refuses (2) with a not_configured line, and stores nothing",
                compare("exit status", 2, code) + ([] if "stage_end is not set" in event.get("message", "")
                                                   else [open(log).read()]) +
                ([f"{path} made" for path in glob.glob(os.path.join(root, KEPT, "*"))]))

    # The organiser: the stage end, the record (its key made here and handed over as a credential by a
    # drop-in), the site's name and certificate, nginx's limits, the site enabled.
    host = options.service_host
    record_url = f"https://{host}/rejestr/"
    tomorrow = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 86400))
    config = os.path.join(root, "etc/zorvik/service.conf")
    edit(config, [("stage_end = unset", f"stage_end = {tomorrow}"),
                  ("# record_dir = /var/lib/zorvik/rejestr", "record_dir = /var/lib/zorvik/rejestr"),
                  ("# record_key = /run/credentials/zorvik-service.service/record-key",
                   "record_key = /run/credentials/zorvik-service.service/record-key"),
                  ("# record_url = https://zgloszenia.zorvik.example/rejestr/", f"record_url = {record_url}")])
    result = chroot(root, "zorvik-service", "record-key", f"{host}/34/etap-szkolny", "--record-key",
                    "/etc/zorvik/record.key")
    log_key = result.stdout.strip()
    tally.check("record-key makes the key in /etc/zorvik", [] if result.returncode == 0 and log_key else [said(result)])
    dropins = os.path.join(root, "etc/systemd/system", UNIT + ".d")
    os.makedirs(dropins)
    with open(os.path.join(dropins, "record.conf"), "w") as file:
        file.write("[Service]\nLoadCredential=record-key:/etc/zorvik/record.key\n")
    os.makedirs(os.path.join(options.work, "certificates"))
    trust = certificates(os.path.join(options.work, "certificates"), host)
    shutil.move(trust, os.path.join(options.work, "trust"))
    os.makedirs(os.path.join(root, "etc/ssl/zorvik"))
    shutil.copy(os.path.join(options.work, "certificates/site.pem"), os.path.join(root, "etc/ssl/zorvik/fullchain.pem"))
    shutil.copy(os.path.join(options.work, "certificates/site.key"), os.path.join(root, "etc/ssl/zorvik/privkey.pem"))
    os.chmod(os.path.join(root, "etc/ssl/zorvik/privkey.pem"), 0o600)
    edit(os.path.join(root, "etc/nginx/sites-available/zorvik"),
         [("server_name zgloszenia.zorvik.example;", f"server_name {host};")])
    os.symlink("../sites-available/zorvik", os.path.join(root, "etc/nginx/sites-enabled/zorvik"))
    limits = chroot(root, "/usr/share/zorvik-service/nginx-limits.sh")
    result = chroot(root, "nginx", "-t")
    tally.check("nginx-limits.sh and the enabled site pass nginx -t",
                [] if limits.returncode == 0 and result.returncode == 0 else [said(limits), said(result)])
    code, text = InstalledUnit(root).condition()
    tally.check("configured: the condition lets the unit start", compare("exit status", 0, code))
    with open(config, "rb") as file:
        organisers_config = file.read()

    for name, problems in serve_inside(options, "first", sorted(SOLUTIONS)[0], 1, log_key, record_url):
        tally.check(name, problems)
    def database():
        path = os.path.join(root, KEPT, "submissions.sqlite3")
        return (os.stat(path).st_ino, os.stat(path).st_size) if os.path.exists(path) else None

    stored = database()

    # The upgrade: the organiser's configuration answered as kept should dpkg ask.
    shutil.copy(options.deb, os.path.join(root, "tmp"))
    result = chroot(root, "apt-get", "install", "-y", "-o", "Dpkg::Options::=--force-confold",
                    "./tmp/" + os.path.basename(options.deb))
    new_version = run("dpkg-deb", "-f", options.deb, "Version", check=True).stdout.strip()
    installed = chroot(root, "dpkg-query", "-W", "-f", "${Version}", "zorvik-service").stdout
    with open(config, "rb") as file:
        kept = file.read() == organisers_config
    problems = [] if result.returncode == 0 else [said(result)]
    problems += compare("installed version", new_version, installed) + compare("configuration kept", True, kept)
    problems += compare("database kept", stored, database()) + ([] if stored else ["no database"])
    tally.check(f"upgrade {version} -> {new_version}: the configuration and the database kept", problems)
    analyze(tally, root, new_version)
    for name, problems in serve_inside(options, "upgraded", sorted(SOLUTIONS)[1], 2, log_key, record_url):
        tally.check(name, problems)

    result = chroot(root, "apt-get", "remove", "-y", "zorvik-service")
    problems = [] if result.returncode == 0 else [said(result)]
    problems += [f"/{path} is gone" for path in ["etc/zorvik/service.conf", KEPT + "/submissions.sqlite3",
                                                  KEPT + "/rejestr/checkpoint"]
                 if not os.path.exists(os.path.join(root, path))]
    problems += ["the program is still there"] if os.path.exists(os.path.join(root, "usr/bin/zorvik-service")) else []
    tally.check("remove: the program gone, the configuration and the data kept", problems)

    result = chroot(root, "apt-get", "purge", "-y", "zorvik-service")
    problems = [] if result.returncode == 0 else [said(result)]
    problems += [] if "kept in /var/lib/zorvik" in result.stdout else ["purge does not say where the data is kept"]
    nginx = chroot(root, "nginx", "-t")
    problems += [] if nginx.returncode == 0 else ["nginx -t fails after the purge: " + said(nginx)]
    with open(os.path.join(root, "etc/passwd")) as file:
        problems += [] if any(line.startswith("zorvik:") for line in file) else ["the user zorvik is gone"]
    after = snapshot(root)
    added = sorted(path for path in after if path not in before and path not in ORGANISERS_FILES and
                   path != KEPT and not path.startswith(KEPT + "/"))
    removed = sorted(path for path in before if path not in after)
    changed = sorted(path for path in before if path in after and before[path] != after[path] and
                     path != "etc/nginx/nginx.conf")  # nginx-limits.sh's edit, the organiser's
    problems += [f"left behind: {path}" for path in added] + [f"removed: {path}" for path in removed]
    problems += [f"changed: {path}" for path in changed]
    problems += [f"not kept: /{path}" for path in [KEPT + "/submissions.sqlite3", KEPT + "/rejestr/checkpoint"]
                 if path not in after]
    tally.check("purge: the configuration gone, the database and the record kept and named, nothing else left",
                problems)
    return tally.finish()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--deb", help="the package to check")
    parser.add_argument("--previous", help="the package of an earlier build, installed first and upgraded from")
    parser.add_argument("--base", help="a clean Debian 12 root as a tarball (mmdebstrap)")
    parser.add_argument("--client", required=True, help="the built zorvik-submit")
    parser.add_argument("--service-host", default="zgloszenia.zorvik.example", help="the host name it sends to")
    parser.add_argument("--work", required=True, help="a folder for the root and the logs (made anew)")
    parser.add_argument("--phase", default="", help=argparse.SUPPRESS)
    parser.add_argument("--root", help=argparse.SUPPRESS)
    parser.add_argument("--solution", help=argparse.SUPPRESS)
    parser.add_argument("--receipt", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--log-key", help=argparse.SUPPRESS)
    parser.add_argument("--record-url", help=argparse.SUPPRESS)
    parser.add_argument("--results", help=argparse.SUPPRESS)
    options = parser.parse_args()
    options.client = os.path.abspath(options.client)
    options.work = os.path.abspath(options.work)
    if options.phase:
        return serving_phase(options)
    if os.geteuid() != 0:
        print("check_package.py needs root (chroot and namespaces)\n0 passed, 1 failed")
        return 1
    if not (options.deb and options.base):
        parser.error("--deb and --base are needed")
    options.deb, options.base = os.path.abspath(options.deb), os.path.abspath(options.base)
    options.previous = os.path.abspath(options.previous) if options.previous else None
    if os.environ.get("ZORVIK_PACKAGE_MOUNTS") != "private":
        # Every mount (the root's /proc, the test's hosts file and CA) ends with this process.
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "--", sys.executable,
                               os.path.abspath(__file__), *sys.argv[1:]],
                              env={**os.environ, "ZORVIK_PACKAGE_MOUNTS": "private"}).returncode
    return outer(options)


if __name__ == "__main__":
    sys.exit(main())
