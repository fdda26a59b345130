# PostgreSQL 15 test server: data and unix socket under DIR, TCP on 127.0.0.1.
# Writes TALVANE_PG_{PORT,USER,PASSWORD,DATABASE,SOCKET} and TALVANE_PG_CTL, a
# script taking stop|start|restart|status, so tests can cut the server off and
# bring it back (outage tests of the log writers).

postgres_start() {
  local dir=$1 env=$2
  local bin=/usr/lib/postgresql/15/bin
  local port=${TALVANE_PG_PORT:-54329}
  local user=talvane database=talvane
  local password
  password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

  postgres_stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$dir/data" "$dir/sock"
  mkdir -p "$dir/data" "$dir/sock"
  printf '%s\n' "$password" > "$dir/pwfile"
  chown -R postgres:postgres "$dir"
  chmod 700 "$dir/data"

  runuser -u postgres -- "$bin/initdb" -D "$dir/data" -U "$user" --pwfile="$dir/pwfile" \
    -E UTF8 --locale=C.UTF-8 --auth-local=trust --auth-host=scram-sha-256 \
    >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; return 1; }
  rm -f "$dir/pwfile"

  # Throwaway cluster: durability off for speed.
  cat > "$dir/pgctl" <<CTL
#!/usr/bin/env bash
# pgctl stop|start|restart|status: controls the test PostgreSQL server.
set -euo pipefail
cmd=\${1:-status}
exec runuser -u postgres -- "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 -m fast \\
  -o "-p $port -k $dir/sock -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \\
  "\$cmd"
CTL
  chmod 755 "$dir/pgctl"
  "$dir/pgctl" start >/dev/null || { cat "$dir/server.log" >&2; return 1; }
  runuser -u postgres -- "$bin/psql" -h "$dir/sock" -p "$port" -U "$user" -d postgres -q \
    -c "CREATE DATABASE $database" >/dev/null || return 1

  {
    echo "TALVANE_PG_PORT=$port"
    echo "TALVANE_PG_USER=$user"
    echo "TALVANE_PG_PASSWORD=$password"
    echo "TALVANE_PG_DATABASE=$database"
    echo "TALVANE_PG_SOCKET=$dir/sock"
    echo "TALVANE_PG_CTL=$dir/pgctl"
  } >> "$env"
}

postgres_stop() {
  local dir=$1
  [ -x "$dir/pgctl" ] && "$dir/pgctl" stop
}
