// The look layers' WebAssembly loops against the layers' own JavaScript: for a table of looks,
// table strengths, film textures and face settings on a small picture with every kind of pixel,
// the two give the same bytes within one level per channel, alpha untouched.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { BUILD_DIR } from '../support.mjs';

process.env.MIRELO_BUILD_DIR ??= BUILD_DIR;
const require = createRequire(import.meta.url);
const MireloKernels = require('../../service/web/kernels.js');
const MireloLooks = require('../../service/web/looks.js');
const MireloLUT = require('../../service/web/lut.js');
const MireloFilm = require('../../service/web/film.js');
const MireloFaces = require('../../service/web/faces.js');
const { PNG } = require('pngjs');

// Larger than one piece the loops copy at a time (256 KiB), so the pieces' seams are crossed.
const WIDTH = 301;
const HEIGHT = 263;

/** Gradients with noise, pure black and white, saturated primaries, a bright patch that glows,
 * two skin-toned faces and an alpha that varies. */
function picture() {
  const data = new Uint8ClampedArray(WIDTH * HEIGHT * 4);
  let seed = 7;
  for (let y = 0; y < HEIGHT; y++) {
    for (let x = 0; x < WIDTH; x++) {
      seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
      const noise = (seed >>> 24) % 23 - 11;
      const p = (y * WIDTH + x) * 4;
      let rgb = [x * 255 / WIDTH + noise, y * 255 / HEIGHT + noise, 255 - x * 200 / WIDTH + noise];
      if (x < 20) rgb = y < HEIGHT / 2 ? [0, 0, 0] : [255, 255, 255];
      else if (y < 12) rgb = [[255, 0, 0], [0, 255, 0], [0, 0, 255]][x % 3];
      else if (x > 240 && y < 60) rgb = [252, 250, 247];
      data.set([...rgb, 128 + (x + y) % 128], p);
    }
  }
  for (const [fx, fy] of [[60, 60], [150, 90]]) {
    for (let y = fy; y < fy + 110; y++) {
      for (let x = fx; x < fx + 90; x++) {
        const p = (y * WIDTH + x) * 4;
        data.set([200 + (data[p] & 15), 150 + (data[p + 1] & 15), 120 + (data[p + 2] & 15)], p);
      }
    }
  }
  return data;
}

const face = (x, y, w, h) => {
  const box = (fx, fy, fw, fh) => ({ x: x + fx * w, y: y + fy * h, w: fw * w, h: fh * h });
  return {
    face: { x, y, w, h },
    protect: [box(0.2, 0.33, 0.2, 0.1), box(0.6, 0.33, 0.2, 0.1), box(0.32, 0.68, 0.36, 0.14), box(0.4, 0.4, 0.2, 0.25)],
  };
};
const twoFaces = [face(60.3, 60, 90, 110), face(150, 90.6, 90, 110)];

const hald = PNG.sync.read(fs.readFileSync(path.join(BUILD_DIR, 'service/web/luts/portra-160.png')));
const film = MireloLUT.fromHald(hald.data, hald.width, hald.height);
// A small table over a narrower domain with scattered entries, some outside 0…1, so values clamp
// both ways and each tetrahedron of a cell gives its own result.
const cubeLines = ['LUT_3D_SIZE 5', 'DOMAIN_MIN 0.05 0.1 0', 'DOMAIN_MAX 0.9 1 0.8'];
for (let b = 0; b < 5; b++) {
  for (let g = 0; g < 5; g++) {
    for (let r = 0; r < 5; r++) {
      const entry = (c) => ((r * 7 + g * 13 + b * 29 + r * g * b * 5 + c * 3) % 11) / 9 - 0.1;
      cubeLines.push(`${entry(0)} ${entry(1)} ${entry(2)}`);
    }
  }
}
const cube = MireloLUT.parseCube(cubeLines.join('\n'));

const grade = { exposure: 0.3, temperature: 0.2, tint: -0.1 };
const cases = [
  ...MireloLooks.presets.flatMap((preset) => [100, 45].map((strength) => ({
    name: `look ${preset.id} at ${strength} %`,
    run: (image) => MireloLooks.apply(image, { preset: preset.id, presetStrength: strength }, grade),
  }))),
  { name: 'grade alone, darker', run: (image) => MireloLooks.apply(image, { preset: 'original' }, { exposure: -0.7, tint: 0.4 }) },
  { name: 'look cinema, no grade', run: (image) => MireloLooks.apply(image, { preset: 'cinema', presetStrength: 100 }, {}) },
  ...[1, 0.8, 0.35].flatMap((strength) => [
    { name: `Hald table at ${strength}`, run: (image) => MireloLUT.apply(image.data, film, strength) },
    { name: `cube with a domain at ${strength}`, run: (image) => MireloLUT.apply(image.data, cube, strength) },
  ]),
  { name: 'film grain, halo and cool', run: (image) => MireloFilm.apply(image, { grain: 6, halo: 23, cool: 15 }, 1) },
  { name: 'film grain alone at half', run: (image) => MireloFilm.apply(image, { grain: 12 }, 0.5) },
  { name: 'film halo and cool', run: (image) => MireloFilm.apply(image, { grain: 0, halo: 40, cool: 30 }, 0.7) },
  ...[
    { smooth: 36, bright: 18, flush: 8 },
    { smooth: 100, bright: 0, flush: 0 },
    { smooth: 0, bright: 60, flush: 100 },
  ].flatMap((look) => [
    { name: `two faces ${JSON.stringify(look)}`, exact: true, run: (image) => MireloFaces.apply(image, twoFaces, look) },
    { name: `one face ${JSON.stringify(look)}`, exact: true, run: (image) => MireloFaces.apply(image, twoFaces.slice(1), look) },
  ]),
  { name: 'faces cut by the edges, overlapping', exact: true,
    run: (image) => MireloFaces.apply(image, [face(-20, -15, 80, 100), face(250, 200, 90, 110), face(30, 20, 90, 100)],
      { smooth: 50, bright: 30, flush: 30 }) },
];

test('the build carries the WebAssembly loops and node loads them', () => {
  assert.ok(MireloKernels.ready(), `no ${path.join(BUILD_DIR, 'service/web/kernels.wasm')}; build first`);
});

test('the WebAssembly loops give the JavaScript\'s pixels', () => {
  const source = picture();
  const outcome = (fast, run) => {
    MireloKernels.use(fast);
    try {
      const image = { data: source.slice(), width: WIDTH, height: HEIGHT };
      run(image);
      return image.data;
    } finally {
      MireloKernels.use(true);
    }
  };
  for (const c of cases) {
    const expected = outcome(false, c.run);
    const actual = outcome(true, c.run);
    let worst = 0;
    let changed = 0;
    for (let i = 0; i < source.length; i++) {
      if ((i & 3) === 3) {
        assert.equal(actual[i], source[i], `${c.name}: alpha of byte ${i}`);
        continue;
      }
      worst = Math.max(worst, Math.abs(actual[i] - expected[i]));
      if (expected[i] !== source[i]) changed++;
    }
    assert.ok(changed > 1000, `${c.name}: only ${changed} channels changed`);
    assert.ok(worst <= (c.exact ? 0 : 1), `${c.name}: differs by ${worst}`);
  }
});

// The service runs the same loops built natively (mirelo-kernels-run feeds them from standard
// input): for the looks and tables above, the bytes are the WebAssembly's, every one.
test('the native build of the loops gives the WebAssembly\'s bytes', () => {
  const run = path.join(BUILD_DIR, 'service', 'mirelo-kernels-run');
  const words = (Kind, values) => Buffer.from(new Kind(values).buffer);
  const native = (parts, pixels) => new Uint8Array(execFileSync(run, {
    input: Buffer.concat([...parts, Buffer.from(pixels.buffer)]),
    maxBuffer: 64 << 20,
  }));
  const count = WIDTH * HEIGHT;
  // Gains alone, then a look blended in: a mix of channels with an offset that clamps both ways.
  const mixed = new Float32Array(24);
  mixed.set([1.13, 0.97, 0.88, 1, 0.31, 0.22, 0.1, 0, 0.3, 0.52, 0.12, 0, 0.11, 0.09, 0.83, 0, 12.5, -20.25, 7, 0, 0.3, 0.7]);
  const gains = new Float32Array(24);
  gains.set([1.23, 1, 0.81, 1], 0);
  gains[20] = 1;
  for (const [name, params] of [['gains', gains], ['mixed', mixed]]) {
    const wasm = picture();
    MireloKernels.looks(wasm, params);
    const mine = native([words(Uint32Array, [0, count]), Buffer.from(params.buffer)], picture());
    assert.deepEqual(mine, new Uint8Array(wasm.buffer), `look ${name}`);
  }
  for (const [name, lut, strength] of [['portra-160', film, 0.8], ['cube', cube, 1]]) {
    const wasm = picture();
    assert.ok(MireloKernels.lut(wasm, lut, strength));
    const table = new Float32Array(lut.table.length + 4);
    for (let i = 0; i < lut.table.length; i++) table[i] = lut.table[i] * strength;
    const offsets = new Int32Array(768);
    const fractions = new Float32Array(768);
    lut.axes.forEach((axis, i) => { offsets.set(axis.offsets, i * 256); fractions.set(axis.fractions, i * 256); });
    const mine = native([words(Uint32Array, [1, count]), words(Int32Array, lut.steps), words(Float32Array, [1 - strength]),
      words(Uint32Array, [table.length]), Buffer.from(table.buffer), Buffer.from(offsets.buffer), Buffer.from(fractions.buffer)], picture());
    assert.deepEqual(mine, new Uint8Array(wasm.buffer), `table ${name}`);
  }
});
