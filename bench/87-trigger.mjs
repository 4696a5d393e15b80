// A button's press to the countdown on the page: a press written to a fake input device (a pipe
// the test program reads instead of /dev/input) until the countdown's overlay is shown, through
// the service's reader, the news stream and the page. Prints the median and p99 over the presses
// (MIRELO_BENCH_PRESSES, default 50); each countdown is cancelled at once.
// Then the guest's paper picker: OK pressed on the device until the first animation frame whose
// preview shows the chosen paper with the live picture in its windows, over MIRELO_BENCH_CHOICES
// choices (default 30) alternating between two papers. Each group takes one shot and is ended
// with "拍下一组" / "重拍本组", so the picker comes back as it does for the next guest.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.MIRELO_BUILD_DIR ??= path.join(root, process.env.MIRELO_BUILD || 'build-release');
const { Service, eventually, launchBrowser, openPage, sleep } = await import('../tests/support.mjs');
const { FakeInputDevice, KEY_B, KEY_ENTER, KEY_LEFT, KEY_RIGHT } = await import('../tests/input-device.mjs');

const presses = Number(process.env.MIRELO_BENCH_PRESSES || 50);
const choices = Number(process.env.MIRELO_BENCH_CHOICES || 30);
const inputs = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-trigger-bench-'));
const folder = path.join(inputs, 'input');
const device = new FakeInputDevice(folder, 'event-bench');
const service = await Service.start({ camera: true, program: 'Mirelo-Service-sim', env: { MIRELO_TEST_INPUT_FOLDER: folder } });
const browser = await launchBrowser();

/** @param {number[]} samples in ms */
function spread(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (share) => sorted[Math.min(sorted.length - 1, Math.ceil(share * sorted.length) - 1)];
  return `median ${at(0.5).toFixed(1)} ms, p99 ${at(0.99).toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms`;
}

// The two built-in papers chosen in turn (both 1800 × 1200): what the preview must show once a
// paper is on screen, at points of the paper (y = 300, clear of the fake camera's digit however
// the picture is fitted or mirrored). "live" is the fake camera's picture there (blue 160, little
// green near its top), which only the window of the next shot shows; "grey" is the empty windows'
// placeholder; "white" and "beige" are the papers' own colours where they are opaque. The beige
// paper's gap between its first two windows lies inside the white paper's one window, so either
// paper's look at x = 610 rules out the other, and the window count rules out a frame drawn with
// the former paper's windows.
const papers = {
  white: { id: 'builtin-white', name: '白色单图', windows: 1, look: [[20, 'white'], [115, 'live'], [610, 'live'], [1275, 'live']] },
  three: { id: 'builtin-three', name: '三图示例', windows: 3, look: [[20, 'beige'], [115, 'live'], [610, 'beige'], [695, 'grey'], [1275, 'grey']] },
};

async function pickerChoices() {
  const bindings = [
    { device: 'event-bench', code: KEY_B, action: 'capture' },
    { device: 'event-bench', code: KEY_RIGHT, action: 'next' },
    { device: 'event-bench', code: KEY_LEFT, action: 'previous' },
    { device: 'event-bench', code: KEY_ENTER, action: 'confirm' },
  ];
  const saved = await service.post('/api/triggers', { bindings });
  if (saved.status !== 200) throw new Error(`mapping refused: ${saved.text}`);
  const { context, page } = await openPage(browser, service, '/standalone?connect=usb', { storage: {
    'mirelo-capture-delay': '3',
    // A shot copies the live picture, so that a group's end costs no still from the camera.
    'mirelo-usb-quality': 'preview',
    'mirelo-guest-picker:standalone': JSON.stringify({ on: true, papers: null }),
  } });
  const pickerOpen = () => page.evaluate(() => document.getElementById('paperPicker').open);
  const selected = () => page.evaluate(() => document.querySelector('#papers .paper[aria-pressed="true"]')?.dataset.id);
  try {
    await eventually(pickerOpen, 'the picker', 60_000);
    await page.evaluate(() => {
      const bench = { expected: null, shownAt: 0, closedAt: 0 };
      window.pickerBench = bench;
      const preview = /** @type {HTMLCanvasElement} */ (document.getElementById('preview'));
      const picker = document.getElementById('paperPicker');
      new MutationObserver(() => { if (!picker.open && bench.expected && !bench.closedAt) bench.closedAt = performance.timeOrigin + performance.now(); })
        .observe(picker, { attributes: true, attributeFilter: ['open'] });
      const looks = {
        live: ([r, g, b]) => g < 150 && b > 110 && b < 215 && r < 250,
        white: ([r, g, b]) => r > 245 && g > 245 && b > 245,
        beige: ([r, g, b]) => Math.abs(r - 0xe9) < 12 && Math.abs(g - 0xdb) < 12 && Math.abs(b - 0xc6) < 12,
        grey: ([r, g, b]) => Math.abs(r - 0xe7) < 8 && Math.abs(g - 0xe7) < 8 && Math.abs(b - 0xe1) < 8,
      };
      // Each frame that begins with the canvas as it is now drawn; pixels are read only once the
      // chosen paper's windows are in place, so the frames before cost no read-back.
      const frame = () => {
        const expected = bench.expected;
        if (expected && !bench.shownAt && MireloCapture.state.slots.length === expected.windows) {
          const scale = preview.width / 1800;
          const context = preview.getContext('2d');
          const shown = expected.look.every(([x, look]) =>
            looks[look](context.getImageData(Math.round(x * scale), Math.round(300 * scale), 1, 1).data));
          if (shown) bench.shownAt = performance.timeOrigin + performance.now();
        }
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
    const samples = [];
    const closing = [];
    let missed = 0;
    for (let choice = 0; choice < choices; choice++) {
      const from = (await selected()) === papers.white.id ? papers.white : papers.three;
      const to = from === papers.white ? papers.three : papers.white;
      // The picker marks the booth's paper; the other one is the next to the right or left.
      device.press(to === papers.three ? KEY_RIGHT : KEY_LEFT);
      await eventually(async () => (await page.locator('.pickerChoice[aria-current="true"]').innerText()).startsWith(to.name), 'the other paper marked');
      await page.evaluate((expected) => Object.assign(window.pickerBench, { expected, shownAt: 0, closedAt: 0 }), to);
      const pressed = performance.timeOrigin + performance.now();
      device.press(KEY_ENTER);
      const shown = await eventually(() => page.evaluate(() => window.pickerBench.shownAt), 'the chosen paper live', 5000).catch(() => 0);
      const closed = await page.evaluate(() => window.pickerBench.closedAt);
      await page.evaluate(() => { window.pickerBench.expected = null; });
      if (shown) {
        samples.push(shown - pressed);
        if (closed) closing.push(closed - pressed);
      } else {
        missed += 1;
      }
      await eventually(async () => (await selected()) === to.id, 'the paper chosen');
      // A choice refused as a held frame expired starts no countdown: the shutter's button does.
      await eventually(async () => {
        if (await page.evaluate(() => MireloCapture.state.shots) > 0) return true;
        if (await page.locator('#shotCountdown').isVisible()) return false;
        device.press(KEY_B);
        await sleep(1200);
        return false;
      }, 'the group\'s shot', 60_000);
      await eventually(async () => !(await page.evaluate(() => MireloCapture.state.working)) &&
        await page.locator('#retake').isVisible() && await page.locator('#retake').isEnabled(), 'the group\'s end offered', 60_000);
      await page.locator('#retake').click();
      await eventually(pickerOpen, 'the picker again', 60_000);
    }
    if (!samples.length) throw new Error('no choice reached the preview');
    console.log(`picker choice (OK pressed) → first live frame of the chosen paper (${samples.length} choices, ${missed} missed): ` +
      `${spread(samples)} (goal < 300 ms); of which press → picker closed: ${spread(closing)}`);
  } finally {
    await context.close();
  }
}
try {
  const saved = await service.post('/api/triggers', { bindings: [{ device: 'event-bench', code: KEY_B, action: 'capture' }] });
  if (saved.status !== 200) throw new Error(`mapping refused: ${saved.text}`);
  const { context, page } = await openPage(browser, service, '/standalone?connect=usb', { storage: { 'mirelo-capture-delay': '10' } });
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
  console.log(`button press → countdown on the page (${samples.length} presses, ${refused} refused): ${spread(samples)}`);
  await context.close();
  await pickerChoices();
} finally {
  device.unplug();
  await browser.close();
  await service.remove();
  fs.rmSync(inputs, { recursive: true, force: true });
}
