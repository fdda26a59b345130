# System keyring: a private D-Bus session bus on a unix socket under DIR with
# gnome-keyring-daemon serving the Secret Service on it, its login keyring
# (kept under DIR) created and unlocked with a fixed password. Nothing of the
# user's own session bus or keyring is touched.
# Writes TALVANE_KEYRING_BUS_ADDRESS (tests point DBUS_SESSION_BUS_ADDRESS
# at it themselves, so other tests keep the environment they had).

keyring_start() {
  local dir=$1 env=$2
  keyring_stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$dir/home" "$dir/run" "$dir/bus"
  mkdir -p "$dir/home" "$dir/run"
  chmod 700 "$dir/run"

  local out
  out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 \
        --address="unix:path=$dir/bus" 2>"$dir/dbus.log") \
    || { cat "$dir/dbus.log" >&2; return 1; }
  local address pid
  address=$(echo "$out" | sed -n 1p)
  pid=$(echo "$out" | sed -n 2p)
  echo "$pid" > "$dir/dbus.pid"
  [ -n "$address" ] || { echo "keyring: no bus address" >&2; return 1; }

  # In the foreground (started in the background here) so that its pid is
  # ours to stop; --unlock reads the keyring password from standard input.
  (
    export DBUS_SESSION_BUS_ADDRESS=$address HOME=$dir/home XDG_RUNTIME_DIR=$dir/run \
           XDG_DATA_HOME=$dir/home/.local/share XDG_CONFIG_HOME=$dir/home/.config
    echo -n talvane-test | setsid gnome-keyring-daemon --foreground --unlock \
      --components=secrets >"$dir/keyring.log" 2>&1 &
    echo $! > "$dir/keyring.pid"
  )

  local i
  for i in $(seq 1 100); do
    if DBUS_SESSION_BUS_ADDRESS=$address dbus-send --session --print-reply \
         --dest=org.freedesktop.DBus /org/freedesktop/DBus \
         org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null \
         | grep -q 'boolean true'; then
      break
    fi
    if ! kill -0 "$(cat "$dir/keyring.pid")" 2>/dev/null; then
      cat "$dir/keyring.log" >&2
      return 1
    fi
    sleep 0.1
  done
  # A store proves the default keyring exists and is unlocked.
  if ! echo -n probe | DBUS_SESSION_BUS_ADDRESS=$address secret-tool store \
         --label='talvane service check' talvane-service check >"$dir/check.log" 2>&1; then
    echo "keyring: the Secret Service does not take a password" >&2
    cat "$dir/check.log" "$dir/keyring.log" >&2
    return 1
  fi
  DBUS_SESSION_BUS_ADDRESS=$address secret-tool clear talvane-service check >/dev/null 2>&1 || true

  echo "TALVANE_KEYRING_BUS_ADDRESS=$address" >> "$env"
}

keyring_stop() {
  local dir=$1 f pid
  for f in keyring.pid dbus.pid; do
    [ -f "$dir/$f" ] || continue
    pid=$(cat "$dir/$f")
    if kill "$pid" 2>/dev/null; then
      local i
      for i in $(seq 1 30); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$dir/$f"
  done
}
