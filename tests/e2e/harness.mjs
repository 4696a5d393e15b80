// Shared by the page tests: starts the real service on a free port with a temporary data
// directory, drives Debian's chromium through playwright-core, and keeps screenshots.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { PNG } from 'pngjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const buildDir = process.env.MIRELO_BUILD_DIR || path.join(root, 'build');
export const outputDir = path.join(root, 'test-output');

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/**
 * Starts Mirelo-Service (or the backend build) and waits for GET /api/ready. With `state`, the
 * data directory starts with that state.json (events with their papers).
 * @param {{backend?: boolean, binary?: string, dataDir?: string, env?: Record<string,string>,
 *          state?: object}} options
 */
export async function startService(options = {}) {
  const binary = options.binary ||
    path.join(buildDir, 'service', options.backend ? 'Mirelo-Service-backend' : 'Mirelo-Service');
  const port = await freePort();
  const dataDir = options.dataDir || mkdtempSync(path.join(os.tmpdir(), 'mirelo-e2e-'));
  if (options.state) {
    writeFileSync(path.join(dataDir, 'state.json'), JSON.stringify(options.state), { mode: 0o600 });
  }
  const child = spawn(binary, [], {
    env: { ...process.env, MIRELO_PORT: String(port), MIRELO_DATA: dataDir, MIRELO_NO_OPEN: '1', ...options.env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  const origin = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 15000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`service exited ${child.exitCode}: ${log}`);
    try {
      const answer = await fetch(`${origin}/api/ready`);
      if (answer.status === 204) break;
    } catch { /* not listening yet */ }
    if (Date.now() > deadline) throw new Error(`service did not become ready: ${log}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const page = await (await fetch(`${origin}/standalone`)).text();
  const token = (page.match(/[0-9a-f]{32}/) || [''])[0];
  return {
    origin, port, dataDir, token, child,
    get log() { return log; },
    /** A GET answer's status and parsed JSON body. */
    async getJSON(pathname) {
      const answer = await fetch(origin + pathname);
      return { status: answer.status, body: await answer.json().catch(() => null) };
    },
    /** A POST as the pages send it. */
    post(pathname, body, headers = {}) {
      return fetch(origin + pathname, {
        method: 'POST',
        headers: { Origin: origin, 'X-Mirelo-Token': token, ...headers },
        body,
      });
    },
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((resolve) => child.once('exit', resolve));
      }
      if (!options.dataDir) rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

/** Launches headless chromium, kept off the network. */
export async function launchBrowser() {
  const userDataDir = mkdtempSync(path.join(os.tmpdir(), 'mirelo-chromium-'));
  const browser = await chromium.launch({
    executablePath: process.env.MIRELO_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-dev-shm-usage'],
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    rmSync(userDataDir, { recursive: true, force: true });
  };
  return browser;
}

/** Saves a screenshot under test-output/ and returns its path. */
export async function screenshot(page, name) {
  mkdirSync(outputDir, { recursive: true });
  const file = path.join(outputDir, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

/** Fails the test with the page's own errors, which otherwise pass unseen. */
export function collectPageErrors(page) {
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  return errors;
}

/**
 * Opens a page of the service in a fresh browser context (its own storage), collecting the
 * page's errors. `storage` carries local storage entries set before the page's scripts run.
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
  const page = await context.newPage();
  const errors = collectPageErrors(page);
  const dialogs = collectDialogs(page);
  await page.goto(service.origin + pathname);
  return { context, page, errors, dialogs };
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

/**
 * Why page tests cannot run yet: the first of the GET routes that the service does not answer
 * with 200, or '' when all answer.
 */
export async function missingRoutes(service, paths) {
  for (const pathname of paths) {
    const { status } = await service.getJSON(pathname);
    if (status !== 200) return `the service does not answer GET ${pathname} yet (${status})`;
  }
  return '';
}

/** Polls until `check` returns a truthy value; fails with `what` after `timeout` ms. */
export async function eventually(check, what, timeout = 30000) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

export { writeFileSync };
