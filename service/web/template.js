'use strict';
// Geometry of paper templates: finding the photo windows of a transparent PNG, fitting pictures
// into them, and recognising two-up sheets. Pure functions over plain arrays, so the same file
// runs in the page (global MireloTemplates) and in node (module.exports).
(function (root) {
  const MAX_PIXELS = 25000000;
  const MAX_DETECTED = 12;
  // Partly transparent pixels count as window, so soft-edged windows keep their edge.
  const OPAQUE_ALPHA = 240;
  // Alpha is the top byte of a little-endian pixel word: a word at or above this is opaque.
  const OPAQUE_WORD = OPAQUE_ALPHA * 2 ** 24;
  const LITTLE_ENDIAN = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

  /**
   * The pixels as 32-bit words with alpha on top: a view of the bytes when the platform and the
   * alignment allow it, else a copy of the alpha bytes.
   * @param {Uint8Array|Uint8ClampedArray} data
   * @param {number} n
   */
  function alphaWords(data, n) {
    if (LITTLE_ENDIAN && data.byteOffset % 4 === 0) return new Uint32Array(data.buffer, data.byteOffset, n);
    const words = new Uint32Array(n);
    for (let p = 0; p < n; p++) words[p] = data[p * 4 + 3] * 2 ** 24;
    return words;
  }

  /**
   * Finds the closed transparent regions of a paper.
   * @param {Uint8Array|Uint8ClampedArray} data RGBA pixels, row by row
   * @param {number} w
   * @param {number} h
   * @returns {{x:number,y:number,w:number,h:number,area:number,mask:Uint8Array}[]}
   */
  function detect(data, w, h) {
    if (!Number.isInteger(w) || !Number.isInteger(h) || w < 1 || h < 1 || w * h > MAX_PIXELS ||
        !data || data.length !== w * h * 4) {
      throw new Error('相纸尺寸无效或超过2500万像素');
    }
    const n = w * h;
    const minimum = Math.max(36, n * 0.0015);
    const minWidth = w * 0.035;
    const minHeight = h * 0.035;
    const words = alphaWords(data, n);

    // Each row's transparent pixels as runs (first and last column); a region is a set of runs
    // joined where runs of neighbouring rows share a column, so the work is one read per pixel
    // and a little per run. Runs come in reading order, and every set is named by its first run.
    let capacity = 4096;
    let runLeft = new Int32Array(capacity);
    let runRight = new Int32Array(capacity);
    let runRow = new Int32Array(capacity);
    let parent = new Int32Array(capacity);
    let count = 0;
    /** @param {number} run */
    const find = (run) => {
      while (parent[run] !== run) run = parent[run] = parent[parent[run]];
      return run;
    };
    let previous = 0;
    for (let y = 0; y < h; y++) {
      const rowStart = y * w;
      const first = count;
      let x = 0;
      while (x < w) {
        while (x < w && words[rowStart + x] >= OPAQUE_WORD) x++;
        if (x === w) break;
        const left = x;
        while (x < w && words[rowStart + x] < OPAQUE_WORD) x++;
        if (count === capacity) {
          capacity *= 2;
          const grow = (/** @type {Int32Array} */ from) => {
            const to = new Int32Array(capacity);
            to.set(from);
            return to;
          };
          runLeft = grow(runLeft);
          runRight = grow(runRight);
          runRow = grow(runRow);
          parent = grow(parent);
        }
        runLeft[count] = left;
        runRight[count] = x - 1;
        runRow[count] = y;
        parent[count] = count;
        count++;
      }
      // Joins the runs of this row with the overlapping runs of the row above.
      let above = previous;
      let here = first;
      while (above < first && here < count) {
        if (runRight[above] < runLeft[here]) {
          above++;
        } else if (runRight[here] < runLeft[above]) {
          here++;
        } else {
          const a = find(above);
          const b = find(here);
          if (a < b) parent[b] = a;
          else if (b < a) parent[a] = b;
          if (runRight[above] < runRight[here]) above++;
          else here++;
        }
      }
      previous = first;
    }

    // A parent always precedes its run, so one pass in order leaves every run on its set's first.
    for (let run = 0; run < count; run++) parent[run] = parent[parent[run]];
    const area = new Int32Array(count);
    const minX = new Int32Array(count);
    const maxX = new Int32Array(count);
    const maxY = new Int32Array(count);
    const border = new Uint8Array(count);
    for (let run = 0; run < count; run++) {
      const set = parent[run];
      const left = runLeft[run];
      const right = runRight[run];
      const y = runRow[run];
      if (set === run) {
        minX[set] = left;
        maxX[set] = right;
      } else {
        if (left < minX[set]) minX[set] = left;
        if (right > maxX[set]) maxX[set] = right;
      }
      area[set] += right - left + 1;
      maxY[set] = y;
      if (left === 0 || right === w - 1 || y === 0 || y === h - 1) border[set] = 1;
    }

    const slotOf = new Int32Array(count).fill(-1);
    /** @type {{x:number,y:number,w:number,h:number,area:number,mask:Uint8Array}[]} */
    const slots = [];
    for (let set = 0; set < count; set++) {
      if (parent[set] !== set) continue;
      const boxWidth = maxX[set] - minX[set] + 1;
      const boxHeight = maxY[set] - runRow[set] + 1;
      if (border[set] || area[set] < minimum || boxWidth < minWidth || boxHeight < minHeight) continue;
      if (slots.length === MAX_DETECTED) {
        throw new Error('检测到超过12个透明区域，请检查相纸或使用更简洁的透明PNG');
      }
      slotOf[set] = slots.length;
      slots.push({ x: minX[set], y: runRow[set], w: boxWidth, h: boxHeight, area: area[set],
        mask: new Uint8Array(boxWidth * boxHeight) });
    }
    // Only a region's own runs enter its mask; another window's pixels inside the box (a corner
    // of its neighbour) stay out.
    for (let run = 0; run < count; run++) {
      const index = slotOf[parent[run]];
      if (index < 0) continue;
      const slot = slots[index];
      const from = (runRow[run] - slot.y) * slot.w + runLeft[run] - slot.x;
      slot.mask.fill(255, from, from + runRight[run] - runLeft[run] + 1);
    }
    return slots.sort(readingOrder);
  }

  // Slots whose tops differ by less than a quarter of the smaller height share a row, so a
  // slightly uneven row still reads left to right.
  /** @typedef {{x: number, y: number, w: number, h: number}} Rect */
  /** @param {Rect} a @param {Rect} b */
  function readingOrder(a, b) {
    if (Math.abs(a.y - b.y) > Math.min(a.h, b.h) / 4) return a.y - b.y;
    return a.x - b.x;
  }

  /**
   * Scales a sw × sh source into box, centred: cover fills the box (and overflows), anything
   * else fits the whole source.
   * @param {number} sw @param {number} sh @param {{x?: number, y?: number, w: number, h: number}} box
   * @param {string} mode
   */
  function placement(sw, sh, box, mode) {
    const boxX = box.x || 0;
    const boxY = box.y || 0;
    const scale = mode === 'cover' ? Math.max(box.w / sw, box.h / sh) : Math.min(box.w / sw, box.h / sh);
    const w = sw * scale;
    const h = sh * scale;
    return { x: boxX + (box.w - w) / 2, y: boxY + (box.h - h) / 2, w, h };
  }

  /**
   * The whole pixels of a layer of width × height that a picture placed at `placed` covers
   * (mirrored about the layer's centre when `mirrored`), or null when none. Only these are graded:
   * a pixel the picture covers in part is mostly the white band that `contain` leaves, and grading
   * it would draw a line there. The page and the full-size worker must agree on it to the pixel.
   * @param {{x: number, y: number, w: number, h: number}} placed @param {number} width
   * @param {number} height @param {boolean} mirrored
   */
  function gradedArea(placed, width, height, mirrored) {
    const x = mirrored ? width - placed.x - placed.w : placed.x;
    const left = Math.max(0, Math.ceil(x));
    const top = Math.max(0, Math.ceil(placed.y));
    const right = Math.min(width, Math.floor(x + placed.w));
    const bottom = Math.min(height, Math.floor(placed.y + placed.h));
    if (right <= left || bottom <= top) return null;
    return { left, top, width: right - left, height: bottom - top };
  }

  /**
   * The largest rectangle of the given width/height ratio inside a mask, by the
   * largest-rectangle-in-histogram scan over every row. Of equally large ones it keeps the one
   * with the most room around it, centred in that room, so that a photo contained in a window
   * taller or wider than itself gets white bands on both sides, not all of them on one.
   */
  /** @param {ArrayLike<number>} mask @param {number} w @param {number} h @param {number} ratio */
  function inscribed(mask, w, h, ratio) {
    let best = { x: 0, y: 0, w: 0, h: 0 };
    let bestArea = 0;
    let bestRoom = -1;
    if (!(ratio > 0) || !(w > 0) || !(h > 0)) return best;
    const heights = new Uint32Array(w);
    const stack = new Uint32Array(w + 1);
    for (let row = 0; row < h; row++) {
      const offset = row * w;
      for (let col = 0; col < w; col++) heights[col] = mask[offset + col] ? heights[col] + 1 : 0;
      let top = 0;
      for (let col = 0; col <= w; col++) {
        const current = col < w ? heights[col] : 0;
        while (top > 0 && heights[stack[top - 1]] > current) {
          const height = heights[stack[--top]];
          const left = top > 0 ? stack[top - 1] + 1 : 0;
          const width = col - left;
          const fitHeight = Math.min(height, width / ratio);
          const fitWidth = fitHeight * ratio;
          const area = fitWidth * fitHeight;
          const room = (width - fitWidth) + (height - fitHeight);
          // Equal areas come out of the same arithmetic, but allow for rounding all the same.
          const larger = area > bestArea * (1 + 1e-9);
          if (larger || (area >= bestArea * (1 - 1e-9) && area > 0 && room > bestRoom)) {
            bestArea = area;
            bestRoom = room;
            best = {
              x: left + (width - fitWidth) / 2,
              y: row - height + 1 + (height - fitHeight) / 2,
              w: fitWidth,
              h: fitHeight,
            };
          }
        }
        stack[top++] = col;
      }
    }
    return best;
  }

  /** @param {Rect} slot */
  const centreX = (slot) => slot.x + slot.w / 2;
  /** @param {Rect} slot */
  const centreY = (slot) => slot.y + slot.h / 2;
  /** @param {Rect} a @param {Rect} b */
  const byCentreX = (a, b) => centreX(a) - centreX(b);
  /** @param {Rect} a @param {Rect} b */
  const byTop = (a, b) => a.y - b.y;
  /** @param {number[]} values @param {number} factor */
  const alike = (values, factor) => Math.max(...values) < factor * Math.min(...values);

  /**
   * Recognises a sheet that carries the same group of photos twice.
   * @template {{x:number,y:number,w:number,h:number}} T
   * @param {T[]} slots
   * @param {number} width
   * @param {number} height
   * @returns {{kind:'side-by-side'|'stacked', groups:[T[], T[]]}|null}
   */
  function duplicateLayout(slots, width, height) {
    if (slots.length === 6) {
      const columns = [...slots].sort(byCentreX);
      const gap = centreX(columns[3]) - centreX(columns[2]);
      if (gap > width * 0.25 && alike(slots.map((s) => s.w), 1.15) && alike(slots.map((s) => s.h), 1.15)) {
        return { kind: 'side-by-side', groups: [columns.slice(0, 3).sort(byTop), columns.slice(3).sort(byTop)] };
      }
    }
    if (!(width > height) || slots.length < 2 || slots.length % 2) return null;
    const rows = [...slots].sort((a, b) => centreY(a) - centreY(b));
    const half = rows.length / 2;
    const upper = rows.slice(0, half);
    const lower = rows.slice(half);
    const smallest = Math.min(...slots.map((s) => s.h));
    const isRow = (/** @type {Rect[]} */ row) => centreY(row[row.length - 1]) - centreY(row[0]) <= 0.4 * smallest;
    if (!isRow(upper) || !isRow(lower)) return null;
    const upperBottom = Math.max(...upper.map((s) => s.y + s.h));
    const lowerTop = Math.min(...lower.map((s) => s.y));
    if (upperBottom > lowerTop) return null;
    upper.sort(byCentreX);
    lower.sort(byCentreX);
    for (let i = 0; i < half; i++) {
      const a = upper[i];
      const b = lower[i];
      if (Math.abs(centreX(a) - centreX(b)) > 0.2 * Math.min(a.w, b.w)) return null;
      if (Math.max(a.w, b.w) > 1.2 * Math.min(a.w, b.w)) return null;
      if (Math.max(a.h, b.h) > 1.2 * Math.min(a.h, b.h)) return null;
    }
    return { kind: 'stacked', groups: [upper, lower] };
  }

  const api = Object.freeze({ detect, placement, gradedArea, inscribed, duplicateLayout });
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.MireloTemplates = api;
})(typeof globalThis === 'object' ? globalThis : this);
