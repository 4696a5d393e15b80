# Shell helpers shared by the benchmark scripts (sourced, not run as a benchmark).
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# wait_ready PORT: waits until the service on PORT answers GET /api/ready with 204.
wait_ready() {
  for _ in $(seq 1 2000); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/api/ready")" = 204 ] && return 0
    sleep 0.005
  done
  echo "service on port $1 did not start" >&2
  return 1
}
# page_token PORT: the request token of the service on 127.0.0.1:PORT, found by the same helper
# the tests use.
page_token() {
  node "$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tests/support.mjs" token "$1"
}
