// From an animation's last frame to its MP4 saved, as the shooting page makes it: every frame
// composed into the paper's two windows under the paper and encoded as JPEG in the page's animation
// worker, the frames posted to the save route, the MP4 encoded by the service's ffmpeg child and
// kept with its poster. Two cases: a 3 s boomerang recorded from the fake camera's 960 × 640 live
// view (at most 48 frames of it, played forward and back), and a 12-frame stop-motion of 1080 × 720
// pictures; both on a 1200 × 800 paper, composed at 1080 × 720. The clock starts when the frames
// are in the page. Prints the medians of the composition and of the save, and the longest task the
// page's main thread ran meanwhile.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.MIRELO_BUILD_DIR ??= path.join(root, process.env.MIRELO_BUILD || 'build-release');
const { Service, eventually, launchBrowser, openPage, paperPNG } = await import('../tests/support.mjs');

const runs = Number(process.env.MIRELO_BENCH_RUNS || 5);
const paper = paperPNG(1200, 800, [{ x: 40, y: 40, w: 540, h: 720 }, { x: 620, y: 40, w: 540, h: 720 }], [200, 40, 90]);

const service = await Service.start({ camera: true });
const browser = await launchBrowser();
try {
  const { page } = await openPage(browser, service, '/standalone');
  await eventually(async () => (await page.locator('#slotInfo').innerText()).includes('个窗口'), 'paper ready');
  await page.setInputFiles('#paperFiles', { name: 'duo.png', mimeType: 'image/png', buffer: paper });
  await eventually(async () => (await page.evaluate(() => MireloCapture.state.slots.length)) === 2, 'two windows', 60_000);
  for (const kind of ['boomerang', 'stopmotion']) {
    const results = [];
    for (let run = 0; run < runs; run++) {
      results.push(await page.evaluate(async (kind) => {
        const camera = MireloCamera;
        /** @type {Blob[]} */
        let frames = [];
        let rate = 3;
        if (kind === 'boomerang') {
          await Mirelo.request('/api/usb/start', { method: 'POST' });
          /** @type {Response} */
          const response = await Mirelo.request('/api/usb/record?ms=3000', { method: 'POST', as: 'response' });
          const lengths = String(response.headers.get('X-Frame-Lengths')).split(',').map(Number);
          const times = String(response.headers.get('X-Frame-Times')).split(',').map(Number);
          const bytes = await response.arrayBuffer();
          const recorded = [];
          let at = 0;
          for (const length of lengths) {
            recorded.push(new Blob([bytes.slice(at, at + length)], { type: 'image/jpeg' }));
            at += length;
          }
          // As the page takes them: at most 48, spread over the recording.
          const count = Math.min(48, recorded.length);
          frames = Array.from({ length: count }, (_, i) => recorded[Math.round(i * (recorded.length - 1) / (count - 1))]);
          rate = (count - 1) / ((times[times.length - 1] - times[0]) / 1000);
        } else {
          for (let i = 0; i < 12; i++) {
            const canvas = document.createElement('canvas');
            canvas.width = 1080;
            canvas.height = 720;
            const context = camera.context2d(canvas);
            const gradient = context.createLinearGradient(0, 0, 1080, 720);
            gradient.addColorStop(0, `hsl(${i * 30}, 70%, 50%)`);
            gradient.addColorStop(1, `hsl(${i * 30 + 120}, 70%, 60%)`);
            context.fillStyle = gradient;
            context.fillRect(0, 0, 1080, 720);
            context.fillStyle = '#fff';
            context.fillRect(200 + i * 40, 200, 160, 320);
            frames.push(await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.92)));
          }
        }
        // The page's main thread meanwhile: its longest task (the platform reports those over 50 ms).
        let longest = 0;
        const watch = new PerformanceObserver((list) => {
          for (const entry of list.getEntries()) longest = Math.max(longest, entry.duration);
        });
        watch.observe({ type: 'longtask' });
        const started = performance.now();
        const first = await createImageBitmap(frames[0]);
        const size = { width: first.width, height: first.height };
        first.close();
        const state = camera.state;
        const paper = /** @type {NonNullable<typeof state.selected>} */ (state.selected);
        const job = MireloComposer.finishJob({
          width: paper.image.naturalWidth, height: paper.image.naturalHeight,
          scale: Math.min(1, 1080 / Math.max(paper.image.naturalWidth, paper.image.naturalHeight)),
          windows: state.slots, shown: state.slots.map(() => 0), sizes: [size], fit: 'cover', mirrored: false,
          grade: camera.actions.gradeSettings(), faces: [[]],
        });
        // One worker for the runs, as the page keeps its own: the paper goes with its first job.
        const scope = /** @type {any} */ (window);
        scope.benchWorker ||= new Worker('/assets/animation-worker.js');
        const worker = /** @type {Worker} */ (scope.benchWorker);
        const first_ = !scope.benchPaper;
        scope.benchPaper = true;
        /** @type {Blob[]} */
        const jpegs = await new Promise((resolve, reject) => {
          worker.onmessage = ({ data }) => (data.error ? reject(new Error(data.error)) : resolve(data.jpegs));
          worker.postMessage({ id: 1, job, paperKey: 'bench', paper: first_ ? paper.src : '', frames, quality: 0.9 });
        });
        const composed = performance.now();
        const capture = crypto.randomUUID().replaceAll('-', '');
        await Mirelo.request(`/api/history/save-animation?capture=${capture}&fps=${rate.toFixed(3)}${kind === 'boomerang' ? '&boomerang=1' : ''}`, {
          body: new Blob(jpegs), headers: { 'X-Frame-Lengths': jpegs.map((jpeg) => jpeg.size).join(',') },
        });
        const saved = performance.now();
        await new Promise((resolve) => setTimeout(resolve, 0));
        watch.disconnect();
        const video = await (await fetch(`/api/history/image/${capture}.mp4`)).blob();
        return { frames: frames.length, composed: composed - started, saved: saved - started, size: video.size, longest };
      }, kind));
    }
    const median = (key) => results.map((r) => r[key]).sort((a, b) => a - b)[Math.floor(results.length / 2)];
    const what = kind === 'boomerang'
      ? `3 s boomerang, ${median('frames')} frames of 960 × 640 live view played forward and back`
      : '12-frame stop-motion of 1080 × 720 pictures';
    console.log(`animation, ${what}, on a 1200 × 800 two-window paper at 1080 × 720 (${runs} runs, medians from the last frame): ` +
      `composed and encoded as JPEG in the worker ${median('composed').toFixed(0)} ms, MP4 saved ${median('saved').toFixed(0)} ms ` +
      `(${(median('size') / 1048576).toFixed(2)} MB); the main thread's longest task ` +
      `${Math.max(...results.map((r) => r.longest)).toFixed(0)} ms (0: none over 50 ms; goal: none)`);
  }
} finally {
  await browser.close();
  await service.remove();
}
