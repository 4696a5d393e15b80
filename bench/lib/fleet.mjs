// What the backend benchmarks share: a simulated booth, the cores they may run on, a process's
// processor time and memory, percentiles, and a throw-away PostgreSQL cluster.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const pgBin = '/usr/lib/postgresql/15/bin';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The process figures every benchmark reads live in process.mjs.
export { allowedCores, cpuSeconds, percentile } from './process.mjs';

/** A field of /proc/<pid>/status in KiB: VmRSS now, VmHWM the peak so far. */
export function memoryKiB(pid, field = 'VmRSS') {
  const match = new RegExp(`${field}:\\s+(\\d+)`).exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return match ? Number(match[1]) : 0;
}


export function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A PostgreSQL cluster in a temporary folder on a free port, as the C++ tests' PostgresServer
// makes it (initdb refuses root, so as root it is the postgres user's).
export async function startPostgres() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-pg-'));
  fs.chmodSync(dir, 0o777);
  const asServer = (command) => (process.getuid?.() === 0
    ? ['setpriv', ['--reuid=postgres', '--regid=postgres', '--clear-groups', '--', ...command]]
    : [command[0], command.slice(1)]);
  if (process.getuid?.() === 0) execFileSync('chown', ['postgres:postgres', dir]);
  execFileSync(...asServer([`${pgBin}/initdb`, '-D', `${dir}/data`, '-A', 'trust', '-U', 'mirelo', '--no-sync',
    '-E', 'UTF8', '--no-locale']), { stdio: 'ignore' });
  const port = await freePort();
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
    /** The postmaster's process id; its backends are its children. */
    pid: child.pid,
    async stop() {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGINT');
      await ended;
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// One request on a fresh connection, as a booth's sync makes it, with `host` as its Host; resolves
// with the status (0 when there was no answer) and the answer's bytes.
export function send(port, host, method, target, headers, body) {
  return new Promise((resolve) => {
    const request = http.request({ host: '127.0.0.1', port, method, path: target, agent: false,
      headers: { Host: host, ...(body ? { 'Content-Length': body.length } : {}), ...headers } },
    (response) => {
      const parts = [];
      response.on('data', (part) => parts.push(part));
      response.on('end', () => resolve({ status: response.statusCode, bytes: Buffer.concat(parts) }));
    });
    request.on('error', () => resolve({ status: 0, bytes: Buffer.alloc(0) }));
    request.end(body);
  });
}

/**
 * One simulated booth until `end`: a health report every `reportEvery` ms from `firstReport`, and
 * `photo` uploaded as event `bench`'s every `photoEvery` ms from `firstPhoto` (Infinity: none),
 * to `target` ({port, host}). `onReport`/`onUpload` get each request's milliseconds and status.
 */
export async function runBooth({ id, target, bearer, end, firstReport, reportEvery, firstPhoto = Infinity, photoEvery = 0,
  photo, onReport = () => {}, onUpload = () => {} }) {
  let nextReport = firstReport;
  let nextPhoto = firstPhoto;
  let shot = 0;
  const timed = async (request) => {
    const began = process.hrtime.bigint();
    const { status } = await request();
    return [Number(process.hrtime.bigint() - began) / 1e6, status];
  };
  while (Date.now() < end) {
    const now = Date.now();
    if (now >= nextReport) {
      nextReport += reportEvery;
      const report = Buffer.from(JSON.stringify({ boothId: id, name: id, version: 'bench', event: 'bench',
        camera: { state: 'running' }, printer: { state: 'unknown' }, backlog: { count: 0, bytes: 0 } }));
      onReport(...await timed(() => send(target.port, target.host, 'POST', '/api/report',
        { ...bearer, 'Content-Type': 'application/json' }, report)));
    }
    if (now >= nextPhoto) {
      nextPhoto += photoEvery;
      onUpload(...await timed(() => send(target.port, target.host, 'POST', `/api/upload/bench_${id}-${shot++}.jpg`, bearer, photo)));
    }
    await sleep(Math.max(0, Math.min(nextPhoto, nextReport, end) - Date.now()));
  }
}
