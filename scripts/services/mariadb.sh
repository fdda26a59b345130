# MariaDB test server: data and socket under DIR, TCP on 127.0.0.1, utf8mb4.
# Writes TALVANE_MARIADB_{PORT,USER,PASSWORD,DATABASE,SOCKET} and
# TALVANE_MARIADB_CTL, a script taking stop|start|restart.

mariadb_start() {
  local dir=$1 env=$2
  local port=${TALVANE_MARIADB_PORT:-53309}
  local user=talvane database=talvane
  local password
  password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')

  mariadb_stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$dir/data"
  mkdir -p "$dir/data"
  mariadb-install-db --no-defaults --user=root --datadir="$dir/data" --skip-test-db \
    --auth-root-authentication-method=socket >"$dir/install.log" 2>&1 \
    || { cat "$dir/install.log" >&2; return 1; }

  cat > "$dir/mariadbctl" <<CTL
#!/usr/bin/env bash
# mariadbctl stop|start|restart: controls the test MariaDB server.
set -euo pipefail
start() {
  /usr/sbin/mariadbd --no-defaults --user=root --datadir="$dir/data" --socket="$dir/mysqld.sock" \\
    --port=$port --bind-address=127.0.0.1 --skip-name-resolve --pid-file="$dir/mysqld.pid" \\
    --log-error="$dir/error.log" --character-set-server=utf8mb4 \\
    --collation-server=utf8mb4_unicode_ci --skip-log-bin --innodb-flush-log-at-trx-commit=0 \\
    --innodb-buffer-pool-size=64M </dev/null >/dev/null 2>&1 &
  for _ in \$(seq 1 300); do
    if mariadb-admin --no-defaults -S "$dir/mysqld.sock" -u root ping >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.05
  done
  cat "$dir/error.log" >&2
  return 1
}
stop() {
  [ -f "$dir/mysqld.pid" ] || return 0
  local pid
  pid=\$(cat "$dir/mysqld.pid")
  kill "\$pid" 2>/dev/null || true
  while kill -0 "\$pid" 2>/dev/null; do sleep 0.05; done
  rm -f "$dir/mysqld.pid"
}
case "\${1:-}" in
  start) start ;;
  stop) stop ;;
  restart) stop; start ;;
  *) echo "usage: mariadbctl start|stop|restart" >&2; exit 2 ;;
esac
CTL
  chmod 755 "$dir/mariadbctl"
  "$dir/mariadbctl" start || return 1
  mariadb --no-defaults -S "$dir/mysqld.sock" -u root <<SQL || return 1
CREATE DATABASE $database CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
CREATE USER '$user'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER '$user'@'localhost' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO '$user'@'127.0.0.1';
GRANT ALL PRIVILEGES ON *.* TO '$user'@'localhost';
SQL

  {
    echo "TALVANE_MARIADB_PORT=$port"
    echo "TALVANE_MARIADB_USER=$user"
    echo "TALVANE_MARIADB_PASSWORD=$password"
    echo "TALVANE_MARIADB_DATABASE=$database"
    echo "TALVANE_MARIADB_SOCKET=$dir/mysqld.sock"
    echo "TALVANE_MARIADB_CTL=$dir/mariadbctl"
  } >> "$env"
}

mariadb_stop() {
  local dir=$1
  [ -x "$dir/mariadbctl" ] && "$dir/mariadbctl" stop
}
