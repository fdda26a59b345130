#!/usr/bin/env bash
# tracenet.sh up PIDFILE | down PIDFILE
#
# A three-hop test network around the calling network namespace (host "a";
# call it only from a private one): routers r1 and r2 and the target b, each
# a namespace held by a sleeping process, joined by veth pairs:
#
#   a 192.0.2.1 -- 192.0.2.2 r1 198.51.100.1 -- 198.51.100.2 r2 203.0.113.1 -- 203.0.113.2 b
#     2001:db8:1::1 -- ::2  r1  2001:db8:2::1 -- ::2         r2  2001:db8:3::1 -- ::2       b
#
# r2 forwards but sends no ICMP of its own (a policy rule routes it to a
# blackhole; for IPv6 only towards a, so neighbour discovery still works),
# so it is the silent hop 2. The holders' pids go to PIDFILE;
# "down" ends them, which removes their namespaces and links.
set -euo pipefail
mode=$1
pidfile=$2

if [ "$mode" = down ]; then
  [ -f "$pidfile" ] && kill $(cat "$pidfile") 2>/dev/null || true
  rm -f "$pidfile"
  exit 0
fi

hold() {
  unshare --net -- sleep 300 &
  echo $! >>"$pidfile"
  eval "$1=$!"
}
in_ns() { local pid=$1; shift; nsenter -t "$pid" -n -- "$@"; }

# Only in a fresh namespace: the links and addresses below must never land
# in a namespace that has other interfaces (the machine's own network).
if ip -o link | grep -qv ': lo:'; then
  echo "tracenet.sh: this network namespace has interfaces besides lo; refusing" >&2
  exit 1
fi
ip link set lo up

: >"$pidfile"
hold r1; hold r2; hold b
# unshare needs a moment before the new namespace is in place; on a loaded
# machine that can take seconds. Links added before it would land here.
for pid in $r1 $r2 $b; do
  for _ in $(seq 2000); do
    [ "$(readlink /proc/$pid/ns/net)" != "$(readlink /proc/$$/ns/net)" ] && continue 2
    sleep 0.01
  done
  echo "tracenet.sh: namespace holder $pid has no namespace of its own after 20 s" >&2
  exit 1
done

ip link add a0 type veth peer name r1a netns "$r1"
in_ns "$r1" ip link add r1b type veth peer name r2a netns "$r2"
in_ns "$r2" ip link add r2b type veth peer name b0 netns "$b"

# Fixed neighbour entries on every link, so no probe waits for (or is
# dropped during) address resolution. /sys shows only the caller's links:
# ask ip in each namespace.
mac() { sed -n "s|^[0-9]*: $1[@:].*link/ether \([0-9a-f:]*\).*|\1|p"; }
links_a=$(ip -o link); links_r1=$(in_ns "$r1" ip -o link)
links_r2=$(in_ns "$r2" ip -o link); links_b=$(in_ns "$b" ip -o link)
mac_a0=$(mac a0 <<<"$links_a"); mac_r1a=$(mac r1a <<<"$links_r1")
mac_r1b=$(mac r1b <<<"$links_r1"); mac_r2a=$(mac r2a <<<"$links_r2")
mac_r2b=$(mac r2b <<<"$links_r2"); mac_b0=$(mac b0 <<<"$links_b")

# One batch of ip commands per namespace. From a only the test prefixes are
# routed: a default route would send name queries into the test network,
# where they wait for their timeout instead of failing at once.
ip -batch - <<BATCH
link set lo up
address add 192.0.2.1/24 dev a0
address add 2001:db8:1::1/64 dev a0 nodad
link set a0 up
neighbour replace 192.0.2.2 lladdr $mac_r1a dev a0 nud permanent
neighbour replace 2001:db8:1::2 lladdr $mac_r1a dev a0 nud permanent
route replace 198.51.100.0/24 via 192.0.2.2
route replace 203.0.113.0/24 via 192.0.2.2
route replace 2001:db8::/32 via 2001:db8:1::2
BATCH

in_ns "$r1" ip -batch - <<BATCH
link set lo up
address add 192.0.2.2/24 dev r1a
address add 2001:db8:1::2/64 dev r1a nodad
address add 198.51.100.1/24 dev r1b
address add 2001:db8:2::1/64 dev r1b nodad
link set r1a up
link set r1b up
neighbour replace 192.0.2.1 lladdr $mac_a0 dev r1a nud permanent
neighbour replace 2001:db8:1::1 lladdr $mac_a0 dev r1a nud permanent
neighbour replace 198.51.100.2 lladdr $mac_r2a dev r1b nud permanent
neighbour replace 2001:db8:2::2 lladdr $mac_r2a dev r1b nud permanent
route add 203.0.113.0/24 via 198.51.100.2
route add 2001:db8:3::/64 via 2001:db8:2::2
BATCH

# r2's own ICMP goes to a blackhole (for IPv6 only towards a, so neighbour
# discovery keeps working).
in_ns "$r2" ip -batch - <<BATCH
link set lo up
address add 198.51.100.2/24 dev r2a
address add 2001:db8:2::2/64 dev r2a nodad
address add 203.0.113.1/24 dev r2b
address add 2001:db8:3::1/64 dev r2b nodad
link set r2a up
link set r2b up
neighbour replace 198.51.100.1 lladdr $mac_r1b dev r2a nud permanent
neighbour replace 2001:db8:2::1 lladdr $mac_r1b dev r2a nud permanent
neighbour replace 203.0.113.2 lladdr $mac_b0 dev r2b nud permanent
neighbour replace 2001:db8:3::2 lladdr $mac_b0 dev r2b nud permanent
route add 192.0.2.0/24 via 198.51.100.1
route add 2001:db8:1::/64 via 2001:db8:2::1
rule add iif lo ipproto icmp lookup 100
route add blackhole default table 100
BATCH
in_ns "$r2" ip -6 -batch - <<BATCH
rule add iif lo ipproto ipv6-icmp lookup 100
route add blackhole 2001:db8:1::/64 table 100
BATCH

in_ns "$b" ip -batch - <<BATCH
link set lo up
address add 203.0.113.2/24 dev b0
address add 2001:db8:3::2/64 dev b0 nodad
link set b0 up
neighbour replace 203.0.113.1 lladdr $mac_r2b dev b0 nud permanent
neighbour replace 2001:db8:3::1 lladdr $mac_r2b dev b0 nud permanent
route add default via 203.0.113.1
route add ::/0 via 2001:db8:3::1
BATCH

for pid in $r1 $r2; do
  in_ns "$pid" sysctl -q -w net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 \
    net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0
done
in_ns "$b" sysctl -q -w net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0
