// The grade and look presets, and the film texture, on small pixel regions pinned to exact values.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const MireloLooks = require('../../service/web/looks.js');
const MireloFilm = require('../../service/web/film.js');

/** A region of the given RGB pixels in one row, alpha 77 so a changed alpha shows. */
function region(...rgb) {
  return { data: new Uint8ClampedArray(rgb.flatMap(([r, g, b]) => [r, g, b, 77])), width: rgb.length, height: 1 };
}
const pixels = (image) => {
  const out = [];
  for (let i = 0; i < image.data.length; i += 4) {
    assert.equal(image.data[i + 3], 77, 'alpha untouched');
    out.push([image.data[i], image.data[i + 1], image.data[i + 2]]);
  }
  return out;
};

test('grade gains and presets give the expected pixels', () => {
  const cases = [
    { name: 'exposure +1 doubles, clamped', grade: { exposure: 1 }, in: [[10, 100, 200], [0, 128, 255]], out: [[20, 200, 255], [0, 255, 255]] },
    { name: 'exposure −1 halves, ties to even', grade: { exposure: -1 }, in: [[1, 3, 5], [255, 7, 9]], out: [[0, 2, 2], [128, 4, 4]] },
    { name: 'temperature +1', grade: { temperature: 1 }, in: [[100, 100, 100]], out: [[132, 100, 68]] },
    { name: 'tint −1', grade: { tint: -1 }, in: [[100, 100, 100]], out: [[87, 124, 87]] },
    { name: 'neutral changes nothing', grade: {}, in: [[1, 2, 3]], out: [[1, 2, 3]] },
    // L = 42.52 + 71.52 + 3.61 = 117.65
    { name: 'mono', look: { preset: 'mono' }, in: [[200, 100, 50]], out: [[118, 118, 118]] },
    // 128 + (117.65 − 128) · 1.68 = 110.61
    { name: 'mono-hard', look: { preset: 'mono-hard', presetStrength: 100 }, in: [[200, 100, 50]], out: [[111, 111, 111]] },
    // tone = 128 − 28 · 1.06 + 4 = 102.32; plus the tint 12, 3, −15
    { name: 'sun at 100', look: { preset: 'sun', presetStrength: 100 }, in: [[100, 100, 100]], out: [[114, 105, 87]] },
    { name: 'sun at 50', look: { preset: 'sun', presetStrength: 50 }, in: [[100, 100, 100]], out: [[107, 103, 94]] },
    { name: 'preset at 0 is the grade alone', look: { preset: 'sun', presetStrength: 0 }, grade: { exposure: 1 }, in: [[100, 20, 3]], out: [[200, 40, 6]] },
    // The colour preset reads the unadjusted pixel, then multiplies by the gains.
    { name: 'preset with exposure', look: { preset: 'sun' }, grade: { exposure: 1 }, in: [[100, 100, 100]], out: [[229, 211, 175]] },
    // Base is clamped before the blend: 400 → 255; the mono of the unclamped base is 85.04.
    { name: 'mono blend clamps both sides', look: { preset: 'mono', presetStrength: 50 }, grade: { exposure: 1 }, in: [[200, 0, 0]], out: [[170, 43, 43]] },
    { name: 'unknown preset is the original', look: { preset: 'sepia', presetStrength: 100 }, in: [[10, 20, 30]], out: [[10, 20, 30]] },
  ];
  for (const c of cases) {
    const image = region(...c.in);
    MireloLooks.apply(image, { preset: 'original', ...c.look }, { exposure: 0, temperature: 0, tint: 0, ...c.grade });
    assert.deepEqual(pixels(image), c.out, c.name);
  }
});

test('presets keep their table order and stored looks are cleaned', () => {
  assert.deepEqual(MireloLooks.presets.map((p) => p.id),
    ['original', 'mono', 'mono-hard', 'sun', 'cream', 'ice', 'cinema', 'film', 'soft']);
  const defaults = { preset: 'original', presetStrength: 100, smooth: 0, bright: 0, flush: 0 };
  const cases = [
    { stored: null, clean: defaults },
    { stored: 'sun', clean: defaults },
    { stored: { preset: 'sepia', presetStrength: 30 }, clean: { ...defaults, presetStrength: 30 } },
    { stored: { preset: 'cinema', presetStrength: 42.6 }, clean: { ...defaults, preset: 'cinema', presetStrength: 43 } },
    { stored: { preset: 'film', presetStrength: 140 }, clean: { ...defaults, preset: 'film', presetStrength: 100 } },
    { stored: { preset: 'film', presetStrength: '50' }, clean: { ...defaults, preset: 'film' } },
    { stored: { preset: 'film', presetStrength: Infinity }, clean: { ...defaults, preset: 'film' } },
    { stored: { smooth: 12.5, bright: 130, flush: -4 }, clean: { ...defaults, smooth: 12.5, bright: 100, flush: 0 } },
    { stored: { smooth: '30', bright: NaN, flush: null }, clean: defaults },
  ];
  for (const c of cases) assert.deepEqual(MireloLooks.cleanLook(c.stored), c.clean, JSON.stringify(c.stored));
});

/** The grain value of a pixel written out from its definition with exact 32-bit integers. */
function referenceNoise(x, y, span) {
  const mask = 0xffffffffn;
  let h = ((BigInt(Math.floor(x / span)) * 0x85ebca6bn) & mask) ^ ((BigInt(Math.floor(y / span)) * 0x9e3779b9n) & mask);
  h = ((h ^ (h >> 16n)) * 0x7feb352dn) & mask;
  return Number((h >> 16n) & 255n) / 127.5 - 1;
}

test('film grain follows its hash and stands still', () => {
  const width = 7;
  const height = 3;
  const flat = (value) => ({ data: new Uint8ClampedArray(width * height * 4).fill(value), width, height });
  const image = flat(128);
  MireloFilm.apply(image, { grain: 9 }, 0.8);
  const y01 = (0.213 + 0.715 + 0.072) * 128 / 255;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const expected = Math.round(128 + referenceNoise(x, y, 1) * 9 * (0.18 + 3.28 * y01 * (1 - y01)) * 0.8);
      const p = (y * width + x) * 4;
      assert.deepEqual([...image.data.slice(p, p + 4)], [expected, expected, expected, 128], `${x},${y}`);
    }
  }
  const again = flat(128);
  MireloFilm.apply(again, { grain: 9 }, 0.8);
  assert.deepEqual(again.data, image.data);

  for (const strength of [0, -1, NaN]) {
    const untouched = flat(90);
    MireloFilm.apply(untouched, { grain: 9, halo: 27, cool: 15 }, strength);
    assert.deepEqual(untouched.data, flat(90).data, `strength ${strength}`);
  }
});

test('film cooling tints shadows and the halo spreads around highlights', () => {
  // Cooling alone on black: red loses 0.55 · cool (clamped), blue gains cool.
  const dark = region([0, 0, 0], [40, 40, 40]);
  MireloFilm.apply(dark, { grain: 0, cool: 15 }, 1);
  const shade = (1 - 40 / 255) ** 2; // luminance weights add up to 1
  assert.deepEqual(pixels(dark), [[0, 0, 15], [Math.round(40 - 0.55 * 15 * shade), 40, Math.round(40 + 15 * shade)]]);

  // A white block in a dark picture: pixels just outside glow, warm (red most), far ones do not.
  const width = 120;
  const height = 80;
  const data = new Uint8ClampedArray(width * height * 4);
  for (let i = 0; i < data.length; i += 4) data.set([30, 30, 30, 255], i);
  for (let y = 30; y < 50; y++) for (let x = 50; x < 70; x++) data.set([255, 255, 255, 255], (y * width + x) * 4);
  MireloFilm.apply({ data, width, height }, { grain: 0, halo: 27 }, 1);
  const at = (x, y) => [...data.slice((y * width + x) * 4, (y * width + x) * 4 + 3)];
  const [r, g, b] = at(49, 40);
  assert.ok(r > 30 && r > g && g > b && b >= 30, `next to the highlight: ${r},${g},${b}`);
  assert.deepEqual(at(5, 5), [30, 30, 30]);
  assert.deepEqual(at(60, 40), [255, 255, 255]);
});

test('film grain follows its hash whatever the region sizes before it', () => {
  // A preview keeps the grain of its region size between calls; a change of size, or a region
  // too large to keep, must still give each pixel its own hash.
  const cases = [
    { width: 7, height: 3, every: 1 },
    { width: 1201, height: 4, every: 7 },
    { width: 7, height: 3, every: 1 },
    { width: 3, height: 7, every: 1 },
    { width: 2100, height: 2000, every: 9973 },
    { width: 1201, height: 4, every: 7 },
  ];
  for (const { width, height, every } of cases) {
    const image = { data: new Uint8ClampedArray(width * height * 4).fill(128), width, height };
    MireloFilm.apply(image, { grain: 9 }, 1);
    const span = Math.max(1, Math.max(width, height) / 1050);
    const y01 = (0.213 + 0.715 + 0.072) * 128 / 255;
    for (let p = 0; p < width * height; p += every) {
      const x = p % width;
      const y = Math.floor(p / width);
      const expected = Math.round(128 + referenceNoise(x, y, span) * 9 * (0.18 + 3.28 * y01 * (1 - y01)));
      assert.equal(image.data[p * 4 + 1], expected, `${width}×${height} at ${x},${y}`);
    }
  }
});
