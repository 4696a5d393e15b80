// A fleet against one backend: 50 simulated booths, each sending an 8 MiB photo every 20 s and a
// health report every 30 s (their starts spread over the first period), while a probe asks for
// /api/published every 200 ms. Run once with the photos in the local folder and once in an S3
// bucket (a one-node Ceph gateway started by tests/s3/ceph-s3.sh), and once with the state in
// PostgreSQL (a throw-away cluster made here with initdb) instead of its files: photos per second
// accepted, p99 of /api/published and of the booths' reports, the backend's peak RSS, and the
// bucket's and the database's figures as ratios of the files'. MIRELO_BENCH_SECONDS sets each run's length (30 s), MIRELO_BENCH_BOOTHS the fleet (50).
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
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
const pgBin = '/usr/lib/postgresql/15/bin';

// A PostgreSQL cluster in a temporary folder on a free port, as the C++ tests' PostgresServer
// makes it (initdb refuses root, so as root it is the postgres user's).
async function startPostgres() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-pg-'));
  fs.chmodSync(dir, 0o777);
  const asServer = (command) => (process.getuid?.() === 0
    ? ['setpriv', ['--reuid=postgres', '--regid=postgres', '--clear-groups', '--', ...command]]
    : [command[0], command.slice(1)]);
  if (process.getuid?.() === 0) execFileSync('chown', ['postgres:postgres', dir]);
  execFileSync(...asServer([`${pgBin}/initdb`, '-D', `${dir}/data`, '-A', 'trust', '-U', 'mirelo', '--no-sync',
    '-E', 'UTF8', '--no-locale']), { stdio: 'ignore' });
  const port = await new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port: free } = server.address();
      server.close(() => resolve(free));
    });
  });
  const [program, args] = asServer([`${pgBin}/postgres`, '-D', `${dir}/data`, '-p', String(port), '-k', dir,
    '-c', 'listen_addresses=127.0.0.1']);
  const child = spawn(program, args, { stdio: 'ignore' });
  for (let i = 0; i < 300; ++i) {
    try {
      execFileSync('pg_isready', ['-q', '-h', '127.0.0.1', '-p', String(port)]);
      break;
    } catch {
      await sleep(100);
    }
  }
  return {
    url: `postgresql://mirelo@127.0.0.1:${port}/postgres`,
    async stop() {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGINT');
      await ended;
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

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
  const key = backend.token;
  const bearer = { Authorization: `Bearer ${key}` };
  const published = await backend.request('POST', '/api/publish', { body: { id: 'bench', name: 'bench' } });
  if (published.status !== 200) throw new Error(`publish: ${published.status}`);

  const end = Date.now() + seconds * 1000;
  let accepted = 0;
  let refused = 0;
  let peak = 0;
  const latencies = [];
  const reports = [];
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
        const sent = process.hrtime.bigint();
        await send(backend.port, 'POST', '/api/report', { ...bearer, 'Content-Type': 'application/json' }, report);
        reports.push(Number(process.hrtime.bigint() - sent) / 1e6);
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
  const p99 = (values) => {
    values.sort((a, b) => a - b);
    return values[Math.min(values.length - 1, Math.floor(values.length * 0.99))] ?? NaN;
  };
  const figures = {
    photosPerSecond: accepted / elapsed,
    p99: p99(latencies),
    reportP99: p99(reports),
    rssMiB: peak / 1024,
  };
  console.log(`${label}: ${accepted} photos accepted (${refused} refused) in ${elapsed.toFixed(1)} s = ` +
    `${figures.photosPerSecond.toFixed(2)} photos/s; /api/published p99 ${figures.p99.toFixed(1)} ms ` +
    `over ${latencies.length} probes; /api/report p99 ${figures.reportP99.toFixed(1)} ms over ${reports.length}; ` +
    `backend peak RSS ${figures.rssMiB.toFixed(0)} MiB`);
  return figures;
}

console.log(`${booths} booths, an 8 MiB photo each every ${photoEvery / 1000} s and a report every ` +
  `${reportEvery / 1000} s, ${seconds} s a run, on ${os.cpus().length} cores`);
const local = await run('local folder', {});

const postgres = await startPostgres();
try {
  const database = await run('state in PostgreSQL', { MIRELO_DATABASE_URL: postgres.url });
  console.log(`PostgreSQL / files: /api/published p99 ×${(database.p99 / local.p99).toFixed(2)}, ` +
    `/api/report p99 ×${(database.reportP99 / local.reportP99).toFixed(2)}, ` +
    `photos/s ×${(database.photosPerSecond / local.photosPerSecond).toFixed(2)}, RSS ×${(database.rssMiB / local.rssMiB).toFixed(2)}`);
} finally {
  await postgres.stop();
}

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
