#!/usr/bin/env bash
# Side-by-side scale run: this tree's bench_scale and, when OLD is set, the
# same bench built against an older tree (the thread-per-host design), in the
# same private network namespace and the same run, scripted hosts and SNMP
# hosts behind the replaying responder of bench/snmp, and for the SNMP hosts
# the floor: the same requests from a plain net-snmp loop (floor.cpp).
#
#   scripts/in-netns env NEW=build/rel/bench/bench_scale OLD=/tmp/old/bench_scale \
#     SNMP_BENCH=build/rel/bench/bench_snmp bench/scale/run.sh
#
# HOSTS (10000), TRIGGER_HOSTS (1000), TRIGGERS (100) and WINDOW (10, seconds)
# size it.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
NEW=${NEW:-build/rel/bench/bench_scale}
SNMP_BENCH=${SNMP_BENCH:-build/rel/bench/bench_snmp}
HOSTS=${HOSTS:-10000}
TRIGGER_HOSTS=${TRIGGER_HOSTS:-1000}
TRIGGERS=${TRIGGERS:-100}
WINDOW=${WINDOW:-10}
RESPONDER_PORT=${RESPONDER_PORT:-17171}
services=$(mktemp -d)
chmod 755 "$services"

cleanup() {
  [ -n "${responder:-}" ] && kill "$responder" 2>/dev/null && wait "$responder" 2>/dev/null || true
  "$here/scripts/test-services" stop "$services" >/dev/null 2>&1 || true
}
trap cleanup EXIT

"$here/scripts/test-services" start "$services" >/dev/null
set -a; . "$services/env"; set +a
"$SNMP_BENCH" --responder "$RESPONDER_PORT" "$SNMP_PORT" &
responder=$!
sleep 0.5

run() {
  local label=$1; shift
  for bin in "NEW:$NEW" ${OLD:+"OLD:$OLD"}; do
    echo "== $label ${bin%%:*}"
    timeout 900 "${bin#*:}" "$@" || echo "exit $?"
  done
}
run "scripted $HOSTS hosts" --hosts "$HOSTS" --seconds "$WINDOW"
run "scripted $TRIGGER_HOSTS hosts, no triggers" --hosts "$TRIGGER_HOSTS" --seconds "$WINDOW"
run "scripted $TRIGGER_HOSTS hosts x $TRIGGERS triggers" --hosts "$TRIGGER_HOSTS" --triggers "$TRIGGERS" --seconds "$WINDOW"
run "snmp $HOSTS hosts" --hosts "$HOSTS" --seconds "$WINDOW" --source snmp --port "$RESPONDER_PORT"
echo "== snmp $HOSTS hosts FLOOR (plain net-snmp loop, one thread)"
timeout 900 "$NEW" --hosts "$HOSTS" --seconds "$WINDOW" --source floor --port "$RESPONDER_PORT" || echo "exit $?"
