"""nginx for the end-to-end test and the benchmark: the organisers' site file from service/deploy/, with
this run's certificate, host name and service address, under a main file that keeps everything
(pid, logs, temporary files) in one folder."""

import os
import socket
import subprocess
import time

SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "service", "deploy", "nginx-site.conf")


def replace_once(text, old, new):
    if text.count(old) != 1:
        raise RuntimeError(f"service/deploy/nginx-site.conf no longer has exactly one {old!r}")
    return text.replace(old, new)


def site_text(service_host, certificate, key, upstream):
    """The organisers' site file with this run's names filled in."""
    with open(SITE) as file:
        site = file.read()
    site = replace_once(site, "server 127.0.0.1:8080;", f"server {upstream};")
    site = replace_once(site, "server_name zgloszenia.zorvik.example;", f"server_name {service_host};")
    site = replace_once(site, "/etc/ssl/zorvik/fullchain.pem", certificate)
    site = replace_once(site, "/etc/ssl/zorvik/privkey.pem", key)
    # The test's network namespace has IPv4 loopback for certain; IPv6 depends on the kernel.
    site = replace_once(site, "    listen [::]:443 ssl http2;\n", "")
    return site


def write_configuration(folder, service_host, certificate, key, upstream, workers=1, http_extra=""):
    """nginx.conf in `folder`; http_extra goes into its http block after the site (more servers, or
    settings that every server inherits)."""
    site = site_text(service_host, certificate, key, upstream)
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


def start_nginx(folder, configuration):
    process = subprocess.Popen(["nginx", "-e", os.path.join(folder, "error.log"), "-p", folder, "-c", configuration],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"nginx did not start: {process.stderr.read().decode()}")
        try:
            socket.create_connection(("127.0.0.1", 443), timeout=1).close()
            return process
        except OSError:
            time.sleep(0.05)
    process.kill()
    raise RuntimeError("nginx did not open port 443")


def stop_nginx(process):
    process.terminate()  # SIGTERM: nginx's fast shutdown
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
