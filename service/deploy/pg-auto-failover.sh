#!/usr/bin/env bash
# PostgreSQL for the two-machine layout (docs/two-machines.md): pg_auto_failover's
# monitor on a third, small machine M, the primary on A, its synchronous standby on B. Run as root on
# each machine in turn (Debian 12, `apt-get install postgresql-15-auto-failover`), M first, then A,
# then B once A is up:
#   M:  pg-auto-failover.sh monitor M_ADDRESS
#   A:  pg-auto-failover.sh node a A_ADDRESS B_ADDRESS M_ADDRESS
#   B:  pg-auto-failover.sh node b B_ADDRESS A_ADDRESS M_ADDRESS
# Passwords come from files made beforehand (one line each, mode 0600, root's), never from the
# command line:
#   /etc/zorvik/pgaf-monitor-password      on all three: pg_autoctl's own account on the monitor
#   /etc/zorvik/pgaf-replication-password  on A and B: the standby's account on the primary
#   /etc/zorvik/pgpassword                 on A and B: the service's account (zorvik), as its
#                                          password_file
# pg_autoctl and PostgreSQL find the first two in the postgres account's ~/.pgpass, written here.
# Every connection between the machines is encrypted and checks whom it reaches (sslmode=verify-full):
# a machine on the network posing as the monitor or the primary would collect these passwords. The
# certificates come from a private CA (docs/two-machines.md gives the openssl commands), each server's
# with its IP address as subjectAltName:
#   /etc/zorvik/pg-ca.crt                  on all three: the CA's certificate (0644; the service
#                                          reads it too)
#   /etc/zorvik/pg-server.crt, .key        on each its own (the key 0600, root's; a copy for postgres
#                                          is made here)
# The timeouts are those of pg-auto-failover.conf next to this script.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
settings="$here/pg-auto-failover.conf"
pgdata=/var/lib/postgresql/15/pgaf
# Outside the data directory: a standby's base backup copies the primary's, and would bring along the
# primary's certificate, which does not name the standby's address.
tls=/var/lib/postgresql/15/pgaf-tls
ca=/etc/zorvik/pg-ca.crt
bin=/usr/lib/postgresql/15/bin

as_postgres() {
  runuser -u postgres -- env PGDATA="$pgdata" PATH="$bin:$PATH" "$@"
}

# "name value" for each line of pg-auto-failover.conf whose name starts with $1.
settings_for() {
  sed -e 's/#.*//' -e '/^[[:space:]]*$/d' -e 's/[[:space:]]*=[[:space:]]*/ /' "$settings" | grep "^$1" || true
}

secret() {
  [ -s "$1" ] || { echo "$1 is missing: write the password into it first (one line, mode 0600)" >&2; exit 2; }
  head -n 1 "$1"
}

# This machine's certificate, checked against the CA and the address the others reach it at, copied
# where PostgreSQL accepts a key (the postgres account's, 0600). Sets tls_options for pg_autoctl create.
tls_files() {
  local address=$1 file
  for file in "$ca" /etc/zorvik/pg-server.crt /etc/zorvik/pg-server.key; do
    [ -s "$file" ] || { echo "$file is missing: make the certificates first (/usr/share/doc/zorvik-service/two-machines.md.gz, step 4)" >&2; exit 2; }
  done
  openssl verify -CAfile "$ca" /etc/zorvik/pg-server.crt > /dev/null ||
    { echo "/etc/zorvik/pg-server.crt is not signed by $ca" >&2; exit 2; }
  # -checkip exits 0 either way: only its words tell.
  [[ $(openssl x509 -in /etc/zorvik/pg-server.crt -noout -checkip "$address") == *'does match'* ]] ||
    { echo "/etc/zorvik/pg-server.crt is not for $address (its subjectAltName needs IP:$address)" >&2; exit 2; }
  runuser -u postgres -- test -r "$ca" ||
    { echo "$ca is not readable by postgres: chmod 0644 it, and 0755 its folder" >&2; exit 2; }
  install -d -m 0700 -o postgres -g postgres "$tls"
  install -m 0644 -o postgres -g postgres /etc/zorvik/pg-server.crt "$tls/server.crt"
  install -m 0600 -o postgres -g postgres /etc/zorvik/pg-server.key "$tls/server.key"
  tls_options=(--ssl-ca-file "$ca" --server-cert "$tls/server.crt" --server-key "$tls/server.key"
               --ssl-mode verify-full)
}

# SQL on the local PostgreSQL, with a password as :'secret' (from the environment, not the command line).
sql() {
  local database=$1 statement=$3
  printf '\\getenv secret ZORVIK_SECRET\n%s\n' "$statement" |
    ZORVIK_SECRET=$2 as_postgres psql -X -q -v ON_ERROR_STOP=1 -h /run/postgresql -d "$database"
}

# The passwords pg_autoctl (to the monitor) and the standby (to the primary) log in with.
write_pgpass() {
  local monitor_address=$1
  local file=~postgres/.pgpass
  install -m 0600 -o postgres -g postgres /dev/null "$file"
  (
    printf '%s:5432:pg_auto_failover:autoctl_node:%s\n' "$monitor_address" "$(secret /etc/zorvik/pgaf-monitor-password)"
    if [ -s /etc/zorvik/pgaf-replication-password ]; then
      printf '*:5432:*:pgautofailover_replicator:%s\n' "$(secret /etc/zorvik/pgaf-replication-password)"
    fi
  ) > "$file"
}

# pg_autoctl, not systemd, starts PostgreSQL: after a failover the node must come back as a standby.
install_unit() {
  as_postgres pg_autoctl -q show systemd --pgdata "$pgdata" > /etc/systemd/system/pgautofailover.service
  systemctl daemon-reload
  systemctl enable --now pgautofailover
}

wait_ready() {
  for _ in $(seq 120); do
    as_postgres pg_isready -q -h /run/postgresql && return 0
    sleep 1
  done
  echo "PostgreSQL did not start: journalctl -u pgautofailover" >&2
  exit 1
}

check_port_free() {
  if as_postgres pg_isready -q -h /run/postgresql -p 5432; then
    echo "a PostgreSQL already runs on port 5432 (Debian's 15/main?): pg_dropcluster --stop 15 main if it is unused" >&2
    exit 2
  fi
}

monitor() {
  local address=$1
  local password
  password=$(secret /etc/zorvik/pgaf-monitor-password)
  check_port_free
  tls_files "$address"
  write_pgpass "$address"
  as_postgres pg_autoctl create monitor --pgdata "$pgdata" --pgport 5432 --hostname "$address" \
    --auth scram-sha-256 "${tls_options[@]}"
  install_unit
  wait_ready
  sql pg_auto_failover "$password" "ALTER USER autoctl_node PASSWORD :'secret';"
  while read -r name value; do
    sql postgres "" "ALTER SYSTEM SET $name = '$value';"
  done < <(settings_for pgautofailover.)
  sql postgres "" "SELECT pg_reload_conf();"
}

node() {
  local name=$1 address=$2 other=$3 monitor_address=$4
  local replication_password service_password
  replication_password=$(secret /etc/zorvik/pgaf-replication-password)
  service_password=$(secret /etc/zorvik/pgpassword)
  check_port_free
  tls_files "$address"
  write_pgpass "$monitor_address"
  as_postgres pg_autoctl create postgres --pgdata "$pgdata" --pgport 5432 --hostname "$address" --name "$name" \
    --dbname zorvik --auth scram-sha-256 "${tls_options[@]}" \
    --monitor "postgres://autoctl_node@$monitor_address:5432/pg_auto_failover?sslmode=verify-full&sslrootcert=$ca"
  while read -r setting value; do
    as_postgres pg_autoctl config set --pgdata "$pgdata" "$setting" "$value" > /dev/null
  done < <(settings_for timeout.)
  # The services of both machines reach the database as zorvik, with its password, over TLS.
  for peer in "$address" "$other"; do
    line="hostssl zorvik zorvik $peer/32 scram-sha-256"
    grep -qxF "$line" "$pgdata/pg_hba.conf" || echo "$line" >> "$pgdata/pg_hba.conf"
  done
  install_unit
  wait_ready
  sql postgres "" "SELECT pg_reload_conf();"  # the hostssl lines, should create have left it running
  if [ "$(as_postgres psql -X -A -t -h /run/postgresql -d postgres -c 'SELECT pg_is_in_recovery()')" = f ]; then
    # The primary: what the standby copies with its base backup, and the service's account.
    sql postgres "$replication_password" "ALTER USER pgautofailover_replicator PASSWORD :'secret';"
    while read -r setting value; do
      sql postgres "" "ALTER SYSTEM SET $setting = '$value';"
    done < <(settings_for wal_sender_timeout)
    sql postgres "" "SELECT pg_reload_conf();"
    sql postgres "$service_password" "DO \$\$ BEGIN CREATE ROLE zorvik LOGIN; EXCEPTION WHEN duplicate_object THEN NULL; END \$\$;"
    sql postgres "$service_password" "ALTER ROLE zorvik PASSWORD :'secret';"
    sql postgres "" "ALTER DATABASE zorvik OWNER TO zorvik;"
  fi
  as_postgres pg_autoctl show state --pgdata "$pgdata"
}

case "${1:-}" in
  monitor) [ $# -eq 2 ] || { echo "usage: $0 monitor M_ADDRESS" >&2; exit 2; }; monitor "$2" ;;
  node) [ $# -eq 5 ] || { echo "usage: $0 node a|b THIS_ADDRESS OTHER_ADDRESS M_ADDRESS" >&2; exit 2; }
    node "$2" "$3" "$4" "$5" ;;
  *) sed -n '2,24p' "$0" >&2; exit 2 ;;
esac
