"""nginx for the end-to-end test and the benchmark: the organisers' site file from service/deploy/, with
this run's certificate, host name and service address, under a main file that keeps everything
(pid, logs, temporary files) in one folder: this module's own, or a copy of Debian's nginx.conf with
only its paths moved there."""

import glob
import os
import re
import shutil
import socket
import subprocess
import time

SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "service", "deploy", "nginx-site.conf")


def replace_once(text, old, new):
    if text.count(old) != 1:
        raise RuntimeError(f"service/deploy/nginx-site.conf no longer has exactly one {old!r}")
    return text.replace(old, new)


def two_machine_upstream(own, other):
    """The upstream of the site's two-machine layout, as its comment gives it, for a machine whose
    service is at `own` (host:port) and the other machine's at `other`."""
    with open(SITE) as file:
        site = file.read()
    lines = {}
    for example, address in (("10.0.0.11:8080", own), ("10.0.0.12:8080", other)):
        match = re.search(r"^\s*#\s+server " + re.escape(example) + r"([^;]*);$", site, re.M)
        if not match:
            raise RuntimeError(f"service/deploy/nginx-site.conf no longer gives the two-machine line for {example}")
        lines[example] = f"{address}{match.group(1)}"
    return f"{lines['10.0.0.11:8080']};\n    server {lines['10.0.0.12:8080']}"


def site_text(service_host, certificate, key, upstream):
    """The organisers' site file with this run's names filled in. `upstream` is what follows the first
    `server` of the upstream block (host:port, or two_machine_upstream's lines)."""
    with open(SITE) as file:
        site = file.read()
    site = replace_once(site, "server 127.0.0.1:8080;", f"server {upstream};")
    site = replace_once(site, "server_name zgloszenia.zorvik.example;", f"server_name {service_host};")
    site = replace_once(site, "/etc/ssl/zorvik/fullchain.pem", certificate)
    site = replace_once(site, "/etc/ssl/zorvik/privkey.pem", key)
    # The test's network namespace has IPv4 loopback for certain; IPv6 depends on the kernel.
    site = replace_once(site, "    listen [::]:443 ssl http2;\n", "")
    return site


def write_configuration(folder, service_host, certificate, key, upstream, workers=1, http_extra="",
                        debian_main=None):
    """nginx.conf in `folder`; http_extra goes into its http block after the site (more servers, or
    settings that every server inherits). debian_main: a file in the layout of Debian's nginx.conf (a
    copy of the package's own, changed as the organisers would or not) to use instead, with its limits,
    workers and user as they are (workers and http_extra do not apply); start it with
    start_nginx(..., directives=FOREGROUND)."""
    site = site_text(service_host, certificate, key, upstream)
    if debian_main is not None:
        return write_debian_configuration(folder, site, debian_main)
    return write_main(folder, site, workers, http_extra)


def write_main(folder, site, workers=1, http_extra=""):
    """nginx.conf in `folder` around the site text `site` (any site: the service's or the witness's)."""
    with open(os.path.join(folder, "site.conf"), "w") as file:
        file.write(site)
    main = f"""daemon off;
master_process on;
worker_processes {workers};
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    log_format protocol '$remote_addr "$request" $server_protocol $status';
    access_log {folder}/access.log protocol;
    client_body_temp_path {folder}/body;
    proxy_temp_path {folder}/proxy;
    fastcgi_temp_path {folder}/fastcgi;
    uwsgi_temp_path {folder}/uwsgi;
    scgi_temp_path {folder}/scgi;
    include {folder}/site.conf;
{http_extra}
}}
"""
    path = os.path.join(folder, "nginx.conf")
    with open(path, "w") as file:
        file.write(main)
    return path


# What Debian's nginx.conf leaves to its default (a daemon), for a file run by start_nginx.
FOREGROUND = "daemon off;"


def write_debian_configuration(folder, site, source):
    """nginx.conf in `folder` from `source`, in the layout of Debian's own, with its paths moved into
    `folder` and nothing else changed: the pid file, the logs, and the folders it includes (the
    modules enabled on this machine, copied; conf.d empty; sites-enabled holding `site`). The temporary
    files stay in Debian's /var/lib/nginx, which the master makes for the workers' user."""
    with open(source) as file:
        main = file.read()
    moves = [  # (a directive of Debian's file, as a pattern; where it points here)
        (r"pid\s+/run/nginx\.pid;", f"pid {folder}/nginx.pid;"),
        (r"error_log\s+/var/log/nginx/error\.log;", f"error_log {folder}/error.log;"),
        (r"access_log\s+/var/log/nginx/access\.log;", f"access_log {folder}/access.log;"),
        (r"include\s+/etc/nginx/modules-enabled/\*\.conf;", f"include {folder}/modules-enabled/*.conf;"),
        (r"include\s+/etc/nginx/conf\.d/\*\.conf;", f"include {folder}/conf.d/*.conf;"),
        (r"include\s+/etc/nginx/sites-enabled/\*;", f"include {folder}/sites-enabled/*;"),
    ]
    for pattern, replacement in moves:
        main, count = re.subn(r"^(\s*)" + pattern, lambda m: m.group(1) + replacement, main, flags=re.M)
        if count != 1:
            raise RuntimeError(f"{source} does not have exactly one line matching {pattern!r}")
    for name in ("modules-enabled", "conf.d", "sites-enabled"):
        os.makedirs(os.path.join(folder, name), exist_ok=True)
    for module in glob.glob("/etc/nginx/modules-enabled/*.conf"):
        shutil.copy(module, os.path.join(folder, "modules-enabled"))
    with open(os.path.join(folder, "sites-enabled", "zorvik"), "w") as file:
        file.write(site)
    path = os.path.join(folder, "nginx.conf")
    with open(path, "w") as file:
        file.write(main)
    return path


def start_nginx(folder, configuration, launcher=(), address="127.0.0.1", directives="", port=443):
    """nginx with `configuration`, once it takes connections on `address`:`port`. launcher: a command put
    in front of it (machines.Machine.command). directives: main-context ones given with -g."""
    options = ["-g", directives] if directives else []
    process = subprocess.Popen([*launcher, "nginx", "-e", os.path.join(folder, "error.log"), "-p", folder, "-c",
                                configuration, *options], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"nginx did not start: {process.stderr.read().decode()}")
        try:
            socket.create_connection((address, port), timeout=1).close()
            return process
        except OSError:
            time.sleep(0.05)
    process.kill()
    raise RuntimeError(f"nginx did not open port {port}")


def stop_nginx(process):
    process.terminate()  # SIGTERM: nginx's fast shutdown
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
