// A camera that comes back: the shooting page is live, the fake camera is unplugged for 3 s,
// and the time from the tool's first live-view start that sees the camera again to the first
// fresh frame on the page is measured (goal: < 1.5 s). Also prints the time from the camera's
// return to that frame, which includes the supervisor's back-off.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.MIRELO_BUILD_DIR ??= path.join(root, process.env.MIRELO_BUILD || 'build-release');
const { Service, eventually, launchBrowser, openPage, sleep } = await import('../tests/support.mjs');

const runs = Number(process.env.MIRELO_BENCH_RUNS || 3);
const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-bench-camera-'));
const control = path.join(folder, 'control');
const log = path.join(folder, 'tool.log');
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const toolStarts = [], pageFrames = [];
for (let run = 0; run < runs; run++) {
  fs.writeFileSync(control, '');
  fs.rmSync(`${control}.state`, { force: true });
  fs.writeFileSync(log, '');
  const service = await Service.start({ camera: true, env: { FAKE_CAMERA_CONTROL: control, FAKE_CAMERA_LOG: log } });
  const browser = await launchBrowser();
  try {
    const { page } = await openPage(browser, service, '/standalone?connect=usb');
    await eventually(() => page.evaluate(() => MireloCamera.state.connected), 'live', 60_000);
    await page.evaluate(() => {
      window.benchLost = false;
      window.benchBack = 0;
      setInterval(() => {
        const { connected } = MireloCamera.state;
        if (!connected) window.benchLost = true;
        else if (window.benchLost && !window.benchBack) window.benchBack = Date.now();
      }, 5);
    });
    const lines = () => fs.readFileSync(log, 'utf8').split('\n').filter((line) => line.startsWith('--capture-movie')).length;
    const before = lines();
    const unplug = 3000;
    fs.writeFileSync(control, `FAKE_CAMERA_UNPLUG_MS=${unplug}\n`);
    await eventually(() => fs.existsSync(`${control}.state`), 'unplugged');
    const back = Number(/unplugged_at=(\d+)/.exec(fs.readFileSync(`${control}.state`, 'utf8'))[1]) + unplug;
    // The first live-view start after the camera's return is the one that sees it.
    let seen = 0, seenLines = 0;
    await eventually(async () => {
      const now = Date.now();
      if (now >= back && !seen) {
        seenLines = lines();
        seen = now;
      }
      if (seen && lines() > seenLines && seen !== -1) {
        toolStarts.push(now);
        seen = -1;
      }
      return seen === -1;
    }, 'the tool sees the camera', 60_000);
    await eventually(() => page.evaluate(() => window.benchBack > 0), 'frames again', 60_000);
    const shown = await page.evaluate(() => window.benchBack);
    pageFrames.push({ afterTool: shown - toolStarts.at(-1), afterReturn: shown - back, starts: lines() - before });
  } finally {
    await browser.close();
    await service.remove();
  }
  await sleep(200);
}
fs.rmSync(folder, { recursive: true, force: true });
console.log(`camera return → first live frame on the page, median of ${runs} (goal: < 1500 ms after the tool sees the camera)`);
console.log(`  after the tool sees the camera: ${median(pageFrames.map((r) => r.afterTool))} ms`);
console.log(`  after the camera's return (back-off included): ${median(pageFrames.map((r) => r.afterReturn))} ms`);
