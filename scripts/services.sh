# Sourced by scripts/test: starts a throw-away PostgreSQL 15 and Redis 7 on loopback and stops them
# again. Exports KORVANE_TEST_POSTGRES_DSN and KORVANE_TEST_REDIS_URL.

pg_bin=/usr/lib/postgresql/15/bin
services_dir=""
pg_data=""

free_port() {
  /usr/bin/python3 - <<'PY'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
PY
}

run_as_postgres() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

stop_services() {
  if [ -n "$pg_data" ] && [ -f "$pg_data/postmaster.pid" ]; then
    run_as_postgres "$pg_bin/pg_ctl" -D "$pg_data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  if [ -n "$services_dir" ] && [ -f "$services_dir/redis.pid" ]; then
    kill "$(cat "$services_dir/redis.pid")" 2>/dev/null || true
  fi
  if [ -n "$services_dir" ]; then
    rm -rf "$services_dir"
  fi
}

start_services() {
  services_dir="$(mktemp -d /tmp/korvane-services.XXXXXX)"
  chmod 0755 "$services_dir"
  pg_data="$services_dir/pg"
  mkdir -p "$pg_data"
  if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$pg_data"; fi
  chmod 0700 "$pg_data"

  local pg_port redis_port
  pg_port="$(free_port)"
  run_as_postgres "$pg_bin/initdb" -D "$pg_data" -U korvane --auth=trust -E UTF8 >"$services_dir/initdb.log" 2>&1 || {
    cat "$services_dir/initdb.log" >&2; return 1; }
  run_as_postgres "$pg_bin/pg_ctl" -D "$pg_data" -l "$pg_data/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $pg_port -k $pg_data -c max_connections=300 -c fsync=off" start >/dev/null || {
    cat "$pg_data/server.log" >&2; return 1; }
  run_as_postgres "$pg_bin/createdb" -h 127.0.0.1 -p "$pg_port" -U korvane korvane_test
  export KORVANE_TEST_POSTGRES_DSN="host=127.0.0.1 port=$pg_port user=korvane dbname=korvane_test sslmode=disable"

  redis_port="$(free_port)"
  redis-server --bind 127.0.0.1 --port "$redis_port" --save '' --appendonly no \
    --dir "$services_dir" --daemonize yes --pidfile "$services_dir/redis.pid" \
    --logfile "$services_dir/redis.log" >/dev/null
  for _ in $(seq 1 100); do
    if redis-cli -p "$redis_port" ping >/dev/null 2>&1; then break; fi
    sleep 0.1
  done
  redis-cli -p "$redis_port" ping >/dev/null
  export KORVANE_TEST_REDIS_URL="redis://127.0.0.1:$redis_port/0"
}
