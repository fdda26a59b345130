#!/usr/bin/env bash
# snmp-peer.sh start DIR INDEX [DUMMIES] | stop DIR | unroute DIR | route DIR
#
# A remote SNMP host for fault tests: a network namespace of its own, joined to
# the caller's namespace by a veth pair, with an snmpd on port 161 of
# 198.51.100.(4*INDEX+2) and, if asked, about DUMMIES more interfaces (veth
# pairs d<i>/e<i>) that its IF-MIB serves. The caller reaches it through the connected route of
# 198.51.100.(4*INDEX+1)/30; `unroute` deletes that route (the host becomes
# unreachable: sends fail at once) and `route` puts it back. The link also has
# the IPv6 ULAs fd00:7a1:0:INDEX::1 (here) and fd00:7a1:0:INDEX::2 (the
# peer), where the agent answers over udp6.
# Needs root; run it inside the test network namespace. The v3 user is
# SNMP_V3_USER / SNMP_V3_PASSWORD of the environment.
set -euo pipefail
cmd=${1:?} dir=${2:?}

near() { echo "198.51.100.$((4 * $(cat "$dir/index") + 1))"; }
far() { echo "198.51.100.$((4 * $(cat "$dir/index") + 2))"; }
subnet() { echo "198.51.100.$((4 * $(cat "$dir/index")))/30"; }

case "$cmd" in
start)
  index=${3:?} dummies=${4:-0}
  mkdir -p "$dir/persist"
  chmod 700 "$dir"
  echo "$index" > "$dir/index"
  link="tvp$$"
  echo "$link" > "$dir/link"
  unshare --net sleep infinity </dev/null >/dev/null 2>&1 &
  holder=$!
  echo "$holder" > "$dir/holder"
  own=$(readlink /proc/self/ns/net)
  # On a loaded machine the new namespace can take seconds to appear; the
  # link must not land in ours.
  for _ in $(seq 1 2000); do
    [ "$(readlink "/proc/$holder/ns/net" 2>/dev/null)" != "$own" ] && break
    sleep 0.01
  done
  if [ "$(readlink "/proc/$holder/ns/net" 2>/dev/null)" = "$own" ]; then
    echo "snmp-peer: namespace holder $holder has no namespace of its own after 20 s" >&2
    exit 1
  fi
  ip link add "$link" type veth peer name peer0 netns "$holder"
  ip addr add "$(near)/30" dev "$link"
  ip -6 addr add "fd00:7a1:0:$index::1/64" dev "$link" nodad
  ip link set "$link" up
  nsenter -t "$holder" -n sh -c "ip link set lo up && ip addr add $(far)/30 dev peer0 && ip -6 addr add fd00:7a1:0:$index::2/64 dev peer0 nodad && ip link set peer0 up"
  if [ "$dummies" -gt 0 ]; then
    # Pairs of veth ends (d<i>, e<i>): the dummy driver is not always built.
    for i in $(seq 0 $(((dummies + 1) / 2 - 1))); do echo "link add d$i type veth peer name e$i"; done |
      nsenter -t "$holder" -n ip -batch -
  fi
  umask 077
  cat > "$dir/snmpd.conf" <<CONF
agentaddress udp:0.0.0.0:161,udp6:[::]:161
rocommunity public 198.51.100.0/24
rocommunity6 public fd00::/8
createUser ${SNMP_V3_USER:-talvane} SHA "${SNMP_V3_PASSWORD:-password123}" AES "${SNMP_V3_PASSWORD:-password123}"
rouser ${SNMP_V3_USER:-talvane} priv
CONF
  nsenter -t "$holder" -n env SNMP_PERSISTENT_DIR="$dir/persist" SNMPCONFPATH="$dir" \
    /usr/sbin/snmpd -f -m "" -M /nonexistent -C -c "$dir/snmpd.conf" \
    -Lf "$dir/snmpd.log" -p "$dir/snmpd.pid" </dev/null >/dev/null 2>&1 &
  echo $! > "$dir/agent"
  for _ in $(seq 1 200); do
    if snmpget -m "" -M /nonexistent -v2c -c public -r 0 -t 0.5 -On -Oqv \
         "$(far)" 1.3.6.1.2.1.1.3.0 >/dev/null 2>&1; then
      echo "$(far)"
      exit 0
    fi
    sleep 0.05
  done
  echo "snmp-peer: agent did not answer; see $dir/snmpd.log" >&2
  exit 1
  ;;
stop)
  # Alive and not yet a zombie (an orphan may wait a while to be reaped).
  running() { local state; state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null); [ -n "$state" ] && [ "$state" != Z ]; }
  for f in agent holder; do
    pid=$(cat "$dir/$f" 2>/dev/null) || continue
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do running "$pid" || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  done
  ip link del "$(cat "$dir/link")" 2>/dev/null || true
  ;;
unroute)
  ip route del "$(subnet)" dev "$(cat "$dir/link")"
  ;;
route)
  ip route add "$(subnet)" dev "$(cat "$dir/link")"
  ;;
*)
  echo "usage: snmp-peer.sh start DIR INDEX [DUMMIES] | stop DIR | unroute DIR | route DIR" >&2
  exit 2
  ;;
esac
