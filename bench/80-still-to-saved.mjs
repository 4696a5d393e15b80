// From a 24 MP camera still's arrival at the page to the result shown and to the saved photo's
// answer, on a 6000 × 4000 paper with six windows (each filled with a 24 MP shot), as the shooting
// page runs it: the still taken through the service from the fake camera (which hands out this
// benchmark's 24 MP JPEG), its screen copy decoded, the result composed at screen size and painted,
// the full-size photo made by the service from the still it holds (POST /api/history/finish), then
// saved to the photo history; without a look and with one. The clock starts when the still's
// answer begins to arrive. Goals: the result shown within 300 ms, saved within 1.3× the native
// floor. Prints the medians of each step. The whole runs on two processors (taskset -c 0,1), as a
// small booth computer has them.
import './lib/two-cores.mjs';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.MIRELO_BUILD_DIR ??= path.join(root, process.env.MIRELO_BUILD || 'build-release');
const { Service, eventually, launchBrowser, openPage, paperPNG } = await import('../tests/support.mjs');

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
  let seed = 0x9e3779b9;
  const noise = () => {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return ((seed >>> 0) % 21) - 10;
  };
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

// The service's photo without a look, and with a colour preset and a tone.
const configurations = [
  { name: 'no look', look: null },
  { name: 'with a look', look: { preset: 'cinema', presetStrength: 100 }, tone: { exposure: 0.3 } },
];
const results = new Map(configurations.map((configuration) => [configuration.name, []]));
const stillFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-still-')), 'still.jpg');
fs.writeFileSync(stillFile, still);
const service = await Service.start({ camera: true, env: { FAKE_CAMERA_STILL_FILE: stillFile } });
const browser = await launchBrowser();
try {
  const { page } = await openPage(browser, service, '/standalone');
  await eventually(async () => (await page.locator('#slotInfo').innerText()).includes('个窗口'), 'paper ready');
  await page.setInputFiles('#paperFiles', { name: 'six.png', mimeType: 'image/png', buffer: paper });
  await eventually(async () => (await page.locator('#slotInfo').innerText()) === '6 个窗口 · 3 次拍摄', 'six windows', 120_000);
  for (const configuration of configurations) for (let run = 0; run < runs; run++) {
    results.get(configuration.name).push(await page.evaluate(async (configuration) => {
      const page = MireloCamera;
      page.state.look = { preset: 'original', presetStrength: 100, smooth: 0, bright: 0, flush: 0, ...configuration.look };
      page.state.preferences = { ...page.state.preferences, exposure: 0, temperature: 0, tint: 0, ...configuration.tone };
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
    }, configuration));
  }
  for (const configuration of configurations) {
    const list = results.get(configuration.name);
    const median = (key) => list.map((r) => r[key]).sort((a, b) => a - b)[Math.floor(list.length / 2)];
    console.log(`still to saved, ${configuration.name}, 24 MP still on a 6000 × 4000 six-window paper (${runs} runs, medians from the still's arrival): ` +
      `shot decoded for the screen ${median('decode').toFixed(0)} ms, result shown ${median('shown').toFixed(0)} ms (goal < 300 ms), ` +
      `full size made by the service ${median('composed').toFixed(0)} ms, saved ${median('saved').toFixed(0)} ms ` +
      `(${(median('size') / 1048576).toFixed(1)} MB)`);
  }
} finally {
  await browser.close();
  await service.remove();
  fs.rmSync(path.dirname(stillFile), { recursive: true, force: true });
}

// The same still and paper against the native floor, in this run: bench-native-floor (libjpeg-turbo
// decode, the same cover placement and paper, q97 encode, one thread; no upload) and the vips
// command line, one thread, each step its own process passing a vips file on.
{
  const savedOf = (name) => {
    const list = results.get(name).map((r) => r.saved).sort((a, b) => a - b);
    return list[Math.floor(list.length / 2)];
  };
  const pageTotal = savedOf('no look');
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
        `total ${floor.total.toFixed(0)} ms (${floor.cpu.toFixed(0)} ms of CPU); saved / floor ` +
        configurations.map(({ name }) => `${(savedOf(name) / floor.total).toFixed(2)}× ${name}`).join(', ') + ' (goal ≤ 1.3×)');
    }
    // The service's own part, in one process: the photo made from the still, without the page.
    const finish = path.join(process.env.MIRELO_BUILD_DIR, 'bench', 'bench-finish');
    for (const look of [[], ['--look']]) {
      const made = JSON.parse(execFileSync(finish, [file('still.jpg'), file('paper.png'), ...boxes, '--runs', '7', '--json', ...look], { encoding: 'utf8' }));
      console.log(`service's photo alone${made.look ? ' with a look' : ''}, 7 runs, median ${made.total.toFixed(0)} ms ` +
        `(${made.cpu.toFixed(0)} ms of CPU); / floor ${(made.total / floors[0].total).toFixed(2)}×`);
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
