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

: >"$pidfile"
hold r1; hold r2; hold b
# unshare needs a moment before the new namespace is in place
for pid in $r1 $r2 $b; do
  for _ in $(seq 50); do
    [ "$(readlink /proc/$pid/ns/net)" != "$(readlink /proc/$$/ns/net)" ] && break
    sleep 0.01
  done
done

ip link set lo up
ip link add a0 type veth peer name r1a netns "$r1"
in_ns "$r1" ip link add r1b type veth peer name r2a netns "$r2"
in_ns "$r2" ip link add r2b type veth peer name b0 netns "$b"

ip addr add 192.0.2.1/24 dev a0
ip -6 addr add 2001:db8:1::1/64 dev a0 nodad
ip link set a0 up
# Only the test prefixes: a default route would send name queries into the
# test network, where they wait for their timeout instead of failing at once.
ip route replace 198.51.100.0/24 via 192.0.2.2
ip route replace 203.0.113.0/24 via 192.0.2.2
ip -6 route replace 2001:db8::/32 via 2001:db8:1::2

in_ns "$r1" sh -e -c '
  ip link set lo up
  ip addr add 192.0.2.2/24 dev r1a; ip -6 addr add 2001:db8:1::2/64 dev r1a nodad
  ip addr add 198.51.100.1/24 dev r1b; ip -6 addr add 2001:db8:2::1/64 dev r1b nodad
  ip link set r1a up; ip link set r1b up
  ip route add 203.0.113.0/24 via 198.51.100.2
  ip -6 route add 2001:db8:3::/64 via 2001:db8:2::2'
in_ns "$r2" sh -e -c '
  ip link set lo up
  ip addr add 198.51.100.2/24 dev r2a; ip -6 addr add 2001:db8:2::2/64 dev r2a nodad
  ip addr add 203.0.113.1/24 dev r2b; ip -6 addr add 2001:db8:3::1/64 dev r2b nodad
  ip link set r2a up; ip link set r2b up
  ip route add 192.0.2.0/24 via 198.51.100.1
  ip -6 route add 2001:db8:1::/64 via 2001:db8:2::1
  ip rule add iif lo ipproto icmp lookup 100
  ip route add blackhole default table 100
  ip -6 rule add iif lo ipproto ipv6-icmp lookup 100
  ip -6 route add blackhole 2001:db8:1::/64 table 100'
in_ns "$b" sh -e -c '
  ip link set lo up
  ip addr add 203.0.113.2/24 dev b0; ip -6 addr add 2001:db8:3::2/64 dev b0 nodad
  ip link set b0 up
  ip route add default via 203.0.113.1
  ip -6 route add default via 2001:db8:3::1'
# Fixed neighbour entries on every link, so no probe waits for (or is
# dropped during) address resolution.
mac() { # NS DEV ("self" for this namespace); /sys shows only the caller's links
  local run=(); [ "$1" = self ] || run=(nsenter -t "$1" -n --)
  "${run[@]}" ip -o link show dev "$2" | sed -n 's|.*link/ether \([0-9a-f:]*\).*|\1|p'
}
neigh() { # NS DEV ADDR4 ADDR6 PEER_NS PEER_DEV
  local lladdr; lladdr=$(mac "$5" "$6")
  local run=(); [ "$1" = self ] || run=(nsenter -t "$1" -n --)
  "${run[@]}" ip neigh replace "$3" lladdr "$lladdr" dev "$2" nud permanent
  "${run[@]}" ip -6 neigh replace "$4" lladdr "$lladdr" dev "$2" nud permanent
}
neigh self a0 192.0.2.2 2001:db8:1::2 "$r1" r1a
neigh "$r1" r1a 192.0.2.1 2001:db8:1::1 self a0
neigh "$r1" r1b 198.51.100.2 2001:db8:2::2 "$r2" r2a
neigh "$r2" r2a 198.51.100.1 2001:db8:2::1 "$r1" r1b
neigh "$r2" r2b 203.0.113.2 2001:db8:3::2 "$b" b0
neigh "$b" b0 203.0.113.1 2001:db8:3::1 "$r2" r2b
for pid in $r1 $r2; do
  in_ns "$pid" sysctl -q -w net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 \
    net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0
done
in_ns "$b" sysctl -q -w net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0
