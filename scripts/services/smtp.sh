# SMTP test server (aiosmtpd, see smtpd.py) on 127.0.0.1 with three listeners:
# plain (no TLS, no AUTH), STARTTLS + AUTH required, implicit TLS + AUTH LOGIN.
# A self-signed certificate for 127.0.0.1 and localhost is made per start; the
# password is random per start. Received messages land in DIR/store.
# Writes TALVANE_SMTP_{HOST,PORT,STARTTLS_PORT,TLS_PORT,STORE,CA,CERT_DIR,USER,PASSWORD}.

smtp_start() {
  local dir=$1 env=$2
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  local plain=${TALVANE_SMTP_PORT:-42525}
  local starttls=${TALVANE_SMTP_STARTTLS_PORT:-42587}
  local tls=${TALVANE_SMTP_TLS_PORT:-42465}
  local user=talvane
  local password
  password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

  smtp_stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$dir/store" "$dir/ready"
  mkdir -p "$dir/store"

  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=localhost \
    -addext subjectAltName=IP:127.0.0.1,DNS:localhost \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" >"$dir/openssl.log" 2>&1 \
    || { cat "$dir/openssl.log" >&2; return 1; }
  chmod 600 "$dir/key.pem"
  # The certificate also as a hashed certificate folder, the form of the
  # system store (tests point SSL_CERT_DIR at it).
  rm -rf "$dir/certs"; mkdir -p "$dir/certs"
  ln -s ../cert.pem "$dir/certs/$(openssl x509 -hash -noout -in "$dir/cert.pem").0"

  TALVANE_SMTPD_PASSWORD=$password setsid /usr/bin/python3 "$here/smtpd.py" \
    --store "$dir/store" --cert "$dir/cert.pem" --key "$dir/key.pem" --user "$user" \
    --plain-port "$plain" --starttls-port "$starttls" --tls-port "$tls" \
    --ready "$dir/ready" >"$dir/smtpd.log" 2>&1 </dev/null &
  echo $! > "$dir/smtpd.pid"

  local i
  for i in $(seq 1 100); do
    [ -e "$dir/ready" ] && break
    if ! kill -0 "$(cat "$dir/smtpd.pid")" 2>/dev/null; then
      cat "$dir/smtpd.log" >&2
      return 1
    fi
    sleep 0.1
  done
  [ -e "$dir/ready" ] || { echo "smtp: server not ready" >&2; cat "$dir/smtpd.log" >&2; return 1; }

  {
    echo "TALVANE_SMTP_HOST=127.0.0.1"
    echo "TALVANE_SMTP_PORT=$plain"
    echo "TALVANE_SMTP_STARTTLS_PORT=$starttls"
    echo "TALVANE_SMTP_TLS_PORT=$tls"
    echo "TALVANE_SMTP_STORE=$dir/store"
    echo "TALVANE_SMTP_CA=$dir/cert.pem"
    echo "TALVANE_SMTP_CERT_DIR=$dir/certs"
    echo "TALVANE_SMTP_USER=$user"
    echo "TALVANE_SMTP_PASSWORD=$password"
  } >> "$env"
}

smtp_stop() {
  stop_pidfile "$1/smtpd.pid"
  rm -f "$1/ready"
}
