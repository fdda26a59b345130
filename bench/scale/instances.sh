#!/usr/bin/env bash
# Several headless instances sharing one PostgreSQL report log: INSTANCES
# (3) instances of the program, each with a session of HOSTS (1000) SNMP hosts
# of its own (127.x.y.z, answered by the replaying responder of bench/snmp),
# each with its own settings store, all writing the report log of the test
# services' PostgreSQL every INTERVAL (5) seconds for DURATION (120) seconds.
# Prints per instance the rows PostgreSQL holds, the rows expected (hosts x
# whole intervals after the first data), threads and memory, and the rate
# the database took. Run it under scripts/in-netns:
#   scripts/in-netns bench/scale/instances.sh build/release-check/src/talvane \
#     build/bench/bench/bench_snmp
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(realpath "${1:-$here/build/release-check/src/talvane}")
snmp_bench=$(realpath "${2:-$here/build/bench/bench/bench_snmp}")
INSTANCES=${INSTANCES:-3}
HOSTS=${HOSTS:-1000}
INTERVAL=${INTERVAL:-5}
DURATION=${DURATION:-120}
PORT=${RESPONDER_PORT:-17171}
work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "${responder:-}" ] && kill "$responder" 2>/dev/null || true
  "$here/scripts/test-services" stop "$work/services" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

"$here/scripts/test-services" start "$work/services" >/dev/null
set -a; . "$work/services/env"; set +a
"$snmp_bench" --responder "$PORT" "$SNMP_PORT" 2>"$work/responder.txt" &
responder=$!
pg() {
  PGPASSWORD=$TALVANE_PG_PASSWORD psql -h "$TALVANE_PG_SOCKET" -p "$TALVANE_PG_PORT" \
    -U "$TALVANE_PG_USER" -d "$TALVANE_PG_DATABASE" -Atq -c "$1"
}

for k in $(seq 0 $((INSTANCES - 1))); do
  d=$work/i$k
  mkdir -p "$d/config" "$d/run"
  chmod 700 "$d/run"
  export XDG_CONFIG_HOME=$d/config XDG_RUNTIME_DIR=$d/run
  for kv in 'Settings\Report\ReportType=1' "Settings\\Report\\ReportDsn=$TALVANE_ODBC_PG_DSN" \
            "Settings\\Report\\ReportInterval=$INTERVAL" "Settings\\SNMP\\Port=$PORT" \
            'Settings\SNMP\Timeout=2000'; do
    "$bin" --config "$kv" >/dev/null
  done
  /usr/bin/python3 - "$here/examples/localhost.tvf" "$d/hosts.tvf" "$HOSTS" "$k" <<'PY'
import sys
src = open(sys.argv[1]).read()
head = src[:src.index('<HOST>')]
host = src[src.index('<HOST>'):src.index('</SESSION>')]
n, k = int(sys.argv[3]), int(sys.argv[4])
out = [head]
for i in range(k * n, (k + 1) * n):
    addr = "127.%d.%d.%d" % (1 + i // 62500, (i // 250) % 250, 1 + i % 250)
    out.append(host.replace('<HOSTNAME>localhost</HOSTNAME>', '<HOSTNAME>%s</HOSTNAME>' % addr))
out.append('</SESSION>\n')
open(sys.argv[2], 'w').write(''.join(out))
PY
done
"$bin" --create-tables report "$TALVANE_ODBC_PG_DSN" >/dev/null
pg "DELETE FROM TV_REPORTLOG"

for k in $(seq 0 $((INSTANCES - 1))); do
  d=$work/i$k
  XDG_CONFIG_HOME=$d/config XDG_RUNTIME_DIR=$d/run \
    "$bin" --headless "$d/hosts.tvf" >"$d/out.txt" 2>"$d/err.txt" &
  pids+=($!)
done
start=$(date +%s)
sleep "$DURATION"
for k in $(seq 0 $((INSTANCES - 1))); do
  echo "instance $k: $(grep -E '^(Threads|VmRSS)' /proc/${pids[$k]}/status | tr -s ' \t' ' ' | tr '\n' ' ')CPU $(ps -o times= -p "${pids[$k]}" | tr -d ' ') s"
done
for p in "${pids[@]}"; do kill -TERM "$p"; done
for k in $(seq 0 $((INSTANCES - 1))); do
  rc=0
  wait "${pids[$k]}" || rc=$?
  echo "instance $k: exit code $rc after SIGTERM"
done
pids=()
elapsed=$(( $(date +%s) - start ))

total=0
for k in $(seq 0 $((INSTANCES - 1))); do
  lo=$((k * HOSTS)); hi=$(((k + 1) * HOSTS - 1))
  rows=$(pg "SELECT count(*) FROM TV_REPORTLOG WHERE REP_HOSTNAME IN ($(
    for i in $(seq $lo $hi); do printf "'127.%d.%d.%d'," $((1 + i / 62500)) $(((i / 250) % 250)) $((1 + i % 250)); done | sed 's/,$//'))")
  left=$(cat "$work/i$k/out.txt" "$work/i$k/err.txt" | grep -ciE "not written|rows left|lost" || true)
  echo "instance $k: $rows rows in PostgreSQL; messages about rows not written: $left"
  total=$((total + rows))
done
echo "all: $total rows in $elapsed s ($(echo "scale=1; $total / $elapsed" | bc) rows/s); expected at most $((INSTANCES * HOSTS * (DURATION / INTERVAL))) (hosts x intervals)"
pg "SELECT REP_HOSTNAME, count(*) FROM TV_REPORTLOG GROUP BY REP_HOSTNAME ORDER BY 2 LIMIT 3" | sed 's/^/fewest rows: /'
pg "SELECT REP_HOSTNAME, count(*) FROM TV_REPORTLOG GROUP BY REP_HOSTNAME ORDER BY 2 DESC LIMIT 3" | sed 's/^/most rows: /'
tail -1 "$work/responder.txt"
