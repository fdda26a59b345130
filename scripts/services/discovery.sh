# Peers of the computer-discovery tests: a second network namespace, the
# "LAN", joined to the test namespace by a veth pair (tvdisc0 10.213.7.1 here,
# tvdisc1 10.213.7.2 there). Multicast and broadcast need a real link; they do
# not reach peers on lo. Only in the private test namespace (scripts/in-netns):
# the link would otherwise be made in the machine's own network.
#  - wsdd announces WSDPC1 over WS-Discovery (UDP 3702, metadata on HTTP 5357).
#  - avahi-daemon in the LAN publishes mdnspc1 (its workstation service, its
#    HINFO record, an SSH service "Build server") and an SMB service "Scanner
#    station" of a second host mdnspc2 (10.213.7.3). This side runs its own
#    avahi-daemon on tvdisc0 (publishing nothing) on a private D-Bus system
#    bus, as a desktop would; each daemon gets a private /run/avahi-daemon and
#    /etc/avahi through its own mount namespace.
#  - nmbd and smbd in the LAN: SMBSRV1 (aliases SMBSRV2, SMBSRV3, comment
#    "Test file server"), preferred master browser of workgroup TVGROUP,
#    serving its browse list over SMB1. Winning the browser election takes
#    nmbd about 25 s, so the start does not wait for it: tests that need the
#    browse list wait for it themselves (the other services start meanwhile).
#
# Writes TALVANE_DISCOVERY_PEER, TALVANE_WSD_COMPUTER, TALVANE_WSD_WORKGROUP,
# TALVANE_SMB_WORKGROUP, TALVANE_SMB_SERVERS, TALVANE_SMB_COMMENT,
# DBUS_SYSTEM_BUS_ADDRESS (the private bus: the mDNS source's way to the
# local daemon).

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
  # On a loaded machine the new namespace can take seconds to appear.
  for i in $(seq 1 1000); do
    [ "$(readlink "/proc/$holder/ns/net" 2>/dev/null)" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.02
  done
  if [ "$(readlink "/proc/$holder/ns/net" 2>/dev/null)" = "$(readlink /proc/self/ns/net)" ]; then
    echo "discovery: namespace holder $holder has no namespace of its own after 20 s" >&2
    return 1
  fi
  ip link add tvdisc0 type veth peer name tvdisc1 netns "$holder" || return 1
  ip addr add 10.213.7.1/24 dev tvdisc0 && ip link set tvdisc0 up || return 1
  nsenter -t "$holder" -n sh -c \
    'ip link set lo up && ip addr add 10.213.7.2/24 dev tvdisc1 && ip link set tvdisc1 up' || return 1

  discovery_start_wsdd "$dir" "$holder" || return 1
  discovery_start_avahi "$dir" "$holder" || return 1
  discovery_start_samba "$dir" "$holder" || return 1
  {
    echo "TALVANE_DISCOVERY_PEER=10.213.7.2"
    echo "TALVANE_WSD_COMPUTER=WSDPC1"
    echo "TALVANE_WSD_WORKGROUP=TVWSD"
    echo "TALVANE_SMB_WORKGROUP=TVGROUP"
    echo "TALVANE_SMB_SERVERS=SMBSRV1,SMBSRV2,SMBSRV3"
    echo "TALVANE_SMB_COMMENT='Test file server'"
    echo "DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/system_bus_socket"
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

# Waits until file $1 holds text $2 (about 5 s).
discovery_wait_log() {
  local i
  for i in $(seq 1 100); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# avahi-daemon with config $2 in a mount namespace of its own, where
# /run/avahi-daemon is empty and /etc/avahi is folder $3. Runs in the network
# namespace of process $4 (empty: this one). Log $1.
discovery_run_avahi() {
  local log=$1 conf=$2 etc=$3 netns=$4
  local enter=()
  [ -n "$netns" ] && enter=(nsenter -t "$netns" -n)
  mkdir -p /run/avahi-daemon
  setsid "${enter[@]}" unshare -m --propagation private sh -c '
    mount -t tmpfs tmpfs /run/avahi-daemon && mount --bind "$2" /etc/avahi &&
    exec /usr/sbin/avahi-daemon -f "$1" --no-drop-root --no-chroot --no-rlimits --no-proc-title' \
    avahi "$conf" "$etc" </dev/null >"$log" 2>&1 &
  echo $!
}

discovery_start_avahi() {
  local dir=$1 holder=$2
  local bus="$dir/system_bus_socket"
  rm -f "$bus"
  cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
  setsid dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile \
    </dev/null >"$dir/dbus.log" 2>&1 &
  echo $! > "$dir/dbus.pid"
  local i
  for i in $(seq 1 100); do [ -S "$bus" ] && break; sleep 0.05; done
  [ -S "$bus" ] || { echo "discovery: private D-Bus did not start" >&2; cat "$dir/dbus.log" >&2; return 1; }

  # The LAN's daemon: mdnspc1 itself and a service of mdnspc2.
  rm -rf "$dir/avahi-lan" "$dir/avahi-here"
  mkdir -p "$dir/avahi-lan/services" "$dir/avahi-here/services"
  cat > "$dir/avahi-lan/avahi-daemon.conf" <<CONF
[server]
host-name=mdnspc1
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=tvdisc1
enable-dbus=no
[wide-area]
enable-wide-area=no
[publish]
publish-workstation=yes
publish-hinfo=yes
publish-addresses=yes
CONF
  echo "10.213.7.3 mdnspc2.local" > "$dir/avahi-lan/hosts"
  cat > "$dir/avahi-lan/services/ssh.service" <<'XML'
<?xml version="1.0" standalone='no'?>
<!DOCTYPE service-group SYSTEM "avahi-service.dtd">
<service-group>
  <name>Build server</name>
  <service><type>_ssh._tcp</type><port>22</port></service>
</service-group>
XML
  cat > "$dir/avahi-lan/services/smb.service" <<'XML'
<?xml version="1.0" standalone='no'?>
<!DOCTYPE service-group SYSTEM "avahi-service.dtd">
<service-group>
  <name>Scanner station</name>
  <service><type>_smb._tcp</type><port>445</port><host-name>mdnspc2.local</host-name></service>
</service-group>
XML
  discovery_run_avahi "$dir/avahi-lan.log" "$dir/avahi-lan/avahi-daemon.conf" "$dir/avahi-lan" \
    "$holder" > "$dir/avahi-lan.pid"
  if ! discovery_wait_log "$dir/avahi-lan.log" "Server startup complete"; then
    echo "discovery: LAN avahi-daemon did not start" >&2; cat "$dir/avahi-lan.log" >&2; return 1
  fi

  # This machine's daemon, reached by the mDNS source over the private bus.
  cat > "$dir/avahi-here/avahi-daemon.conf" <<CONF
[server]
host-name=talvanetest
use-ipv4=yes
use-ipv6=no
allow-interfaces=tvdisc0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
disable-publishing=yes
CONF
  : > "$dir/avahi-here/hosts"
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$bus" discovery_run_avahi "$dir/avahi-here.log" \
    "$dir/avahi-here/avahi-daemon.conf" "$dir/avahi-here" "" > "$dir/avahi-here.pid"
  for i in $(seq 1 100); do
    if DBUS_SYSTEM_BUS_ADDRESS="unix:path=$bus" dbus-send --system --print-reply \
         --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.05
  done
  echo "discovery: local avahi-daemon is not on the bus" >&2; cat "$dir/avahi-here.log" >&2
  return 1
}

discovery_start_samba() {
  local dir=$1 holder=$2 d="$dir/samba"
  rm -rf "$d"
  mkdir -p "$d"/{pid,lock,state,cache,private,ncalrpc,share}
  cat > "$d/smb.conf" <<CONF
[global]
workgroup = TVGROUP
netbios name = SMBSRV1
netbios aliases = SMBSRV2 SMBSRV3
server string = Test file server
interfaces = tvdisc1
bind interfaces only = yes
local master = yes
preferred master = yes
domain master = yes
os level = 65
server min protocol = NT1
map to guest = Bad User
restrict anonymous = 0
pid directory = $d/pid
lock directory = $d/lock
state directory = $d/state
cache directory = $d/cache
private dir = $d/private
ncalrpc dir = $d/ncalrpc
log file = $d/log.%m
log level = 1
load printers = no
printing = bsd
printcap name = /dev/null
disable spoolss = yes
[share]
path = $d/share
guest ok = yes
CONF
  setsid nsenter -t "$holder" -n /usr/sbin/smbd -F --no-process-group -s "$d/smb.conf" \
    </dev/null >"$dir/smbd.log" 2>&1 &
  echo $! > "$dir/smbd.pid"
  setsid nsenter -t "$holder" -n /usr/sbin/nmbd -F --no-process-group -s "$d/smb.conf" \
    </dev/null >"$dir/nmbd.log" 2>&1 &
  echo $! > "$dir/nmbd.pid"
  if ! discovery_wait_tcp 10.213.7.2 139; then
    echo "discovery: smbd did not start; see $dir/smbd.log" >&2; cat "$dir/smbd.log" >&2; return 1
  fi
  kill -0 "$(cat "$dir/nmbd.pid")" 2>/dev/null || { echo "discovery: nmbd ended" >&2; cat "$dir/nmbd.log" >&2; return 1; }
}

discovery_stop() {
  local dir=$1 f pid i
  for f in wsdd avahi-here avahi-lan dbus nmbd smbd holder; do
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
