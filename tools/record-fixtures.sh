#!/usr/bin/env bash
# Records the capture fixtures under tests/data from a throwaway MariaDB on loopback.
#   tools/record-fixtures.sh [OUTDIR [NAME...]]     (default: tests/data, every fixture)
# NAME picks fixtures: text_session compressed_session any_device_short prepared_session node_session
# infile_tls_session. Needs root (tcpdump on lo) and the packages from scripts/install-deps.sh; node_session
# and infile_tls_session also need Node.js and npm (the mariadb connector is installed into tools/node-client
# from its lock file).
#
# node_session and infile_tls_session come with NAME.truth.json: what the server itself counted during the
# recording (Com_* deltas and performance_schema's statement history; tools/lib/server_truth.py).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../tests/data}
shift || true
wanted=("$@")
mkdir -p "$out"
out=$(cd "$out" && pwd)
# shellcheck source=lib/mariadb.sh
. "$here/lib/mariadb.sh"
# shellcheck source=lib/server-truth.sh
. "$here/lib/server-truth.sh"

want() {
  [ ${#wanted[@]} -eq 0 ] && return 0
  local w
  for w in "${wanted[@]}"; do [ "$w" = "$1" ] && return 0; done
  return 1
}

work=$(mktemp -d)
trap 'qm_mariadb_stop; rm -rf "$work"' EXIT

# A throwaway CA and server certificate for the TLS connections (valid for 127.0.0.1 and localhost, two days).
tls=$work/tls
mkdir -p "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=qm fixture CA" \
  -keyout "$tls/ca-key.pem" -out "$tls/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$tls/server-key.pem" \
  -out "$tls/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$tls/san.ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca-key.pem" -CAcreateserial -days 2 \
  -extfile "$tls/san.ext" -out "$tls/server.pem" 2>/dev/null

# shellcheck disable=SC2034  # read by qm_mariadb_start
QM_DB_EXTRA_ARGS=("${QM_TRUTH_SERVER_ARGS[@]}" --ssl-ca="$tls/ca.pem" --ssl-cert="$tls/server.pem"
  --ssl-key="$tls/server-key.pem")
qm_mariadb_start "$work/db"

# Users for the recorded sessions besides "app", with passwords made for this run only.
other_pw=$(openssl rand -hex 12)
tls_pw=$(openssl rand -hex 12)
qm_mariadb_root -e "
  CREATE USER 'app2'@'127.0.0.1' IDENTIFIED BY '$other_pw'; GRANT ALL ON *.* TO 'app2'@'127.0.0.1';
  CREATE USER 'apptls'@'127.0.0.1' IDENTIFIED BY '$tls_pw' REQUIRE SSL; GRANT ALL ON *.* TO 'apptls'@'127.0.0.1';"
qm_truth_watch app app2 apptls

# The scripted session: DDL, a multi-row insert, selects with IN lists, an error, a warning, USE as a
# client command (COM_INIT_DB) and as a statement, a procedure with two result sets, and a failed login.
cat >"$work/session.sql" <<'SQL'
CREATE DATABASE shop;
USE shop;
CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(20), price DECIMAL(8,2));
INSERT INTO items VALUES (1,'apple',1.50),(2,'pear',2.25),(3,'plum',0.99);
SELECT * FROM items WHERE id IN (1,2);
SELECT name FROM items WHERE id IN (1, 2, 3) ORDER BY id;
SELECT * FROM no_such_table;
SELECT CAST('12abc' AS SIGNED);
/* app:report */ use mysql;
SELECT COUNT(*) FROM user WHERE user = 'app';
UPDATE shop.items SET price = price * 2 WHERE id = 3;
DELETE FROM shop.items WHERE id = 2;
DELIMITER //
CREATE PROCEDURE shop.two_sets() BEGIN SELECT id FROM shop.items; SELECT COUNT(*) FROM shop.items; END//
DELIMITER ;
CALL shop.two_sets();
DROP DATABASE shop;
SQL

session() {
  local extra=("$@")
  qm_mariadb_app --comments --force "${extra[@]}" <"$work/session.sql" >/dev/null 2>&1 || true
  qm_mariadb_app -p"wrong-$QM_TEST_APP_PASSWORD" "${extra[@]}" -e 'SELECT 1' >/dev/null 2>&1 || true
}

want text_session && qm_record "$out/text_session.pcap" session
want compressed_session && qm_record "$out/compressed_session.pcap" session --compress
# A short session seen through the "any" device: cooked-capture frames instead of Ethernet.
short() { qm_mariadb_app -e 'SELECT 1; SELECT @@version' >/dev/null; }
want any_device_short && QM_RECORD_IFACE=any qm_record "$out/any_device_short.pcap" short
# Server-side prepared statements with every parameter type (needs the ps-client tool, built with the
# project: pass its path as PS_CLIENT or build into build/).
ps_client=${PS_CLIENT:-$here/../build/tools/ps-client}
if want prepared_session; then
  if [ -x "$ps_client" ]; then
    qm_mariadb_root -e "CREATE DATABASE IF NOT EXISTS pstest"
    prepared() { "$ps_client" 127.0.0.1 "$QM_DB_PORT" app "$QM_TEST_APP_PASSWORD" pstest; }
    qm_record "$out/prepared_session.pcap" prepared
  else
    echo "ps-client not built; prepared_session.pcap not recorded" >&2
  fi
fi

node_client() {
  if [ ! -d "$here/node-client/node_modules/mariadb" ]; then
    (cd "$here/node-client" && npm ci --no-audit --no-fund >/dev/null)
  fi
}

# The Node.js mariadb connector (tools/node-client/session.js): pipelining, CLIENT_DEPRECATE_EOF,
# multi-statements, CALL, execute with the direct-execute id, send-long-data, close, batch, changeUser.
if want node_session; then
  node_client
  qm_mariadb_root -e "CREATE DATABASE nodeshop"
  node_session() {
    node "$here/node-client/session.js" "$QM_DB_PORT" app "$QM_TEST_APP_PASSWORD" app2 "$other_pw" nodeshop
  }
  qm_truth_begin "$work/truth-node"
  qm_record "$out/node_session.pcap" node_session
  qm_truth_end "$work/truth-node"
  qm_truth_json "$out/node_session.truth.json" "$work/truth-node"
fi

# LOAD DATA LOCAL INFILE from the mariadb client (a row with a bad value gives a warning; a missing table an
# error) and from the Node.js connector, beside two TLS connections that the decoder must recognise as
# encrypted and leave alone: the Node.js one opens first and stays open while the plain ones run, then runs
# its statements; the mariadb client's follows. The truth of the TLS part is kept apart.
if want infile_tls_session; then
  node_client
  qm_mariadb_root -e "CREATE DATABASE loadtest"
  printf '1,apple,5\n2,pear,7\n3,plum,x\n4,fig,9\n' >"$work/rows.csv"
  cat >"$work/infile.sql" <<'SQL'
CREATE TABLE rows_in (id INT PRIMARY KEY, name VARCHAR(10), qty TINYINT);
LOAD DATA LOCAL INFILE 'rows.csv' INTO TABLE rows_in FIELDS TERMINATED BY ',';
SELECT COUNT(*), SUM(qty) FROM rows_in;
LOAD DATA LOCAL INFILE 'rows.csv' INTO TABLE no_such_table FIELDS TERMINATED BY ',';
UPDATE rows_in SET qty = qty + 1 WHERE id < 3;
SQL
  plain() {
    (cd "$work" && qm_mariadb_app --local-infile=1 --force loadtest <"$work/infile.sql" >/dev/null 2>&1) || true
    (cd "$work" && node "$here/node-client/infile.js" "$QM_DB_PORT" app "$QM_TEST_APP_PASSWORD" loadtest rows.csv)
  }
  both() {
    mkfifo "$work/tls-go"
    node "$here/node-client/tls.js" "$QM_DB_PORT" apptls "$tls_pw" loadtest "$tls/ca.pem" "$work/tls-ready" \
      <"$work/tls-go" &
    local tls_pid=$! rc=0
    exec 3>"$work/tls-go"
    for _ in $(seq 1 100); do [ -e "$work/tls-ready" ] && break; sleep 0.1; done
    if [ -e "$work/tls-ready" ]; then
      qm_truth_begin "$work/truth-plain"
      plain || rc=1
      sleep 0.2
      qm_truth_end "$work/truth-plain"
      qm_truth_begin "$work/truth-tls"
    else
      echo "the TLS client did not connect" >&2
      rc=1
    fi
    exec 3>&-
    wait "$tls_pid" || rc=1
    mariadb --no-defaults -h127.0.0.1 -P"$QM_DB_PORT" -uapptls -p"$tls_pw" --ssl --ssl-ca="$tls/ca.pem" \
      --ssl-verify-server-cert loadtest -e 'SELECT COUNT(*) FROM rows_in' >/dev/null || rc=1
    sleep 0.2
    qm_truth_end "$work/truth-tls"
    return $rc
  }
  qm_record "$out/infile_tls_session.pcap" both
  qm_truth_json "$out/infile_tls_session.truth.json" "$work/truth-plain" encrypted="$work/truth-tls" \
    encrypted_connections=2
fi
ls -l "$out"/*.pcap "$out"/*.truth.json 2>/dev/null || true
