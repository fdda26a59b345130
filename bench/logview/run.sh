#!/usr/bin/env bash
# The Report Log window over ROWS report rows (1,000,000) of today, in SQLite
# and in PostgreSQL, side by side in the same run with the command-line
# clients printing the same query to /dev/null:
#
#   scripts/in-netns env BENCH=build/rel/bench/bench_logview TALVANE=build/rel/src/talvane \
#     bench/logview/run.sh
#
# The tables are made by talvane --create-tables (with their indexes) and
# filled by the clients themselves: 100 hosts, one report each every 8 s.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
BENCH=${BENCH:-build/rel/bench/bench_logview}
TALVANE=${TALVANE:-build/rel/src/talvane}
ROWS=${ROWS:-1000000}
REPEAT=${REPEAT:-2}
services=$(mktemp -d)
chmod 755 "$services"
cleanup() { "$here/scripts/test-services" stop "$services" >/dev/null 2>&1 || true; }
trap cleanup EXIT

"$here/scripts/test-services" start "$services" >/dev/null
set -a; . "$services/env"; set +a
export XDG_CONFIG_HOME=$services/config
db=$(sed -n '/^\[TalvaneSQLite\]/,/^\[/s/^Database=//p' "$ODBCSYSINI/odbc.ini")
today=$(date +%F)
last=$((ROWS - 1))
query="SELECT REP_ID, REP_ADDTIME, REP_HOSTNAME, REP_HOSTADDRESS, REP_CPULOAD, REP_CPUTHREADS,
 REP_CPUPROCESSES, REP_DISKREAD, REP_DISKWRITE, REP_DISKFREE, REP_MEMUSED, REP_MEMPAGES,
 REP_MEMPAGEFILE, REP_NETSEND, REP_NETRECEIVE, REP_NETLINK FROM TV_REPORTLOG
 WHERE (REP_HOSTADDRESS LIKE '%.%.%.%' ESCAPE '!')
 AND (REP_ADDTIME BETWEEN '$today 00:00:00' AND '$today 23:59:59')"
export PGPASSWORD=$TALVANE_PG_PASSWORD
psql_=(psql -X -q -h 127.0.0.1 -p "$TALVANE_PG_PORT" -U "$TALVANE_PG_USER" -d "$TALVANE_PG_DATABASE")
timed() { /usr/bin/time -f "  %e s, peak %M KB" "$@" > /dev/null; }

"$TALVANE" --create-tables report "$TALVANE_ODBC_SQLITE_DSN"
"$TALVANE" --create-tables report "$TALVANE_ODBC_PG_DSN"
echo "== filling $ROWS rows"
sqlite3 "$db" "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $last)
 INSERT INTO TV_REPORTLOG(REP_ADDTIME, REP_HOSTNAME, REP_HOSTADDRESS, REP_CPULOAD,
 REP_CPUTHREADS, REP_CPUPROCESSES, REP_DISKREAD, REP_DISKWRITE, REP_DISKFREE, REP_MEMUSED,
 REP_MEMPAGES, REP_MEMPAGEFILE, REP_NETSEND, REP_NETRECEIVE, REP_NETLINK)
 SELECT strftime('%Y-%m-%d %H:%M:%S', '$today', '+' || (i / 100 * 8) || ' seconds'),
 'host-' || (i % 100), '10.0.0.' || (i % 100), i % 101, 800 + i % 50, 60 + i % 7, i * 13 % 9000000,
 i * 7 % 5000000, 50000 + i % 1000, 4000000000 + i, i % 300, i % 100, i * 3 % 2000000,
 i * 5 % 3000000, 1000000000 FROM n"
"${psql_[@]}" -c "INSERT INTO TV_REPORTLOG(REP_ADDTIME, REP_HOSTNAME, REP_HOSTADDRESS, REP_CPULOAD,
 REP_CPUTHREADS, REP_CPUPROCESSES, REP_DISKREAD, REP_DISKWRITE, REP_DISKFREE, REP_MEMUSED,
 REP_MEMPAGES, REP_MEMPAGEFILE, REP_NETSEND, REP_NETRECEIVE, REP_NETLINK)
 SELECT DATE '$today' + make_interval(secs => i / 100 * 8), 'host-' || (i % 100),
 '10.0.0.' || (i % 100), i % 101, 800 + i % 50, 60 + i % 7, i::bigint * 13 % 9000000,
 i::bigint * 7 % 5000000, 50000 + i % 1000, 4000000000 + i, i % 300, i % 100,
 i::bigint * 3 % 2000000, i::bigint * 5 % 3000000, 1000000000
 FROM generate_series(0, $last) AS i" -c "ANALYZE TV_REPORTLOG"

echo "== SQLite: sqlite3"
for _ in $(seq "$REPEAT"); do timed sqlite3 "$db" "$query"; done
echo "== SQLite: Report Log window"
"$BENCH" --dsn "$TALVANE_ODBC_SQLITE_DSN" --repeat "$REPEAT"
echo "== PostgreSQL: psql"
for _ in $(seq "$REPEAT"); do timed "${psql_[@]}" -At -c "$query"; done
echo "== PostgreSQL: Report Log window"
"$BENCH" --dsn "$TALVANE_ODBC_PG_DSN" --repeat "$REPEAT"
