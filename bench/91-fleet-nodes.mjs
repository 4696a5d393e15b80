// The backend across machines: 500 simulated booths each sending a health report every 30 s, 50
// of them also an 8 MiB photo every 20 s (the starts spread over the first period), against one
// node keeping its state in files, one node keeping it in PostgreSQL, and two nodes on one
// PostgreSQL behind a throw-away nginx (the shipped front's configuration over plain HTTP, its
// upstream listing both nodes, which answer to one MIRELO_SITE_PORT). The photos go to a local
// folder, shared by the two nodes through a symlink. Each request is a fresh connection, as a
// booth's sync makes it. Goal: the p99 of the reports and of the uploads each below 100 ms, and
// every photo offered taken. Printed for each run: those p99s (and the p50s), photos a second
// taken against those offered, and per node its processor seconds and peak RSS (nginx's and
// PostgreSQL's beside them). The whole runs on two processors (taskset -c 0,1), node's load loop,
// nginx and PostgreSQL included; MIRELO_BENCH_SECONDS sets each run's length (30 s).
import './lib/two-cores.mjs';
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.MIRELO_BUILD_DIR ??= path.join(root, process.env.MIRELO_BUILD || 'build-release');
const { waitFor, metaToken } = await import('../tests/support.mjs');
const { allowedCores, cpuSeconds, freePort, memoryKiB, percentile, runBooth, send, startPostgres } = await import('./lib/fleet.mjs');

const seconds = Number(process.env.MIRELO_BENCH_SECONDS || 30);
const booths = 500;
const uploaders = 50;
const photoEvery = 20_000;
const reportEvery = 30_000;
const goalMs = 100;
const offered = (uploaders * 1000) / photoEvery;
const photo = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), randomBytes(8 * 1024 * 1024 - 4)]);
const backendProgram = path.join(process.env.MIRELO_BUILD_DIR, 'service', 'Mirelo-Service-backend');

// A backend node on its own port, answering to `host` (its own address, or the site's).
async function startNode(dataDir, env, sitePort) {
  const port = await freePort();
  const host = `127.0.0.1:${sitePort ?? port}`;
  const child = spawn(backendProgram, [], {
    stdio: ['ignore', 'ignore', 'pipe'],
    env: { ...process.env, MIRELO_DATA: dataDir, MIRELO_PORT: String(port), MIRELO_NO_OPEN: '1',
      ...(sitePort ? { MIRELO_SITE_PORT: String(sitePort) } : {}), ...env },
  });
  let log = '';
  child.stderr.on('data', (part) => { log += part; });
  await waitFor(async () => {
    if (child.exitCode !== null) throw new Error(`backend exited ${child.exitCode}: ${log}`);
    return (await send(port, host, 'GET', '/api/ready', {})).status === 204;
  }, 'the backend to be ready', 60_000);
  const token = metaToken((await send(port, host, 'GET', '/standalone', {})).bytes.toString());
  return {
    port, host, token, child,
    get log() { return log; },
    async stop() {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await ended;
    },
  };
}

// nginx with the shipped front's configuration, over plain HTTP, before `nodes`.
async function startFront(dir, sitePort, nodes) {
  fs.mkdirSync(dir, { recursive: true, mode: 0o755 });
  const listen = await freePort();
  const site = fs.readFileSync(path.join(root, 'tools/backend-front/mirelo-backend.conf.template'), 'utf8')
    .split('\n').filter((line) => !/^\s*ssl_/.test(line)).join('\n')
    .replace('listen @LISTEN@ ssl;', `listen 127.0.0.1:${listen};`)
    .replaceAll('@SERVER_NAME@', '127.0.0.1')
    .replaceAll('@PUBLIC_ORIGIN@', `http://127.0.0.1:${listen}`)
    .replaceAll('@BACKEND_NODES@', nodes.map((node) => `server 127.0.0.1:${node.port};`).join(' '))
    .replaceAll('@BACKEND_PORT@', String(sitePort))
    .replaceAll('@ADMIN_ALLOW@', '127.0.0.1');
  fs.writeFileSync(path.join(dir, 'front.conf'), site);
  fs.writeFileSync(path.join(dir, 'nginx.conf'), `worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path ${dir}/body; proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi; uwsgi_temp_path ${dir}/uwsgi; scgi_temp_path ${dir}/scgi;
  include ${dir}/front.conf;
}
`);
  const child = spawn('/usr/sbin/nginx', ['-p', dir, '-c', `${dir}/nginx.conf`, '-g', 'daemon off;'], { stdio: 'ignore' });
  await waitFor(async () => {
    if (child.exitCode !== null) throw new Error(`nginx exited ${child.exitCode}: ${fs.readFileSync(`${dir}/error.log`, 'utf8')}`);
    return (await send(listen, '127.0.0.1', 'GET', '/api/ready', {})).status === 204;
  }, 'nginx to be ready', 20_000);
  return {
    port: listen, child,
    async stop() {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await ended;
    },
  };
}

const stored = (folder) => fs.readdirSync(folder, { recursive: true }).filter((name) => String(name).endsWith('.jpg')).length;

// All the processes of a tree (PostgreSQL's backends are its postmaster's children).
function tree(pid) {
  const children = spawnSync('pgrep', ['-P', String(pid)], { encoding: 'utf8' }).stdout.split('\n').filter(Boolean).map(Number);
  return [pid, ...children.flatMap(tree)];
}
const treeCpu = (pid) => tree(pid).reduce((sum, each) => {
  try {
    return sum + cpuSeconds(each);
  } catch {
    return sum;
  }
}, 0);

/**
 * One run: the fleet against `target` ({port, host}), the nodes measured, the photos landing in
 * the folder `photos`. `others` are further processes whose processor time is shown beside
 * ({name, pid}).
 */
async function load(label, target, nodes, photos, others = []) {
  const key = nodes[0].token;
  const bearer = { Authorization: `Bearer ${key}` };
  const publish = Buffer.from(JSON.stringify({ id: 'bench', name: '春季晚会', date: '2025-03-09', papers: [] }));
  const published = await send(nodes[0].port, nodes[0].host, 'POST', '/api/publish',
    { Origin: `http://${nodes[0].host}`, 'X-Mirelo-Token': key, 'Content-Type': 'application/json' }, publish);
  if (published.status !== 200) throw new Error(`publish: ${published.status} ${published.bytes}`);
  const before = nodes.map((node) => cpuSeconds(node.child.pid));
  const othersBefore = others.map((other) => treeCpu(other.pid));
  const reports = [];
  const uploads = [];
  let taken = 0;
  let reportsRefused = 0;
  const refusals = new Map();
  const end = Date.now() + seconds * 1000;
  const booth = (index) => runBooth({ id: `booth-${index}`, target, bearer, end, photo,
    firstReport: Date.now() + (reportEvery * index) / booths, reportEvery,
    ...(index < uploaders ? { firstPhoto: Date.now() + (photoEvery * index) / uploaders, photoEvery } : {}),
    onReport: (ms, status) => {
      reports.push(ms);
      if (status !== 204) ++reportsRefused;
    },
    onUpload: (ms, status) => {
      uploads.push(ms);
      if (status === 200) ++taken;
      else refusals.set(status, (refusals.get(status) ?? 0) + 1);
    },
  });
  const began = Date.now();
  await Promise.all(Array.from({ length: booths }, (_, i) => booth(i)));
  const elapsed = (Date.now() - began) / 1000;
  const perNode = nodes.map((node, i) => ({
    cpu: cpuSeconds(node.child.pid) - before[i],
    peakMiB: memoryKiB(node.child.pid, 'VmHWM') / 1024,
  }));
  const othersCpu = others.map((other, i) => `${other.name} ${(treeCpu(other.pid) - othersBefore[i]).toFixed(1)} s`);
  reports.sort((a, b) => a - b);
  uploads.sort((a, b) => a - b);
  const figure = (sorted, share) => (sorted.length ? percentile(sorted, share).toFixed(1) : '–');
  const mark = (sorted) => (sorted.length && percentile(sorted, 0.99) < goalMs ? 'met' : 'missed');
  const offeredCount = uploads.length;
  console.log(`${label}:\n` +
    `  reports: ${reports.length} (${reportsRefused} refused), p50 ${figure(reports, 0.5)} ms, p99 ${figure(reports, 0.99)} ms ` +
    `(goal < ${goalMs} ms, ${mark(reports)})\n` +
    `  uploads: ${offeredCount} (${offeredCount - taken} refused${refusals.size ? `: ${[...refusals].map(([s, n]) => `${n} × ${s || 'no answer'}`).join(', ')}` : ''}), ` +
    `p50 ${figure(uploads, 0.5)} ms, p99 ${figure(uploads, 0.99)} ms (goal < ${goalMs} ms, ${mark(uploads)})\n` +
    `  photos: ${(taken / elapsed).toFixed(2)}/s taken of ${(offeredCount / elapsed).toFixed(2)}/s offered (${taken} of ` +
    `${offeredCount} in ${elapsed.toFixed(1)} s; ${stored(photos)} in the photo folder)\n` +
    perNode.map((node, i) => `  node${nodes.length > 1 ? ` ${String.fromCharCode(97 + i)}` : ''}: ` +
      `${node.cpu.toFixed(1)} CPU s, peak RSS ${node.peakMiB.toFixed(0)} MiB`).join('\n') +
    (othersCpu.length ? `\n  beside: ${othersCpu.join(', ')} CPU` : ''));
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-nodes-'));
// nginx's workers run as an unprivileged user.
fs.chmodSync(scratch, 0o755);
const cores = allowedCores();
console.log(`${booths} booths reporting every ${reportEvery / 1000} s, ${uploaders} of them uploading an 8 MiB photo every ` +
  `${photoEvery / 1000} s (${offered.toFixed(2)} photos/s offered); ${seconds} s a run, on ${cores.count} cores (CPUs ${cores.list})`);
try {
  {
    const dir = path.join(scratch, 'files');
    fs.mkdirSync(dir);
    const node = await startNode(dir, {});
    try {
      await load('(a) one node, state in files', node, [node], path.join(dir, 'photos'));
    } finally {
      await node.stop();
    }
  }
  {
    const postgres = await startPostgres();
    const dir = path.join(scratch, 'database');
    fs.mkdirSync(dir);
    try {
      const node = await startNode(dir, { MIRELO_DATABASE_URL: postgres.url });
      try {
        await load('(b) one node, state in PostgreSQL', node, [node], path.join(dir, 'photos'), [{ name: 'PostgreSQL', pid: postgres.pid }]);
      } finally {
        await node.stop();
      }
    } finally {
      await postgres.stop();
    }
  }
  {
    const postgres = await startPostgres();
    const sitePort = await freePort();
    const [a, b] = ['a', 'b'].map((name) => path.join(scratch, name));
    fs.mkdirSync(path.join(a, 'photos'), { recursive: true });
    fs.mkdirSync(b);
    fs.symlinkSync(path.join(a, 'photos'), path.join(b, 'photos'));
    const nodes = [];
    let front;
    try {
      const env = { MIRELO_DATABASE_URL: postgres.url };
      nodes.push(...await Promise.all([a, b].map((dir) => startNode(dir, env, sitePort))));
      if (nodes[0].token !== nodes[1].token) throw new Error('the two nodes hold different sync keys');
      front = await startFront(path.join(scratch, 'front'), sitePort, nodes);
      await load('(c) two nodes on one PostgreSQL behind nginx (round robin, plain HTTP)',
        { port: front.port, host: `127.0.0.1:${front.port}` }, nodes, path.join(a, 'photos'),
        [{ name: 'nginx', pid: front.child.pid }, { name: 'PostgreSQL', pid: postgres.pid }]);
    } finally {
      await front?.stop();
      for (const node of nodes) await node.stop();
      await postgres.stop();
    }
  }
} finally {
  fs.rmSync(scratch, { recursive: true, force: true });
}
