// A button's press to the countdown on the page: a press written to a fake input device (a pipe
// the test program reads instead of /dev/input) until the countdown's overlay is shown, through
// the service's reader, the news stream and the page. Prints the median and p99 over the presses
// (MIRELO_BENCH_PRESSES, default 50); each countdown is cancelled at once.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.MIRELO_BUILD_DIR ??= path.join(root, process.env.MIRELO_BUILD || 'build-release');
const { Service, eventually, launchBrowser, openPage, sleep } = await import('../tests/support.mjs');
const { FakeInputDevice, KEY_B } = await import('../tests/input-device.mjs');

const presses = Number(process.env.MIRELO_BENCH_PRESSES || 50);
const inputs = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-trigger-bench-'));
const folder = path.join(inputs, 'input');
const device = new FakeInputDevice(folder, 'event-bench');
const service = await Service.start({ camera: true, program: 'Mirelo-Service-sim', env: { MIRELO_TEST_INPUT_FOLDER: folder } });
const browser = await launchBrowser();
try {
  const saved = await service.post('/api/triggers', { bindings: [{ device: 'event-bench', code: KEY_B, action: 'capture' }] });
  if (saved.status !== 200) throw new Error(`mapping refused: ${saved.text}`);
  const { page } = await openPage(browser, service, '/standalone?connect=usb', { storage: { 'mirelo-capture-delay': '10' } });
  await eventually(async () => (await page.locator('#progress').innerText()) === '第 1 / 1 张', 'ready to shoot', 60_000);
  await page.evaluate(() => {
    const overlay = document.getElementById('shotCountdown');
    window.countdownShownAt = 0;
    new MutationObserver(() => { if (!overlay.hidden) window.countdownShownAt = performance.timeOrigin + performance.now(); })
      .observe(overlay, { attributes: true, attributeFilter: ['hidden'] });
  });
  const samples = [];
  let refused = 0;
  for (let attempt = 0; samples.length < presses && attempt < presses * 3; attempt++) {
    await page.evaluate(() => { window.countdownShownAt = 0; });
    const pressed = performance.timeOrigin + performance.now();
    device.press(KEY_B);
    const shown = await eventually(async () => page.evaluate(() => window.countdownShownAt), 'the countdown', 3000)
      .then(() => page.evaluate(() => window.countdownShownAt)).catch(() => 0);
    // A press just as a held live frame expired is refused by the page, as the shutter is: no sample.
    if (!shown) {
      refused += 1;
      continue;
    }
    samples.push(shown - pressed);
    await page.locator('#cancelCountdown').click();
    await sleep(100);
  }
  if (!samples.length) throw new Error('no press reached the countdown');
  samples.sort((a, b) => a - b);
  const at = (share) => samples[Math.min(samples.length - 1, Math.ceil(share * samples.length) - 1)];
  console.log(`button press → countdown on the page (${samples.length} presses, ${refused} refused): ` +
    `median ${at(0.5).toFixed(1)} ms, p99 ${at(0.99).toFixed(1)} ms, max ${samples.at(-1).toFixed(1)} ms`);
} finally {
  device.unplug();
  await browser.close();
  await service.remove();
  fs.rmSync(inputs, { recursive: true, force: true });
}
