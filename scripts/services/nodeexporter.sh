# A node exporter on 127.0.0.1 and [::1], with the processes collector on (process and
# thread counts) and the loopback device not left out of the network
# statistics (in the test namespace it is the only device). Writes
# NODE_EXPORTER_PORT.

nodeexporter_start() {
  local dir=$1 env=$2
  local port=${NODE_EXPORTER_PORT:-42910}
  nodeexporter_stop "$dir" >/dev/null 2>&1 || true
  setsid /usr/bin/prometheus-node-exporter --web.listen-address="127.0.0.1:$port" \
    --web.listen-address="[::1]:$port" \
    --collector.processes --collector.netdev.device-exclude='^$' >"$dir/exporter.log" 2>&1 </dev/null &
  echo $! > "$dir/exporter.pid"
  local i
  for i in $(seq 1 100); do
    if curl -sf -o /dev/null "http://127.0.0.1:$port/metrics"; then
      echo "NODE_EXPORTER_PORT=$port" >> "$env"
      return 0
    fi
    if ! kill -0 "$(cat "$dir/exporter.pid")" 2>/dev/null; then
      cat "$dir/exporter.log" >&2
      return 1
    fi
    sleep 0.05
  done
  echo "nodeexporter: not answering" >&2
  cat "$dir/exporter.log" >&2
  return 1
}

nodeexporter_stop() {
  stop_pidfile "$1/exporter.pid"
}
