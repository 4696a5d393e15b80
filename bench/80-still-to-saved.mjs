// From a 24 MP camera still's arrival at the page to the result shown and to the saved photo's
// answer, on a 6000 × 4000 paper with six windows (each filled with a 24 MP shot), as the shooting
// page runs it: the still taken through the service from the fake camera (which hands out this
// benchmark's 24 MP JPEG), its screen copy decoded, the result composed at screen size and painted,
// the full-size photo composed (and graded, where a look is on) and encoded in the page's worker
// from the still itself, then uploaded to the photo history. The clock starts when the still's
// answer begins to arrive. Timed twice, in alternate runs: with no look (the picture as shot) and
// with a look (青蓝电影 at 80 %, which grades every pixel of each window). Goals: the result shown
// within 300 ms, saved under 1.5 s. Prints the medians of each step.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.MIRELO_BUILD_DIR ??= path.join(root, process.env.MIRELO_BUILD || 'build-release');
const { Service, eventually, launchBrowser, openPage, paperPNG } = await import('../tests/support.mjs');
const { grain } = await import('./lib/grain.mjs');

const runs = Number(process.env.MIRELO_BENCH_RUNS || 7);
const windows = [0, 1].flatMap((row) => [0, 1, 2].map((column) => ({ x: 150 + column * 1950, y: 250 + row * 1900, w: 1750, h: 1600 })));
const paper = paperPNG(6000, 4000, windows);
const still = cameraStill(6000, 4000);

/**
 * A stand-in for a camera's photo: smooth light, hard-edged shapes and sensor noise at quality
 * 95, so that decoding it costs what a real 24 MP photo's does (a plain gradient makes a JPEG a
 * sixth of the size, far quicker to decode).
 */
function cameraStill(width, height) {
  const header = Buffer.from(`P6\n${width} ${height}\n255\n`);
  const pixels = Buffer.alloc(width * height * 3);
  const noise = grain(0x9e3779b9, 10);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = (y * width + x) * 3;
      const shape = ((x >> 8) + (y >> 8)) % 3 === 0 ? 60 : 0;
      pixels[at] = Math.max(0, Math.min(255, (x * 200) / width + shape + noise()));
      pixels[at + 1] = Math.max(0, Math.min(255, (y * 180) / height + 30 + noise()));
      pixels[at + 2] = Math.max(0, Math.min(255, 160 - shape + noise()));
    }
  }
  return execFileSync('cjpeg', ['-quality', '95'], { input: Buffer.concat([header, pixels]), maxBuffer: 256 * 1024 * 1024 });
}

// The look of each kind of run; the page keeps `state.look` in this shape (MireloLooks.cleanLook).
const LOOKS = [
  { name: 'no look', look: { preset: 'original', presetStrength: 100, smooth: 0, bright: 0, flush: 0 } },
  { name: 'a look (青蓝电影 at 80 %)', look: { preset: 'cinema', presetStrength: 80, smooth: 0, bright: 0, flush: 0 } },
];
/** @type {Record<string, any[]>} */
const byLook = Object.fromEntries(LOOKS.map(({ name }) => [name, []]));
const results = byLook[LOOKS[0].name];
const stillFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-still-')), 'still.jpg');
fs.writeFileSync(stillFile, still);
const service = await Service.start({ camera: true, env: { FAKE_CAMERA_STILL_FILE: stillFile } });
const browser = await launchBrowser();
try {
  const { page } = await openPage(browser, service, '/standalone');
  await eventually(async () => (await page.locator('#slotInfo').innerText()).includes('个窗口'), 'paper ready');
  await page.setInputFiles('#paperFiles', { name: 'six.png', mimeType: 'image/png', buffer: paper });
  await eventually(async () => (await page.locator('#slotInfo').innerText()) === '6 个窗口 · 3 次拍摄', 'six windows', 120_000);
  for (let run = 0; run < 2 * runs; run++) {
    // Alternate, so that whatever else the machine does weighs on both alike.
    const { name, look } = LOOKS[run % 2];
    byLook[name].push(await page.evaluate(async (look) => {
      const page = MireloCamera;
      page.state.look = look;
      page.emit('look-changed', {});
      const box = /** @type {HTMLInputElement} */ (document.querySelector('.duplicateControl input'));
      if (box.checked) {
        box.checked = false;
        box.dispatchEvent(new Event('change'));
      }
      document.getElementById('welcome').hidden = true;
      const at = { started: 0, decoded: 0, shown: 0, composed: 0, saved: 0 };
      const finished = new Promise((resolve) => document.addEventListener('mirelo:photo-finished', resolve, { once: true }));
      const saved = new Promise((resolve) => document.addEventListener('mirelo:photo-saved', resolve, { once: true }));
      // The last still arrives: read as the page reads it (its screen copy decoded, the still
      // handed to the full-size worker), then confirmed.
      await Mirelo.request('/api/usb/start', { method: 'POST' });
      const response = await Mirelo.request('/api/usb/still', { method: 'POST', as: 'response', cache: 'no-store' });
      at.started = performance.now();
      const { picture, bytes } = await page.actions.receiveStill(response);
      at.decoded = performance.now();
      page.state.stills.set(picture, bytes);
      page.state.shots = Array.from({ length: 6 }, () => picture);
      page.state.shotFiles = [];
      const confirmed = page.actions.confirmCapture();
      // The screen-size result is drawn by now; shown with the next frame.
      await new Promise((resolve) => requestAnimationFrame(resolve));
      at.shown = performance.now();
      await finished;
      at.composed = performance.now();
      await saved;
      at.saved = performance.now();
      await confirmed;
      const size = page.state.archivePhotoId ? (await page.actions.archiveCurrent()).size : 0;
      page.actions.resetShots();
      picture.close();
      return { decode: at.decoded - at.started, shown: at.shown - at.started, composed: at.composed - at.started,
        saved: at.saved - at.started, size };
    }, look));
  }
  for (const { name, look } of LOOKS) {
    const median = (key) => {
      const values = byLook[name].map((r) => r[key]).sort((a, b) => a - b);
      return values[Math.floor(values.length / 2)];
    };
    const work = look.preset === 'original' ? 'composed and encoded' : 'composed, graded and encoded';
    console.log(`still to saved, ${name}, 24 MP still on a 6000 × 4000 six-window paper (${runs} runs, medians from the still's arrival): ` +
      `shot decoded for the screen ${median('decode').toFixed(0)} ms, result shown ${median('shown').toFixed(0)} ms (goal < 300 ms), ` +
      `full size ${work} ${median('composed').toFixed(0)} ms, saved ${median('saved').toFixed(0)} ms ` +
      `(${(median('size') / 1048576).toFixed(1)} MB; goal < 1500 ms)`);
  }
} finally {
  await browser.close();
  await service.remove();
  fs.rmSync(path.dirname(stillFile), { recursive: true, force: true });
}

// The same still and paper against the native floor (which grades nothing: set against the runs
// with no look), in this run: bench-native-floor (libjpeg-turbo
// decode, the same cover placement and paper, q97 encode, one thread; no upload) and the vips
// command line, one thread, each step its own process passing a vips file on.
{
  const pageTotal = results.map((r) => r.saved).sort((a, b) => a - b)[Math.floor(results.length / 2)];
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-floor-'));
  const file = (name) => path.join(folder, name);
  try {
    fs.writeFileSync(file('still.jpg'), still);
    fs.writeFileSync(file('paper.png'), paper);
    const program = path.join(process.env.MIRELO_BUILD_DIR, 'bench', 'bench-native-floor');
    const boxes = windows.map((w) => `${w.x},${w.y},${w.w},${w.h}`);
    const floors = JSON.parse(execFileSync(program, [file('still.jpg'), file('paper.png'), ...boxes, '--runs', '7', '--json'], { encoding: 'utf8' }));
    for (const floor of floors) {
      console.log(`native floor, still decoded at ${floor.scale} (${floor.width} × ${floor.height}), 7 runs, medians: ` +
        `decode ${floor.decode.toFixed(0)} ms, compose ${floor.compose.toFixed(0)} ms, encode ${floor.encode.toFixed(0)} ms; ` +
        `total ${floor.total.toFixed(0)} ms (${floor.cpu.toFixed(0)} ms of CPU); page / floor ${(pageTotal / floor.total).toFixed(1)}×`);
    }

    const vips = (...args) => execFileSync('vips', args, { env: { ...process.env, VIPS_CONCURRENCY: '1' }, stdio: 'ignore' });
    vips('black', file('black.v'), '6000', '4000', '--bands', '3');
    vips('invert', file('black.v'), file('white.v'));
    const layers = [file('white.v'), ...windows.map(() => file('window.v')), file('paper.png')];
    const steps = [];
    for (let run = 0; run < 7; run++) {
      const times = [performance.now()];
      // One cover-sized picture (decoded with shrink-on-load, lanczos3), put in all six windows.
      vips('thumbnail', file('still.jpg'), file('window.v'), String(windows[0].w), '--height', String(windows[0].h), '--crop', 'centre');
      times.push(performance.now());
      vips('composite', layers.join(' '), file('composed.v'), layers.slice(1).map(() => '2').join(' '),
        '--x', [...windows.map((w) => w.x), 0].join(' '), '--y', [...windows.map((w) => w.y), 0].join(' '));
      times.push(performance.now());
      vips('flatten', file('composed.v'), `${file('saved.jpg')}[Q=97,subsample-mode=on]`);
      times.push(performance.now());
      steps.push({ decode: times[1] - times[0], compose: times[2] - times[1], encode: times[3] - times[2], total: times[3] - times[0] });
    }
    const middle = (key) => steps.map((s) => s[key]).sort((a, b) => a - b)[Math.floor(steps.length / 2)];
    console.log(`vips (one thread), 7 runs, medians: decode and resize ${middle('decode').toFixed(0)} ms, ` +
      `compose ${middle('compose').toFixed(0)} ms, flatten and encode ${middle('encode').toFixed(0)} ms; ` +
      `total ${middle('total').toFixed(0)} ms; page / vips ${(pageTotal / middle('total')).toFixed(1)}×`);
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
}
