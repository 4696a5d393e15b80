// The supervisor's cost while the camera is away: the shooting page is open and polling, the
// fake camera is unplugged, and the service's processor time (its own and its tool runs') over
// 30 s is taken from /proc (goal: < 1 % of one core).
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

const service = await Service.start({ camera: true, env: { FAKE_CAMERA_CONTROL: control } });
const browser = await launchBrowser();
try {
  const { page } = await openPage(browser, service, '/standalone?connect=usb');
  await eventually(() => page.evaluate(() => MireloCamera.state.connected), 'live', 60_000);
  fs.writeFileSync(control, `FAKE_CAMERA_UNPLUG_MS=${(seconds + 60) * 1000}\n`);
  await eventually(async () => (await page.locator('#readyCamera .pillState').innerText()).startsWith('已断开'), 'lost', 30_000);
  // Past the back-off's doubling: from here on it looks every 5 s.
  await sleep(8000);
  const start = cpu(service.child.pid);
  await sleep(seconds * 1000);
  const used = cpu(service.child.pid) - start;
  console.log(`supervisor while the camera is away, page open, ${seconds} s (goal: < 1 % of one core)`);
  console.log(`  service and its tool runs: ${(100 * used / seconds).toFixed(2)} % of one core`);
} finally {
  await browser.close();
  await service.remove();
  fs.rmSync(folder, { recursive: true, force: true });
}
