# Peers of the computer-discovery tests: a second network namespace, the
# "LAN", joined to the test namespace by a veth pair (tvdisc0 10.213.7.1 here,
# tvdisc1 10.213.7.2 there). In it wsdd announces one computer over
# WS-Discovery (multicast on UDP 3702, metadata over HTTP on 5357).
# Multicast and broadcast need a real link; they do not reach peers on lo.
# Only in the private test namespace (scripts/in-netns): the link would
# otherwise be made in the machine's own network.
#
# Writes TALVANE_DISCOVERY_PEER, TALVANE_WSD_COMPUTER, TALVANE_WSD_WORKGROUP.

discovery_start() {
  local dir=$1 envfile=$2
  if [ "${TALVANE_IN_NETNS:-}" != 1 ]; then
    echo "discovery: needs the private test namespace (run through scripts/in-netns)" >&2
    return 1
  fi
  discovery_stop "$dir" >/dev/null 2>&1 || true
  rm -f "$dir"/*.log

  # The LAN namespace lives as long as this holder process.
  setsid unshare --net -- sleep infinity </dev/null >/dev/null 2>&1 &
  local holder=$! i
  echo "$holder" > "$dir/holder.pid"
  for i in $(seq 1 50); do
    [ "$(readlink "/proc/$holder/ns/net" 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.02
  done
  ip link add tvdisc0 type veth peer name tvdisc1 netns "$holder" || return 1
  ip addr add 10.213.7.1/24 dev tvdisc0 && ip link set tvdisc0 up || return 1
  nsenter -t "$holder" -n sh -c \
    'ip link set lo up && ip addr add 10.213.7.2/24 dev tvdisc1 && ip link set tvdisc1 up' || return 1

  discovery_start_wsdd "$dir" "$holder" || return 1
  {
    echo "TALVANE_DISCOVERY_PEER=10.213.7.2"
    echo "TALVANE_WSD_COMPUTER=WSDPC1"
    echo "TALVANE_WSD_WORKGROUP=TVWSD"
  } >> "$envfile"
}

# Waits until TCP port $2 of address $1 accepts a connection (about 5 s).
discovery_wait_tcp() {
  local i
  for i in $(seq 1 100); do
    if timeout 1 bash -c "exec 3<>/dev/tcp/$1/$2" 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  return 1
}

discovery_start_wsdd() {
  local dir=$1 holder=$2
  setsid nsenter -t "$holder" -n /usr/bin/python3 /usr/sbin/wsdd -i tvdisc1 -4 -s -v \
    -n WSDPC1 -w TVWSD -U 0c9d7a46-5b8e-4b4f-9d52-7a1c3e5f8a21 \
    </dev/null >"$dir/wsdd.log" 2>&1 &
  echo $! > "$dir/wsdd.pid"
  if ! discovery_wait_tcp 10.213.7.2 5357; then
    echo "discovery: wsdd did not start; see $dir/wsdd.log" >&2
    cat "$dir/wsdd.log" >&2
    return 1
  fi
}

discovery_stop() {
  local dir=$1 f pid i
  for f in wsdd holder; do
    pid=$(cat "$dir/$f.pid" 2>/dev/null) || continue
    if [ -n "$pid" ] && kill "$pid" 2>/dev/null; then
      for i in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
      kill -9 "$pid" 2>/dev/null
    fi
    rm -f "$dir/$f.pid"
  done
  ip link del tvdisc0 2>/dev/null || true
}
