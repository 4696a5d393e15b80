// Drives the real desktop shell under Xvfb through Debian's WebKitWebDriver: the shell starts its
// real service, and page scripts run in its web view, where the bridge is the real one.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { PNG } from 'pngjs';
import { BUILD_DIR as buildDir, OUTPUT_DIR as outputDir, freePort, sleep, waitFor } from '../support.mjs';

// The build's shell unless MIRELO_SHELL_BINARY names another (an installed one); either way the
// service is the one beside it, as the shell finds it.
export const shellBinary = process.env.MIRELO_SHELL_BINARY || path.join(buildDir, 'desktop', 'Mirelo');
export const serviceBinary = fs.realpathSync(path.join(path.dirname(fs.realpathSync(shellBinary)), 'Mirelo-Service'));
// The port this build's shell starts its service on.
export const shellPort = (() => {
  try {
    return Number(fs.readFileSync(path.join(buildDir, 'shell-port'), 'utf8').trim());
  } catch {
    return 18776;
  }
})();
export const base = `http://127.0.0.1:${shellPort}/`;

export { sleep, waitFor };

/** Whether something accepts connections on 127.0.0.1:port. */
export function listening(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port }, () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

/** Processes whose executable is `binary`, optionally with `NAME=value` in their environment. */
export function processesOf(binary, environment) {
  const found = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (fs.readlinkSync(`/proc/${pid}/exe`) !== binary) continue;
      if (environment && !fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(environment)) continue;
      // A zombie has ended already.
      if (/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'latin1'))) continue;
      found.push(Number(pid));
    } catch { /* gone meanwhile, or not ours to read */ }
  }
  return found;
}

function onExit(child) {
  return child.exitCode !== null ? Promise.resolve() : new Promise((resolve) => child.once('exit', resolve));
}

/** An X server of our own; `display` is its name for DISPLAY. */
/** Removes a shell's user folder; its web processes outlive it for a moment and still write their caches. */
export async function removeShellHome(home) {
  for (let i = 0; i < 40; i++) {
    try {
      fs.rmSync(home, { recursive: true, force: true });
      return;
    } catch {
      await sleep(250);
    }
  }
}

export function startXvfb() {
  return startX('Xvfb', ['-screen', '0', '1280x900x24']);
}

// The dummy video driver's outputs are real RandR outputs, which GTK takes for monitors (a
// monitor xrandr --setmonitor makes on Xvfb's one output is not one to GTK).
const DUMMY_CONFIG = `Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 65536
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "1280x900" 96.0 1280 1320 1448 1616 900 903 913 930
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 2560 900
  EndSubSection
EndSection
`;

/**
 * An X server whose screen is two monitors of 1280 × 900 side by side, DUMMY0 at the left and
 * DUMMY1 at the right; `plug(on)` connects or disconnects the right one.
 */
export async function startTwoMonitorX() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-x-'));
  fs.writeFileSync(path.join(folder, 'xorg.conf'), DUMMY_CONFIG);
  const server = await startX('Xorg', ['-noreset', '-config', path.join(folder, 'xorg.conf'),
    '-logfile', path.join(folder, 'Xorg.log')]);
  const xrandr = (...args) => execFileSync('xrandr', args, { env: { ...process.env, DISPLAY: server.display } });
  xrandr('--addmode', 'DUMMY1', '1280x900');
  // A query after each change probes the outputs again: until then the server's answer to a
  // client that does not probe (GTK) still calls DUMMY1 disconnected.
  const plug = (on) => {
    xrandr(...(on ? ['--output', 'DUMMY1', '--mode', '1280x900', '--pos', '1280x0'] : ['--output', 'DUMMY1', '--off']));
    xrandr('--query');
  };
  xrandr('--fb', '2560x900', '--output', 'DUMMY0', '--mode', '1280x900', '--pos', '0x0');
  plug(true);
  return {
    ...server,
    plug,
    async stop() {
      await server.stop();
      fs.rmSync(folder, { recursive: true, force: true });
    },
  };
}

async function startX(program, args) {
  const child = spawn(program, ['-displayfd', '3', ...args, '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    child.once('exit', (code) => reject(new Error(`${program} exited ${code}: ${log}`)));
  });
  return {
    display: `:${number}`,
    async stop() { child.kill('SIGTERM'); await onExit(child); },
  };
}

/** The whole X screen: {width, height, pixel(x, y) → [r, g, b], png()}. */
export async function screenshot(display) {
  const chunks = [];
  const child = spawn('xwd', ['-root', '-silent', '-display', display], { stdio: ['ignore', 'pipe', 'ignore'] });
  child.stdout.on('data', (chunk) => chunks.push(chunk));
  await onExit(child);
  return new XwdImage(Buffer.concat(chunks));
}

// An xwd dump of a 24-bit TrueColor screen: a big-endian header, the colour map, then pixels of
// 24 or 32 bits in the server's byte order.
class XwdImage {
  constructor(file) {
    const field = (index) => file.readUInt32BE(index * 4);
    this.width = field(4);
    this.height = field(5);
    const bitsPerPixel = field(11);
    if (bitsPerPixel !== 32 && bitsPerPixel !== 24) throw new Error(`xwd: ${bitsPerPixel} bits per pixel`);
    this.file = file;
    this.step = bitsPerPixel / 8;
    this.leastFirst = field(7) === 0;
    this.bytesPerLine = field(12);
    this.pixels = field(0) + field(19) * 12;
  }

  pixel(x, y) {
    const at = this.pixels + y * this.bytesPerLine + x * this.step;
    const bytes = [this.file[at], this.file[at + 1], this.file[at + 2]];
    return this.leastFirst ? bytes.reverse() : this.step === 4 ? [this.file[at + 1], this.file[at + 2], this.file[at + 3]] : bytes;
  }

  png() {
    const image = new PNG({ width: this.width, height: this.height });
    for (let y = 0; y < this.height; y++) {
      for (let x = 0; x < this.width; x++) {
        const to = (y * this.width + x) * 4;
        const [red, green, blue] = this.pixel(x, y);
        image.data[to] = red;
        image.data[to + 1] = green;
        image.data[to + 2] = blue;
        image.data[to + 3] = 255;
      }
    }
    return image;
  }
}

export function savePng(image, name) {
  fs.mkdirSync(outputDir, { recursive: true });
  const file = path.join(outputDir, name);
  fs.writeFileSync(file, PNG.sync.write(image.png()));
  return file;
}

/**
 * WebKitWebDriver on an X server of its own, with a home folder of its own, so the shell's key
 * file, log and the service's data live in a temporary folder. The shells it starts inherit its
 * environment, `env` included. `shell` is the program they start (the build's shell by default).
 * With `twoMonitors` the X server is startTwoMonitorX's, and `plug` its.
 */
export async function startDriver({ env: extra = {}, shell = shellBinary, twoMonitors = false } = {}) {
  const xvfb = twoMonitors ? await startTwoMonitorX() : await startXvfb();
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-shell-'));
  const port = await freePort();
  const env = {
    ...process.env,
    ...extra,
    DISPLAY: xvfb.display,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_STATE_HOME: path.join(home, 'state'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    NO_AT_BRIDGE: '1',
    // Xvfb has no GPU: GTK's software GL takes seconds to start where its cairo renderer does not.
    GSK_RENDERER: 'cairo',
  };
  delete env.WAYLAND_DISPLAY;
  const child = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (chunk) => { log += chunk; });
  child.stderr.on('data', (chunk) => { log += chunk; });
  const origin = `http://127.0.0.1:${port}`;
  await waitFor(async () => {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${log}`);
    try { return (await fetch(`${origin}/status`)).ok; } catch { return false; }
  }, 'WebKitWebDriver');

  async function command(method, pathname, body) {
    const answer = await fetch(origin + pathname, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await answer.json();
    if (!answer.ok) throw new Error(`${method} ${pathname}: ${JSON.stringify(reply.value)}`);
    return reply.value;
  }

  return {
    home, display: xvfb.display, plug: xvfb.plug,
    /** The data folder of the service the shell starts. */
    dataDir: path.join(home, 'config', 'Mirelo', 'client'),
    get log() { return log; },
    /** Starts the shell with --automation and `args`; resolves once WebDriver controls its web view. */
    async startShell(args = []) {
      const value = await command('POST', '/session', {
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: shell, args: ['--automation', ...args] } } },
      });
      return new Session(command, value.sessionId);
    },
    async stop() {
      child.kill('SIGTERM');
      await onExit(child);
      // A shell the driver let go of still writes its caches until it has quit.
      const ours = () => processesOf(fs.realpathSync(shell), `HOME=${home}`);
      await waitFor(() => ours().length === 0, 'the shell to quit', 15000).catch(() => {
        for (const pid of ours()) process.kill(pid, 'SIGTERM');
      });
      await xvfb.stop();
      await removeShellHome(home);
    },
  };
}

class Session {
  constructor(command, id) {
    this.command = command;
    this.id = id;
  }
  url() { return this.command('GET', `/session/${this.id}/url`); }
  /** Runs `script` (a function body) in the current frame; resolves with its return value. */
  run(script, ...args) { return this.command('POST', `/session/${this.id}/execute/sync`, { script, args }); }
  /** Sends one bridge message from the current frame: {value} or {error}. */
  post(message) {
    return this.command('POST', `/session/${this.id}/execute/async`, {
      script: `const [message, done] = arguments;
        Promise.resolve().then(() => window.webkit.messageHandlers.permissions.postMessage(message))
          .then((value) => done({ value }), (error) => done({ error: String(error?.message ?? error) }));`,
      args: [message],
    });
  }
  /** Switches into the iframe at `index` of the current frame, or back to the top with null. */
  frame(index) { return this.command('POST', `/session/${this.id}/frame`, { id: index }); }
  /** The web view's own picture of the page, saved under test-output/. */
  async saveScreenshot(name) {
    const png = await this.command('GET', `/session/${this.id}/screenshot`);
    fs.mkdirSync(outputDir, { recursive: true });
    fs.writeFileSync(path.join(outputDir, name), Buffer.from(png, 'base64'));
  }
  /** Ends the session; WebKitWebDriver closes the shell. */
  end() { return this.command('DELETE', `/session/${this.id}`); }
}
