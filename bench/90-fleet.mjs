// A fleet against one backend: 50 simulated booths, each sending an 8 MiB photo every 20 s and a
// health report every 30 s (their starts spread over the first period), while a probe asks for
// /api/published every 200 ms. Run once with the photos in the local folder and once in an S3
// bucket (a one-node Ceph gateway started by tests/s3/ceph-s3.sh): photos per second accepted,
// p99 of /api/published, the backend's peak RSS, and the bucket's figures as ratios of the
// folder's. MIRELO_BENCH_SECONDS sets each run's length (30 s), MIRELO_BENCH_BOOTHS the fleet (50).
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.MIRELO_BUILD_DIR ??= path.join(root, process.env.MIRELO_BUILD || 'build-release');
const { Service, sleep } = await import('../tests/support.mjs');

const seconds = Number(process.env.MIRELO_BENCH_SECONDS || 30);
const booths = Number(process.env.MIRELO_BENCH_BOOTHS || 50);
const photoEvery = 20_000;
const reportEvery = 30_000;
const photo = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), randomBytes(8 * 1024 * 1024 - 4)]);
const launcher = path.join(root, 'tests/s3/ceph-s3.sh');

// One request on a fresh connection; resolves with the status.
function send(port, method, target, headers, body) {
  return new Promise((resolve) => {
    const request = http.request({ host: '127.0.0.1', port, method, path: target, agent: false,
      headers: { Host: `127.0.0.1:${port}`, ...(body ? { 'Content-Length': body.length } : {}), ...headers } },
    (response) => {
      response.resume();
      response.on('end', () => resolve(response.statusCode));
    });
    request.on('error', () => resolve(0));
    request.end(body);
  });
}

function rssKiB(pid) {
  const match = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return match ? Number(match[1]) : 0;
}

async function run(label, env) {
  const backend = await Service.start({ backend: true, env });
  const key = fs.readFileSync(path.join(backend.dataDir, 'token'), 'utf8');
  const bearer = { Authorization: `Bearer ${key}` };
  const published = await backend.request('POST', '/api/publish', { body: { id: 'bench', name: 'bench' } });
  if (published.status !== 200) throw new Error(`publish: ${published.status}`);

  const end = Date.now() + seconds * 1000;
  let accepted = 0;
  let refused = 0;
  let peak = 0;
  const latencies = [];
  const booth = async (index) => {
    const id = `booth-${index}`;
    let nextPhoto = Date.now() + (photoEvery * index) / booths;
    let nextReport = Date.now() + (reportEvery * index) / booths;
    let shot = 0;
    while (Date.now() < end) {
      const now = Date.now();
      if (now >= nextReport) {
        nextReport += reportEvery;
        const report = Buffer.from(JSON.stringify({ boothId: id, name: id, version: 'bench', event: 'bench',
          camera: { state: 'running' }, printer: { state: 'unknown' }, backlog: { count: 0, bytes: 0 } }));
        await send(backend.port, 'POST', '/api/report', { ...bearer, 'Content-Type': 'application/json' }, report);
      }
      if (now >= nextPhoto) {
        nextPhoto += photoEvery;
        const status = await send(backend.port, 'POST', `/api/upload/bench_${id}-${shot++}.jpg`, bearer, photo);
        if (status === 200) ++accepted;
        else ++refused;
      }
      await sleep(Math.max(0, Math.min(nextPhoto, nextReport, end) - Date.now()));
    }
  };
  const probe = async () => {
    while (Date.now() < end) {
      const began = process.hrtime.bigint();
      await send(backend.port, 'GET', '/api/published', bearer);
      latencies.push(Number(process.hrtime.bigint() - began) / 1e6);
      peak = Math.max(peak, rssKiB(backend.child.pid));
      await sleep(200);
    }
  };
  const began = Date.now();
  await Promise.all([probe(), ...Array.from({ length: booths }, (_, i) => booth(i))]);
  const elapsed = (Date.now() - began) / 1000;
  await backend.remove();
  latencies.sort((a, b) => a - b);
  const figures = {
    photosPerSecond: accepted / elapsed,
    p99: latencies[Math.min(latencies.length - 1, Math.floor(latencies.length * 0.99))],
    rssMiB: peak / 1024,
  };
  console.log(`${label}: ${accepted} photos accepted (${refused} refused) in ${elapsed.toFixed(1)} s = ` +
    `${figures.photosPerSecond.toFixed(2)} photos/s; /api/published p99 ${figures.p99.toFixed(1)} ms ` +
    `over ${latencies.length} probes; backend peak RSS ${figures.rssMiB.toFixed(0)} MiB`);
  return figures;
}

console.log(`${booths} booths, an 8 MiB photo each every ${photoEvery / 1000} s and a report every ` +
  `${reportEvery / 1000} s, ${seconds} s a run, on ${os.cpus().length} cores`);
const local = await run('local folder', {});

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-s3-'));
fs.rmSync(dir, { recursive: true });
let gateway;
try {
  gateway = execFileSync('bash', [launcher, 'start', dir], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
} catch (error) {
  console.log(`object store: skipped, the S3 gateway did not start (exit ${error.status})`);
  process.exit(0);
}
try {
  const env = Object.fromEntries(gateway.trim().split('\n').map((line) => line.split(/=(.*)/s).slice(0, 2)));
  env.MIRELO_PHOTO_STORE = 's3';
  env.MIRELO_S3_BUCKET = 'bench';
  execFileSync('curl', ['-s', '-f', '-X', 'PUT', '--aws-sigv4', 'aws:amz:default:s3',
    '--user', `${env.MIRELO_S3_ACCESS_KEY}:${env.MIRELO_S3_SECRET_KEY}`, '-H', 'x-amz-content-sha256: UNSIGNED-PAYLOAD',
    `${env.MIRELO_S3_ENDPOINT}/bench`]);
  const bucket = await run('object store', env);
  console.log(`object store / local folder: photos/s ×${(bucket.photosPerSecond / local.photosPerSecond).toFixed(2)}, ` +
    `p99 ×${(bucket.p99 / local.p99).toFixed(2)}, RSS ×${(bucket.rssMiB / local.rssMiB).toFixed(2)}`);
} finally {
  execFileSync('bash', [launcher, 'stop', dir]);
}
