// Paper geometry on small hand-made papers, pinned to exact numbers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

// The page script also loads as a CommonJS module (service/web/package.json says so).
const MireloTemplates = createRequire(import.meta.url)('../../service/web/template.js');
const { detect, placement, inscribed, duplicateLayout } = MireloTemplates;

/** An opaque w × h paper with fully transparent rectangles {x, y, w, h}. */
function paper(w, h, windows) {
  const data = new Uint8Array(w * h * 4).fill(255);
  for (const r of windows) {
    for (let y = r.y; y < r.y + r.h; y++) {
      for (let x = r.x; x < r.x + r.w; x++) data[(y * w + x) * 4 + 3] = r.alpha ?? 0;
    }
  }
  return data;
}

const boxes = (slots) => slots.map(({ x, y, w, h }) => ({ x, y, w, h }));

test('detect keeps closed windows of a sufficient size and ignores the rest', () => {
  const cases = [
    { name: 'window touching the border', w: 100, h: 100, windows: [{ x: 0, y: 20, w: 30, h: 30 }], found: [] },
    { name: 'window touching the last column', w: 100, h: 100, windows: [{ x: 70, y: 20, w: 30, h: 30 }], found: [] },
    { name: 'closed window', w: 100, h: 100, windows: [{ x: 1, y: 1, w: 98, h: 98 }], found: [{ x: 1, y: 1, w: 98, h: 98 }] },
    { name: 'below 36 pixels', w: 100, h: 100, windows: [{ x: 10, y: 10, w: 5, h: 7 }], found: [] },
    { name: 'exactly 36 pixels', w: 100, h: 100, windows: [{ x: 10, y: 10, w: 6, h: 6 }], found: [{ x: 10, y: 10, w: 6, h: 6 }] },
    // 200 × 200: the minimum is 0.15 % of 40,000 = 60 pixels, and 3.5 % of a side is 7.
    { name: 'below 0.15 % of the paper', w: 200, h: 200, windows: [{ x: 20, y: 20, w: 7, h: 8 }], found: [] },
    { name: 'at 0.15 % of the paper', w: 200, h: 200, windows: [{ x: 20, y: 20, w: 8, h: 8 }], found: [{ x: 20, y: 20, w: 8, h: 8 }] },
    { name: 'narrower than 3.5 %', w: 200, h: 200, windows: [{ x: 20, y: 20, w: 6, h: 60 }], found: [] },
    { name: 'lower than 3.5 %', w: 200, h: 200, windows: [{ x: 20, y: 20, w: 60, h: 6 }], found: [] },
    { name: 'partly transparent counts as window', w: 100, h: 100, windows: [{ x: 10, y: 10, w: 20, h: 20, alpha: 239 }], found: [{ x: 10, y: 10, w: 20, h: 20 }] },
    { name: 'alpha 240 is opaque', w: 100, h: 100, windows: [{ x: 10, y: 10, w: 20, h: 20, alpha: 240 }], found: [] },
  ];
  for (const c of cases) {
    assert.deepEqual(boxes(detect(paper(c.w, c.h, c.windows), c.w, c.h)), c.found, c.name);
  }
});

test('detect records the pixel count and a mask of exactly the region', () => {
  // An L-shaped window whose box also holds a separate small window in its empty corner.
  const w = 60;
  const h = 60;
  const data = paper(w, h, [
    { x: 5, y: 5, w: 10, h: 40 },
    { x: 5, y: 35, w: 40, h: 10 },
    { x: 30, y: 10, w: 10, h: 10 },
  ]);
  const [l, square] = detect(data, w, h);
  assert.deepEqual(boxes([l, square]), [{ x: 5, y: 5, w: 40, h: 40 }, { x: 30, y: 10, w: 10, h: 10 }]);
  assert.equal(l.area, 10 * 40 + 30 * 10);
  assert.equal(l.mask.length, 40 * 40);
  assert.equal(l.mask.reduce((sum, v) => sum + (v === 255 ? 1 : 0), 0), l.area);
  assert.equal(l.mask[0], 255);
  assert.equal(l.mask[5 * 40 + 25], 0, 'the other window inside the box stays out of the mask');
  assert.equal(square.area, 100);
});

test('detect finds twelve windows and refuses a thirteenth', () => {
  const grid = (count) => Array.from({ length: count }, (_, i) => ({ x: 10 + (i % 4) * 60, y: 10 + Math.floor(i / 4) * 60, w: 40, h: 40 }));
  assert.equal(detect(paper(260, 260, grid(12)), 260, 260).length, 12);
  assert.throws(() => detect(paper(260, 260, grid(13)), 260, 260),
    /^Error: 检测到超过12个透明区域，请检查相纸或使用更简洁的透明PNG$/);
  // Ignored regions do not count towards the limit.
  const withSpecks = [...grid(12), { x: 250, y: 250, w: 3, h: 3 }, { x: 0, y: 250, w: 40, h: 10 }];
  assert.equal(detect(paper(260, 260, withSpecks), 260, 260).length, 12);
});

test('detect refuses malformed sizes and more than 25,000,000 pixels', () => {
  const refused = /^Error: 相纸尺寸无效或超过2500万像素$/;
  const cases = [
    { name: '25,000,001 pixels', data: new Uint8Array(0), w: 25000001, h: 1 },
    { name: '5001 × 5000', data: new Uint8Array(0), w: 5001, h: 5000 },
    { name: 'zero width', data: new Uint8Array(0), w: 0, h: 10 },
    { name: 'fractional height', data: new Uint8Array(40), w: 4, h: 2.5 },
    { name: 'short data', data: new Uint8Array(4 * 4 * 4 - 1), w: 4, h: 4 },
    { name: 'long data', data: new Uint8Array(4 * 4 * 4 + 4), w: 4, h: 4 },
  ];
  for (const c of cases) assert.throws(() => detect(c.data, c.w, c.h), refused, c.name);
  const largest = new Uint8Array(25000000 * 4).fill(255);
  assert.deepEqual(detect(largest, 5000, 5000), [], 'exactly 25,000,000 pixels is accepted');
});

test('detect orders slots by rows that tolerate uneven tops', () => {
  const w = 400;
  const h = 300;
  const windows = [
    // Discovered right to left; tops differ by up to 15, not more than 60 / 4: one row.
    { x: 280, y: 20, w: 80, h: 60 },
    { x: 150, y: 30, w: 80, h: 60 },
    { x: 20, y: 35, w: 80, h: 60 },
    // A row whose tops differ by more than a quarter of the smaller height splits in two.
    { x: 20, y: 180, w: 80, h: 60 },
    { x: 150, y: 160, w: 80, h: 60 },
  ];
  assert.deepEqual(detect(paper(w, h, windows), w, h).map((s) => [s.x, s.y]),
    [[20, 35], [150, 30], [280, 20], [150, 160], [20, 180]]);
});

test('duplicateLayout recognises two-up sheets', () => {
  const rect = (x, y, w, h) => ({ x, y, w, h });
  // The built-in landscape duplex paper: six windows in two rows of three.
  const duplexWindows = [];
  for (const y of [56, 656]) for (let c = 0; c < 3; c++) duplexWindows.push(rect(56 + 568 * c, y, 552, 488));
  const duplexSlots = detect(paper(1800, 1200, duplexWindows), 1800, 1200);
  const columns = [rect(40, 40, 200, 150), rect(40, 240, 200, 150), rect(40, 440, 200, 150),
    rect(560, 40, 200, 150), rect(560, 240, 200, 150), rect(560, 440, 200, 150)];
  const cases = [
    { name: 'built-in landscape duplex', slots: duplexSlots, w: 1800, h: 1200, kind: 'stacked',
      groups: [[[56, 56], [624, 56], [1192, 56]], [[56, 656], [624, 656], [1192, 656]]] },
    { name: 'six equal windows in two columns of a portrait paper', slots: [...columns].reverse(), w: 800, h: 1200, kind: 'side-by-side',
      groups: [[[40, 40], [40, 240], [40, 440]], [[560, 40], [560, 240], [560, 440]]] },
    { name: 'columns too close', slots: columns.map((s, i) => (i < 3 ? s : { ...s, x: s.x - 300 })), w: 1200, h: 800, kind: null },
    { name: 'columns of unequal widths on a portrait paper', slots: columns.map((s, i) => (i ? s : { ...s, w: 230 })), w: 800, h: 1200, kind: null },
    { name: 'portrait paper with two rows', slots: [rect(50, 50, 300, 400), rect(450, 50, 300, 400), rect(50, 600, 300, 400), rect(450, 600, 300, 400)], w: 800, h: 1100, kind: null },
    { name: 'landscape two rows of two', slots: [rect(50, 50, 300, 200), rect(450, 50, 300, 200), rect(50, 400, 300, 200), rect(450, 400, 300, 200)], w: 800, h: 700, kind: 'stacked',
      groups: [[[50, 50], [450, 50]], [[50, 400], [450, 400]]] },
    { name: 'odd number of windows', slots: [rect(50, 50, 300, 200), rect(450, 50, 300, 200), rect(50, 400, 300, 200)], w: 800, h: 700, kind: null },
    { name: 'one window', slots: [rect(50, 50, 300, 200)], w: 800, h: 700, kind: null },
    { name: 'rows overlapping', slots: [rect(50, 50, 300, 300), rect(450, 50, 300, 300), rect(50, 300, 300, 300), rect(450, 300, 300, 300)], w: 800, h: 700, kind: null },
    { name: 'bottom window shifted sideways', slots: [rect(50, 50, 300, 200), rect(450, 50, 300, 200), rect(120, 400, 300, 200), rect(450, 400, 300, 200)], w: 800, h: 700, kind: null },
    { name: 'bottom window much larger', slots: [rect(50, 50, 300, 200), rect(450, 50, 300, 200), rect(50, 400, 300, 250), rect(450, 400, 300, 200)], w: 800, h: 700, kind: null },
  ];
  for (const c of cases) {
    const layout = duplicateLayout(c.slots, c.w, c.h);
    if (c.kind === null) {
      assert.equal(layout, null, c.name);
      continue;
    }
    assert.equal(layout?.kind, c.kind, c.name);
    assert.deepEqual(layout.groups.map((g) => g.map((s) => [s.x, s.y])), c.groups, c.name);
    for (const group of layout.groups) for (const s of group) assert.ok(c.slots.includes(s), `${c.name}: groups hold the slot records`);
  }
});

test('inscribed finds the largest rectangle of a ratio inside an L-shaped mask', () => {
  // 10 × 10 mask: the full top 4 rows, then only the left 3 columns.
  const w = 10;
  const h = 10;
  const mask = new Uint8Array(w * h);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) if (y < 4 || x < 3) mask[y * w + x] = 255;
  const cases = [
    { ratio: 2.5, expected: { x: 0, y: 0, w: 10, h: 4 } },
    // Equally large rectangles: the one with the most room, centred in it (the top band, the stem).
    { ratio: 1, expected: { x: 3, y: 0, w: 4, h: 4 } },
    { ratio: 0.3, expected: { x: 0, y: 0, w: 3, h: 10 } },
    { ratio: 0.5, expected: { x: 0, y: 2, w: 3, h: 6 } },
  ];
  for (const c of cases) assert.deepEqual(inscribed(mask, w, h, c.ratio), c.expected, `ratio ${c.ratio}`);
  // A whole window taller or wider than the photo: the white bands fall on both sides.
  const full = (width, height) => new Uint8Array(width * height).fill(255);
  const windows = [
    { name: 'tall window', w: 6, h: 12, ratio: 1.5, expected: { x: 0, y: 4, w: 6, h: 4 } },
    { name: 'wide window', w: 12, h: 6, ratio: 0.5, expected: { x: 4.5, y: 0, w: 3, h: 6 } },
    { name: 'same ratio', w: 8, h: 4, ratio: 2, expected: { x: 0, y: 0, w: 8, h: 4 } },
  ];
  for (const c of windows) assert.deepEqual(inscribed(full(c.w, c.h), c.w, c.h, c.ratio), c.expected, c.name);
  assert.deepEqual(inscribed(new Uint8Array(16), 4, 4, 1), { x: 0, y: 0, w: 0, h: 0 }, 'empty mask');
});

test('placement covers or contains a source in a box, centred', () => {
  const box = { x: 10, y: 20, w: 200, h: 100 };
  const cases = [
    { mode: 'cover', sw: 400, sh: 400, expected: { x: 10, y: -30, w: 200, h: 200 } },
    { mode: 'contain', sw: 400, sh: 400, expected: { x: 60, y: 20, w: 100, h: 100 } },
    { mode: undefined, sw: 400, sh: 400, expected: { x: 60, y: 20, w: 100, h: 100 } },
    { mode: 'cover', sw: 100, sh: 25, expected: { x: -90, y: 20, w: 400, h: 100 } },
    { mode: 'contain', sw: 100, sh: 25, expected: { x: 10, y: 45, w: 200, h: 50 } },
  ];
  for (const c of cases) assert.deepEqual(placement(c.sw, c.sh, box, c.mode), c.expected, `${c.mode} ${c.sw}×${c.sh}`);
  assert.deepEqual(placement(2, 1, { w: 4, h: 4 }, 'contain'), { x: 0, y: 1, w: 4, h: 2 }, 'a box without origin');
});
