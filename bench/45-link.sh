#!/usr/bin/env bash
# Backend link: one sync that uploads 200 outbox photos of 5 MB to a backend on loopback (photos
# per second, and how long the sync holds the state lock, seen from a page load that waits for it),
# against copying the same files to the backend with curl in a loop; then the same sync through
# the nginx HTTPS front.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MIRELO_BUILD:-build-release}
count=${MIRELO_BENCH_PHOTOS:-200}
megabytes=5
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/lib/common.bash"
# start NAME BINARY [VAR=VALUE...]: starts a service, sets port_NAME.
start() {
  local name=$1 binary=$2
  shift 2
  local port
  port=$(free_port)
  env "$@" MIRELO_PORT="$port" MIRELO_DATA="$work/$name" MIRELO_NO_OPEN=1 "$root/$build/service/$binary" 2>"$work/$name.log" &
  pids+=($!)
  wait_ready "$port"
  printf -v "port_$name" '%s' "$port"
}
post() { # post PORT TOKEN PATH BODY
  curl -s -X POST -H "Origin: http://127.0.0.1:$1" -H "X-Mirelo-Token: $2" --data-binary "$4" "http://127.0.0.1:$1$3"
}
seconds() { date +%s.%N; }
# sync_and_probe NAME PORT TOKEN: runs one sync; meanwhile a page load waits for the lock.
sync_and_probe() {
  local port=$2 token=$3
  local start end
  start=$(seconds)
  post "$port" "$token" /api/sync '{}' >"$work/sync-$1.json" &
  local sync=$!
  sleep 0.2
  local waited
  waited=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$port/standalone")
  wait $sync
  end=$(seconds)
  local total
  total=$(echo "$end - $start" | bc -l)
  printf '%s: %s in %.2f s = %.1f photos/s, %.0f MB/s; a page load 0.2 s in waited %.2f s for the lock\n' \
    "$1" "$(cat "$work/sync-$1.json")" "$total" "$(echo "$count / $total" | bc -l)" \
    "$(echo "$count * $megabytes / $total" | bc -l)" "$waited"
}

# A backend with one event, and a client linked to it.
start backend Mirelo-Service-backend
sync_key=$(cat "$work/backend/token")
backend_origin_token=$(page_token "$port_backend")
event=$(post "$port_backend" "$backend_origin_token" /api/publish '{"name":"bench"}' |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
start client Mirelo-Service
client_token=$(page_token "$port_client")
post "$port_client" "$client_token" /api/sync "{\"server\":\"http://127.0.0.1:$port_backend\",\"token\":\"$sync_key\"}" >/dev/null

# The photos, as POST /api/photo leaves them in the outbox.
mkdir -p "$work/source"
{ printf '\xff\xd8\xff\xe0'; head -c $((megabytes * 1024 * 1024 - 4)) /dev/urandom; } >"$work/photo.jpg"
for _ in $(seq 1 "$count"); do
  cp "$work/photo.jpg" "$work/source/${event}_$(openssl rand -hex 16).jpg"
done
cp "$work/source/"*.jpg "$work/client/outbox/"
sync "$work/client/outbox"

echo "$count photos of $megabytes MB, backend on loopback, plain HTTP"
sync_and_probe "sync" "$port_client" "$client_token"

start=$(seconds)
for file in "$work/source/"*.jpg; do
  curl -s -o /dev/null -H "Authorization: Bearer $sync_key" -H 'Content-Type: image/jpeg' \
    --data-binary @"$file" "http://127.0.0.1:$port_backend/api/upload/$(basename "$file")"
done
end=$(seconds)
total=$(echo "$end - $start" | bc -l)
printf 'curl loop: %.2f s = %.1f photos/s, %.0f MB/s\n' "$total" "$(echo "$count / $total" | bc -l)" \
  "$(echo "$count * $megabytes / $total" | bc -l)"

# The same through the nginx front on TLS.
mkdir -p "$work/front"
chmod 755 "$work" "$work/front"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/front/key.pem" -out "$work/front/cert.pem" 2>/dev/null
tls_port=$(free_port)
sed -e "s#@SERVER_NAME@#127.0.0.1#" -e "s#@LISTEN@#127.0.0.1:$tls_port#" \
  -e "s#@CERTIFICATE@#$work/front/cert.pem#" -e "s#@CERTIFICATE_KEY@#$work/front/key.pem#" \
  -e "s#@BACKEND_PORT@#$port_backend#g" -e "s#@ADMIN_ALLOW@#127.0.0.1#" \
  "$root/tools/backend-front/mirelo-backend.conf.template" >"$work/front/front.conf"
cat >"$work/front/nginx.conf" <<EOF
worker_processes 1;
pid $work/front/nginx.pid;
error_log $work/front/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/front/body; proxy_temp_path $work/front/proxy;
  fastcgi_temp_path $work/front/fastcgi; uwsgi_temp_path $work/front/uwsgi; scgi_temp_path $work/front/scgi;
  include $work/front/front.conf;
}
EOF
nginx -p "$work/front" -c "$work/front/nginx.conf" -g 'daemon off;' 2>"$work/front/nginx.log" &
pids+=($!)
for _ in $(seq 1 500); do
  curl -s -o /dev/null --cacert "$work/front/cert.pem" "https://127.0.0.1:$tls_port/api/ready" && break
  sleep 0.01
done
start tlsclient Mirelo-Service SSL_CERT_FILE="$work/front/cert.pem"
tls_token=$(page_token "$port_tlsclient")
post "$port_tlsclient" "$tls_token" /api/sync "{\"server\":\"https://127.0.0.1:$tls_port\",\"token\":\"$sync_key\"}" >/dev/null
cp "$work/source/"*.jpg "$work/tlsclient/outbox/"
sync "$work/tlsclient/outbox"
echo "$count photos of $megabytes MB through the nginx front, HTTPS"
sync_and_probe "sync" "$port_tlsclient" "$tls_token"
