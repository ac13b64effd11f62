"""Machines of their own on one host, for tests of layouts that span several: each machine is a
network namespace with one address on a bridge that joins them (the test's own namespace is on the
bridge too, as the clients' machine), and whatever runs on it is started inside it. A machine can be
cut off the way a dead host or a pulled cable is: its link down and every process of it stopped
(SIGSTOP), so that its peers see silence, not a closed connection. Needs root, inside a private
mount and network namespace (private_network.run_inside)."""

import os
import shutil
import signal
import subprocess
import time

from zorvik_testing.harness import run_checked

POSTGRES_BIN = "/usr/lib/postgresql/15/bin"
BRIDGE = "zorvik-lan"


def ip(*args):
    run_checked(["ip", *args])


class Network:
    """The bridge, with the clients' machine (this namespace) on it at `address`/24."""

    def __init__(self, address):
        self.address = address
        ip("link", "add", BRIDGE, "type", "bridge")
        ip("addr", "add", f"{address}/24", "dev", BRIDGE)
        ip("link", "set", BRIDGE, "up")
        self.machines = []

    def machine(self, name, address):
        machine = Machine(name, address)
        self.machines.append(machine)
        return machine

    def remove(self):
        for machine in self.machines:
            machine.remove()


class Machine:
    """A network namespace with `address`/24 on the bridge, through a veth pair whose outer end (the
    cable) can be pulled, and a mount namespace of its own in which /run/postgresql is the machine's
    own: every PostgreSQL puts its Unix socket there, and the host's may be in use. Both are held by a
    process of the machine's (no name under /run/netns, which other work on the host may use)."""

    def __init__(self, name, address):
        self.name, self.address = name, address
        self.cable = f"zv-{name}"
        self.processes = []
        self.frozen = []
        self.holder = subprocess.Popen(
            ["unshare", "--net", "--mount", "--propagation", "private", "--", "sh", "-c",
             "mkdir -p /run/postgresql && mount -t tmpfs -o mode=2775 tmpfs /run/postgresql && "
             "chown postgres:postgres /run/postgresql && echo ready && exec sleep infinity"],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        if self.holder.stdout.readline().strip() != b"ready":
            raise RuntimeError(f"machine {name}: its namespaces could not be made")
        self.namespace = os.stat(f"/proc/{self.holder.pid}/ns/net").st_ino
        ip("link", "add", self.cable, "type", "veth", "peer", "name", "eth0", "netns", str(self.holder.pid))
        ip("link", "set", self.cable, "master", BRIDGE, "up")
        self.run("ip", "link", "set", "lo", "up")
        self.run("ip", "addr", "add", f"{address}/24", "dev", "eth0")
        self.run("ip", "link", "set", "eth0", "up")

    def command(self, args, user=None):
        prefix = ["nsenter", "-t", str(self.holder.pid), "-m", "-n", "--"]
        if user:
            prefix += ["runuser", "-u", user, "--"]
        return prefix + list(args)

    def run(self, *args, user=None, env=None, check=True, timeout=120):
        """The command's result; with `check`, CommandFailed (its output in the message) on an error."""
        if check:
            return run_checked(self.command(args, user), text=True, env=env, timeout=timeout)
        return subprocess.run(self.command(args, user), capture_output=True, text=True, env=env, timeout=timeout)

    def start(self, args, user=None, env=None, log=None):
        """A long-running process on this machine; its output goes to `log` (a path)."""
        output = open(log, "ab") if log else subprocess.DEVNULL
        process = subprocess.Popen(self.command(args, user), stdout=output, stderr=subprocess.STDOUT, env=env)
        self.processes.append(process)
        return process

    def pids(self):
        """Every process in this machine's network namespace."""
        found = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.stat(f"/proc/{entry}/ns/net").st_ino == self.namespace:
                        found.append(int(entry))
                except OSError:
                    pass
        return found

    def cut_off(self):
        """The cable pulled and every process frozen where it stands: to its peers the machine is
        silent, nothing closes. Returns (time.time(), time.monotonic()) once the cable is out."""
        ip("link", "set", self.cable, "down")
        moment = time.time(), time.monotonic()
        frozen = []
        # Until no new process appears: a process being started while the others are stopped.
        for _ in range(5):
            fresh = [pid for pid in self.pids() if pid not in frozen]
            if not fresh:
                break
            for pid in fresh:
                try:
                    os.kill(pid, signal.SIGSTOP)
                    frozen.append(pid)
                except ProcessLookupError:
                    pass
        self.frozen = frozen
        return moment

    def partition(self, addresses, apart=True):
        """This machine stops hearing from `addresses` (its replies to them go nowhere) while everything
        of it runs and everyone else still reaches it: a network split, not a dead machine."""
        for address in addresses:
            self.run("ip", "route", "add" if apart else "del", "blackhole", f"{address}/32")

    def bring_back(self):
        for pid in reversed(self.frozen):
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        self.frozen = []
        ip("link", "set", self.cable, "up")

    def remove(self):
        self.bring_back()
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for process in [*self.processes, self.holder]:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        subprocess.run(["ip", "link", "del", self.cable], capture_output=True)


class AutoFailoverNode:
    """One pg_autoctl (monitor or data node) on a machine, as the postgres user (pg_autoctl refuses
    root), everything of it in `folder`: the data directory, pg_autoctl's configuration and state (the
    machines share one file system). Its Unix socket is in the machine's own /run/postgresql."""

    def __init__(self, machine, folder, port=5432):
        self.machine, self.folder, self.port = machine, folder, port
        os.makedirs(folder)
        shutil.chown(folder, "postgres")
        os.chmod(folder, 0o700)
        self.data = os.path.join(folder, "data")
        self.log = os.path.join(folder, "pg_autoctl.log")
        self.env = {
            "PATH": f"{POSTGRES_BIN}:/usr/sbin:/usr/bin:/sbin:/bin", "PGDATA": self.data, "PGHOST": "/run/postgresql",
            "PGPORT": str(port),
            "XDG_CONFIG_HOME": os.path.join(folder, "config"), "XDG_DATA_HOME": os.path.join(folder, "share"),
            "XDG_RUNTIME_DIR": folder, "TMPDIR": folder, "HOME": folder, "LC_ALL": "C.UTF-8",
        }
        self.process = None

    def autoctl(self, *args, check=True, timeout=120):
        return self.machine.run("pg_autoctl", *args, user="postgres", env=self.env, check=check, timeout=timeout)

    def start(self, *args):
        """`pg_autoctl create ... --run` or `pg_autoctl run`: the supervisor of this node."""
        self.process = self.machine.start(["pg_autoctl", *args], user="postgres", env=self.env, log=self.log)
        return self.process

    def accepting(self):
        """Whether the node's PostgreSQL takes connections."""
        return self.machine.run(f"{POSTGRES_BIN}/pg_isready", "-q", "-h", "/run/postgresql", "-p", str(self.port),
                                check=False).returncode == 0

    def psql(self, sql, database="postgres", check=True):
        result = self.machine.run(f"{POSTGRES_BIN}/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                                  "-h", "/run/postgresql", "-p", str(self.port), "-d", database, "-c", sql,
                                  user="postgres", env=self.env, check=check, timeout=30)
        return result.stdout.strip()

    def log_text(self):
        try:
            with open(self.log, errors="replace") as file:
                return file.read()
        except OSError:
            return ""


def wait_for(what, condition, seconds, interval=0.2):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(interval)
    raise RuntimeError(f"{what}: not within {seconds} s")
