# snmpd test service: a private agent bound to 0.0.0.0 on a high UDP port, so
# inside the test network namespace it answers at every 127.x.y.z address, and
# to [::1] on the same port over udp6.
# It serves v2c (community "public" for 127.0.0.0/8), one SNMPv3 authPriv user
# (SHA/AES, a password made fresh at every start) and an `extend` named
# "osname" that publishes this machine's OS name.
#
# Writes SNMP_PORT, SNMP_COMMUNITY, SNMP_V3_USER, SNMP_V3_PASSWORD.

snmpd_start() {
  local dir=$1 envfile=$2
  local community=public user=talvane password port pid
  # Letters and digits only: the password goes into snmpd.conf unquoted-safe.
  password=$(head -c 32 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20)
  [ ${#password} -ge 12 ] || { echo "snmpd: could not make a password" >&2; return 1; }

  rm -rf "$dir/persist"
  mkdir -p "$dir/persist"
  chmod 700 "$dir"
  # The OS name the `extend` publishes; PRETTY_NAME as os-release has it.
  (
    # shellcheck disable=SC1091
    . /etc/os-release 2>/dev/null
    printf '%s\n' "${PRETTY_NAME:-${NAME:-}}"
  ) > "$dir/osname"

  for port in 16161 16171 16181 26161 36161; do
    umask 077
    cat > "$dir/snmpd.conf" <<CONF
agentaddress udp:0.0.0.0:$port,udp6:[::1]:$port
rocommunity $community 127.0.0.0/8
rocommunity6 $community ::1/128
createUser $user SHA "$password" AES "$password"
rouser $user priv
extend osname /bin/cat $dir/osname
includeAllDisks 10%
CONF
    rm -f "$dir/snmpd.pid" "$dir/snmpd.log"
    SNMP_PERSISTENT_DIR="$dir/persist" SNMPCONFPATH="$dir" \
      /usr/sbin/snmpd -f -m "" -M /nonexistent -C -c "$dir/snmpd.conf" \
      -Lf "$dir/snmpd.log" -p "$dir/snmpd.pid" </dev/null >/dev/null 2>&1 &
    pid=$!
    echo "$pid" > "$dir/snmpd.launcher-pid"
    local i
    for i in $(seq 1 100); do
      if ! kill -0 "$pid" 2>/dev/null; then
        break # bind failed (port taken): try the next one
      fi
      if snmpget -m "" -M /nonexistent -v2c -c "$community" -r 0 -t 0.2 -On -Oqv \
           "127.0.0.1:$port" 1.3.6.1.2.1.1.3.0 >/dev/null 2>&1; then
        {
          echo "SNMP_PORT=$port"
          echo "SNMP_COMMUNITY=$community"
          echo "SNMP_V3_USER=$user"
          echo "SNMP_V3_PASSWORD=$password"
        } >> "$envfile"
        return 0
      fi
      sleep 0.05
    done
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  echo "snmpd: agent did not answer; see $dir/snmpd.log" >&2
  return 1
}

snmpd_stop() {
  local dir=$1 pid
  pid=$(cat "$dir/snmpd.launcher-pid" 2>/dev/null) || return 0
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null
    local i
    for i in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null
  fi
  rm -f "$dir/snmpd.launcher-pid"
}
