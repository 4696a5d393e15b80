// The shutter's lag with the fake camera as the USB camera: from the countdown's "0" to the
// still request leaving the page, to the camera's trigger (the fake tool notes when its shutter
// fires), and from the trigger to the still's arrival at the page. The tool's own still time is
// FAKE_CAMERA_STILL_DELAY_MS (default here 0: the figures are then the booth's own share).
// Prints the median of each over the runs.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.MIRELO_BUILD_DIR ??= path.join(root, process.env.MIRELO_BUILD || 'build-release');
const { Service, eventually, launchBrowser, openPage, sleep } = await import('../tests/support.mjs');

const runs = Number(process.env.MIRELO_BENCH_RUNS || 7);
const stamps = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-shutter-')), 'trigger.log');
const service = await Service.start({
  camera: true,
  env: { FAKE_CAMERA_TRIGGER_LOG: stamps, FAKE_CAMERA_STILL_DELAY_MS: process.env.FAKE_CAMERA_STILL_DELAY_MS || '0' },
});
const browser = await launchBrowser();
const progress = (page) => page.locator('#progress').innerText();
try {
  const { page } = await openPage(browser, service, '/standalone?connect=usb', { storage: { 'mirelo-capture-delay': '3' } });
  const results = [];
  for (let run = 0; results.length < runs && run < runs * 3; run++) {
    await eventually(async () => (await progress(page)) === '第 1 / 1 张', `ready to shoot (run ${run + 1})`, 60_000)
      .catch(async (error) => { throw new Error(`${error.message}: ${await progress(page)}`); });
    await page.evaluate(() => {
      performance.clearMarks();
      performance.clearResourceTimings();
    });
    const triggersBefore = fs.existsSync(stamps) ? fs.readFileSync(stamps, 'utf8').trim().split('\n').filter(Boolean).length : 0;
    // The shutter does nothing while the held live frame has just expired; it is pressed again then.
    await eventually(async () => {
      if (await page.locator('#shotCountdown').isVisible()) return true;
      await page.locator('#shutter').click({ timeout: 10_000 });
      await sleep(200);
      return page.locator('#shotCountdown').isVisible();
    }, 'the countdown', 60_000);
    await eventually(async () => ['尚未保存', '正在保存…', '已保存', '第 1 / 1 张'].includes(await progress(page)) &&
      !(await page.locator('#shotCountdown').isVisible()), 'the countdown to end', 60_000);
    const frozen = await page.evaluate(() => MireloCamera.state.frozen);
    // A countdown cancelled by a lost live frame is no sample.
    if (!frozen) continue;
    const timing = await page.evaluate(() => {
      const zero = performance.getEntriesByName('mirelo-shutter-zero')[0];
      const still = performance.getEntriesByType('resource').find((entry) => entry.name.includes('/api/usb/still'));
      return zero && still && { origin: performance.timeOrigin, zero: zero.startTime, sent: still.startTime, arrived: still.responseEnd };
    });
    const lines = fs.existsSync(stamps) ? fs.readFileSync(stamps, 'utf8').trim().split('\n').filter(Boolean) : [];
    await eventually(async () => (await progress(page)) === '已保存', 'saved', 60_000);
    await page.locator('#retake').click();
    await sleep(200);
    if (!timing || lines.length !== triggersBefore + 1) {
      console.error(`run ${run + 1}: no sample (${timing ? 'page timing' : 'no page timing'}, ${lines.length - triggersBefore} triggers)`);
      continue;
    }
    const trigger = Number(lines.at(-1)) - timing.origin;
    results.push({ sent: timing.sent - timing.zero, trigger: trigger - timing.zero, arrival: timing.arrived - trigger,
      total: timing.arrived - timing.zero });
  }
  if (!results.length) throw new Error('no run gave a sample');
  const median = (key) => {
    const values = results.map((r) => r[key]).sort((a, b) => a - b);
    return values[Math.floor(values.length / 2)];
  };
  console.log(`shutter with the fake camera (${results.length} runs, medians): "0" → request sent ${median('sent').toFixed(1)} ms, ` +
    `"0" → trigger ${median('trigger').toFixed(1)} ms, trigger → still at the page ${median('arrival').toFixed(0)} ms; ` +
    `"0" → still ${median('total').toFixed(0)} ms`);
} finally {
  await browser.close();
  await service.remove();
  fs.rmSync(path.dirname(stamps), { recursive: true, force: true });
}
