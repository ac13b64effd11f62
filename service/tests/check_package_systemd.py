#!/usr/bin/env python3
"""The service's Debian package under a real systemd: a clean Debian 12 root with systemd (mmdebstrap)
booted by systemd-nspawn with systemd as PID 1, on a network of its own, and the package used there as
an organiser uses it. Installed with apt beside nginx, the unit is skipped while unconfigured, with the
reason in `systemctl status` and the journal; the stage end set and the unit restarted, it runs; the
record's key handed over as a credential by a drop-in; the packaged site enabled, the real zorvik-submit
(the host's, run in the container's network) gets its receipt through nginx and the record's page is
served. The witness server's unit cosigns the checkpoints the service pushes to it through the
packaged witness site; the pulling witness's and the collector's timers are scheduled and one run of
each succeeds. The upgrade from the previous build restarts the service (a new process of the new
binary) while submissions keep arriving, and every one answered is stored, once; an upgrade restarts
the running witness server on the new program too. Removed and purged,
systemd knows none of the package's units and nothing has failed.

What check_package.py checks in a root without systemd (the files left behind by a purge, the unit as
systemd-analyze rates it, verify on every file) it still checks there; this one checks what only
systemd does. Needs root (nspawn, nsenter) and Debian's archive (the packages are downloaded before
the boot; the container has no way out)."""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import threading
import time

from check_package import SOLUTIONS, certificates, edit, run, said, submit
from zorvik_testing.harness import Launch, Tally, compare, wait_until

UNIT = "zorvik-service.service"
WITNESS_HOST = "swiadek.zorvik.example"  # the packaged witness site's server_name, as shipped
JURY_HOST = "jury.zorvik.example"  # the pulling witness's published folder, served by a site of the test's
INSIDE = "/root/zorvik-check"  # the test's folder in the root; the container's /tmp is its own tmpfs
ENVIRONMENT = ["PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8", "DEBIAN_FRONTEND=noninteractive",
               "HOME=/root", "SYSTEMD_PAGER=", "SYSTEMD_COLORS=0"]
# What the pulling witness publishes is served over HTTPS for the organisers to collect; the package
# leaves that site to the witness, so this is the test's own.
JURY_SITE = f"""server {{
    listen 443 ssl http2;
    listen [::]:443 ssl http2;
    server_name {JURY_HOST};
    ssl_certificate /etc/ssl/zorvik/fullchain.pem;
    ssl_certificate_key /etc/ssl/zorvik/privkey.pem;
    location /zorvik-witness/ {{ alias /srv/zorvik-witness/; }}
}}
"""


class Container:
    """The root booted by systemd-nspawn, systemd its PID 1, with a private network (its nginx takes
    no port of the host's). Commands reach it through nsenter, as machinectl cannot with
    --register=no; the host's programs run in its network with the test's hosts file and CA."""

    def __init__(self, root, log_path):
        self.root = root
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.nspawn = subprocess.Popen(["systemd-nspawn", "--register=no", "--keep-unit", "--private-network",
                                        "-D", root, "-b"], stdin=subprocess.DEVNULL, stdout=self.log,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        self.pid = None

    def boot(self, seconds):
        """None once systemd in the container says the boot is over within `seconds`, else why not."""
        deadline = time.monotonic() + seconds
        # nspawn's child is systemd once it has executed it; before that it is nspawn's own.
        while self.pid is None and time.monotonic() < deadline and self.nspawn.poll() is None:
            children = run("ps", "--ppid", str(self.nspawn.pid), "-o", "pid=,comm=").stdout.split()
            if children[1:2] == ["systemd"]:
                self.pid = int(children[0])
            time.sleep(0.1)
        if self.pid is None:
            return f"no systemd under systemd-nspawn (exit {self.nspawn.poll()}):\n{self.said()}"
        # Until systemd listens, systemctl cannot reach it and prints no state.
        state = ""
        while not state and time.monotonic() < deadline and self.nspawn.poll() is None:
            try:
                state = self.run("systemctl", "is-system-running", "--wait",
                                 timeout=max(1, deadline - time.monotonic())).stdout.strip()
            except subprocess.TimeoutExpired:
                return f"systemd did not finish booting within {seconds} s:\n{self.said()}"
            time.sleep(0.1)
        if state not in ("running", "degraded"):
            return f"systemd says the system is {state!r}:\n{self.said()}"
        return None

    def said(self):
        with open(self.log_path, "rb") as file:
            return file.read()[-3000:].decode("utf-8", "replace")

    def run(self, *command, timeout=180, check=False):
        """A command as root in the container: its namespaces, its root, a plain environment."""
        return run("nsenter", f"--target={self.pid}", "--all", "env", "-i", *ENVIRONMENT, *command,
                   timeout=timeout, check=check)

    def shell(self, script, timeout=180):
        return self.run("sh", "-ec", script, timeout=timeout)

    def show(self, unit, *properties):
        result = self.run("systemctl", "show", unit, *[f"--property={name}" for name in properties])
        return dict(line.split("=", 1) for line in result.stdout.splitlines() if "=" in line)

    def journal(self, unit):
        return self.run("journalctl", "--no-pager", "-o", "cat", "-u", unit).stdout

    def in_network(self, hosts, trust):
        """A launcher that runs a host program in the container's network, naming the sites by the
        test's hosts file and trusting its CA, in a mount namespace of its own."""
        return ["nsenter", f"--net=/proc/{self.pid}/ns/net", "unshare", "--mount", "--propagation", "private",
                "--", "sh", "-ec", 'mount --bind "$1" /etc/hosts; mount --bind "$2" /etc/ssl/certs; shift 2; exec "$@"',
                "in-network", hosts, trust]

    def stop(self):
        """Powered off as systemd does it, then killed should that not end within 30 s."""
        if self.pid is not None and self.nspawn.poll() is None:
            os.kill(self.pid, signal.SIGRTMIN + 4)
        try:
            self.nspawn.wait(timeout=30)
        except subprocess.TimeoutExpired:
            if self.pid is not None:
                os.kill(self.pid, signal.SIGKILL)  # the PID namespace ends with its first process
            self.nspawn.kill()
            self.nspawn.wait()
        self.log.close()


def events(container, *match):
    """The service's JSON lines in the journal (of a unit, `-u NAME`, or a process, `_PID=N`)."""
    found = []
    for line in container.run("journalctl", "--no-pager", "-o", "cat", *match).stdout.splitlines():
        try:
            found.append(json.loads(line))
        except ValueError:
            pass
    return found


def fetch(launcher, url):
    """Status and body of `url` through curl on the host, in the container's network."""
    result = run(*launcher, "curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}", url)
    body, _, status = result.stdout.rpartition("\n")
    return (int(status) if status.isdigit() else 0), body + result.stderr


def unit_state(container, unit):
    got = container.show(unit, "ActiveState", "SubState", "Result")
    return got.get("ActiveState"), got.get("SubState"), got.get("Result")


def exe(container, pid):
    """The running binary of a process in the container: its file's device and inode, and whether it
    is still on disk."""
    result = container.run("sh", "-c", f'stat -L -c %d:%i /proc/{pid}/exe; readlink /proc/{pid}/exe')
    lines = result.stdout.split("\n")
    return (lines[0], "(deleted)" not in lines[1]) if len(lines) > 1 else (None, False)


def prepare(options, tally):
    """The root unpacked, its hosts file naming the sites, and every package apt will install in it
    downloaded while it can still reach the archive."""
    root = options.root
    os.makedirs(root)
    with tarfile.open(options.base) as base:
        base.extractall(root, numeric_owner=True)
    names = f"{options.service_host} {WITNESS_HOST} {JURY_HOST}"
    with open(os.path.join(root, "etc/hosts"), "w") as file:
        file.write(f"127.0.0.1 localhost {names}\n::1 localhost {names}\n")
    os.makedirs(root + INSIDE + "/sent")
    for deb in filter(None, [options.previous, options.deb]):
        shutil.copy(deb, root + INSIDE)
    chroot = ["chroot", root, "env", "-i", *ENVIRONMENT]
    problems = []
    result = run(*chroot, "apt-get", "update", "-qq")
    problems += [] if result.returncode == 0 else [said(result)]
    for deb, others in [(options.previous or options.deb, ["nginx", "ca-certificates"]), (options.deb, [])]:
        result = run(*chroot, "apt-get", "install", "--download-only", "-y", "-qq",
                     f"{INSIDE}/{os.path.basename(deb)}", *others)
        problems += [] if result.returncode == 0 else [said(result)]
    tally.check("the packages apt will install in the container downloaded before it boots", problems)
    return not problems


def installed(container, tally, deb):
    result = container.run("apt-get", "install", "-y", f"{INSIDE}/{os.path.basename(deb)}",
                           "nginx", "ca-certificates")
    problems = [] if result.returncode == 0 else [said(result)]
    problems += [] if "set stage_end" in result.stdout else ["apt's output does not say what to set"]
    problems += compare("nginx", ("active", "running", "success"), unit_state(container, "nginx.service"))
    tally.check(f"apt install ./{os.path.basename(deb)} nginx: nginx started by systemd", problems)

    # The postinst started the unit; its condition skipped it.
    status = container.run("systemctl", "status", "--no-pager", "--lines=20", UNIT)
    problems = compare("enabled", "enabled", container.run("systemctl", "is-enabled", UNIT).stdout.strip())
    problems += compare("state", ("inactive", "dead", "exec-condition"), unit_state(container, UNIT))
    problems += compare("systemctl status's exit status (not running)", 3, status.returncode)
    # Not the condition's `Process:` line: systemd forgets a finished command's status at a daemon
    # reload, which another package's postinst in the same apt run (nginx's) may make after ours.
    for text in ["Active: inactive (dead) (Result: exec-condition)", "Condition: start condition failed",
                 "zorvik-service is not configured yet: stage_end is not set"]:
        problems += [] if text in status.stdout else [f"systemctl status does not say {text!r}:\n{status.stdout}"]
    tally.check("unconfigured: enabled, skipped by its condition, `systemctl status` says what is missing",
                problems)
    journal = container.journal(UNIT)
    problems = [] if "stage_end is not set" in journal else [journal]
    problems += [] if "Skipped due to 'exec-condition'" in journal else [journal]
    problems += [] if not any(e.get("event") == "listening" for e in events(container, "-u", UNIT)) else ["serve ran"]
    tally.check("unconfigured: journalctl -u has the check's line and systemd's skip, no serve", problems)


def started(container):
    """A restart of the unit, and what is wrong with the result: active, listening, a new MainPID."""
    before = container.show(UNIT, "MainPID")["MainPID"]
    result = container.run("systemctl", "restart", UNIT)
    problems = [] if result.returncode == 0 else [said(result)]
    pid = container.show(UNIT, "MainPID")["MainPID"]
    problems += compare("state", ("active", "running", "success"), unit_state(container, UNIT))
    problems += [] if pid not in ("0", before) else [f"MainPID {pid} after {before}"]
    ready = wait_until(lambda: any(e.get("event") == "listening" for e in events(container, f"_PID={pid}")), 20, 0.2)
    problems += [] if ready else ["no listening line from the new process within 20 s: " +
                                  container.journal(UNIT)[-2000:]]
    return problems


def missing_credential(options, container, tally):
    """A drop-in naming a credential whose file is not there yet (the unit's comment has the record's
    key and the PostgreSQL password wait for theirs): systemctl restart itself fails, the status says
    why; without it the unit runs again."""
    dropin = os.path.join(options.root, "etc/systemd/system", UNIT + ".d", "pgpassword.conf")
    with open(dropin, "w") as file:
        file.write("[Service]\nLoadCredential=pgpassword:/etc/zorvik/pgpassword\n")
    container.run("systemctl", "daemon-reload")
    result = container.run("systemctl", "restart", UNIT)
    status = container.run("systemctl", "status", "--no-pager", UNIT).stdout
    problems = compare("restart's exit status", 1, result.returncode)
    problems += compare("result", "exit-code", unit_state(container, UNIT)[2])
    problems += [] if "status=243/CREDENTIALS" in status else [f"the status does not name the credentials:\n{status}"]
    os.remove(dropin)
    container.run("systemctl", "daemon-reload")
    container.run("systemctl", "reset-failed", UNIT)
    problems += started(container)
    tally.check("a credential's file missing: systemctl restart fails, the status names the credentials; "
                "without it the unit runs", problems)


def configure_record(options, container, tally):
    """The record as its README says: the key made, handed over by a drop-in as a credential, the
    record_* settings; the log's verifier key."""
    host = options.service_host
    dropins = os.path.join(options.root, "etc/systemd/system", UNIT + ".d")
    os.makedirs(dropins)
    with open(os.path.join(dropins, "record.conf"), "w") as file:
        file.write("[Service]\nLoadCredential=record-key:/etc/zorvik/record.key\n")
    result = container.run("zorvik-service", "record-key", f"{host}/34/etap-szkolny", "--record-key",
                           "/etc/zorvik/record.key")
    log_key = result.stdout.strip()
    edit(os.path.join(options.root, "etc/zorvik/service.conf"),
         [("# record_dir = /var/lib/zorvik/rejestr", "record_dir = /var/lib/zorvik/rejestr"),
          ("# record_key = /run/credentials/zorvik-service.service/record-key",
           "record_key = /run/credentials/zorvik-service.service/record-key"),
          ("# record_url = https://zgloszenia.zorvik.example/rejestr/", f"record_url = https://{host}/rejestr/")])
    problems = [] if result.returncode == 0 and log_key else [said(result)]
    reload = container.run("systemctl", "daemon-reload")
    problems += [] if reload.returncode == 0 else [said(reload)]
    problems += started(container)
    credential = container.run("sh", "-c", f"stat -c '%a %U' /run/credentials/{UNIT}/record-key; "
                               f"cmp /run/credentials/{UNIT}/record-key /etc/zorvik/record.key && echo same")
    problems += compare("the credential: mode, owner, content", "400 zorvik\nsame", credential.stdout.strip())
    tally.check("the record's key loaded as a credential by a drop-in: the unit restarts with it", problems)
    return log_key


def enable_sites(options, container, tally, work):
    """The packaged sites (the service's, the witness's) with the test's certificate, and the jury's
    folder; nginx reloaded by systemd. The CA in the root's trust, for the service's pushes."""
    root, host = options.root, options.service_host
    folder = os.path.join(work, "certificates")
    os.makedirs(folder)
    trust = certificates(folder, host, WITNESS_HOST, JURY_HOST)
    for site in ["zorvik", "zorvik-witness"]:
        os.makedirs(os.path.join(root, "etc/ssl", site))
        shutil.copy(os.path.join(folder, "site.pem"), os.path.join(root, "etc/ssl", site, "fullchain.pem"))
        shutil.copy(os.path.join(folder, "site.key"), os.path.join(root, "etc/ssl", site, "privkey.pem"))
        os.chmod(os.path.join(root, "etc/ssl", site, "privkey.pem"), 0o600)
    shutil.copy(os.path.join(folder, "ca.pem"), os.path.join(root, "usr/local/share/ca-certificates/zorvik-check.crt"))
    edit(os.path.join(root, "etc/nginx/sites-available/zorvik"),
         [("server_name zgloszenia.zorvik.example;", f"server_name {host};")])
    with open(os.path.join(root, "etc/nginx/sites-available/jury"), "w") as file:
        file.write(JURY_SITE)
    result = container.shell("""
        update-ca-certificates >/dev/null
        ln -s ../sites-available/zorvik /etc/nginx/sites-enabled/zorvik
        ln -s ../sites-available/zorvik-witness /etc/nginx/sites-enabled/zorvik-witness
        ln -s ../sites-available/jury /etc/nginx/sites-enabled/jury
        /usr/share/zorvik-service/nginx-limits.sh /etc/nginx/nginx.conf
        nginx -t 2>&1 && systemctl reload nginx""")
    problems = [] if result.returncode == 0 else [said(result)]
    problems += compare("nginx", ("active", "running", "success"), unit_state(container, "nginx.service"))
    tally.check("the packaged sites enabled, nginx-limits.sh, nginx -t and systemctl reload nginx", problems)
    hosts = os.path.join(work, "hosts")
    shutil.copy(os.path.join(root, "etc/hosts"), hosts)
    return hosts, trust


def witness_server(options, container, tally, log_key):
    """The witness server's unit as its comment says, and the service pushing to it (record_policy)."""
    root = options.root
    result = container.shell("""
        adduser --system --group --quiet zorvik-witness
        install -d -o zorvik-witness -g zorvik-witness -m 0700 /var/lib/zorvik-witness-server
        install -d -m 0755 /etc/zorvik-witness
        zorvik-service witness-key swiadek.zorvik.example/w1 --witness-key /etc/zorvik-witness/witness.key""")
    witness_key = result.stdout.strip().splitlines()[-1] if result.stdout.strip() else ""
    problems = [] if result.returncode == 0 and witness_key else [said(result)]
    with open(os.path.join(root, "etc/zorvik-witness/logs"), "w") as file:
        file.write(f"log {log_key} https://{options.service_host}/rejestr/\n")
    result = container.run("systemctl", "enable", "--now", "zorvik-witness-server.service")
    problems += [] if result.returncode == 0 else [said(result)]
    problems += compare("state", ("active", "running", "success"), unit_state(container, "zorvik-witness-server.service"))
    with open(os.path.join(root, "etc/zorvik/witnesses.policy"), "w") as file:
        file.write(f"witness w1 {witness_key} https://{WITNESS_HOST}/\nquorum w1\n")
    edit(os.path.join(root, "etc/zorvik/service.conf"),
         [("# record_witnesses = jury.zorvik.example+1a2b3c4d+BM..., komitet-okregowy.example+...",
           f"record_witnesses = {witness_key}"),
          ("# record_policy = /etc/zorvik/witnesses.policy", "record_policy = /etc/zorvik/witnesses.policy")])
    problems += started(container)
    tally.check("zorvik-witness-server enabled and started; the service restarted with record_policy naming it",
                problems)
    return witness_key


def cosigned(container, launcher, options, size):
    """What is wrong with the served checkpoint of at least `size` entries cosigned by the pushed-to
    witness: the service's witness_cosigned line, the cosignature on the note."""
    def pushed():
        return any(e.get("event") == "witness_cosigned" and e.get("size", 0) >= size for e in events(container, "-u", UNIT))

    problems = [] if wait_until(pushed, 20, 0.2) else \
        [f"no witness_cosigned of size {size} within 20 s:\n" + container.journal(UNIT)[-2000:]]
    status, body = fetch(launcher, f"https://{options.service_host}/rejestr/checkpoint")
    problems += compare("/rejestr/checkpoint", 200, status)
    problems += [] if f"\n— {WITNESS_HOST}/w1 " in body else [f"no cosignature of {WITNESS_HOST}/w1:\n{body}"]
    server = container.journal("zorvik-witness-server.service")
    problems += [] if container.run("sh", "-c", "ls /var/lib/zorvik-witness-server/logs | grep -q .").returncode == 0 \
        else ["the witness server kept no log's state: " + server[-1500:]]
    return problems


def pieced_witness(container, launcher):
    """What is wrong once a chunked body's end is sent in pieces straight to the witness server's port
    (send_pieced_end.py): it must answer, and its unit must keep its process."""
    unit = "zorvik-witness-server.service"
    before = container.show(unit, "MainPID", "NRestarts")
    result = run(*launcher, sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "send_pieced_end.py"),
                 "127.0.0.1", "8090", "/add-checkpoint")
    problems = [] if result.stdout.startswith("HTTP/1.1 400 ") else [said(result)]
    time.sleep(0.5)
    return problems + compare("MainPID, NRestarts", before, container.show(unit, "MainPID", "NRestarts"))


def oneshot(container, unit):
    """A run of a timer's service started by hand (systemctl start waits for a oneshot): what is wrong."""
    result = container.run("systemctl", "start", unit, timeout=60)
    got = container.show(unit, "Result", "ExecMainStatus")
    problems = [] if result.returncode == 0 else [said(result)]
    problems += compare(f"{unit} result, exit status", ("success", "0"), (got.get("Result"), got.get("ExecMainStatus")))
    return problems + ([] if not problems else [container.journal(unit)[-1500:]])


def timers(options, container, tally):
    """The pulling witness and the collector, set up as their units' comments say, their timers
    enabled: systemd schedules both, and one run of each service succeeds."""
    root = options.root
    log_key = open(os.path.join(root, "var/lib/zorvik/rejestr/key")).read().strip()
    result = container.shell("""
        install -d -o zorvik-witness -g zorvik-witness -m 0755 /var/lib/zorvik-witness /srv/zorvik-witness
        install -m 0644 /usr/share/zorvik-service/zorvik-witness.conf.example /etc/zorvik-witness/witness.conf""")
    problems = [] if result.returncode == 0 else [said(result)]
    edit(os.path.join(root, "etc/zorvik-witness/witness.conf"),
         [("RECORD_URL=https://zgloszenia.zorvik.example/rejestr/", f"RECORD_URL=https://{options.service_host}/rejestr/"),
          ("LOG_KEY=zgloszenia.zorvik.example/34/etap-szkolny+1a2b3c4d+AQ...", f"LOG_KEY={log_key}")])
    with open(os.path.join(root, "etc/zorvik/witnesses.conf"), "w") as file:
        file.write(f'WITNESS_URLS="https://{JURY_HOST}/zorvik-witness/"\n')
    result = container.run("systemctl", "enable", "--now", "zorvik-witness.timer", "zorvik-record-collect.timer")
    problems += [] if result.returncode == 0 else [said(result)]
    listed = container.run("systemctl", "list-timers", "--no-pager", "--all").stdout
    for timer, service in [("zorvik-witness.timer", "zorvik-witness.service"),
                           ("zorvik-record-collect.timer", "zorvik-record-collect.service")]:
        line = next((line for line in listed.splitlines() if timer in line), "")
        problems += [] if service in line and not line.startswith("n/a") else [f"{timer} not scheduled:\n{listed}"]
        problems += compare(timer, ("active", "waiting"), unit_state(container, timer)[:2])
    tally.check("zorvik-witness.timer and zorvik-record-collect.timer enabled: in list-timers, waiting", problems)
    problems = oneshot(container, "zorvik-witness.service")
    problems += [] if os.path.exists(os.path.join(root, "srv/zorvik-witness/checkpoints/index")) else \
        ["nothing published in /srv/zorvik-witness/checkpoints"]
    tally.check("a run of zorvik-witness.service: the record checked and its checkpoint cosigned", problems)
    problems = oneshot(container, "zorvik-record-collect.service")
    tally.check("a run of zorvik-record-collect.service: the witness's folder collected through its site", problems)


def upgrade(options, container, tally, launch, work):
    """The upgrade with apt while contestants keep sending: systemd stops the old process (which stores
    what is queued) and starts the new binary; every submission answered 200 is stored, once."""
    before = container.show(UNIT, "MainPID")["MainPID"]
    old_exe = exe(container, before)
    old_version = container.run("dpkg-query", "-W", "-f", "${Version}", "zorvik-service").stdout
    answered, unanswered, problems = {}, [], []
    lock = threading.Lock()
    upgrading = threading.Event()
    upgrading.set()

    def sender(index):
        folder = os.path.join(work, f"sender-{index}")
        os.makedirs(folder)
        count = 0
        # Until the upgrade is over, and three more after it: the last ones meet the new process.
        after = 0
        while after < 3:
            count += 1
            name = f"upgrade-{index}-{count}.cpp"
            content = f"// {name}\nint main() {{ return {count}; }}\n".encode()
            began = time.monotonic()
            number, faults = submit(launch, folder, name, content)
            # Four a second from each sender, below the rate one address may send at: what fails
            # then fails for the restart.
            time.sleep(max(0.0, 0.25 - (time.monotonic() - began)))
            with lock:
                if number is not None and not faults:
                    answered[name] = (content, number)
                else:
                    unanswered.append(name)
            if not upgrading.is_set():
                after += 1

    threads = [threading.Thread(target=sender, args=(index,)) for index in range(4)]
    for thread in threads:
        thread.start()
    time.sleep(1)
    result = container.run("apt-get", "install", "-y", "-o", "Dpkg::Options::=--force-confold",
                           f"{INSIDE}/{os.path.basename(options.deb)}")
    upgrading.clear()
    for thread in threads:
        thread.join()
    problems += [] if result.returncode == 0 else [said(result)]
    new_version = container.run("dpkg-query", "-W", "-f", "${Version}", "zorvik-service").stdout
    after = container.show(UNIT, "MainPID")["MainPID"]
    new_exe = exe(container, after)
    on_disk = container.run("stat", "-c", "%d:%i", "/usr/bin/zorvik-service").stdout.strip()
    problems += compare("state", ("active", "running", "success"), unit_state(container, UNIT))
    problems += compare("systemd has read the new units", "no", container.show(UNIT, "NeedDaemonReload")["NeedDaemonReload"])
    problems += [] if after not in ("0", before) else [f"MainPID {after}, as before the upgrade"]
    problems += [] if old_exe[0] != new_exe[0] and new_exe == (on_disk, True) else \
        [f"the running binary {new_exe} is not the installed {on_disk} (before: {old_exe})"]
    stopped = [e.get("event") for e in events(container, f"_PID={before}")]
    problems += [] if "stopped" in stopped else [f"the old process {before} did not log its stop: {stopped[-10:]}"]
    tally.check(f"upgrade {old_version} -> {new_version}: systemd restarts the service, a new process of the "
                f"new binary", problems)

    for name, (content, _) in answered.items():
        with open(os.path.join(options.root + INSIDE, "sent", name), "wb") as file:
            file.write(content)
    numbers = [number for _, number in answered.values()]
    problems = compare("receipts given twice", [], sorted({n for n in numbers if numbers.count(n) > 1}))
    if answered:
        result = container.run("zorvik-service", "verify", "--config", "/etc/zorvik/service.conf",
                               *[f"{INSIDE}/sent/{name}" for name in sorted(answered)])
        problems += compare("verify's exit status", 0, result.returncode)
        problems += compare("files stored once", len(answered), result.stdout.count("zgłoszeń: 1;"))
    problems += [] if len(answered) >= 8 else [f"only {len(answered)} submissions answered"]
    # The service's own account: each process's answers to submissions, from its access log.
    answers = {}
    for label, pid in [("old", before), ("new", after)]:
        for event in events(container, f"_PID={pid}"):
            if event.get("method") == "POST" and "status" in event:
                key = (label, event.get("status"))
                answers[key] = answers.get(key, 0) + 1
    logged = answers.get(("old", 200), 0) + answers.get(("new", 200), 0)
    problems += compare("200s logged by the two processes, the first submission's included", len(answered) + 1, logged)
    problems += [] if answers.get(("old", 200), 0) > 1 and answers.get(("new", 200), 0) > 0 else \
        [f"the submissions did not span the restart: {answers}"]
    problems += compare("refused for the rate", 0, answers.get(("old", 429), 0) + answers.get(("new", 429), 0))
    tally.check(f"during the upgrade: {len(answered)} submissions answered ({answers.get(('old', 200), 0) - 1} by the "
                f"old process, {answers.get(('new', 200), 0)} by the new), each stored once; {len(unanswered)} not "
                f"answered, to be sent again", problems)


def upgraded_witness(options, container, tally):
    """The witness server the admin runs, across an upgrade (this build installed again: dpkg runs the
    upgrade's scripts): restarted on the installed program, not left on the deleted one; the pulling
    witness's service, which the admin did not start (its timer runs it), is not started by it."""
    server = "zorvik-witness-server.service"
    before = container.show(server, "MainPID")["MainPID"]
    pulling = unit_state(container, "zorvik-witness.service")
    result = container.run("apt-get", "install", "-y", "--reinstall", "-o", "Dpkg::Options::=--force-confold",
                           f"{INSIDE}/{os.path.basename(options.deb)}")
    problems = [] if result.returncode == 0 else [said(result)]
    after = container.show(server, "MainPID")["MainPID"]
    on_disk = container.run("stat", "-c", "%d:%i", "/usr/bin/zorvik-service").stdout.strip()
    problems += compare("state", ("active", "running", "success"), unit_state(container, server))
    problems += [] if after not in ("0", before) else [f"MainPID {after}, as before the upgrade"]
    problems += compare("the witness server's binary", (on_disk, True), exe(container, after))
    problems += compare("zorvik-witness.service", pulling, unit_state(container, "zorvik-witness.service"))
    tally.check("an upgrade restarts the running witness server on the installed program, and starts no unit "
                "that was stopped", problems)


def removed(options, container, tally):
    result = container.run("apt-get", "remove", "-y", "zorvik-service")
    problems = [] if result.returncode == 0 else [said(result)]
    running = container.run("systemctl", "list-units", "--no-legend", "--plain", "--state=active", "zorvik*").stdout
    problems += compare("zorvik units still active", "", running.strip())
    tally.check("apt remove: systemd stops the service, the witnesses' units and the timers", problems)

    result = container.run("apt-get", "purge", "-y", "zorvik-service")
    problems = [] if result.returncode == 0 else [said(result)]
    container.run("systemctl", "daemon-reload")
    files = container.run("systemctl", "list-unit-files", "--no-legend", "zorvik*").stdout
    problems += compare("zorvik unit files", "", files.strip())
    loaded = container.run("systemctl", "list-units", "--all", "--no-legend", "--plain", "zorvik*").stdout
    # A unit the organiser's drop-in still names may be listed, but only as not found.
    problems += [f"still loaded: {line}" for line in loaded.splitlines() if line.split()[1:3] != ["not-found", "inactive"]]
    links = container.run("sh", "-c", "ls /etc/systemd/system/*.wants/ | grep zorvik").stdout
    problems += compare("links in /etc/systemd/system/*.wants", "", links.strip())
    timers = container.run("systemctl", "list-timers", "--all", "--no-legend").stdout
    problems += [] if "zorvik" not in timers else [f"timers: {timers}"]
    failed = container.run("systemctl", "list-units", "--failed", "--no-legend", "--plain").stdout
    problems += compare("failed units", "", failed.strip())
    problems += compare("system", "running", container.run("systemctl", "is-system-running").stdout.strip())
    reload = container.run("systemctl", "reload", "nginx")
    problems += [] if reload.returncode == 0 else ["nginx does not reload after the purge: " + said(reload)]
    tally.check("apt purge: systemd has no zorvik unit, file or timer left, nothing failed, nginx reloads", problems)


def outer(options):
    tally = Tally()
    work = options.work
    if os.path.exists(work):
        shutil.rmtree(work)
    options.root = os.path.join(work, "root")
    if not prepare(options, tally):
        return tally.finish()
    container = Container(options.root, os.path.join(work, "nspawn.log"))
    try:
        why = container.boot(60)
        tally.check("the root boots under systemd-nspawn with systemd as PID 1", [why] if why else [])
        if why:
            return tally.finish()
        installed(container, tally, options.previous or options.deb)

        # The organiser, as the README says: the stage end, then the restart.
        tomorrow = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 86400))
        edit(os.path.join(options.root, "etc/zorvik/service.conf"), [("stage_end = unset", f"stage_end = {tomorrow}")])
        tally.check("stage_end set, systemctl restart: the unit runs and listens", started(container))
        log_key = configure_record(options, container, tally)
        hosts, trust = enable_sites(options, container, tally, work)
        launcher = container.in_network(hosts, trust)
        launch = Launch(options.client, launcher)
        folder = os.path.join(work, "contestant")
        os.makedirs(folder)
        record_url = f"https://{options.service_host}/rejestr/"
        name = sorted(SOLUTIONS)[0]
        number, problems = submit(launch, folder, name, SOLUTIONS[name], record_url)
        tally.check(f"zorvik-submit sends {name} through nginx: its receipt", problems)

        status, page = fetch(launcher, record_url)
        problems = compare("/rejestr/", 200, status) + ([] if "<html" in page.lower() else [page[:500]])
        result = container.run("zorvik-service", "record", "verify", record_url, "--log-key", log_key)
        problems += [] if result.returncode == 0 else [said(result)]
        tally.check("the record's page served by the site, and record verify accepts the record", problems)

        # The upgrade first, so that the witnesses' units and the timers tried below are this build's.
        upgrade(options, container, tally, launch, work)
        missing_credential(options, container, tally)
        witness_server(options, container, tally, log_key)
        name = sorted(SOLUTIONS)[1]
        number, problems = submit(launch, folder, name, SOLUTIONS[name], record_url)
        problems += cosigned(container, launcher, options, number or 2)
        tally.check(f"{name} sent: the checkpoint holding it pushed to the witness server and cosigned", problems)
        tally.check("the witness server, sent a chunked body's end in pieces straight, answers and runs on",
                    pieced_witness(container, launcher))
        timers(options, container, tally)
        upgraded_witness(options, container, tally)
        removed(options, container, tally)
    finally:
        container.stop()
    return tally.finish()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--deb", required=True, help="the package to check")
    parser.add_argument("--previous", help="the package of an earlier build, installed first and upgraded from")
    parser.add_argument("--base", required=True,
                        help="a clean Debian 12 root with systemd, systemd-sysv and dbus, as a tarball (mmdebstrap)")
    parser.add_argument("--client", required=True, help="the built zorvik-submit")
    parser.add_argument("--service-host", default="zgloszenia.zorvik.example", help="the host name it sends to")
    parser.add_argument("--work", required=True, help="a folder for the root and the logs (made anew)")
    options = parser.parse_args()
    if os.geteuid() != 0:
        print("check_package_systemd.py needs root (systemd-nspawn, nsenter)\n0 passed, 1 failed")
        return 1
    for name in ["deb", "previous", "base", "client", "work"]:
        if getattr(options, name):
            setattr(options, name, os.path.abspath(getattr(options, name)))
    # A signal ends the run through outer's finally, which powers the container off.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.default_int_handler)
    return outer(options)


if __name__ == "__main__":
    sys.exit(main())
