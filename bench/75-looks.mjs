// Grading a preview-sized region (1200 × 900) with each pixel layer: the look preset with a
// grade, a film LUT at partial strength, the film texture with halo and cooling, and the face
// retouch with two faces. Goal: each ≥ 60 Mpx/s, so a full preview frame stays well under the
// 120 ms repaint. Prints the median of the timed runs in megapixels per second, in wall time
// and in the process's own CPU time (which a busy machine disturbs less).
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const MireloLooks = require(path.join(root, 'service/web/looks.js'));
const MireloLUT = require(path.join(root, 'service/web/lut.js'));
const MireloFilm = require(path.join(root, 'service/web/film.js'));
const MireloFaces = require(path.join(root, 'service/web/faces.js'));
const { PNG } = require('pngjs');

const width = 1200;
const height = 900;
const runs = Number(process.env.MIRELO_BENCH_RUNS || 15);

// A picture with smooth gradients, some noise and a bright patch, so every branch is taken.
const source = new Uint8ClampedArray(width * height * 4);
let state = 9;
for (let y = 0; y < height; y++) {
  for (let x = 0; x < width; x++) {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    const noise = (state >>> 24) % 17 - 8;
    const p = (y * width + x) * 4;
    const bright = x > 900 && y < 200;
    source[p] = bright ? 250 : 60 + (x * 180) / width + noise;
    source[p + 1] = bright ? 248 : 40 + (y * 160) / height + noise;
    source[p + 2] = bright ? 245 : 200 - (x * 120) / width + noise;
    source[p + 3] = 255;
  }
}
// Two skin-coloured faces of a typical two-person preview.
const faces = [
  { face: { x: 250, y: 180, w: 260, h: 330 }, protect: [] },
  { face: { x: 700, y: 220, w: 240, h: 300 }, protect: [] },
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

const build = path.resolve(root, process.env.MIRELO_BUILD || 'build-release');
const hald = PNG.sync.read(fs.readFileSync(path.join(build, 'service/web/luts/portra-160.png')));
const lut = MireloLUT.fromHald(hald.data, hald.width, hald.height);

const image = { data: new Uint8ClampedArray(source.length), width, height };
const layers = [
  ['MireloLooks.apply (cream at 80 %, exposure +0.3, temperature +0.2)',
    () => MireloLooks.apply(image, { preset: 'cream', presetStrength: 80 }, { exposure: 0.3, temperature: 0.2, tint: 0 })],
  ['MireloLUT.apply (portra-160 Hald, strength 0.8)', () => MireloLUT.apply(image.data, lut, 0.8)],
  ['MireloFilm.apply (grain 6, halo 23, cool 15)', () => MireloFilm.apply(image, { grain: 6, halo: 23, cool: 15 }, 1)],
  ['MireloFaces.apply (two faces, smooth 36, bright 18, flush 8)',
    () => MireloFaces.apply(image, faces, { smooth: 36, bright: 18, flush: 8 })],
];

console.log(`pixel layers on ${width}×${height} (${(width * height / 1e6).toFixed(2)} Mpx), median of ${runs} runs (goal ≥ 60 Mpx/s each):`);
for (const [name, run] of layers) {
  const wall = [];
  const cpu = [];
  for (let i = 0; i < runs + 3; i++) {
    image.data.set(source);
    const started = performance.now();
    const usage = process.cpuUsage();
    run();
    const used = process.cpuUsage(usage);
    if (i < 3) continue; // the first runs warm the optimiser up
    wall.push(performance.now() - started);
    cpu.push((used.user + used.system) / 1000);
  }
  const rate = (times) => {
    times.sort((a, b) => a - b);
    const median = times[Math.floor(times.length / 2)];
    return `${(width * height / 1e3 / median).toFixed(0)} Mpx/s (${median.toFixed(1)} ms)`;
  };
  console.log(`  ${name}: wall ${rate(wall)}; cpu ${rate(cpu)}`);
}
