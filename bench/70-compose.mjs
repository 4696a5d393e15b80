// The live preview's composition in chromium: a six-window paper (1800 × 1200, drawn at
// 1200 × 800) with five shots and the live picture in the sixth window, as the repaint loop
// composes it. Goal: under 25 ms a frame, so the 120 ms repaint holds with grading on. Each
// frame is read back (one pixel), so the figure includes the drawing itself, not only the calls.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.MIRELO_BUILD_DIR ??= path.join(root, process.env.MIRELO_BUILD || 'build-release');
const { Service, eventually, launchBrowser, openPage } = await import('../tests/support.mjs');

const frames = Number(process.env.MIRELO_BENCH_RUNS || 60);
const service = await Service.start();
const browser = await launchBrowser();
try {
  const { page } = await openPage(browser, service, '/standalone');
  await eventually(async () => (await page.locator('#slotInfo').innerText()).includes('个窗口'), 'paper ready');
  await page.locator('#papers .paper[title="横版上下双联"]').click();
  await eventually(async () => (await page.locator('#slotInfo').innerText()) === '6 个窗口 · 3 次拍摄', 'six windows');
  const times = await page.evaluate(async (frames) => {
    const page = MireloCamera;
    const box = /** @type {HTMLInputElement} */ (document.querySelector('.duplicateControl input'));
    box.checked = false;
    box.dispatchEvent(new Event('change'));
    // A live frame of the USB camera's size, decoded as the live view decodes it.
    const source = document.createElement('canvas');
    source.width = 960;
    source.height = 640;
    const context = source.getContext('2d');
    const gradient = context.createLinearGradient(0, 0, 960, 640);
    gradient.addColorStop(0, '#c86432');
    gradient.addColorStop(1, '#3264c8');
    context.fillStyle = gradient;
    context.fillRect(0, 0, 960, 640);
    const live = await createImageBitmap(source);
    Object.assign(page.state, { connected: true, sourceMode: 'usb', usbActive: false, liveImage: live });
    page.state.shots = Array.from({ length: 5 }, () => source);
    const preview = /** @type {HTMLCanvasElement} */ (document.getElementById('preview'));
    const times = [];
    for (let i = 0; i < frames + 10; i++) {
      const started = performance.now();
      page.actions.compose(preview, false);
      preview.getContext('2d').getImageData(0, 0, 1, 1);
      if (i >= 10) times.push(performance.now() - started);
    }
    return { times, size: [preview.width, preview.height] };
  }, frames);
  const sorted = times.times.sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  console.log(`compose preview ${times.size.join(' × ')}, six windows, live picture: median ${at(0.5).toFixed(1)} ms a frame, ` +
    `p90 ${at(0.9).toFixed(1)} ms (${frames} frames; goal < 25 ms)`);
} finally {
  await browser.close();
  await service.remove();
}
