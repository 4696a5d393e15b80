#!/usr/bin/env bash
# A throw-away one-node Ceph cluster with its S3 gateway, for tests and benchmarks. Everything,
# sockets and logs included, lives in DIR.
#
#   ceph-s3.sh start DIR          start; prints MIRELO_S3_ENDPOINT=…, _ACCESS_KEY, _SECRET_KEY,
#                                 _REGION (one NAME=value a line) when S3 answers
#   ceph-s3.sh stop DIR           kill the daemons DIR started and remove DIR
#   ceph-s3.sh stop-gateway DIR   stop only the S3 gateway (the store is "down")
#   ceph-s3.sh start-gateway DIR  start it again and wait until it answers
#   ceph-s3.sh pause-gateway DIR  SIGSTOP the gateway: it takes connections and answers nothing
#   ceph-s3.sh resume-gateway DIR SIGCONT it
#
# Exit status 2 from start: the Ceph programs are not installed.
set -euo pipefail

command=${1:-}
dir=${2:-}
[[ -n $command && -n $dir ]] || { echo "usage: $0 start|stop|stop-gateway|start-gateway|pause-gateway|resume-gateway DIR" >&2; exit 64; }

access_key=mirelo-test-access
secret_key=mirelo-test-secret-0123456789abcdef

# The pids of daemons this DIR started: a pid file counts only while its process is a Ceph
# daemon that holds a file under DIR open (a pid may have been reused; a zombie counts as gone).
daemon_pids() {
  local which=${1:-*} file pid comm state
  for file in "$dir"/run/$which.pid; do
    [[ -f $file ]] || continue
    pid=$(<"$file")
    [[ $pid =~ ^[0-9]+$ && -d /proc/$pid ]] || continue
    comm=$(cat "/proc/$pid/comm" 2>/dev/null || true)
    state=$(awk '/^State:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    [[ $state == Z ]] && continue
    case $comm in ceph-mon|ceph-osd|radosgw) ;; *) continue ;; esac
    if ls -l "/proc/$pid/fd" 2>/dev/null | grep -q -- "$dir"; then echo "$pid"; fi
  done
}

kill_daemons() {
  local pid
  for pid in $(daemon_pids "${1:-*}"); do kill -9 "$pid" 2>/dev/null || true; done
}

wait_for() {  # seconds, command…
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

gateway_port() { cat "$dir/rgw.port"; }

gateway_answers() { curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$(gateway_port)/"; }

s3() {  # method path [curl arguments…]: one signed request; prints the status
  local method=$1 target=$2
  shift 2
  curl -s -o /dev/null -w '%{http_code}' --max-time 20 -X "$method" \
    --aws-sigv4 "aws:amz:default:s3" --user "$access_key:$secret_key" \
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" "$@" "http://127.0.0.1:$(gateway_port)$target"
}

start_gateway() {
  radosgw -c "$dir/ceph.conf" -n client.rgw.a
  wait_for 30 gateway_answers
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start() {
  for program in ceph-mon ceph-osd radosgw ceph-authtool monmaptool ceph radosgw-admin curl python3; do
    command -v "$program" >/dev/null || { echo "ceph-s3: $program is not installed" >&2; exit 2; }
  done
  mkdir -p "$dir"/{run,log,crash,mon.a,osd.0}
  dir=$(cd "$dir" && pwd)
  trap 'echo "ceph-s3: start failed; logs kept in $dir/log" >&2; kill_daemons' EXIT
  local mon_port rgw_port fsid uuid secret
  mon_port=$(free_port)
  rgw_port=$(free_port)
  echo "$rgw_port" >"$dir/rgw.port"
  fsid=$(python3 -c 'import uuid; print(uuid.uuid4())')
  cat >"$dir/ceph.conf" <<EOF
[global]
fsid = $fsid
mon host = [v2:127.0.0.1:$mon_port]
public addr = 127.0.0.1
cluster addr = 127.0.0.1
ms bind msgr1 = false
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
run dir = $dir/run
pid file = $dir/run/\$name.pid
log file = $dir/log/\$name.log
crash dir = $dir/crash
admin socket = $dir/run/\$name.asok
keyring = $dir/keyring
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 1
osd pool default pgp num = 1
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
paxos propose interval = 0.1
[mon]
mon data = $dir/mon.\$id
[osd]
osd data = $dir/osd.\$id
keyring = $dir/osd.\$id/keyring
osd objectstore = bluestore
osd memory target = 939524096
bluestore block create = true
bluestore block size = 10737418240
bluestore fsck on mount = false
[client.rgw.a]
rgw frontends = beast endpoint=127.0.0.1:$rgw_port
EOF
  ceph-authtool --create-keyring "$dir/mon.keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
  ceph-authtool --create-keyring "$dir/keyring" --gen-key -n client.admin --cap mon 'allow *' --cap osd 'allow *' \
    --cap mgr 'allow *' --cap mds 'allow *' >/dev/null
  ceph-authtool "$dir/mon.keyring" --import-keyring "$dir/keyring" >/dev/null
  monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" "$dir/monmap" >/dev/null
  ceph-mon -c "$dir/ceph.conf" --mkfs -i a --monmap "$dir/monmap" --keyring "$dir/mon.keyring"
  ceph-mon -c "$dir/ceph.conf" -i a
  wait_for 30 timeout 10 ceph -c "$dir/ceph.conf" mon stat

  {
    for pool in .rgw.root default.rgw.log default.rgw.control default.rgw.meta default.rgw.buckets.index \
      default.rgw.buckets.data default.rgw.buckets.non-ec; do
      echo "osd pool create $pool 1 1"
      echo "osd pool application enable $pool rgw"
    done
  } | timeout 60 ceph -c "$dir/ceph.conf" >/dev/null 2>&1

  uuid=$(python3 -c 'import uuid; print(uuid.uuid4())')
  secret=$(ceph-authtool --gen-print-key)
  echo "{\"cephx_secret\": \"$secret\"}" >"$dir/new.json"
  timeout 30 ceph -c "$dir/ceph.conf" osd new "$uuid" -i "$dir/new.json" >/dev/null
  printf '[osd.0]\n\tkey = %s\n' "$secret" >"$dir/osd.0/keyring"
  ceph-osd -c "$dir/ceph.conf" -i 0 --mkfs --osd-uuid "$uuid" --key "$secret" >/dev/null 2>&1
  ceph-osd -c "$dir/ceph.conf" -i 0 2>>"$dir/log/osd.0.stderr"
  wait_for 60 bash -c "timeout 10 ceph -c '$dir/ceph.conf' osd stat -f json | grep -q '\"num_up_osds\":1'"

  timeout 30 ceph -c "$dir/ceph.conf" auth get-or-create client.rgw.a mon 'allow rw' osd 'allow rwx' mgr 'allow rw' \
    >>"$dir/keyring"
  start_gateway
  timeout 60 radosgw-admin -c "$dir/ceph.conf" user create --uid=test --display-name=test \
    --access-key="$access_key" --secret-key="$secret_key" >/dev/null

  # The first bucket waits for fresh placement groups; a test's first request should not.
  local warm=warm-up-$RANDOM
  wait_for 30 bash -c "[[ \$($(declare -f s3 gateway_port); dir='$dir' access_key='$access_key' secret_key='$secret_key' s3 PUT /$warm) == 200 ]]"
  [[ $(s3 PUT "/$warm/probe" --data-binary probe) == 200 ]]
  s3 DELETE "/$warm/probe" >/dev/null
  s3 DELETE "/$warm" >/dev/null
  trap - EXIT

  echo "MIRELO_S3_ENDPOINT=http://127.0.0.1:$rgw_port"
  echo "MIRELO_S3_REGION=default"
  echo "MIRELO_S3_ACCESS_KEY=$access_key"
  echo "MIRELO_S3_SECRET_KEY=$secret_key"
}

case $command in
  start) start ;;
  stop)
    kill_daemons
    rm -rf "$dir"
    ;;
  stop-gateway)
    kill_daemons 'client.rgw.a'
    wait_for 10 bash -c "! curl -s -o /dev/null --max-time 1 http://127.0.0.1:$(gateway_port)/"
    ;;
  start-gateway) start_gateway ;;
  pause-gateway | resume-gateway)
    signal=CONT
    [[ $command == pause-gateway ]] && signal=STOP
    pids=$(daemon_pids 'client.rgw.a')
    [[ -n $pids ]] || { echo "no gateway is running" >&2; exit 1; }
    for pid in $pids; do kill -"$signal" "$pid"; done
    ;;
  *) echo "unknown command $command" >&2; exit 64 ;;
esac
