#!/usr/bin/env bash
# The service spine: commit cost, start-up with a large state, request rate against nginx, idle memory.
set -euo pipefail
build=${MIRELO_BUILD:-build-release}
work=$(mktemp -d)
# Runs on every way out, whatever failed: no step of it may stop the rest.
cleanup() {
  local pids
  pids=$(jobs -p)
  if [ -n "$pids" ]; then
    kill $pids 2>/dev/null || true
    wait 2>/dev/null || true
  fi
  if [ -f "$work/nginx.pid" ]; then
    local nginx
    nginx=$(cat "$work/nginx.pid")
    kill -QUIT "$nginx" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$nginx" 2>/dev/null || break; sleep 0.05; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/lib/common.bash"

"$build/bench/bench-persist" "$work/big"

# Start-up to the first 204 with that 200 MB state.json.
port=$(free_port)
start=$(date +%s.%N)
MIRELO_PORT=$port MIRELO_DATA="$work/big" MIRELO_NO_OPEN=1 "$build/service/Mirelo-Service" 2>/dev/null &
pid=$!
wait_ready "$port"
end=$(date +%s.%N)
printf 'startup: %.0f ms to the first 204 with a %s state.json (goal < 1000 ms)\n' \
  "$(echo "($end - $start) * 1000" | bc -l)" "$(du -h "$work/big/state.json" | cut -f1)"
kill $pid; wait $pid 2>/dev/null || true

# Idle memory, client mode, empty data.
port=$(free_port)
MIRELO_PORT=$port MIRELO_DATA="$work/empty" MIRELO_NO_OPEN=1 "$build/service/Mirelo-Service" 2>/dev/null &
pid=$!
wait_ready "$port"
curl -s -o /dev/null "http://127.0.0.1:$port/"
curl -s -o /dev/null "http://127.0.0.1:$port/assets/ui.js"
echo "memory: idle service peak RSS $(awk '/VmHWM/ {print $2, $3}' /proc/$pid/status) (goal < 15 MB)"

# Requests per second against nginx serving the same bytes from loopback.
mkdir -p "$work/www" "$work/nginx"
curl -s "http://127.0.0.1:$port/assets/ui.js" > "$work/www/ui.js"
nport=$(free_port)
cat > "$work/nginx.conf" <<CONF
$( [ "$(id -u)" = 0 ] && echo "user root;" )
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx; proxy_temp_path $work/nginx; fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx; scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nport;
    location = /api/ready { return 204; }
    location /assets/ { alias $work/www/; default_type application/javascript; }
  }
}
CONF
nginx -c "$work/nginx.conf"
# Both sides must serve the bytes before their rates mean anything.
for _ in $(seq 100); do [ -f "$work/nginx.pid" ] && break; sleep 0.05; done
for path in /api/ready /assets/ui.js; do
  for origin in "http://127.0.0.1:$port" "http://127.0.0.1:$nport"; do
    status=$(curl -s -o /dev/null -w '%{http_code}' "$origin$path")
    case "$status" in 200|204) ;; *) echo "http: $origin$path answered $status" >&2; exit 1 ;; esac
  done
done
for path in /api/ready /assets/ui.js; do
  ours=$(wrk -t2 -c8 -d10s "http://127.0.0.1:$port$path" | awk '/Requests\/sec/ {print $2}')
  theirs=$(wrk -t2 -c8 -d10s "http://127.0.0.1:$nport$path" | awk '/Requests\/sec/ {print $2}')
  printf 'http: GET %-14s service %8.0f req/s, nginx %8.0f req/s, ratio %.2f (goal >= 0.7)\n' \
    "$path" "$ours" "$theirs" "$(echo "$ours / $theirs" | bc -l)"
done
kill $pid; wait $pid 2>/dev/null || true
