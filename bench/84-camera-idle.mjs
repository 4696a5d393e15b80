// The booth at rest while the camera is away: the shooting page is open on a USB camera, the fake
// camera is unplugged, and the processor time over 30 s of the service (its own and its tool
// runs') and of the browser showing the page (all its processes) is taken from /proc, beside the
// same browser showing about:blank for as long. Goal: page and service together < 2 % of a core.
// Run it pinned as the other benchmarks are: taskset -c 0,1 node bench/84-camera-idle.mjs
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.MIRELO_BUILD_DIR ??= path.join(root, process.env.MIRELO_BUILD || 'build-release');
const { Service, eventually, launchBrowser, openPage, sleep } = await import('../tests/support.mjs');

const seconds = Number(process.env.MIRELO_BENCH_SECONDS || 30);
const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-bench-idle-'));
const control = path.join(folder, 'control');
fs.writeFileSync(control, '');
const ticks = 100;  // USER_HZ, the unit of /proc/PID/stat's times on Linux

/** Processor seconds of a process and its reaped children. */
function cpu(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return fields.slice(11, 15).reduce((sum, value) => sum + Number(value), 0) / ticks;
}

/** The browser's processes: this process's descendants run from Chromium's executable. */
function browserProcesses() {
  const found = [];
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (!fs.readlinkSync(`/proc/${pid}/exe`).includes('chromium')) continue;
      for (let at = Number(pid); at > 1;) {
        const stat = fs.readFileSync(`/proc/${at}/stat`, 'utf8');
        at = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
        if (at === process.pid) { found.push(Number(pid)); break; }
      }
    } catch { /* gone */ }
  }
  return found;
}

/** Processor seconds of the browser's processes, by pid, so that one started or ended midway counts from zero. */
function browserCpu() {
  const times = new Map();
  for (const pid of browserProcesses()) {
    try { times.set(pid, cpu(pid)); } catch { /* gone */ }
  }
  return times;
}

/** Percent of one core the browser used between two readings of browserCpu over `span` seconds. */
function browserShare(before, after, span) {
  let used = 0;
  for (const [pid, time] of after) used += time - (before.get(pid) ?? 0);
  return 100 * used / span;
}

const service = await Service.start({ camera: true, env: { FAKE_CAMERA_CONTROL: control } });
const browser = await launchBrowser();
try {
  const blank = await browser.newPage();
  await blank.goto('about:blank');
  await sleep(2000);
  let before = browserCpu();
  await sleep(seconds * 1000);
  const blankShare = browserShare(before, browserCpu(), seconds);
  await blank.close();

  const { page } = await openPage(browser, service, '/standalone?connect=usb');
  await eventually(() => page.evaluate(() => MireloCamera.state.connected), 'live', 60_000);
  fs.writeFileSync(control, `FAKE_CAMERA_UNPLUG_MS=${(seconds + 60) * 1000}\n`);
  await eventually(async () => (await page.locator('#readyCamera .pillState').innerText()).startsWith('已断开'), 'lost', 30_000);
  // Past the back-off's doubling: from here on it looks every 5 s.
  await sleep(8000);
  const start = cpu(service.child.pid);
  before = browserCpu();
  await sleep(seconds * 1000);
  const afterAll = browserCpu();
  const pageShare = browserShare(before, afterAll, seconds);
  if (process.env.MIRELO_BENCH_VERBOSE) {
    for (const [pid, time] of afterAll) {
      const type = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').match(/--type=([\w-]+)/)?.[1] ?? 'browser';
      console.log(`  ${type}: ${(100 * (time - (before.get(pid) ?? 0)) / seconds).toFixed(2)} %`);
    }
  }
  const serviceShare = 100 * (cpu(service.child.pid) - start) / seconds;
  console.log(`the booth at rest, camera away, shooting page open, ${seconds} s`);
  console.log(`  service and its tool runs: ${serviceShare.toFixed(2)} % of one core`);
  console.log(`  browser showing the page: ${pageShare.toFixed(2)} % of one core (about:blank: ${blankShare.toFixed(2)} %)`);
  console.log(`  page and service together: ${(pageShare + serviceShare).toFixed(2)} % of one core (goal: < 2 %)`);
} finally {
  await browser.close();
  await service.remove();
  fs.rmSync(folder, { recursive: true, force: true });
}
