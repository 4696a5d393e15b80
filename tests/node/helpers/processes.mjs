// Starting and stopping the real service binaries and the workbench simulator, and talking raw
// HTTP to the service as its pages do.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

export const SOURCE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const BUILD_DIR = process.env.MIRELO_BUILD_DIR ?? path.join(SOURCE_DIR, 'build');
// The port the simulator-bound test programs of this build are bound to.
export const SIMULATOR_PORT = (() => {
  try {
    return Number(fs.readFileSync(path.join(BUILD_DIR, 'simulator-port'), 'utf8').trim());
  } catch {
    return 18443;
  }
})();

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` until it returns a truthy value; fails after `timeout` ms with `what`.
export async function waitFor(probe, what, timeout = 60_000, every = 50) {
  const giveUp = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > giveUp) throw new Error(`timed out waiting for ${what}`);
    await sleep(every);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

// The request token as the service writes it into a page, whatever the page calls its constant.
// The benchmarks use it too (bench/common.bash), so that tests and benchmarks find it alike.
export function pageToken(html) {
  const match = /"([0-9a-f]{32})"/.exec(html);
  if (!match) throw new Error('no request token in the page');
  return match[1];
}

// ---- Workbench simulator ----------------------------------------------------------------------------

export class Simulator {
  static async start() {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-sim-'));
    // Another test file may hold the fixed port; wait for it instead of failing.
    const child = spawn(process.execPath, [path.join(SOURCE_DIR, 'tools/workbench-sim/server.mjs'),
      '--port', String(SIMULATOR_PORT), '--dir', dir, '--wait-port', '900'], { stdio: ['ignore', 'pipe', 'pipe'] });
    let errors = '';
    child.stderr.on('data', (part) => { errors += part; });
    const line = await new Promise((resolve, reject) => {
      const lines = readline.createInterface({ input: child.stdout });
      lines.once('line', resolve);
      child.once('exit', (code) => reject(new Error(`workbench simulator exited ${code}: ${errors}`)));
    });
    const info = JSON.parse(line);
    const simulator = new Simulator(child, dir, info);
    return simulator;
  }

  constructor(child, dir, info) {
    this.child = child;
    this.dir = dir;
    this.origin = info.origin;
    this.control = info.control;
    this.caFile = info.caFile;
  }

  async call(method, route, body) {
    const response = await fetch(this.control + route, {
      method, body: body === undefined ? undefined : JSON.stringify(body),
    });
    const value = await response.json();
    if (!response.ok) throw new Error(`simulator ${route}: ${JSON.stringify(value)}`);
    return value;
  }

  reset() { return this.call('POST', '/reset'); }
  rules(rules) { return this.call('POST', '/rules', rules); }
  configure(changes) { return this.call('POST', '/config', changes); }
  album() { return this.call('GET', '/album'); }
  seedAlbum(photos) { return this.call('POST', '/album', { photos }); }
  // Requests received, optionally only those whose path below /mirelo-client starts with `prefix`.
  async requests(prefix = '') {
    const all = await this.call('GET', '/requests');
    return all.filter((r) => r.path.startsWith('/mirelo-client' + prefix));
  }

  async stop() {
    await stopChild(this.child);
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// ---- The service ---------------------------------------------------------------------------------------

export class Service {
  // `program`: "Mirelo-Service-sim" (client) or "Mirelo-Service-backend-sim".
  static async start({ program = 'Mirelo-Service-sim', dataDir, caFile, env = {} } = {}) {
    const dir = dataDir ?? fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-data-'));
    const port = await freePort();
    const child = spawn(path.join(BUILD_DIR, 'service', program), [], {
      stdio: ['ignore', 'ignore', 'pipe'],
      env: { ...process.env, MIRELO_DATA: dir, MIRELO_PORT: String(port), MIRELO_NO_OPEN: '1', ...(caFile ? { SSL_CERT_FILE: caFile } : {}), ...env },
    });
    let errors = '';
    child.stderr.on('data', (part) => { errors += part; });
    const service = new Service(child, dir, port);
    await waitFor(async () => {
      if (child.exitCode !== null) throw new Error(`service exited ${child.exitCode}: ${errors}`);
      try {
        return (await service.get('/api/ready')).status === 204;
      } catch {
        return false;
      }
    }, 'the service to be ready', 30_000);
    service.token = pageToken((await service.get('/standalone')).text);
    return service;
  }

  constructor(child, dir, port) {
    this.child = child;
    this.dir = dir;
    this.port = port;
    this.host = `127.0.0.1:${port}`;
    this.token = '';
  }

  // One raw HTTP exchange. `body`: a Buffer, a text, or a value sent as JSON. `signal` aborts it.
  request(method, route, { body, headers = {}, signal } = {}) {
    let payload = body;
    if (payload !== undefined && !Buffer.isBuffer(payload) && typeof payload !== 'string') payload = JSON.stringify(payload);
    const allHeaders = { Host: this.host, ...headers };
    if (method === 'POST') {
      allHeaders.Origin ??= `http://${this.host}`;
      allHeaders['X-Mirelo-Token'] ??= this.token;
    }
    if (payload !== undefined) allHeaders['Content-Length'] = Buffer.byteLength(payload);
    return new Promise((resolve, reject) => {
      const outgoing = http.request({ host: '127.0.0.1', port: this.port, method, path: route, headers: allHeaders, signal, agent: false },
        (response) => {
          const parts = [];
          response.on('data', (part) => parts.push(part));
          response.on('end', () => {
            const bytes = Buffer.concat(parts);
            const text = bytes.toString('utf8');
            let json;
            try {
              json = JSON.parse(text);
            } catch {
              json = undefined;
            }
            resolve({ status: response.statusCode, headers: response.headers, bytes, text, json });
          });
          response.on('error', reject);
        });
      outgoing.on('error', reject);
      outgoing.end(payload);
    });
  }

  get(route, options) { return this.request('GET', route, options); }
  post(route, body, options = {}) { return this.request('POST', route, { ...options, body }); }

  login(username = 'demo', password = 'demo') {
    return this.post('/api/account/login', { username, password });
  }

  async stop() {
    await stopChild(this.child);
  }

  async remove() {
    await this.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// ---- Photos --------------------------------------------------------------------------------------------

// A baseline JPEG of width × height made by cjpeg from a colour gradient.
export function makeJPEG(width, height, seed = 0) {
  const header = Buffer.from(`P6\n${width} ${height}\n255\n`);
  const pixels = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = (y * width + x) * 3;
      pixels[at] = (x * 255 / width + seed * 37) & 255;
      pixels[at + 1] = (y * 255 / height) & 255;
      pixels[at + 2] = ((x ^ y) + seed * 11) & 255;
    }
  }
  return execFileSync('cjpeg', ['-quality', '90'], { input: Buffer.concat([header, pixels]), maxBuffer: 256 * 1024 * 1024 });
}

// The width and height a JPEG's frame header declares.
export function jpegSize(bytes) {
  let at = 2;
  while (at + 9 < bytes.length) {
    if (bytes[at] !== 0xff) throw new Error('not a JPEG marker');
    const marker = bytes[at + 1];
    const length = bytes.readUInt16BE(at + 2);
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      return { height: bytes.readUInt16BE(at + 5), width: bytes.readUInt16BE(at + 7), offset: at + 5 };
    }
    at += 2 + length;
  }
  throw new Error('no frame header');
}

// A small JPEG whose header claims width × height: readable header, far too little data.
export function jpegClaiming(width, height) {
  const bytes = Buffer.from(makeJPEG(16, 16));
  const { offset } = jpegSize(bytes);
  bytes.writeUInt16BE(height, offset);
  bytes.writeUInt16BE(width, offset + 2);
  return bytes;
}

// Writes a history photo (and its sidecar when `event` is given) as the history routes would.
export function putPhoto(dataDir, name, bytes, { event, mtime } = {}) {
  const folder = path.join(dataDir, 'history');
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  if (event !== undefined) fs.writeFileSync(path.join(folder, name + '.event'), event);
  fs.writeFileSync(path.join(folder, name), bytes);
  if (mtime) fs.utimesSync(path.join(folder, name), mtime, mtime);
}
