# HTTP and HTTPS test server of the online services (see httpd.py) on
# 127.0.0.1: one plain and one TLS listener sharing their scripted replies and
# recorded requests; the TLS one also on [::1]. A self-signed certificate for
# 127.0.0.1, ::1 and localhost is made per start.
# Writes TALVANE_HTTP_PORT, TALVANE_HTTPS_PORT, TALVANE_HTTP_CA.

http_start() {
  local dir=$1 env=$2
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  local plain=${TALVANE_HTTP_PORT:-42080}
  local secure=${TALVANE_HTTPS_PORT:-42443}

  http_stop "$dir" >/dev/null 2>&1 || true
  rm -f "$dir/ready"
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=localhost \
    -addext subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" >"$dir/openssl.log" 2>&1 \
    || { cat "$dir/openssl.log" >&2; return 1; }
  chmod 600 "$dir/key.pem"

  setsid /usr/bin/python3 "$here/httpd.py" --http-port "$plain" --https-port "$secure" \
    --cert "$dir/cert.pem" --key "$dir/key.pem" --ready "$dir/ready" \
    >"$dir/httpd.log" 2>&1 </dev/null &
  echo $! > "$dir/httpd.pid"

  local i
  for i in $(seq 1 100); do
    [ -e "$dir/ready" ] && break
    if ! kill -0 "$(cat "$dir/httpd.pid")" 2>/dev/null; then
      cat "$dir/httpd.log" >&2
      return 1
    fi
    sleep 0.1
  done
  [ -e "$dir/ready" ] || { echo "http: server not ready" >&2; cat "$dir/httpd.log" >&2; return 1; }

  {
    echo "TALVANE_HTTP_PORT=$plain"
    echo "TALVANE_HTTPS_PORT=$secure"
    echo "TALVANE_HTTP_CA=$dir/cert.pem"
  } >> "$env"
}

http_stop() {
  stop_pidfile "$1/httpd.pid"
  rm -f "$1/ready"
}
