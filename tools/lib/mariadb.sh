# Throwaway MariaDB server for recordings and integration tests: own data folder, 127.0.0.1 only, a free
# port. Source this file, then:
#   qm_mariadb_start DIR     starts the server; sets QM_DB_PORT, QM_DB_SOCKET, QM_DB_DIR
#   qm_mariadb_root ARGS...  runs the mariadb client as root over the unix socket (not captured)
#   qm_mariadb_stop          stops it
# The test user "app" (password from QM_TEST_APP_PASSWORD, default "apppw") may log in over TCP.
# QM_DB_EXTRA_ARGS (a bash array, optional) adds server options, for example performance_schema or TLS.

qm_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

qm_mariadb_start() {
  QM_DB_DIR=$1
  mkdir -p "$QM_DB_DIR"
  QM_DB_PORT=$(qm_free_port)
  QM_DB_SOCKET=$QM_DB_DIR/mysqld.sock
  QM_TEST_APP_PASSWORD=${QM_TEST_APP_PASSWORD:-apppw}
  if [ ! -d "$QM_DB_DIR/data/mysql" ]; then
    mariadb-install-db --no-defaults --user="$(id -un)" --datadir="$QM_DB_DIR/data" \
      --auth-root-authentication-method=normal --skip-test-db >"$QM_DB_DIR/install.log" 2>&1 || {
      cat "$QM_DB_DIR/install.log" >&2; return 1; }
  fi
  mariadbd --no-defaults --user="$(id -un)" --datadir="$QM_DB_DIR/data" --socket="$QM_DB_SOCKET" \
    --port="$QM_DB_PORT" --bind-address=127.0.0.1 --pid-file="$QM_DB_DIR/mysqld.pid" \
    --log-error="$QM_DB_DIR/error.log" --skip-log-bin --skip-name-resolve \
    --innodb-buffer-pool-size=64M --innodb-log-file-size=16M --max-connections=200 \
    "${QM_DB_EXTRA_ARGS[@]}" >"$QM_DB_DIR/mariadbd.out" 2>&1 &
  QM_DB_PID=$!
  for _ in $(seq 1 300); do
    if mariadb-admin --no-defaults -S "$QM_DB_SOCKET" -uroot ping >/dev/null 2>&1; then
      qm_mariadb_root -e "CREATE USER IF NOT EXISTS 'app'@'127.0.0.1' IDENTIFIED BY '$QM_TEST_APP_PASSWORD';
        GRANT ALL ON *.* TO 'app'@'127.0.0.1';" || return 1
      export QM_DB_PORT QM_DB_SOCKET QM_DB_DIR QM_DB_PID QM_TEST_APP_PASSWORD
      return 0
    fi
    if ! kill -0 "$QM_DB_PID" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "mariadb did not start; see $QM_DB_DIR/error.log" >&2
  cat "$QM_DB_DIR/error.log" >&2
  return 1
}

qm_mariadb_root() {
  mariadb --no-defaults -S "$QM_DB_SOCKET" -uroot "$@"
}

# The client over TCP as the test user; extra arguments follow.
qm_mariadb_app() {
  mariadb --no-defaults --skip-ssl -h127.0.0.1 -P"$QM_DB_PORT" -uapp -p"$QM_TEST_APP_PASSWORD" "$@"
}

qm_mariadb_stop() {
  if [ -n "${QM_DB_PID:-}" ] && kill -0 "$QM_DB_PID" 2>/dev/null; then
    mariadb-admin --no-defaults -S "$QM_DB_SOCKET" -uroot shutdown >/dev/null 2>&1 || kill "$QM_DB_PID"
    wait "$QM_DB_PID" 2>/dev/null || true
  fi
  QM_DB_PID=
}

# Records loopback traffic of the server's port into FILE while a command runs:
#   qm_record FILE command args...
# QM_RECORD_IFACE names another capture device ("any" gives Linux cooked capture v2 frames).
qm_record() {
  local file=$1; shift
  local log
  log=$(mktemp)
  tcpdump -i "${QM_RECORD_IFACE:-lo}" -s 0 -U --immediate-mode -w "$file" "tcp port $QM_DB_PORT" >"$log" 2>&1 &
  local tpid=$!
  for _ in $(seq 1 100); do grep -q "listening on" "$log" && break; sleep 0.05; done
  "$@"
  local rc=$?
  sleep 0.3
  kill -INT "$tpid"; wait "$tpid" 2>/dev/null
  rm -f "$log"
  return $rc
}
