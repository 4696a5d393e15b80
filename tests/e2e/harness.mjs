// Shared by the page tests: starts the real service on a free port with a temporary data
// directory, drives Debian's chromium through playwright-core, and keeps screenshots.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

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
 * Starts Mirelo-Service (or the backend build) and waits for GET /api/ready.
 * @param {{backend?: boolean, binary?: string, dataDir?: string, env?: Record<string,string>}} options
 */
export async function startService(options = {}) {
  const binary = options.binary ||
    path.join(buildDir, 'service', options.backend ? 'Mirelo-Service-backend' : 'Mirelo-Service');
  const port = await freePort();
  const dataDir = options.dataDir || mkdtempSync(path.join(os.tmpdir(), 'mirelo-e2e-'));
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

export { writeFileSync };
