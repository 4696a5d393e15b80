// From the result on screen to its guest link's QR code drawn beside it, as the shooting page
// runs it against a booth linked to a backend: a one-window paper, a shot from a video device,
// the token reserved as the group starts, the code drawn by the service. The save is held, as a
// slow one would be, so the code cannot lean on it. Goal: the code within 1 s of the result.
// Prints the median and the slowest run.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.MIRELO_BUILD_DIR ??= path.join(root, process.env.MIRELO_BUILD || 'build-release');
const { Service, connectVideoDevice, eventually, fakeCameraArgs, launchBrowser, openPage, paperPNG, pngDataURL, y4mVideo } =
  await import('../tests/support.mjs');

const runs = Number(process.env.MIRELO_BENCH_RUNS || 9);
const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-guest-bench-'));
const video = path.join(folder, 'video.y4m');
fs.writeFileSync(video, y4mVideo(1280, 720, [{ left: [200, 60, 40], right: [40, 90, 200] }], 1));
const backend = await Service.start({ backend: true });
const booth = await Service.start();
const browser = await launchBrowser({ args: fakeCameraArgs(video) });
try {
  const published = await backend.post('/api/publish', {
    name: '基准', papers: [{ name: '单窗', data: pngDataURL(paperPNG(1800, 1200, [{ x: 60, y: 60, w: 1680, h: 1080 }])) }],
  });
  await booth.post('/api/sync', { server: backend.origin, token: backend.token });
  const { page } = await openPage(browser, booth, `/camera?event=${published.json.id}`, { storage: { 'mirelo.resultGuestLink': '1' } });
  await connectVideoDevice(page);
  await page.route('**/api/history/save?*', () => {});
  const times = [];
  for (let run = 0; run < runs; run++) {
    await eventually(() => page.locator('#shutter').isEnabled(), 'ready to shoot');
    const measured = page.evaluate(() => new Promise((resolve) => {
      document.addEventListener('mirelo:photo-finished', () => {
        const shown = performance.now();
        const code = document.getElementById('resultLinkQR');
        const drawn = () => {
          if (!document.getElementById('resultLink').hidden && code.complete && code.naturalWidth > 0) resolve(performance.now() - shown);
          else requestAnimationFrame(drawn);
        };
        drawn();
      }, { once: true });
    }));
    await page.locator('#shutter').click();
    times.push(await measured);
    await page.locator('#retake').click();
    await eventually(async () => (await page.evaluate(() => MireloCapture.state.shots)) === 0, 'next group');
  }
  times.sort((a, b) => a - b);
  console.log(`guest link: result → QR code on screen, ${runs} runs: median ${times[Math.floor(runs / 2)].toFixed(0)} ms, ` +
    `slowest ${times.at(-1).toFixed(0)} ms (goal: within 1000 ms)`);
} finally {
  await browser.close();
  await booth.remove();
  await backend.remove();
  fs.rmSync(folder, { recursive: true, force: true });
}
