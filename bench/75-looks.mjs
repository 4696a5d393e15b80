// Grading with each pixel layer: the look preset with a grade, a film LUT at partial strength,
// the film texture with halo and cooling, and the face retouch with two faces; then all four in a
// row, as the preview grades a frame. On a preview-sized region (1200 × 900) and on a full-size
// photo (6000 × 4000). Goals: each layer ≥ 60 Mpx/s; the four together ≤ 40 ms a preview frame.
// The LUT is compared with ffmpeg's lut3d filter (tetrahedral, one thread) on the same picture
// and table: its time is that of a run with the filter less that of the same run without it.
// Each layer runs as the page runs it, through the WebAssembly loops of the build (kernels.wasm);
// the layers' own JavaScript, which runs until that module is ready, is measured beside it.
// Prints medians in megapixels per second, in wall time and in the process's own CPU time (which
// a busy machine disturbs less).
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const build = path.resolve(root, process.env.MIRELO_BUILD || 'build-release');
// The layers load the WebAssembly module from this build when they are first required.
process.env.MIRELO_BUILD_DIR = build;
const MireloKernels = require(path.join(root, 'service/web/kernels.js'));
const MireloLooks = require(path.join(root, 'service/web/looks.js'));
const MireloLUT = require(path.join(root, 'service/web/lut.js'));
const MireloFilm = require(path.join(root, 'service/web/film.js'));
const MireloFaces = require(path.join(root, 'service/web/faces.js'));
const { PNG } = require('pngjs');

const runs = Number(process.env.MIRELO_BENCH_RUNS || 15);
const fullRuns = Number(process.env.MIRELO_BENCH_FULL_RUNS || 5);

/**
 * A picture with smooth gradients, some noise and a bright patch, so every branch is taken, and
 * two skin-coloured faces of a typical two-person picture, placed as on a 1200 × 900 preview.
 */
function scene(width, height) {
  const k = width / 1200;
  const source = new Uint8ClampedArray(width * height * 4);
  let state = 9;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      state = (Math.imul(state, 1103515245) + 12345) >>> 0;
      const noise = (state >>> 24) % 17 - 8;
      const p = (y * width + x) * 4;
      const bright = x > 900 * k && y < 200 * k;
      source[p] = bright ? 250 : 60 + (x * 180) / width + noise;
      source[p + 1] = bright ? 248 : 40 + (y * 160) / height + noise;
      source[p + 2] = bright ? 245 : 200 - (x * 120) / width + noise;
      source[p + 3] = 255;
    }
  }
  const faces = [
    { face: { x: 250 * k, y: 180 * k, w: 260 * k, h: 330 * k }, protect: [] },
    { face: { x: 700 * k, y: 220 * k, w: 240 * k, h: 300 * k }, protect: [] },
  ];
  for (const entry of faces) {
    const face = entry.face;
    for (let y = face.y; y < face.y + face.h; y++) {
      for (let x = face.x; x < face.x + face.w; x++) {
        const p = (y * width + x) * 4;
        source.set([205 + (source[p] & 7), 155 + (source[p + 1] & 7), 125 + (source[p + 2] & 7)], p);
      }
    }
    // Eyes, brows, nose and lips where the shell would put them.
    const box = (fx, fy, fw, fh) => ({ x: face.x + fx * face.w, y: face.y + fy * face.h, w: fw * face.w, h: fh * face.h });
    entry.protect = [
      box(0.2, 0.33, 0.2, 0.1), box(0.6, 0.33, 0.2, 0.1), box(0.18, 0.25, 0.25, 0.07), box(0.57, 0.25, 0.25, 0.07),
      box(0.32, 0.68, 0.36, 0.14), box(0.4, 0.4, 0.2, 0.25),
    ];
  }
  return { source, faces };
}

if (!MireloKernels.ready()) {
  console.error(`${path.join(build, 'service/web/kernels.wasm')} is missing: build first`);
  process.exit(1);
}
const hald = PNG.sync.read(fs.readFileSync(path.join(build, 'service/web/luts/portra-160.png')));
const lut = MireloLUT.fromHald(hald.data, hald.width, hald.height);

const median = (times) => [...times].sort((a, b) => a - b)[Math.floor(times.length / 2)];
const rate = (pixels, ms) => `${(pixels / 1e3 / ms).toFixed(0)} Mpx/s (${ms.toFixed(1)} ms)`;

/**
 * Times run() on a fresh copy of the source each time, through the WebAssembly loops or the
 * layers' JavaScript; the first runs warm the optimiser up.
 */
function measure(image, source, count, run, fast = true) {
  const wall = [];
  const cpu = [];
  MireloKernels.use(fast);
  for (let i = 0; i < count + 3; i++) {
    image.data.set(source);
    const started = performance.now();
    const usage = process.cpuUsage();
    run();
    const used = process.cpuUsage(usage);
    if (i < 3) continue;
    wall.push(performance.now() - started);
    cpu.push((used.user + used.system) / 1000);
  }
  MireloKernels.use(true);
  return { wall: median(wall), cpu: median(cpu) };
}

/** ffmpeg's lut3d on the same picture and table: wall and CPU ms a frame, from -benchmark. */
function ffmpegLut3d(source, width, height, frames) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-bench-lut-'));
  try {
    const cube = path.join(dir, 'table.cube');
    const lines = [`LUT_3D_SIZE ${lut.size}`];
    for (let i = 0; i < hald.width * hald.height; i++) {
      lines.push([0, 1, 2].map((c) => (hald.data[i * 4 + c] / 255).toFixed(6)).join(' '));
    }
    fs.writeFileSync(cube, `${lines.join('\n')}\n`);
    const raw = path.join(dir, 'picture.rgb');
    const rgb = Buffer.alloc(width * height * 3);
    for (let p = 0; p < width * height; p++) rgb.set(source.subarray(p * 4, p * 4 + 3), p * 3);
    fs.writeFileSync(raw, rgb);
    const times = (filter) => {
      const wall = [];
      const cpu = [];
      for (let i = 0; i < 3; i++) {
        const started = performance.now();
        const run = spawnSync('ffmpeg', [
          '-hide_banner', '-nostats', '-benchmark', '-threads', '1', '-filter_threads', '1',
          '-stream_loop', String(frames - 1), '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-s', `${width}x${height}`,
          '-i', raw, '-vf', filter, '-f', 'null', '-',
        ], { encoding: 'utf8' });
        wall.push(performance.now() - started);
        // -benchmark reports the process's user and system time on its last lines.
        const match = `${run.stdout}${run.stderr}`.match(/utime=([\d.]+)s stime=([\d.]+)s/);
        if (run.status !== 0 || !match) throw new Error(`ffmpeg failed: ${run.stderr}`);
        cpu.push((Number(match[1]) + Number(match[2])) * 1000);
      }
      return { wall: median(wall), cpu: median(cpu) };
    };
    const filtered = times(`lut3d=file=${cube}:interp=tetrahedral`);
    const plain = times('null');
    return { wall: (filtered.wall - plain.wall) / frames, cpu: (filtered.cpu - plain.cpu) / frames };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

for (const [width, height, count] of [[1200, 900, runs], [6000, 4000, fullRuns]]) {
  const { source, faces } = scene(width, height);
  const pixels = width * height;
  const image = { data: new Uint8ClampedArray(source.length), width, height };
  const layers = [
    ['MireloLooks.apply (cream at 80 %, exposure +0.3, temperature +0.2)',
      () => MireloLooks.apply(image, { preset: 'cream', presetStrength: 80 }, { exposure: 0.3, temperature: 0.2, tint: 0 })],
    ['MireloLUT.apply (portra-160 Hald, strength 0.8)', () => MireloLUT.apply(image.data, lut, 0.8)],
    ['MireloFilm.apply (grain 6, halo 23, cool 15)', () => MireloFilm.apply(image, { grain: 6, halo: 23, cool: 15 }, 1)],
    ['MireloFaces.apply (two faces, smooth 36, bright 18, flush 8)',
      () => MireloFaces.apply(image, faces, { smooth: 36, bright: 18, flush: 8 })],
  ];
  console.log(`pixel layers on ${width}×${height} (${(pixels / 1e6).toFixed(2)} Mpx), median of ${count} runs ` +
    '(goal ≥ 60 Mpx/s each):');
  for (const [name, run] of layers) {
    const { wall, cpu } = measure(image, source, count, run);
    const js = measure(image, source, count, run, false);
    console.log(`  ${name}: wall ${rate(pixels, wall)}; cpu ${rate(pixels, cpu)}` +
      ` | JavaScript: wall ${rate(pixels, js.wall)}; cpu ${rate(pixels, js.cpu)}`);
  }
  // In the order the page grades a picture: faces, the look, the LUT, the film texture.
  const inOrder = () => {
    layers[3][1]();
    layers[0][1]();
    layers[1][1]();
    layers[2][1]();
  };
  const all = measure(image, source, count, inOrder);
  const allJS = measure(image, source, count, inOrder, false);
  console.log(`  all four layers in a row: wall ${all.wall.toFixed(1)} ms, cpu ${all.cpu.toFixed(1)} ms a picture` +
    (width === 1200 ? ' (goal ≤ 40 ms a preview frame)' : '') +
    ` | JavaScript: wall ${allJS.wall.toFixed(1)} ms, cpu ${allJS.cpu.toFixed(1)} ms`);
  const ffmpeg = ffmpegLut3d(source, width, height, width === 1200 ? 20 : 3);
  const ours = measure(image, source, count, layers[1][1]);
  console.log(`  ffmpeg lut3d tetrahedral, one thread, same picture and table at full strength: ` +
    `wall ${rate(pixels, ffmpeg.wall)}; cpu ${rate(pixels, ffmpeg.cpu)}; ratio of ours (strength 0.8) to it: ` +
    `wall ${(ffmpeg.wall / ours.wall).toFixed(2)}×, cpu ${(ffmpeg.cpu / ours.cpu).toFixed(2)}×`);
}
