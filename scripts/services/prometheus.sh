# Prometheus server on 127.0.0.1 scraping the metrics endpoint of a Talvane
# started by a test on 127.0.0.1:TALVANE_METRICS_PORT every second. Nothing
# listens there until a test starts Talvane; Prometheus just records the
# target as down meanwhile. honor_labels keeps Talvane's own "instance"
# label (the resource instance) instead of renaming it to exported_instance.
# Writes TALVANE_PROMETHEUS_PORT and TALVANE_METRICS_PORT.

prometheus_start() {
  local dir=$1 env=$2
  local port=${TALVANE_PROMETHEUS_PORT:-42090}
  local target=${TALVANE_METRICS_PORT:-42977}

  prometheus_stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$dir/data"
  cat > "$dir/prometheus.yml" <<CONF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: talvane
    honor_labels: true
    static_configs:
      - targets: ['127.0.0.1:$target']
CONF

  setsid /usr/bin/prometheus --config.file="$dir/prometheus.yml" --storage.tsdb.path="$dir/data" \
    --web.listen-address="127.0.0.1:$port" --log.level=warn \
    >"$dir/prometheus.log" 2>&1 </dev/null &
  echo $! > "$dir/prometheus.pid"

  local i
  for i in $(seq 1 150); do
    curl -sf --noproxy '*' "http://127.0.0.1:$port/-/ready" >/dev/null 2>&1 && break
    if ! kill -0 "$(cat "$dir/prometheus.pid")" 2>/dev/null; then
      cat "$dir/prometheus.log" >&2
      return 1
    fi
    sleep 0.1
  done
  curl -sf --noproxy '*' "http://127.0.0.1:$port/-/ready" >/dev/null 2>&1 \
    || { echo "prometheus: server not ready" >&2; cat "$dir/prometheus.log" >&2; return 1; }

  {
    echo "TALVANE_PROMETHEUS_PORT=$port"
    echo "TALVANE_METRICS_PORT=$target"
  } >> "$env"
}

prometheus_stop() {
  stop_pidfile "$1/prometheus.pid"
}
