#!/usr/bin/env bash
# Times the program itself on a large session: opens N SNMP hosts headless
# (127.x.y.z; run it under scripts/in-netns, where no agent answers unless one
# is started, so hosts time out and retry), reads threads and resident memory
# from /proc/PID/status, then sends SIGTERM and times the exit.
#   scripts/in-netns bench/scale/headless.sh [BINARY] [HOSTS]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$here/build/release-check/src/talvane}
hosts=${2:-10000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

/usr/bin/python3 - "$here/examples/localhost.tvf" "$work/hosts.tvf" "$hosts" <<'PY'
import sys
src = open(sys.argv[1]).read()
head = src[:src.index('<HOST>')]
host = src[src.index('<HOST>'):src.index('</SESSION>')]
out = [head]
for i in range(int(sys.argv[3])):
    addr = "127.%d.%d.%d" % (1 + i // 62500, (i // 250) % 250, 1 + i % 250)
    out.append(host.replace('<HOSTNAME>localhost</HOSTNAME>', '<HOSTNAME>%s</HOSTNAME>' % addr))
out.append('</SESSION>\n')
open(sys.argv[2], 'w').write(''.join(out))
PY

start=$(date +%s.%N)
"$bin" --headless "$work/hosts.tvf" >"$work/out.txt" 2>"$work/err.txt" &
pid=$!
until grep -q "Watching" "$work/out.txt" 2>/dev/null; do sleep 0.05; done
echo "hosts $hosts: open and start $(echo "$(date +%s.%N) - $start" | bc) s"
for t in 5 10 20; do
  sleep 5
  echo "  ~$t s: $(grep -E '^(Threads|VmRSS)' /proc/$pid/status | tr -s ' \t' ' ' | tr '\n' ' ')CPU $(ps -o times= -p $pid | tr -d ' ') s"
done
t0=$(date +%s.%N)
kill -TERM $pid
rc=0
wait $pid || rc=$?
echo "  SIGTERM to exit: $(echo "$(date +%s.%N) - $t0" | bc) s, exit code $rc"
