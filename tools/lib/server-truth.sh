# shellcheck shell=bash
# What the server itself counted while a capture was recorded: the Com_* status counters and the statement
# history of performance_schema. Everything here runs as root over the unix socket, so none of it is captured
# and none of it is instrumented. Source after tools/lib/mariadb.sh; start the server with
# QM_TRUTH_SERVER_ARGS among its options. Then:
#   qm_truth_watch USER...     instrument only these users' connections (from their next connection on)
#   qm_truth_begin DIR         forget the history, snapshot the counters
#   qm_truth_end DIR           snapshot the counters again, keep the history of the watched users
#   qm_truth_json OUT DIR [encrypted=DIR2 [connections=N]]
#                              writes the sidecar file OUT (see tools/lib/server_truth.py)

# performance_schema with the statement history (the history consumers are fed only through the "current"
# one), large enough for a recorded session.
# shellcheck disable=SC2034  # read by the scripts that source this file
QM_TRUTH_SERVER_ARGS=(--performance-schema=ON --performance-schema-consumer-events-statements-current=ON
  --performance-schema-consumer-events-statements-history-long=ON
  --performance-schema-events-statements-history-long-size=10000)

qm_truth_watch() {
  local sql="UPDATE performance_schema.setup_actors SET ENABLED='NO', HISTORY='NO';" user
  for user in "$@"; do
    sql+="INSERT INTO performance_schema.setup_actors (HOST, USER, ROLE, ENABLED, HISTORY)
          VALUES ('%', '$user', '%', 'YES', 'YES');"
  done
  qm_mariadb_root -e "$sql"
}

qm_truth_counters() {
  qm_mariadb_root -N -B -e "SHOW GLOBAL STATUS LIKE 'Com\\_%'"
}

qm_truth_begin() {
  mkdir -p "$1"
  qm_mariadb_root -e "TRUNCATE TABLE performance_schema.events_statements_history_long"
  qm_truth_counters >"$1/before.tsv"
}

qm_truth_end() {
  qm_truth_counters >"$1/after.tsv"
  # One JSON object per statement (JSON_OBJECT escapes the text, so each stays on one line).
  qm_mariadb_root -N -B --raw -e "
    SELECT JSON_OBJECT('thread', THREAD_ID, 'event_id', EVENT_ID, 'nesting', NESTING_EVENT_LEVEL,
                       'event', EVENT_NAME, 'text', SQL_TEXT, 'schema', CURRENT_SCHEMA,
                       'warnings', WARNINGS, 'errors', ERRORS, 'errno', MYSQL_ERRNO,
                       'rows_sent', ROWS_SENT, 'rows_affected', ROWS_AFFECTED)
    FROM performance_schema.events_statements_history_long ORDER BY THREAD_ID, EVENT_ID" >"$1/history.jsonl"
}

qm_truth_json() {
  python3 "$(dirname "${BASH_SOURCE[0]}")/server_truth.py" "$@"
}
