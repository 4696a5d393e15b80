// The composer on small hand-made papers and pixels, pinned to exact numbers: the finish job's
// layers, the order of the grade's layers, the stills decoded once, the layers kept by size.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const MireloComposer = require('../../service/web/composer.js');
const MireloLUT = require('../../service/web/lut.js');

const neutral = () => ({
  look: { preset: 'original', presetStrength: 100, smooth: 0, bright: 0, flush: 0 },
  tone: { exposure: 0, temperature: 0, tint: 0 }, toned: false, filtered: false, retouch: false,
  lut: null, texture: null, strength: 0,
});

/** A detected 40 × 40 window whose top ten rows are paper, and a hand-drawn 30 × 40 one above the paper. */
function twoWindows() {
  const mask = new Uint8Array(40 * 40).fill(255, 10 * 40);
  return [
    { x: 10, y: 10, w: 40, h: 40, mask, area: 40 * 30, manual: false, over: false, safeAreas: {} },
    { x: 60, y: 10, w: 30, h: 40, mask: new Uint8Array(30 * 40).fill(255), manual: true, over: true, safeAreas: {} },
  ];
}

test('the finish job places each picture in its window by the fit mode and scale, and cuts only where the mask does', () => {
  // Picture 0 is 80 × 40 (2:1), picture 1 is 40 × 80.
  const sizes = [{ width: 80, height: 40 }, { width: 40, height: 80 }];
  const cases = [
    {
      // Fitted whole: into the window's largest 2:1 box (40 × 20, centred in the 30 rows of
      // window) for the detected one, into the whole layer for the hand-drawn one.
      name: 'contain at full size', fit: 'contain', scale: 1, shown: [0, 1],
      placed: [{ x: 0, y: 15, w: 40, h: 20 }, { x: 5, y: 0, w: 20, h: 40 }],
    },
    {
      name: 'contain in the preview at half size', fit: 'contain', scale: 0.5, shown: [0, 1],
      placed: [{ x: 0, y: 7.5, w: 20, h: 10 }, { x: 2.5, y: 0, w: 10, h: 20 }],
    },
    {
      // Covering: the whole layer, overflowing it, whatever the window's shape.
      name: 'cover at full size', fit: 'cover', scale: 1, shown: [0, 1],
      placed: [{ x: -20, y: 0, w: 80, h: 40 }, { x: 0, y: -10, w: 30, h: 60 }],
    },
    { name: 'a window without a picture', fit: 'contain', scale: 1, shown: [-1, 0], placed: [null, { x: 0, y: 12.5, w: 30, h: 15 }] },
  ];
  for (const c of cases) {
    const windows = twoWindows();
    const grade = neutral();
    const faces = [[], []];
    const job = MireloComposer.finishJob({ width: 100, height: 60, scale: c.scale, windows, shown: c.shown, sizes, fit: c.fit, mirrored: true, grade, faces });
    assert.deepEqual({ ...job, slots: undefined }, { width: 100, height: 60, scale: c.scale, slots: undefined, faces, grade, mirrored: true }, c.name);
    assert.deepEqual(job.slots.map(({ x, y, w, h, over }) => ({ x, y, w, h, over })),
      [{ x: 10, y: 10, w: 40, h: 40, over: false }, { x: 60, y: 10, w: 30, h: 40, over: true }], `${c.name}: windows in paper pixels`);
    assert.equal(job.slots[0].mask, windows[0].mask, `${c.name}: the detected window cuts`);
    assert.equal(job.slots[1].mask, null, `${c.name}: the hand-drawn window fills its box`);
    assert.deepEqual(job.slots.map((slot) => slot.shot), c.shown.map((index) => (index >= 0 ? index : -1)), `${c.name}: pictures`);
    assert.deepEqual(job.slots.map((slot) => slot.placed), c.placed, c.name);
  }
  // The inscribed box is found once per ratio and kept in the window, in paper pixels.
  const windows = twoWindows();
  MireloComposer.finishJob({ width: 100, height: 60, windows, shown: [0, 1], sizes, fit: 'contain', mirrored: false, grade: neutral() });
  assert.deepEqual(windows[0].safeAreas, { '2.00000': { x: 0, y: 15, w: 40, h: 20 } });
  assert.deepEqual(windows[1].safeAreas, {}, 'a hand-drawn window needs none');
});

/** A 2D context over a width × height RGBA buffer: image reads and writes only. */
function pixelContext(width, height, rgb) {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let p = 0; p < width * height; p++) data.set([...rgb, 255], p * 4);
  const reads = [];
  return {
    data, reads,
    getImageData(left, top, w, h) {
      reads.push([left, top, w, h]);
      const out = new Uint8ClampedArray(w * h * 4);
      for (let y = 0; y < h; y++) out.set(data.subarray(((top + y) * width + left) * 4, ((top + y) * width + left + w) * 4), y * w * 4);
      return { data: out, width: w, height: h };
    },
    putImageData(image, left, top) {
      for (let y = 0; y < image.height; y++) data.set(image.data.subarray(y * image.width * 4, (y + 1) * image.width * 4), ((top + y) * width + left) * 4);
    },
  };
}

// Every channel inverted: 2 points a side, red fastest.
const invert = MireloLUT.parseCube(['LUT_3D_SIZE 2', ...[0, 1].flatMap((b) => [0, 1].flatMap((g) =>
  [0, 1].map((r) => `${1 - r} ${1 - g} ${1 - b}`)))].join('\n'));

test('the grade changes only the whole pixels of the placed picture, the tone before the LUT', () => {
  const toned = { ...neutral(), tone: { exposure: 1, temperature: 0, tint: 0 }, toned: true };
  const cases = [
    // 4 × 2 pixels of grey 50; the picture covers columns 0.5…3.5 and both rows.
    { name: 'nothing to do', grade: neutral(), mirrored: false, reads: [], row: [50, 50, 50, 50] },
    { name: 'exposure +1 on the whole pixels', grade: toned, mirrored: false, reads: [[1, 0, 2, 2]], row: [50, 100, 100, 50] },
    {
      name: 'the tone, then the LUT', grade: { ...toned, filtered: true, lut: invert, strength: 1 },
      mirrored: false, reads: [[1, 0, 2, 2]], row: [50, 155, 155, 50],
    },
    { name: 'the LUT at half strength', grade: { ...neutral(), filtered: true, lut: invert, strength: 0.5 }, mirrored: false, reads: [[1, 0, 2, 2]], row: [50, 128, 128, 50] },
  ];
  for (const c of cases) {
    const context = pixelContext(4, 2, [50, 50, 50]);
    MireloComposer.grade(context, { x: 0.5, y: 0, w: 3, h: 2 }, 4, 2, [], c.grade, c.mirrored);
    assert.deepEqual(context.reads, c.reads, `${c.name}: read`);
    for (const y of [0, 1]) {
      assert.deepEqual([0, 1, 2, 3].map((x) => context.data[(y * 4 + x) * 4]), c.row, `${c.name}: row ${y}`);
    }
  }
  // Mirrored, the picture at 0…2.5 lies at 1.5…4 of the layer: columns 2 and 3.
  const context = pixelContext(4, 1, [50, 50, 50]);
  MireloComposer.grade(context, { x: 0, y: 0, w: 2.5, h: 1 }, 4, 1, [], toned, true);
  assert.deepEqual([0, 1, 2, 3].map((x) => context.data[x * 4]), [50, 50, 100, 100]);
});

test('a job\'s stills are decoded once each, other shots pass as they are; a failure closes what was decoded', async () => {
  const still = new Blob(['jpeg one']);
  const other = new Blob(['jpeg two']);
  const canvas = { kind: 'canvas' };
  const decodes = [];
  const picture = (bytes) => ({ bytes, closed: false, close() { this.closed = true; } });
  const shots = [{ still: 1, bytes: still }, canvas, { still: 1, bytes: still }, null, { still: 2, bytes: other }];
  const { pictures, decoded } = await MireloComposer.decodedShots(shots, ({ still: number, bytes }) => {
    decodes.push(number);
    return Promise.resolve(picture(bytes));
  });
  assert.deepEqual(decodes, [1, 2]);
  assert.equal(pictures[0], pictures[2], 'the same still, one picture');
  assert.equal(pictures[0].bytes, still);
  assert.equal(pictures[1], canvas);
  assert.equal(pictures[3], null);
  assert.equal(pictures[4].bytes, other);
  assert.deepEqual(decoded, [pictures[0], pictures[4]]);

  const opened = [];
  await assert.rejects(MireloComposer.decodedShots(shots, ({ bytes }) => {
    if (bytes === other) return Promise.reject(new Error('undecodable'));
    opened.push(picture(bytes));
    return Promise.resolve(opened.at(-1));
  }), /undecodable/);
  assert.deepEqual(opened.map((one) => one.closed), [true], 'the still that decoded is closed');
});

/** Canvases that only count themselves and record what is drawn on the composition. */
function countingCanvases() {
  const made = [];
  const drawn = [];
  const context = (canvas) => ({
    globalCompositeOperation: 'source-over', fillStyle: '',
    setTransform() {}, translate() {}, scale() {}, fillRect() {},
    createImageData: (w, h) => ({ data: new Uint8ClampedArray(w * h * 4), width: w, height: h }),
    putImageData() {},
    drawImage(image, x, y) { if (canvas === null) drawn.push([image.name || image.key, x, y]); },
  });
  return {
    made, drawn, composition: context(null),
    canvases: {
      canvas(width, height) {
        const canvas = { width, height, key: `${width}x${height}` };
        made.push(canvas.key);
        return canvas;
      },
      context,
    },
  };
}

test('the composition draws the layers below the paper, the paper, the layers above, keeping layers by size', () => {
  const windows = [
    { x: 0, y: 0, w: 10, h: 10, mask: new Uint8Array(100).fill(255), area: 100, manual: false, over: false },
    { x: 20, y: 0, w: 10, h: 10, mask: new Uint8Array(100).fill(255), area: 100, manual: false, over: true },
    { x: 40, y: 0, w: 12, h: 10, mask: new Uint8Array(120).fill(255), area: 120, manual: false, over: false },
    // Above the paper without a picture: left out.
    { x: 60, y: 0, w: 12, h: 10, mask: new Uint8Array(120).fill(255), area: 120, manual: false, over: true },
  ];
  const sizes = [{ width: 10, height: 10 }];
  const pictures = [{ name: 'shot' }];
  const paper = { name: 'paper' };
  const job = MireloComposer.finishJob({ width: 80, height: 20, scale: 0.5, windows, shown: [0, 0, 0, -1], sizes, fit: 'cover', mirrored: false, grade: neutral() });
  for (const keep of [4, 0]) {
    const { made, drawn, composition, canvases } = countingCanvases();
    const composer = MireloComposer.create(canvases, keep);
    composer.compose(composition, job, pictures, paper);
    assert.deepEqual(drawn, [['5x5', 0, 0], ['6x5', 20, 0], ['paper', 0, 0], ['5x5', 10, 0]], `keeping ${keep}: order and places`);
    composer.compose(composition, job, pictures, paper);
    assert.deepEqual(made, keep ? ['5x5', '6x5'] : ['5x5', '6x5', '5x5', '5x5', '6x5', '5x5'], `keeping ${keep}: layers made`);
  }
});
