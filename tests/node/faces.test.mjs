// Face retouch on a hand-made face: where it acts, where it must not, and the face mapping.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const MireloFaces = createRequire(import.meta.url)('../../service/web/faces.js');

const SKIN = [200, 150, 120];
const HAIR = [60, 50, 140];
const SIZE = 120;

/** A 120 × 120 picture of skin with a little noise, a blue patch at (30…36, 40…46), alpha 99. */
function picture() {
  const data = new Uint8ClampedArray(SIZE * SIZE * 4);
  let state = 1;
  for (let p = 0; p < SIZE * SIZE; p++) {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    const noise = (state >>> 24) % 9 - 4;
    const x = p % SIZE;
    const y = Math.floor(p / SIZE);
    const colour = x >= 30 && x < 36 && y >= 40 && y < 46 ? HAIR : SKIN.map((v) => v + noise);
    data.set([...colour, 99], p * 4);
  }
  return { data, width: SIZE, height: SIZE };
}

const eye = { x: 68, y: 40, w: 16, h: 10 };
const face = (w = 80, h = 90) => ({ face: { x: 20, y: 15, w, h }, protect: [eye] });
const at = (image, x, y) => [...image.data.slice((y * SIZE + x) * 4, (y * SIZE + x) * 4 + 4)];

test('retouch acts on skin inside the face and leaves the rest alone', () => {
  const natural = { smooth: 36, bright: 18, flush: 8 };
  const cases = [
    { name: 'all settings 0', faces: [face()], settings: { smooth: 0, bright: 0, flush: 0 }, changes: false },
    { name: 'no faces', faces: [], settings: natural, changes: false },
    { name: 'face narrower than 12 px', faces: [face(11.9, 90)], settings: natural, changes: false },
    { name: 'face lower than 12 px', faces: [face(80, 11)], settings: natural, changes: false },
    { name: 'natural beauty', faces: [face()], settings: natural, changes: true },
    { name: 'brighten only', faces: [face()], settings: { bright: 100 }, changes: true },
    { name: 'two faces', faces: [face(), { face: { x: 85, y: 85, w: 30, h: 30 }, protect: [] }], settings: natural, changes: true },
  ];
  for (const c of cases) {
    const image = picture();
    MireloFaces.apply(image, c.faces, c.settings);
    const before = picture();
    assert.equal(!image.data.every((v, i) => v === before.data[i]), c.changes, c.name);
    if (!c.changes) continue;
    for (let p = 3; p < image.data.length; p += 4) assert.equal(image.data[p], 99, `${c.name}: alpha`);
    // Protected: inside the eye's ellipse (feature distance below 0.88).
    for (let y = 41; y <= 49; y++) {
      for (let x = 69; x <= 83; x++) {
        if (((x - 76) / 8) ** 2 + ((y - 45) / 5) ** 2 < 0.85) assert.deepEqual(at(image, x, y), at(before, x, y), `${c.name}: eye at ${x},${y}`);
      }
    }
    // Far from the cheeks' colour: the blue patch.
    for (let y = 40; y < 46; y++) {
      for (let x = 30; x < 36; x++) assert.deepEqual(at(image, x, y), at(before, x, y), `${c.name}: patch at ${x},${y}`);
    }
    // Outside the face's ellipse: its rectangle's corner and beyond it.
    assert.deepEqual(at(image, 22, 17), at(before, 22, 17), `${c.name}: corner`);
    assert.deepEqual(at(image, 110, 60), at(before, 110, 60), `${c.name}: outside`);
    // A cheek pixel is lifted.
    const cheek = at(image, 50, 75);
    const was = at(before, 50, 75);
    assert.ok(cheek[0] + cheek[1] + cheek[2] > was[0] + was[1] + was[2], `${c.name}: cheek ${was} → ${cheek}`);
  }
});

test('brightening at the face centre adds the full lift', () => {
  // Uniform skin: both cheek references equal the skin, so the mask is 1 at the centre.
  const data = new Uint8ClampedArray(SIZE * SIZE * 4);
  for (let p = 0; p < SIZE * SIZE; p++) data.set([...SKIN, 255], p * 4);
  MireloFaces.apply({ data, width: SIZE, height: SIZE }, [face()], { bright: 100 });
  // Y = 158.49: highlight (242 − Y) / 142 = 0.588, so lift = 17 · 0.588 = 10.0.
  assert.deepEqual([...data.slice((60 * SIZE + 60) * 4, (60 * SIZE + 60) * 4 + 4)], [210, 160, 130, 255]);
});

test('smoothing evens out skin noise', () => {
  const image = picture();
  MireloFaces.apply(image, [face()], { smooth: 100 });
  const spread = (img) => {
    const values = [];
    for (let y = 70; y < 90; y++) for (let x = 50; x < 60; x++) values.push(at(img, x, y)[1]);
    const mean = values.reduce((a, b) => a + b) / values.length;
    return Math.sqrt(values.reduce((a, v) => a + (v - mean) ** 2, 0) / values.length);
  };
  assert.ok(spread(image) < spread(picture()) * 0.6, `${spread(picture())} → ${spread(image)}`);
});

test('faces map onto the placed picture, mirrored or not', () => {
  const faces = [{ face: { x: 0.1, y: 0.2, w: 0.3, h: 0.4 }, protect: [{ x: 0.5, y: 0.5, w: 0.1, h: 0.05 }] }];
  const placed = { x: 100, y: 50, w: 400, h: 300 };
  const cases = [
    { mirrored: false, left: 0, top: 0, face: { x: 140, y: 110, w: 120, h: 120 }, eye: { x: 300, y: 200, w: 40, h: 15 } },
    // In a 1000-wide layer the face spans 140…260, so mirrored it spans 740…860.
    { mirrored: true, left: 0, top: 0, face: { x: 740, y: 110, w: 120, h: 120 }, eye: { x: 660, y: 200, w: 40, h: 15 } },
    { mirrored: true, left: 700, top: 100, face: { x: 40, y: 10, w: 120, h: 120 }, eye: { x: -40, y: 100, w: 40, h: 15 } },
  ];
  for (const c of cases) {
    const [mapped] = MireloFaces.map(faces, placed, 1000, c.left, c.top, c.mirrored);
    const round = (box) => Object.fromEntries(Object.entries(box).map(([k, v]) => [k, Math.round(v * 1e9) / 1e9]));
    assert.deepEqual(round(mapped.face), c.face, `mirrored ${c.mirrored}, origin ${c.left},${c.top}`);
    assert.deepEqual(mapped.protect.map(round), [c.eye], `mirrored ${c.mirrored}, origin ${c.left},${c.top}`);
  }
});

test('overlapping faces each read the unretouched picture', () => {
  const settings = { smooth: 80, bright: 40, flush: 30 };
  const first = face();
  // Overlaps the first face's lower right; partly outside the picture.
  const second = { face: { x: 60, y: 60, w: 70, h: 70 }, protect: [] };
  const both = picture();
  MireloFaces.apply(both, [first, second], settings);
  const alone = (entry) => {
    const image = picture();
    MireloFaces.apply(image, [entry], settings);
    return image;
  };
  const onlyFirst = alone(first);
  const onlySecond = alone(second);
  // Outside the second face's rectangle only the first acts; well inside the second face's
  // ellipse (where it overlaps the first) the second's result stands, made from unretouched pixels.
  const outside = (box, x, y) => x < box.x || x > box.x + box.w || y < box.y || y > box.y + box.h;
  const core = (box, x, y) => ((x - box.x - box.w / 2) / (box.w / 2)) ** 2 + ((y - box.y - box.h / 2) / (box.h / 2)) ** 2 < 0.5;
  const original = picture();
  let overlapping = 0;
  for (let y = 0; y < SIZE; y++) {
    for (let x = 0; x < SIZE; x++) {
      if (outside(second.face, x, y)) assert.deepEqual(at(both, x, y), at(onlyFirst, x, y), `${x},${y}`);
      if (core(second.face, x, y)) {
        assert.deepEqual(at(both, x, y), at(onlySecond, x, y), `${x},${y}`);
        if (at(onlyFirst, x, y).join() !== at(original, x, y).join()) overlapping++;
      }
    }
  }
  assert.ok(overlapping > 300, `${overlapping} pixels retouched by both faces`);
});
