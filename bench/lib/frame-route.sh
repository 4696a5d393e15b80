#!/usr/bin/env bash
# GET /api/usb/frame while the fake camera streams, against nginx serving one such frame from
# loopback in the same run; then every request timed at one connection, alone and while stills
# are being taken.
#
#   bash bench/lib/frame-route.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-5}
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/common.bash"
wait_for() {  # URL STATUS
  for _ in $(seq 200); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$1")" = "$2" ] && return 0
    sleep 0.05
  done
  echo "frame-route: $1 did not answer $2" >&2
  return 1
}
requests_per_second() {  # URL
  wrk -t2 -c8 -d"${seconds}s" "$1" | awk '/Requests\/sec/ { print int($2) } /Non-2xx/ { print "non-2xx: " $NF > "/dev/stderr" }'
}

# The service copied beside the fake camera tool, which takes 0.8 s a still.
mkdir -p "$work/bin/USB/camlibs" "$work/bin/USB/iolibs" "$work/www" "$work/data"
cp "$build/service/Mirelo-Service" "$work/bin/"
cp "$build/tools/fake-camera/mirelo-fake-camera" "$work/bin/USB/gphoto2"
port=$(free_port)
MIRELO_PORT=$port MIRELO_DATA="$work/data" MIRELO_NO_OPEN=1 FAKE_CAMERA_STILL_DELAY_MS=800 \
  "$work/bin/Mirelo-Service" 2>"$work/service.log" &
pids+=($!)
origin="http://127.0.0.1:$port"
wait_for "$origin/api/ready" 204
token=$(page_token "$port")
started=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "Origin: $origin" -H "X-Mirelo-Token: $token" "$origin/api/usb/start")
if [ "$started" != 200 ]; then
  echo "frame-route: POST /api/usb/start answered $started" >&2
  exit 1
fi
wait_for "$origin/api/usb/frame" 200
curl -s -o "$work/www/frame.jpg" "$origin/api/usb/frame"

nginx_port=$(free_port)
cat >"$work/nginx.conf" <<CONF
$( [ "$(id -u)" = 0 ] && echo "user root;" )
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  types { image/jpeg jpg; }
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    add_header Cache-Control no-store;
  }
}
CONF
nginx -p "$work" -e "$work/nginx-error.log" -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_for "http://127.0.0.1:$nginx_port/frame.jpg" 200

echo "frame size: $(stat -c %s "$work/www/frame.jpg") bytes; wrk -t2 -c8, ${seconds} s a run, best of two"
best_service=0 best_nginx=0
for _ in 1 2; do
  r=$(requests_per_second "$origin/api/usb/frame"); [ "$r" -gt "$best_service" ] && best_service=$r
  r=$(requests_per_second "http://127.0.0.1:$nginx_port/frame.jpg"); [ "$r" -gt "$best_nginx" ] && best_nginx=$r
done
echo "GET /api/usb/frame: $best_service requests/s"
echo "nginx, same JPEG:   $best_nginx requests/s"
awk -v a="$best_service" -v b="$best_nginx" 'BEGIN { printf "ratio: %.2f of nginx (goal >= 0.8)\n", a / b }'

echo "one connection, every request timed (goal: none over 10 ms):"
"$build/bench/bench-frame-latency" "$port" "$seconds"
echo "one connection while stills are taken back to back (goal: p99 under 10 ms):"
"$build/bench/bench-frame-latency" "$port" $((seconds * 2)) --stills "$token"
