#!/usr/bin/env bash
# Records the capture fixtures under tests/data from a throwaway MariaDB on loopback.
#   tools/record-fixtures.sh [OUTDIR]     (default: tests/data)
# Needs root (tcpdump on lo) and the packages from scripts/install-deps.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../tests/data}
mkdir -p "$out"
# shellcheck source=lib/mariadb.sh
. "$here/lib/mariadb.sh"

work=$(mktemp -d)
trap 'qm_mariadb_stop; rm -rf "$work"' EXIT
qm_mariadb_start "$work/db"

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

qm_record "$out/text_session.pcap" session
qm_record "$out/compressed_session.pcap" session --compress
# A short session seen through the "any" device: cooked-capture frames instead of Ethernet.
short() { qm_mariadb_app -e 'SELECT 1; SELECT @@version' >/dev/null; }
QM_RECORD_IFACE=any qm_record "$out/any_device_short.pcap" short
# Server-side prepared statements with every parameter type (needs the ps-client tool, built with the
# project: pass its path as PS_CLIENT or build into build/).
ps_client=${PS_CLIENT:-$here/../build/tools/ps-client}
if [ -x "$ps_client" ]; then
  qm_mariadb_root -e "CREATE DATABASE IF NOT EXISTS pstest"
  prepared() { "$ps_client" 127.0.0.1 "$QM_DB_PORT" app "$QM_TEST_APP_PASSWORD" pstest; }
  qm_record "$out/prepared_session.pcap" prepared
else
  echo "ps-client not built; prepared_session.pcap not recorded" >&2
fi
ls -l "$out"/*.pcap
