#!/bin/sh
# nginx's own connection and file limits for the site, in nginx.conf: they belong to its main and
# events contexts, which a site file cannot reach. Run as root on the server, then
# `nginx -t && systemctl reload nginx`:
#   nginx-limits.sh [NGINX_CONF]        (default /etc/nginx/nginx.conf)
# It raises `worker_connections` (in the events block) and `worker_rlimit_nofile` (main context) to
# the values below, adding either line if it is missing; a value already higher is kept. Running it
# again changes nothing. nginx.conf is a conffile: an upgrade of Debian's nginx asks before
# replacing it.
#
# Debian's nginx.conf gives each worker 768 connections, and one worker process per core. Each
# worker counts in them both its clients and its own connections to the service (the site keeps up
# to 256 of these idle), and a TLS connection still sending its head counts as much as any other.
# One address opening connections and never finishing their heads took them all: nginx logged
# "768 worker_connections are not enough" and turned real submissions away at connect, though the
# service never saw the crowd. With 4,096 per worker the firewall's cap on one address
# (nftables-zorvik.nft: 1,024) is a quarter of a single worker's connections, and an eighth of
# two workers'.
# Every connection is a file descriptor. systemd starts nginx with a soft limit of 1,024 open files,
# less than a worker now needs; each worker raises its own limit (as root, before it becomes
# www-data) to twice its connections, which leaves room for its logs and listening sockets.
set -eu
connections=4096
files=8192
conf=${1:-/etc/nginx/nginx.conf}

if [ ! -f "$conf" ]; then
  echo "nginx-limits.sh: $conf: no such file" >&2
  exit 1
fi
# Each directive is valid in one context only (nginx -t rejects it anywhere else), so wherever it
# stands, outside a comment, it is in that context: on a line of its own, or in `events { ... }`.
has() {
  sed 's/#.*//' "$1" | grep -Eq "(^|[[:space:]{;])$2[[:space:]]+[0-9]+[[:space:]]*;"
}
has_connections=0
has_files=0
has "$conf" worker_connections && has_connections=1
has "$conf" worker_rlimit_nofile && has_files=1

edited=$(mktemp)
trap 'rm -f "$edited"' EXIT
awk -v connections="$connections" -v files="$files" -v hasConnections="$has_connections" \
    -v hasFiles="$has_files" '
  # `code` with the directive `name` raised to at least `want`.
  function raise(code, name, want,    start, value) {
    if (!match(code, "(^|[ \t{;])" name "[ \t]+[0-9]+"))
      return code
    value = substr(code, RSTART, RLENGTH)
    start = index(value, name)
    sub(/^[^0-9]*/, "", value)
    if (value + 0 >= want)
      return code
    return substr(code, 1, RSTART + start - 2) name " " want substr(code, RSTART + RLENGTH)
  }
  {
    comment = ""
    code = $0
    if (match(code, /#/)) {
      comment = substr(code, RSTART)
      code = substr(code, 1, RSTART - 1)
    }
    code = raise(code, "worker_connections", connections)
    code = raise(code, "worker_rlimit_nofile", files)
    opensEvents = code ~ /^[ \t]*events[ \t]*\{/
    if (opensEvents && !hasFiles) {
      print "worker_rlimit_nofile " files ";"
      hasFiles = 1
    }
    print code comment
    if (opensEvents && !hasConnections && code ~ /\{[ \t]*$/) {
      print "\tworker_connections " connections ";"
      hasConnections = 1
    }
  }
' "$conf" >"$edited"
if ! has "$edited" worker_connections || ! has "$edited" worker_rlimit_nofile; then
  echo "nginx-limits.sh: $conf has no line 'events {' to add the limits at" >&2
  exit 1
fi

if cmp -s "$conf" "$edited"; then
  echo "nginx-limits.sh: $conf already has worker_connections >= $connections and worker_rlimit_nofile >= $files"
else
  # In place: the file keeps its owner and mode.
  cat "$edited" >"$conf"
  echo "nginx-limits.sh: $conf now has worker_connections >= $connections and worker_rlimit_nofile >= $files"
fi
