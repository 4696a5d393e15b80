// Colour lookup tables: .cube rules and messages, the axis tables, tetrahedral interpolation,
// and the result against ffmpeg's lut3d filter on the same pixels.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { BUILD_DIR } from '../support.mjs';

const require = createRequire(import.meta.url);
const MireloLUT = require('../../service/web/lut.js');
const { PNG } = require('pngjs');

const MALFORMED = 'LUT 文件格式无效或数据不完整';
const ONE_D = '请选择纯 3D .cube（不含 1D 曲线）';
const BAD_SIZE = '支持 2–65 点的 3D .cube';

/** Data lines of an identity table of size n (red fastest). */
function identityLines(n) {
  const lines = [];
  for (let b = 0; b < n; b++) {
    for (let g = 0; g < n; g++) {
      for (let r = 0; r < n; r++) lines.push(`${r / (n - 1)} ${g / (n - 1)} ${b / (n - 1)}`);
    }
  }
  return lines;
}
const identity2 = identityLines(2).join('\n');

/** A small deterministic generator, so failures repeat. */
function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
}

const pixelsOf = (...rgb) => new Uint8ClampedArray(rgb.flatMap(([r, g, b]) => [r, g, b, 77]));

test('parseCube follows every rule with its message', () => {
  const cases = [
    { name: 'plain table', text: `LUT_3D_SIZE 2\n${identity2}` },
    { name: 'title, domain and CR LF lines', text: `TITLE "a # look"\r\nDOMAIN_MIN 0 0 0\r\nDOMAIN_MAX 1 1 1\r\nLUT_3D_SIZE 2\r\n${identityLines(2).join('\r\n')}\r\n` },
    { name: 'comments after data and blank lines', text: `# made by hand\n\nLUT_3D_SIZE 2\n${identityLines(2).map((l) => `${l}  # entry`).join('\n')}\n\n# end\n` },
    { name: 'number forms', text: `LUT_3D_SIZE 2\n+0 -0.0 .0\n1. 0E0 0e+0\n0 1e0 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1000000 -1000000 1` },
    { name: 'data before the size', text: `${identityLines(2)[0]}\nLUT_3D_SIZE 2\n${identityLines(2).slice(1).join('\n')}`, error: MALFORMED },
    { name: 'header after data', text: `LUT_3D_SIZE 2\n${identity2}\nTITLE "late"`, error: MALFORMED },
    { name: 'domain after data', text: `LUT_3D_SIZE 2\n${identity2}\nDOMAIN_MIN 0 0 0`, error: MALFORMED },
    { name: 'repeated size', text: `LUT_3D_SIZE 2\nLUT_3D_SIZE 2\n${identity2}`, error: MALFORMED },
    { name: 'repeated title', text: `TITLE a\nTITLE b\nLUT_3D_SIZE 2\n${identity2}`, error: MALFORMED },
    { name: '1D size', text: `LUT_1D_SIZE 2\nLUT_3D_SIZE 2\n${identity2}`, error: ONE_D },
    { name: '1D input range', text: `LUT_3D_SIZE 2\nLUT_1D_INPUT_RANGE 0 1\n${identity2}`, error: ONE_D },
    { name: 'size 1', text: 'LUT_3D_SIZE 1\n0 0 0', error: BAD_SIZE },
    { name: 'size 66', text: 'LUT_3D_SIZE 66\n0 0 0', error: BAD_SIZE },
    { name: 'size not whole', text: `LUT_3D_SIZE 2.5\n${identity2}`, error: BAD_SIZE },
    { name: 'size not a number', text: `LUT_3D_SIZE two\n${identity2}`, error: MALFORMED },
    { name: 'no size at all', text: '', error: MALFORMED },
    { name: 'table one entry short', text: `LUT_3D_SIZE 2\n${identityLines(2).slice(1).join('\n')}`, error: MALFORMED },
    { name: 'table one entry long', text: `LUT_3D_SIZE 2\n${identity2}\n0 0 0`, error: MALFORMED },
    { name: 'two numbers on a line', text: `LUT_3D_SIZE 2\n0 0\n${identityLines(2).slice(1).join('\n')}\n0 0 0`, error: MALFORMED },
    { name: 'four numbers on a line', text: `LUT_3D_SIZE 2\n0 0 0 0\n${identityLines(2).slice(1).join('\n')}`, error: MALFORMED },
    { name: 'value above a million', text: `LUT_3D_SIZE 2\n1000001 0 0\n${identityLines(2).slice(1).join('\n')}`, error: MALFORMED },
    { name: 'infinite value', text: `LUT_3D_SIZE 2\n1e999 0 0\n${identityLines(2).slice(1).join('\n')}`, error: MALFORMED },
    { name: 'not a decimal', text: `LUT_3D_SIZE 2\n0x1 0 0\n${identityLines(2).slice(1).join('\n')}`, error: MALFORMED },
    { name: 'unfamiliar keyword', text: `LUT_3D_SIZE 2\nLUT_3D_FLAVOUR 1 2 3\n${identity2}`, error: MALFORMED },
    { name: 'input range with domain', text: `LUT_3D_INPUT_RANGE 0 1\nDOMAIN_MAX 1 1 1\nLUT_3D_SIZE 2\n${identity2}`, error: MALFORMED },
    { name: 'domain max not above min', text: `DOMAIN_MIN 0 0.5 0\nDOMAIN_MAX 1 0.5 1\nLUT_3D_SIZE 2\n${identity2}`, error: MALFORMED },
    { name: 'input range with one number', text: `LUT_3D_INPUT_RANGE 0\nLUT_3D_SIZE 2\n${identity2}`, error: MALFORMED },
    { name: 'not text', text: Buffer.from(`LUT_3D_SIZE 2\n${identity2}`), error: MALFORMED },
  ];
  for (const c of cases) {
    if (c.error) {
      assert.throws(() => MireloLUT.parseCube(c.text), { message: c.error }, c.name);
    } else {
      const lut = MireloLUT.parseCube(c.text);
      assert.equal(lut.size, 2, c.name);
      assert.ok(lut.table instanceof Float32Array, c.name);
    }
  }
  const forms = MireloLUT.parseCube(cases[3].text).table;
  assert.deepEqual([...forms.slice(0, 6)], [0, -0, 0, 255, 0, 0]);
  assert.deepEqual([...forms.slice(21)], [255e6, -255e6, 255]);
  assert.equal(MireloLUT.maxFileBytes, 24 * 1024 * 1024);
});

test('the largest table parses and its last entry is reached by byte 255', () => {
  const lut = MireloLUT.parseCube(`LUT_3D_SIZE 65\n${identityLines(65).join('\n')}`);
  assert.equal(lut.table.length, 65 ** 3 * 3);
  const pixels = pixelsOf([255, 255, 255], [0, 0, 0], [128, 64, 32]);
  MireloLUT.apply(pixels, lut, 1);
  assert.deepEqual([...pixels], [255, 255, 255, 77, 0, 0, 0, 77, 128, 64, 32, 77]);
});

test('axis tables put byte 255 on the last entry and honour the domain', () => {
  const cases = [
    // size, min, max, byte, expected cell, expected fraction
    { size: 2, byte: 255, cell: 0, fraction: 1 },
    { size: 17, byte: 255, cell: 15, fraction: 1 },
    { size: 64, byte: 255, cell: 62, fraction: 1 },
    { size: 17, byte: 0, cell: 0, fraction: 0 },
    { size: 3, byte: 255, min: 0, max: 2, cell: 1, fraction: 0 },
    { size: 3, byte: 0, min: 0.5, max: 1, cell: 0, fraction: 0 },
    { size: 5, byte: 255, min: -1, max: 0.5, cell: 3, fraction: 1 },
  ];
  for (const c of cases) {
    const n = c.size;
    const lut = MireloLUT.makeLUT(n, new Float32Array(n ** 3 * 3), [c.min ?? 0, 0, 0], [c.max ?? 1, 1, 1]);
    assert.deepEqual(lut.steps, [3, 3 * n, 3 * n * n]);
    const name = `size ${n}, byte ${c.byte}, domain ${c.min ?? 0}…${c.max ?? 1}`;
    assert.equal(lut.axes[0].offsets[c.byte], c.cell * 3, name);
    assert.equal(lut.axes[0].fractions[c.byte], c.fraction, name);
    assert.equal(lut.axes[2].offsets[255], (n - 2) * 3 * n * n, name);
    assert.equal(lut.axes[2].fractions[255], 1, name);
  }
});

test('LUT_3D_INPUT_RANGE 0 2 maps byte 255 to the middle of each axis', () => {
  // A 3-point table whose every entry holds its own index, so the result names the entry used.
  const lines = [];
  for (let i = 0; i < 27; i++) lines.push(`${i / 255} ${(26 - i) / 255} ${(i * 3) / 255}`);
  const lut = MireloLUT.parseCube(`LUT_3D_INPUT_RANGE 0 2\nLUT_3D_SIZE 3\n${lines.join('\n')}`);
  const pixels = pixelsOf([255, 255, 255], [0, 0, 0]);
  MireloLUT.apply(pixels, lut, 1);
  // The middle entry is (1, 1, 1): index 1 + 3 + 9 = 13.
  assert.deepEqual([...pixels], [13, 13, 39, 77, 0, 26, 0, 77]);
});

test('strength blends the table into the pixels, rounding half to even, alpha untouched', () => {
  // A table that sends every colour to (255, 0, 100).
  const flat = MireloLUT.makeLUT(2, new Uint8Array(24).map((_, i) => [255, 0, 100][i % 3]));
  const cases = [
    { strength: 0, pixel: [1, 3, 5], out: [1, 3, 5] },
    { strength: -1, pixel: [1, 3, 5], out: [1, 3, 5] },
    { strength: NaN, pixel: [1, 3, 5], out: [1, 3, 5] },
    { strength: 1, pixel: [1, 3, 5], out: [255, 0, 100] },
    // 0.5·1 + 127.5 = 128; 0.5·3 = 1.5 → 2; 0.5·5 + 50 = 52.5 → 52.
    { strength: 0.5, pixel: [1, 3, 5], out: [128, 2, 52] },
    { strength: 0.5, pixel: [0, 5, 0], out: [128, 2, 50] },
  ];
  for (const c of cases) {
    const pixels = pixelsOf(c.pixel);
    MireloLUT.apply(pixels, flat, c.strength);
    assert.deepEqual([...pixels], [...c.out, 77], `strength ${c.strength}`);
  }
  // Strength 1 gives the table's own values on grid points.
  const next = random(7);
  const n = 52; // 255 / 51 = 5: every fifth byte lies on a grid point
  const table = new Uint8Array(n ** 3 * 3).map(() => Math.floor(next() * 256));
  const lut = MireloLUT.makeLUT(n, table);
  const rgb = [[0, 0, 0], [5, 10, 255], [250, 125, 45], [255, 255, 255]];
  const pixels = pixelsOf(...rgb);
  MireloLUT.apply(pixels, lut, 1);
  rgb.forEach(([r, g, b], k) => {
    const entry = (r / 5 + (g / 5) * n + (b / 5) * n * n) * 3;
    assert.deepEqual([...pixels.slice(k * 4, k * 4 + 4)], [...table.slice(entry, entry + 3), 77], `${r},${g},${b}`);
  });
});

test('Hald images: entry order and the size rules', () => {
  // Level 2: a 8 × 8 image of 4 entries per axis; an identity Hald maps every colour to itself.
  const side = 8;
  const pixels = new Uint8ClampedArray(side * side * 4);
  for (let i = 0; i < side * side; i++) {
    pixels.set([(i % 4) * 85, (Math.floor(i / 4) % 4) * 85, Math.floor(i / 16) * 85, 255], i * 4);
  }
  const lut = MireloLUT.fromHald(pixels, side, side);
  assert.equal(lut.size, 4);
  assert.ok(lut.table instanceof Uint8Array);
  const next = random(3);
  const colours = Array.from({ length: 200 }, () => [0, 0, 0].map(() => Math.floor(next() * 256)));
  const graded = pixelsOf(...colours);
  MireloLUT.apply(graded, lut, 1);
  assert.deepEqual(graded, pixelsOf(...colours));

  for (const [width, height] of [[1, 1], [9, 8], [28, 28], [26, 26], [729, 729]]) {
    assert.throws(() => MireloLUT.fromHald(new Uint8ClampedArray(width * height * 4), width, height),
      { message: MALFORMED }, `${width} × ${height}`);
  }
});

/** Applies a .cube file with ffmpeg's lut3d filter (tetrahedral) to RGB bytes. */
function ffmpegLut3d(rgb, width, height, cubeText) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-lut-'));
  try {
    const cube = path.join(dir, 'table.cube');
    fs.writeFileSync(cube, cubeText);
    return execFileSync('ffmpeg', [
      '-v', 'error', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-s', `${width}x${height}`, '-i', '-',
      '-vf', `lut3d=file=${cube}:interp=tetrahedral`, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-',
    ], { input: rgb, maxBuffer: 1 << 26 });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

/** Largest per-channel difference between our result and ffmpeg's for one .cube table. */
function compareWithFfmpeg(lut, cubeText) {
  // Random colours, plus every grey and the corners, where the cell choice is at its edge.
  const next = random(11);
  const width = 256;
  const height = 160;
  const rgb = Buffer.alloc(width * height * 3);
  for (let i = 0; i < rgb.length; i++) rgb[i] = Math.floor(next() * 256);
  for (let v = 0; v < 256; v++) rgb.set([v, v, v, v, 255 - v, 0, 255, v, 255], v * 9);
  const rgba = new Uint8ClampedArray(width * height * 4);
  for (let p = 0; p < width * height; p++) rgba.set([rgb[p * 3], rgb[p * 3 + 1], rgb[p * 3 + 2], 200], p * 4);
  MireloLUT.apply(rgba, lut, 1);
  const reference = ffmpegLut3d(rgb, width, height, cubeText);
  let largest = 0;
  for (let p = 0; p < width * height; p++) {
    for (let c = 0; c < 3; c++) largest = Math.max(largest, Math.abs(rgba[p * 4 + c] - reference[p * 3 + c]));
    assert.equal(rgba[p * 4 + 3], 200);
  }
  return largest;
}

test('tetrahedral interpolation agrees with ffmpeg lut3d within one level', (t) => {
  // A random but smooth 17-point table: identity bent by a few low-frequency waves.
  const next = random(5);
  const n = 17;
  const waves = Array.from({ length: 3 }, () => Array.from({ length: 4 }, () => [next() * 0.12, next() * 3, next() * 3, next() * 3, next() * 6]));
  const lines = [];
  for (let b = 0; b < n; b++) {
    for (let g = 0; g < n; g++) {
      for (let r = 0; r < n; r++) {
        const x = [r, g, b].map((v) => v / (n - 1));
        const out = x.map((v, c) => {
          let value = v;
          for (const [amp, fr, fg, fb, phase] of waves[c]) value += amp * Math.sin(fr * x[0] + fg * x[1] + fb * x[2] + phase);
          return Math.min(1, Math.max(0, value)).toFixed(6);
        });
        lines.push(out.join(' '));
      }
    }
  }
  const smoothText = `TITLE "smooth"\nLUT_3D_SIZE ${n}\n${lines.join('\n')}\n`;
  const smooth = compareWithFfmpeg(MireloLUT.parseCube(smoothText), smoothText);

  // A generated film look, read as the page reads it (16-bit samples reduced to 8 bits), applied
  // from its Hald table here and as the same entries in a .cube by ffmpeg.
  const png = PNG.sync.read(fs.readFileSync(path.join(BUILD_DIR, 'service/web/luts/kodachrome-64.png')));
  const hald = MireloLUT.fromHald(png.data, png.width, png.height);
  const haldLines = [];
  for (let i = 0; i < png.width * png.height; i++) {
    haldLines.push([0, 1, 2].map((c) => (png.data[i * 4 + c] / 255).toFixed(6)).join(' '));
  }
  const haldText = `LUT_3D_SIZE ${hald.size}\n${haldLines.join('\n')}\n`;
  const film = compareWithFfmpeg(hald, haldText);

  t.diagnostic(`largest difference from ffmpeg lut3d: smooth 17-point table ${smooth}, kodachrome-64 Hald ${film}`);
  assert.ok(smooth <= 1, `smooth table differs by ${smooth}`);
  assert.ok(film <= 1, `Hald table differs by ${film}`);
});
