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
# page_token ORIGIN: the request token written into the service's shooting page, found by the same
# helper the tests use.
page_token() {
  local helpers
  helpers="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/node/helpers/processes.mjs"
  curl -sf "$1/standalone" | node --input-type=module -e "
    import { pageToken } from '$helpers';
    let html = '';
    process.stdin.on('data', (part) => { html += part; }).on('end', () => console.log(pageToken(html)));"
}
