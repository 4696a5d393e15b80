'use strict';
// Geometry of paper templates: finding the photo windows of a transparent PNG, fitting pictures
// into them, and recognising two-up sheets. Pure functions over plain arrays, so the same file
// runs in the page (global MireloTemplates) and in node (module.exports).
(function (root) {
  const MAX_PIXELS = 25000000;
  const MAX_DETECTED = 12;
  // Partly transparent pixels count as window, so soft-edged windows keep their edge.
  const OPAQUE_ALPHA = 240;
  const DONE = 1;
  const FILLING = 2;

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
    // One byte per pixel and one index per pixel, allocated once: a 25-megapixel paper must
    // not allocate per region or per row. The byte reads FILLING for the region being filled,
    // DONE for pixels of earlier regions, 0 otherwise.
    const state = new Uint8Array(n);
    const queue = new Uint32Array(n);
    const slots = [];
    const lastRow = n - w;

    for (let start = 0; start < n; start++) {
      if (state[start] !== 0 || data[start * 4 + 3] >= OPAQUE_ALPHA) continue;
      // Scanline fill: whole row runs enter the queue; each queued pixel then looks only up
      // and down, so the box and the border are kept per run, not per pixel.
      let head = 0;
      let tail = 0;
      let minX = w, minY = h, maxX = -1, maxY = -1;
      let border = false;
      let seed = start;
      while (seed >= 0) {
        const y = (seed / w) | 0;
        const rowStart = y * w;
        const rowEnd = rowStart + w - 1;
        let left = seed;
        let right = seed;
        while (left > rowStart && state[left - 1] === 0 && data[(left - 1) * 4 + 3] < OPAQUE_ALPHA) left--;
        while (right < rowEnd && state[right + 1] === 0 && data[(right + 1) * 4 + 3] < OPAQUE_ALPHA) right++;
        for (let q = left; q <= right; q++) {
          state[q] = FILLING;
          queue[tail++] = q;
        }
        if (left - rowStart < minX) minX = left - rowStart;
        if (right - rowStart > maxX) maxX = right - rowStart;
        if (y < minY) minY = y;
        if (y > maxY) maxY = y;
        if (left === rowStart || right === rowEnd || y === 0 || y === h - 1) border = true;
        seed = -1;
        while (head < tail) {
          const p = queue[head];
          if (p >= w && state[p - w] === 0 && data[(p - w) * 4 + 3] < OPAQUE_ALPHA) { seed = p - w; break; }
          if (p < lastRow && state[p + w] === 0 && data[(p + w) * 4 + 3] < OPAQUE_ALPHA) { seed = p + w; break; }
          head++;
        }
      }
      const boxWidth = maxX - minX + 1;
      const boxHeight = maxY - minY + 1;
      if (!border && tail >= minimum && boxWidth >= minWidth && boxHeight >= minHeight) {
        if (slots.length === MAX_DETECTED) {
          throw new Error('检测到超过12个透明区域，请检查相纸或使用更简洁的透明PNG');
        }
        // Only this region's pixels are FILLING; another window's pixels inside the box
        // (a corner of its neighbour) stay out of the mask.
        const mask = new Uint8Array(boxWidth * boxHeight);
        for (let y = 0, to = 0; y < boxHeight; y++) {
          for (let from = (minY + y) * w + minX, end = from + boxWidth; from < end; from++, to++) {
            if (state[from] === FILLING) {
              mask[to] = 255;
              state[from] = DONE;
            }
          }
        }
        slots.push({ x: minX, y: minY, w: boxWidth, h: boxHeight, area: tail, mask });
      } else {
        for (let i = 0; i < tail; i++) state[queue[i]] = DONE;
      }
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

  const api = Object.freeze({ detect, placement, inscribed, duplicateLayout });
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.MireloTemplates = api;
})(typeof globalThis === 'object' ? globalThis : this);
