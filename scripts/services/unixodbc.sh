# unixODBC configuration for the tests: an ODBCSYSINI folder whose
# odbcinst.ini names the SQLite3, PostgreSQL and MariaDB drivers and whose
# odbc.ini has one system DSN per test database, plus a user DSN file
# (ODBCINI). Sorted after mariadb.sh and postgres.sh on purpose: it reads their
# ports and credentials from ENVFILE.
# Writes ODBCSYSINI, ODBCINI and TALVANE_ODBC_*_DSN.

unixodbc_start() {
  local dir=$1 env=$2
  local lib=/usr/lib/x86_64-linux-gnu/odbc
  local v
  for v in TALVANE_PG_PORT TALVANE_PG_USER TALVANE_PG_PASSWORD TALVANE_PG_DATABASE \
           TALVANE_MARIADB_PORT TALVANE_MARIADB_USER TALVANE_MARIADB_PASSWORD \
           TALVANE_MARIADB_DATABASE; do
    local line
    line=$(grep "^$v=" "$env" | tail -n 1) || { echo "unixodbc: $v missing from $env" >&2; return 1; }
    local "$v=${line#*=}"
  done
  for v in libsqlite3odbc.so psqlodbcw.so libmaodbc.so; do
    [ -e "$lib/$v" ] || { echo "unixodbc: driver $lib/$v missing" >&2; return 1; }
  done

  unixodbc_stop "$dir"
  cat > "$dir/odbcinst.ini" <<INI
[SQLite3]
Description=SQLite3 ODBC Driver
Driver=$lib/libsqlite3odbc.so
Threading=2

[PostgreSQL Unicode]
Description=PostgreSQL ODBC driver (Unicode version)
Driver=$lib/psqlodbcw.so

[MariaDB Unicode]
Description=MariaDB Connector/ODBC (Unicode)
Driver=$lib/libmaodbc.so
INI

  # Passwords of throwaway servers; readable by root only all the same.
  umask 077
  cat > "$dir/odbc.ini" <<INI
[TalvaneSQLite]
Description=Talvane test database (SQLite file)
Driver=SQLite3
Database=$dir/talvane.db
Timeout=10000

[TalvanePostgreSQL]
Description=Talvane test database (PostgreSQL)
Driver=PostgreSQL Unicode
Servername=127.0.0.1
Port=$TALVANE_PG_PORT
Database=$TALVANE_PG_DATABASE
Username=$TALVANE_PG_USER
Password=$TALVANE_PG_PASSWORD

[TalvanePostgreSQLReadOnly]
Description=Talvane test database (PostgreSQL, read-only)
Driver=PostgreSQL Unicode
Servername=127.0.0.1
Port=$TALVANE_PG_PORT
Database=$TALVANE_PG_DATABASE
Username=$TALVANE_PG_USER
Password=$TALVANE_PG_PASSWORD
ReadOnly=1

[TalvaneMariaDB]
Description=Talvane test database (MariaDB)
Driver=MariaDB Unicode
Server=127.0.0.1
Port=$TALVANE_MARIADB_PORT
Database=$TALVANE_MARIADB_DATABASE
User=$TALVANE_MARIADB_USER
Password=$TALVANE_MARIADB_PASSWORD
Charset=utf8mb4
INI
  cat > "$dir/user-odbc.ini" <<INI
[TalvaneUserSQLite]
Description=Talvane test database (SQLite file, user data source)
Driver=SQLite3
Database=$dir/user.db
Timeout=10000
INI
  umask 022

  {
    echo "ODBCSYSINI=$dir"
    echo "ODBCINI=$dir/user-odbc.ini"
    echo "TALVANE_ODBC_SQLITE_DSN=TalvaneSQLite"
    echo "TALVANE_ODBC_PG_DSN=TalvanePostgreSQL"
    echo "TALVANE_ODBC_PG_READONLY_DSN=TalvanePostgreSQLReadOnly"
    echo "TALVANE_ODBC_MARIADB_DSN=TalvaneMariaDB"
    echo "TALVANE_ODBC_USER_DSN=TalvaneUserSQLite"
  } >> "$env"
}

# Removes the databases and the per-process DSN files that tests leave here.
unixodbc_stop() {
  local dir=$1
  rm -f "$dir"/*.db "$dir"/*.db-journal "$dir"/user-[0-9]*.ini
}
