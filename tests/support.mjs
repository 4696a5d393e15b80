// What the node and page tests (and the benchmarks written in JavaScript) share: starting the real
// service programs and the workbench simulator, raw HTTP as the pages send it, chromium through
// playwright-core with the page helpers, and small picture fixtures.
//
//   const service = await Service.start({ state });          // Mirelo-Service, temporary data
//   const { simulator, service } = await startWithSimulator(); // Mirelo-Service-sim + simulator
//   const browser = await launchBrowser();
//   const { page, errors, dialogs, context } = await openPage(browser, service, '/standalone');
//   ...
//   await service.remove(); await simulator.stop(); await browser.close();
//
// A page test file sets all of that up once, stopped after its tests, with
//   const { service, browser } = await pageSuite({ state, routes: ['/api/preferences'] });
//
// From a shell: `node tests/support.mjs token PORT` prints the request token of the service
// listening on 127.0.0.1:PORT.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { after } from 'node:test';
import { chromium } from 'playwright-core';
import { PNG } from 'pngjs';

export const SOURCE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const BUILD_DIR = process.env.MIRELO_BUILD_DIR || path.join(SOURCE_DIR, 'build');
export const OUTPUT_DIR = path.join(SOURCE_DIR, 'test-output');
// The port the simulator-bound programs of this build are bound to (configured per build folder).
export const SIMULATOR_PORT = (() => {
  try {
    return Number(fs.readFileSync(path.join(BUILD_DIR, 'simulator-port'), 'utf8').trim());
  } catch {
    return 18443;
  }
})();

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Polls `probe` until it returns a truthy value; a throw ends the wait. Fails after `timeout` ms. */
export async function waitFor(probe, what, timeout = 60_000, every = 50) {
  const giveUp = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > giveUp) throw new Error(`timed out waiting for ${what}`);
    await sleep(every);
  }
}

/** Polls `check` until it returns a truthy value, retrying through throws; fails after `timeout` ms. */
export async function eventually(check, what, timeout = 30_000) {
  const giveUp = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > giveUp) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(50);
  }
}

export function freePort() {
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

/** The request token a page carries in its <meta name="mirelo-token">, where the service writes it. */
export function metaToken(html) {
  const match = /<meta name="mirelo-token" content="([^"]*)">/.exec(html);
  if (!match) throw new Error('no mirelo-token meta tag in the page');
  return match[1];
}

/** The request token of the service on `port`, read from one of its pages. */
export async function pageToken(port) {
  return metaToken(await (await fetch(`http://127.0.0.1:${port}/standalone`)).text());
}

// ---- Workbench simulator ------------------------------------------------------------------------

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
    return new Simulator(child, dir, JSON.parse(line));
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

// ---- The service --------------------------------------------------------------------------------

export class Service {
  /**
   * Starts a service program on a free port and waits until GET /api/ready answers 204; then
   * reads its request token. The program is Mirelo-Service, or Mirelo-Service-backend with
   * `backend`; with `simulator` its build bound to that workbench simulator (the `-sim` program,
   * trusting the simulator's CA). `program` names another program of the build's service folder.
   * `dataDir` defaults to a new temporary folder; `state` is written into it as state.json first.
   * With `camera` the program runs from a temporary folder of its own with the fake camera tool
   * as its USB/gphoto2 (the service looks for the tool beside its real executable); `env` then
   * also steers the tool (FAKE_CAMERA_*, see tools/fake-camera).
   * @param {{backend?: boolean, simulator?: Simulator, program?: string, dataDir?: string,
   *          state?: object, env?: Record<string, string>, camera?: boolean}} options
   */
  static async start({ backend = false, simulator, program, dataDir, state, env = {}, camera = false } = {}) {
    const name = program || (backend ? 'Mirelo-Service-backend' : 'Mirelo-Service') + (simulator ? '-sim' : '');
    const dir = dataDir ?? fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-data-'));
    if (state) fs.writeFileSync(path.join(dir, 'state.json'), JSON.stringify(state), { mode: 0o600 });
    const programDir = camera ? withFakeCamera(name) : null;
    const executable = programDir ? path.join(programDir, name) : path.join(BUILD_DIR, 'service', name);
    const service = new Service(null, dir, await freePort());
    service.programDir = programDir;
    service.launch = async () => {
      const child = spawn(executable, [], {
        stdio: ['ignore', 'ignore', 'pipe'],
        env: {
          ...process.env, MIRELO_DATA: dir, MIRELO_PORT: String(service.port), MIRELO_NO_OPEN: '1',
          ...(simulator ? { SSL_CERT_FILE: simulator.caFile } : {}), ...env,
        },
      });
      service.child = child;
      child.stderr.on('data', (part) => { service.log += part; });
      await waitFor(async () => {
        if (child.exitCode !== null) throw new Error(`${name} exited ${child.exitCode}: ${service.log}`);
        try {
          return (await service.get('/api/ready')).status === 204;
        } catch {
          return false;
        }
      }, `${name} to be ready`, 30_000);
      service.token = await pageToken(service.port);
    };
    await service.launch();
    return service;
  }

  constructor(child, dir, port) {
    this.child = child;
    this.dir = dir;
    this.port = port;
    this.host = `127.0.0.1:${port}`;
    this.origin = `http://${this.host}`;
    this.token = '';
    /** Starts the program and waits until it is ready (set by Service.start). */
    this.launch = async () => {};
    /** The program's own folder when it runs with the fake camera. */
    this.programDir = null;
    /** What the program wrote to its standard error. */
    this.log = '';
  }

  /** The data directory. */
  get dataDir() { return this.dir; }

  // One raw HTTP exchange. `body`: a Buffer, a text, or a value sent as JSON. `signal` aborts it.
  // A POST carries the page's origin and token unless `headers` says otherwise.
  request(method, route, { body, headers = {}, signal } = {}) {
    let payload = body;
    if (payload !== undefined && !Buffer.isBuffer(payload) && typeof payload !== 'string') payload = JSON.stringify(payload);
    const allHeaders = { Host: this.host, ...headers };
    if (method === 'POST') {
      allHeaders.Origin ??= this.origin;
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

  /** A GET answer's status and parsed JSON body (null when it is not JSON). */
  async getJSON(route) {
    const { status, json } = await this.get(route);
    return { status, body: json ?? null };
  }

  /** Fails unless every GET route answers 200: a page test must not pass over a broken route. */
  async requireRoutes(routes) {
    for (const route of routes) {
      const { status } = await this.get(route);
      if (status !== 200) throw new Error(`the service does not answer GET ${route} (${status})`);
    }
  }

  login(username = 'demo', password = 'demo') {
    return this.post('/api/account/login', { username, password });
  }

  /** Stops the program; the data directory stays for a restart. */
  async stop() {
    await stopChild(this.child);
  }

  /**
   * Ends the program with `signal` (SIGKILL: as a crash would) and starts it again on the same
   * port and data directory, as the desktop shell does; it then has a new token.
   */
  async restart(signal = 'SIGKILL') {
    const { child } = this;
    if (child.exitCode === null && child.signalCode === null) {
      await new Promise((resolve) => {
        child.once('exit', resolve);
        child.kill(signal);
      });
    }
    await this.launch();
  }

  /** Stops the program and deletes its data directory. */
  async remove() {
    await this.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
    if (this.programDir) fs.rmSync(this.programDir, { recursive: true, force: true });
  }

  /** The camera tool processes the running program started: [{pid, args}]. */
  cameraProcesses() {
    let listing = '';
    try {
      listing = execFileSync('ps', ['-o', 'pid=,args=', '--ppid', String(this.child.pid)], { encoding: 'utf8' });
    } catch {
      return []; // ps exits 1 when there is none
    }
    return listing.split('\n').map((line) => /^\s*(\d+)\s+(.*)$/.exec(line)).filter(Boolean)
      .map((match) => ({ pid: Number(match[1]), args: match[2] })).filter((entry) => entry.args.includes('gphoto2'));
  }
}

/**
 * A temporary folder holding a link (or copy) of the build's program `name` and USB/gphoto2
 * pointing at the fake camera tool, with the driver folders the service names to the tool.
 */
function withFakeCamera(name) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-program-'));
  const program = path.join(BUILD_DIR, 'service', name);
  try {
    fs.linkSync(program, path.join(folder, name));
  } catch {
    fs.copyFileSync(program, path.join(folder, name));
    fs.chmodSync(path.join(folder, name), 0o755);
  }
  for (const driver of ['camlibs', 'iolibs']) fs.mkdirSync(path.join(folder, 'USB', driver), { recursive: true });
  fs.symlinkSync(path.join(BUILD_DIR, 'tools/fake-camera/mirelo-fake-camera'), path.join(folder, 'USB/gphoto2'));
  return folder;
}

/** The workbench simulator and the simulator-bound service talking to it. */
export async function startWithSimulator(options = {}) {
  const simulator = await Simulator.start();
  try {
    return { simulator, service: await Service.start({ ...options, simulator }) };
  } catch (error) {
    await simulator.stop();
    throw error;
  }
}

// ---- Pages in chromium --------------------------------------------------------------------------

/**
 * Launches Debian's chromium, headless and kept off the network. `args` adds switches, such as
 * chromium's fake capture device (fakeCameraArgs).
 */
export async function launchBrowser({ args = [] } = {}) {
  return chromium.launch({
    executablePath: process.env.MIRELO_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-dev-shm-usage', ...args],
  });
}

/**
 * Chromium switches for a fake video device that answers without asking; with `file` (a .y4m
 * or .mjpeg) it plays that file in a loop instead of its own test pattern.
 */
export function fakeCameraArgs(file) {
  return ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    ...(file ? [`--use-file-for-fake-video-capture=${file}`] : [])];
}

/** On the shooting page, once its paper is ready: finds the (fake) video device and connects it. */
export async function connectVideoDevice(page) {
  const text = (selector) => page.locator(selector).innerText();
  await eventually(async () => (await text('#slotInfo')).includes('个窗口'), 'paper ready');
  await page.locator('.otherSources summary').click();
  await page.locator('#scan').click();
  await eventually(async () => (await text('#message')).startsWith('检测到 1 个视频设备'), 'device found');
  await page.locator('#uvcConnect').click();
  await eventually(async () => (await page.locator('#cameraStatus').textContent()) === '视频设备 · 已连接', 'video live');
}

/**
 * A Y4M video (4:2:0) of `frames`, each {left, right} RGB colours filling the left and the
 * right half of a width × height picture, played at `fps`.
 */
export function y4mVideo(width, height, frames, fps = 1) {
  const yuv = ([r, g, b]) => [
    Math.round(0.299 * r + 0.587 * g + 0.114 * b),
    Math.round(128 - 0.168736 * r - 0.331264 * g + 0.5 * b),
    Math.round(128 + 0.5 * r - 0.418688 * g - 0.081312 * b),
  ].map((v) => Math.max(0, Math.min(255, v)));
  const parts = [Buffer.from(`YUV4MPEG2 W${width} H${height} F${fps}:1 Ip A1:1 C420jpeg\n`)];
  for (const { left, right } of frames) {
    const [l, r] = [yuv(left), yuv(right)];
    const luma = Buffer.alloc(width * height);
    for (let y = 0; y < height; y++) for (let x = 0; x < width; x++) luma[y * width + x] = x < width / 2 ? l[0] : r[0];
    const cw = width / 2;
    const ch = height / 2;
    const u = Buffer.alloc(cw * ch);
    const v = Buffer.alloc(cw * ch);
    for (let y = 0; y < ch; y++) {
      for (let x = 0; x < cw; x++) {
        u[y * cw + x] = x < cw / 2 ? l[1] : r[1];
        v[y * cw + x] = x < cw / 2 ? l[2] : r[2];
      }
    }
    parts.push(Buffer.from('FRAME\n'), luma, u, v);
  }
  return Buffer.concat(parts);
}

/** Gives the page `canvasPixels(canvas)`: a canvas's RGBA bytes, read through a plain 2D copy. */
export function addCanvasPixels(page) {
  return page.evaluate(() => {
    window.canvasPixels = (canvas) => {
      const copy = document.createElement('canvas');
      copy.width = canvas.width;
      copy.height = canvas.height;
      const context = copy.getContext('2d');
      context.drawImage(canvas, 0, 0);
      return context.getImageData(0, 0, copy.width, copy.height).data;
    };
  });
}

/**
 * RGB at pixel `points` of a picture in the page: the shot at an index of the shooting page (drawn
 * at its size as shown), or the picture at an address (a saved photo's).
 */
export function pictureColours(page, source, points) {
  return page.evaluate(async ({ source, points }) => {
    const picture = typeof source === 'number' ? MireloCapture.picture(source)
      : await createImageBitmap(await (await fetch(source)).blob());
    const size = typeof source === 'number' ? MireloCapture.size(source) : picture;
    const canvas = document.createElement('canvas');
    canvas.width = size.width;
    canvas.height = size.height;
    const context = canvas.getContext('2d');
    context.drawImage(picture, 0, 0, size.width, size.height);
    return points.map(([x, y]) => [...context.getImageData(Math.floor(x), Math.floor(y), 1, 1).data.slice(0, 3)]);
  }, { source, points });
}

/** The number of records in an IndexedDB object store of the page's origin (0 without the store). */
export function storedCount(page, database, store) {
  return page.evaluate(({ database, store }) => new Promise((resolve, reject) => {
    const request = indexedDB.open(database);
    request.onerror = () => reject(request.error);
    request.onsuccess = () => {
      const db = request.result;
      if (!db.objectStoreNames.contains(store)) {
        db.close();
        resolve(0);
        return;
      }
      const count = db.transaction(store).objectStore(store).count();
      count.onsuccess = () => {
        db.close();
        resolve(count.result);
      };
    };
  }), { database, store });
}

/** Saves a screenshot under test-output/ and returns its path. */
export async function screenshot(page, name) {
  fs.mkdirSync(OUTPUT_DIR, { recursive: true });
  const file = path.join(OUTPUT_DIR, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

/** Collects the page's own errors, which otherwise pass unseen; tests expect none. */
export function collectPageErrors(page) {
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  return errors;
}

/**
 * What a page test file shares, started at once and stopped after its tests: a service (the
 * options of Service.start: `state`, `backend`, `camera`, `env`; none with `service: false`), with
 * `simulator` a workbench simulator it is bound to, and a browser (`browserArgs`). `seed(service)`
 * may put files into the data folder; then every GET route in `routes` must answer 200, so that a
 * page test does not pass over a broken route. Await it at the top of the file, before the first
 * test: a test registered earlier starts while it waits, and the stop would come too late.
 * @param {{state?: object, routes?: string[], backend?: boolean, camera?: boolean, simulator?: boolean,
 *          env?: Record<string, string>, service?: boolean, seed?: (service: Service) => void | Promise<void>, browserArgs?: string[]}} options
 * @returns {Promise<{service: Service | null, simulator: Simulator | null, browser: import('playwright-core').Browser}>}
 */
export async function pageSuite({ state, routes = [], backend = false, camera = false, simulator = false,
  env = {}, service = true, seed, browserArgs = [] } = {}) {
  const suite = { service: null, simulator: null, browser: null };
  const stop = async () => {
    const { browser, service: started, simulator: running } = suite;
    Object.assign(suite, { service: null, simulator: null, browser: null });
    await browser?.close();
    await started?.remove();
    await running?.stop();
  };
  after(stop);
  try {
    if (simulator) suite.simulator = await Simulator.start();
    if (service) suite.service = await Service.start({ state, backend, camera, env, simulator: suite.simulator ?? undefined });
    if (seed) await seed(suite.service);
    suite.browser = await launchBrowser({ args: browserArgs });
    if (routes.length) await suite.service.requireRoutes(routes);
  } catch (error) {
    await stop();
    throw error;
  }
  return suite;
}

/**
 * Records every alert/confirm message and answers it from `dialogs.answers` (a queue of
 * true/false; empty means accept).
 */
export function collectDialogs(page) {
  const dialogs = { messages: [], answers: [] };
  page.on('dialog', async (dialog) => {
    dialogs.messages.push(dialog.message());
    const answer = dialogs.answers.length ? dialogs.answers.shift() : true;
    await (answer ? dialog.accept() : dialog.dismiss());
  });
  return dialogs;
}

/**
 * Opens a page of the service in a fresh browser context (its own storage), collecting the
 * page's errors and dialogs. `storage` carries local storage entries set before the page's
 * scripts first run; `shell` installs a scripted desktop shell (`scriptShell`). A console error
 * counts as a page error unless one of `expectErrors` (regular expressions) matches its text and,
 * after it, the address it came from in brackets: a test that provokes a failure expects the page
 * (or the browser, for an answer outside 2xx) to report it.
 */
export async function openPage(browser, service, pathname, options = {}) {
  const context = await browser.newContext({ viewport: options.viewport || { width: 1440, height: 900 } });
  if (options.storage) {
    await context.addInitScript((entries) => {
      if (sessionStorage.getItem('mirelo-test-seeded')) return;
      sessionStorage.setItem('mirelo-test-seeded', '1');
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, options.storage);
  }
  if (options.shell) await scriptShell(context, options.shell);
  const page = await context.newPage();
  const errors = collectPageErrors(page);
  const expected = options.expectErrors || [];
  page.on('console', (message) => {
    const { url } = message.location();
    // The browser asks for /favicon.ico on its own; the pages name no icon.
    if (message.type() !== 'error' || url.endsWith('/favicon.ico')) return;
    const reported = `${message.text()}${url ? ` (${url.replace(service.origin, '')})` : ''}`;
    if (!expected.some((pattern) => pattern.test(reported))) errors.push(`console: ${reported}`);
  });
  const dialogs = collectDialogs(page);
  await page.goto(service.origin + pathname);
  return { context, page, errors, dialogs };
}

/**
 * Installs a scripted desktop shell in the context's pages before their scripts run: the
 * `permissions` message handler, answering one promise per message. `script` maps an action to
 * {reply}, {error} (the shell's error text), {hold: true} (left pending; settle it with
 * `settleShell`) or a list of those used one per call (the last one repeats); an action not in the
 * script gets {}. A printPhoto answered with a printer asks the service and counts the print as
 * the shell does. In the page, `mireloShell.calls` records every message and `mireloShell.script`
 * may be changed.
 */
export async function scriptShell(context, script = {}) {
  await context.addInitScript((initial) => {
    const calls = [];
    const table = { ...initial };
    // As the shell does around lp: the service's word before a print, and its count after.
    const ledgered = async (message, reply) => {
      const printer = reply?.printer;
      if (message.action !== 'printPhoto' || typeof printer !== 'string' || !printer) return reply;
      const token = document.querySelector('meta[name="mirelo-token"]')?.getAttribute('content') ?? '';
      const post = (route, body) => fetch(route, {
        method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Mirelo-Token': token }, body: JSON.stringify(body),
      });
      const allowed = await post('/api/printer/print', { printer, copies: message.copies });
      if (!allowed.ok) throw new Error((await allowed.json()).error);
      await post('/api/printer/paper/count', { printer, copies: message.copies, photo: message.photoId });
      return reply;
    };
    const post = (message) => {
      const call = { message: JSON.parse(JSON.stringify(message)) };
      calls.push(call);
      return new Promise((resolve, reject) => {
        call.resolve = resolve;
        call.reject = (text) => reject(new Error(text));
        let entry = table[message.action];
        if (Array.isArray(entry)) entry = entry.length > 1 ? entry.shift() : entry[0];
        entry ??= { reply: {} };
        if (entry.hold) return;
        setTimeout(() => {
          if (entry.error !== undefined) call.reject(entry.error);
          else ledgered(message, entry.reply).then(resolve, (error) => call.reject(error.message));
        }, entry.delay || 0);
      });
    };
    Object.defineProperty(window, 'mireloShell', { value: { calls, script: table } });
    window.webkit = { messageHandlers: { permissions: { postMessage: post } } };
  }, script);
}

/** The messages the page sent to the scripted shell, optionally only those of `action`. */
export function shellMessages(page, action) {
  return page.evaluate((name) => mireloShell.calls.map((call) => call.message)
    .filter((message) => !name || message.action === name), action);
}

/** Settles the latest held message of `action` with {reply} or {error}. */
export function settleShell(page, action, outcome) {
  return page.evaluate(({ name, outcome }) => {
    const call = mireloShell.calls.findLast((entry) => entry.message.action === name);
    if (outcome.error !== undefined) call.reject(outcome.error);
    else call.resolve(outcome.reply);
  }, { name: action, outcome });
}

// ---- Pictures -----------------------------------------------------------------------------------

/**
 * A PNG paper: opaque `fill` with fully transparent windows {x, y, w, h}.
 * @returns {Buffer}
 */
export function paperPNG(width, height, windows = [], fill = [255, 255, 255]) {
  const png = new PNG({ width, height });
  for (let i = 0; i < width * height; i++) {
    png.data[i * 4] = fill[0];
    png.data[i * 4 + 1] = fill[1];
    png.data[i * 4 + 2] = fill[2];
    png.data[i * 4 + 3] = 255;
  }
  for (const r of windows) {
    for (let y = r.y; y < r.y + r.h; y++) {
      for (let x = r.x; x < r.x + r.w; x++) png.data[(y * width + x) * 4 + 3] = 0;
    }
  }
  return PNG.sync.write(png);
}

export function pngDataURL(buffer) {
  return 'data:image/png;base64,' + buffer.toString('base64');
}

/** A state.json with one event, 春季晚会 (`gala`), holding one single-window paper. */
export function galaState() {
  return {
    events: [{
      id: 'gala', name: '春季晚会', date: '2025-03-09', version: '2025-03-09T00:00:00Z',
      papers: [{ id: 'p1', name: '单窗相纸', data: pngDataURL(paperPNG(300, 200, [{ x: 20, y: 20, w: 260, h: 160 }])), version: 'v1' }],
    }],
    config: { server: '', token: '' },
    synced: '',
  };
}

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

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [command, port] = process.argv.slice(2);
  if (command !== 'token' || !/^\d+$/.test(port || '')) {
    console.error('usage: node tests/support.mjs token PORT');
    process.exit(2);
  }
  console.log(await pageToken(Number(port)));
}
