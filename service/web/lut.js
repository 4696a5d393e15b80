'use strict';
// 3D colour lookup tables: .cube parsing, Hald CLUT images and tetrahedral interpolation over
// RGBA bytes. Everything but loadHald is pure, so the same file runs in the page (global
// MireloLUT) and in node (module.exports); loadHald touches the DOM only when it is called.
// Once kernels.js has its WebAssembly module, apply hands the pixel loop to it.
(function (root) {
  const MALFORMED = 'LUT 文件格式无效或数据不完整';
  const ONE_D = '请选择纯 3D .cube（不含 1D 曲线）';
  const BAD_SIZE = '支持 2–65 点的 3D .cube';
  const UNREADABLE = '无法读取滤镜';
  const maxFileBytes = 25165824;
  const MIN_SIZE = 2;
  const MAX_SIZE = 65;
  const MAX_VALUE = 1000000;
  const HEADERS = new Set(['TITLE', 'LUT_3D_SIZE', 'DOMAIN_MIN', 'DOMAIN_MAX', 'LUT_3D_INPUT_RANGE']);
  const NUMBER = /^[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:e[+-]?\d+)?$/i;

  /**
   * Per input byte, where it falls on one axis of the table.
   * @typedef {{offsets: Int32Array, fractions: Float32Array}} LUTAxis
   */
  /**
   * A 3D table of N³ entries (red fastest, then green, then blue), values on a 0…255 scale.
   * @typedef {{size: number, table: Uint8Array|Float32Array, steps: number[], axes: LUTAxis[]}} LUT
   */

  /**
   * Builds the per-axis lookup of a table, once per LUT, so applying it needs no division.
   * The top input byte lands in the last cell with fraction 1, i.e. exactly on the last entry.
   * @param {number} size entries per axis (N)
   * @param {Uint8Array|Float32Array} table N³ · 3 values
   * @param {number[]} [min] domain minimum per axis
   * @param {number[]} [max] domain maximum per axis
   * @returns {LUT}
   */
  function makeLUT(size, table, min = [0, 0, 0], max = [1, 1, 1]) {
    if (!Number.isInteger(size) || size < MIN_SIZE || table.length !== size * size * size * 3) {
      throw new Error(MALFORMED);
    }
    const steps = [3, 3 * size, 3 * size * size];
    const axes = [];
    for (let axis = 0; axis < 3; axis++) {
      const low = min[axis];
      const span = max[axis] - low;
      if (!(span > 0) || !Number.isFinite(span)) throw new Error(MALFORMED);
      const offsets = new Int32Array(256);
      const fractions = new Float32Array(256);
      for (let v = 0; v < 256; v++) {
        const unit = (v / 255 - low) / span;
        const position = (unit < 0 ? 0 : unit > 1 ? 1 : unit) * (size - 1);
        const cell = Math.min(size - 2, Math.floor(position));
        offsets[v] = cell * steps[axis];
        fractions[v] = position - cell;
      }
      axes.push({ offsets, fractions });
    }
    return { size, table, steps, axes };
  }

  /**
   * @param {string[]} words
   * @returns {number[]}
   */
  function numbers(words) {
    const out = [];
    for (const word of words) {
      if (!NUMBER.test(word)) throw new Error(MALFORMED);
      const value = Number(word);
      if (!Number.isFinite(value)) throw new Error(MALFORMED);
      out.push(value);
    }
    return out;
  }

  /**
   * Reads a 3D .cube file. Errors carry the message the operator sees.
   * @param {unknown} text
   * @returns {LUT}
   */
  function parseCube(text) {
    if (typeof text !== 'string') throw new Error(MALFORMED);
    const seen = new Set();
    /** @type {Float32Array|null} */
    let table = null;
    let size = 0;
    let filled = 0;
    let dataStarted = false;
    let min = [0, 0, 0];
    let max = [1, 1, 1];
    const lines = text.split('\n');
    for (let i = 0; i < lines.length; i++) {
      let line = lines[i];
      const hash = line.indexOf('#');
      if (hash >= 0) line = line.slice(0, hash);
      line = line.trim();
      if (line === '') continue;
      const words = line.split(/\s+/);
      const keyword = words[0];
      if (keyword === 'LUT_1D_SIZE' || keyword === 'LUT_1D_INPUT_RANGE') throw new Error(ONE_D);
      if (HEADERS.has(keyword)) {
        if (dataStarted || seen.has(keyword)) throw new Error(MALFORMED);
        seen.add(keyword);
        if (keyword === 'TITLE') continue;
        const values = numbers(words.slice(1));
        if (keyword === 'LUT_3D_SIZE') {
          if (values.length !== 1) throw new Error(MALFORMED);
          size = values[0];
          if (!Number.isInteger(size) || size < MIN_SIZE || size > MAX_SIZE) throw new Error(BAD_SIZE);
          table = new Float32Array(size * size * size * 3);
        } else if (keyword === 'LUT_3D_INPUT_RANGE') {
          if (values.length !== 2) throw new Error(MALFORMED);
          min = [values[0], values[0], values[0]];
          max = [values[1], values[1], values[1]];
        } else {
          if (values.length !== 3) throw new Error(MALFORMED);
          if (keyword === 'DOMAIN_MIN') min = values;
          else max = values;
        }
        continue;
      }
      dataStarted = true;
      if (!table || filled === table.length || words.length !== 3) throw new Error(MALFORMED);
      const values = numbers(words);
      for (let c = 0; c < 3; c++) {
        if (Math.abs(values[c]) > MAX_VALUE) throw new Error(MALFORMED);
        table[filled++] = values[c] * 255;
      }
    }
    if (!table || filled !== table.length) throw new Error(MALFORMED);
    if (seen.has('LUT_3D_INPUT_RANGE') && (seen.has('DOMAIN_MIN') || seen.has('DOMAIN_MAX'))) {
      throw new Error(MALFORMED);
    }
    return makeLUT(size, table, min, max);
  }

  /**
   * The Hald level of a square image side, or 0 when the side is not one.
   * @param {number} width
   * @param {number} height
   */
  function haldLevel(width, height) {
    const level = Math.round(Math.cbrt(width));
    if (width !== height || level * level * level !== width || level < 2 || level > 8) return 0;
    return level;
  }

  /**
   * Builds the LUT of a decoded Hald CLUT image: pixel i is entry (i mod N, (i div N) mod N,
   * i div N²) with N = level².
   * @param {Uint8Array|Uint8ClampedArray} pixels RGBA, row by row
   * @param {number} width
   * @param {number} height
   * @returns {LUT}
   */
  function fromHald(pixels, width, height) {
    const level = haldLevel(width, height);
    if (!level || pixels.length !== width * height * 4) throw new Error(MALFORMED);
    const count = width * height;
    const table = new Uint8Array(count * 3);
    for (let i = 0, o = 0; i < count; i++, o += 3) {
      table[o] = pixels[i * 4];
      table[o + 1] = pixels[i * 4 + 1];
      table[o + 2] = pixels[i * 4 + 2];
    }
    return makeLUT(level * level, table);
  }

  /**
   * Loads a Hald CLUT image from a URL (page only: decodes through the browser's image engine,
   * which reduces 16-bit samples to 8 bits).
   * @param {string} url
   * @returns {Promise<LUT>}
   */
  async function loadHald(url) {
    const image = new Image();
    image.decoding = 'async';
    image.src = url;
    try {
      await image.decode();
    } catch {
      throw new Error(UNREADABLE);
    }
    const width = image.naturalWidth;
    const height = image.naturalHeight;
    if (!haldLevel(width, height)) throw new Error(MALFORMED);
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext('2d', { willReadFrequently: true });
    if (!context) throw new Error(UNREADABLE);
    context.drawImage(image, 0, 0);
    return fromHald(context.getImageData(0, 0, width, height).data, width, height);
  }

  const kernels = typeof module === 'object' && module.exports ? require('./kernels.js') : null;
  /** The WebAssembly loops when they are ready, else null. */
  function fast() {
    const k = kernels || root.MireloKernels;
    return k && k.ready() ? k : null;
  }

  // The tetrahedron of a pixel follows from three comparisons of its fractions, decided by this
  // tree (ties included):
  //   fr ≥ fg and fg ≥ fb: R then G    |  fr < fg and fr ≥ fb: G then R
  //   fr ≥ fg and fr ≥ fb: R then B    |  fr < fg and fg ≥ fb: G then B
  //   fr ≥ fg:             B then R    |  otherwise:           B then G
  // The three comparisons index a table of its outcomes, so the loop has no unpredictable branch.
  // ORDER[k] lists the axes (0 R, 1 G, 2 B) by falling fraction for k = 4·[fr ≥ fg] + 2·[fg ≥ fb] + [fr ≥ fb].
  const ORDER = [[2, 1, 0], [1, 0, 2], [1, 2, 0], [1, 0, 2], [2, 0, 1], [0, 2, 1], [0, 1, 2], [0, 1, 2]];
  const fractionsOfPixel = new Float64Array(3);

  /**
   * Grades RGBA bytes in place with tetrahedral interpolation; alpha is left alone. The array
   * clamps and rounds half to even on every write.
   * @param {Uint8ClampedArray} data
   * @param {LUT} lut
   * @param {number} strength 0…1
   */
  function apply(data, lut, strength) {
    if (!(strength > 0)) return;
    if (!(data instanceof Uint8ClampedArray)) throw new TypeError('pixels must be a Uint8ClampedArray');
    const s = strength > 1 ? 1 : strength;
    const kernel = fast();
    if (kernel && kernel.lut(data, lut, s)) return;
    const keep = 1 - s;
    const table = lut.table;
    const steps = lut.steps;
    const all = steps[0] + steps[1] + steps[2];
    const firstStep = new Int32Array(8);
    const secondStep = new Int32Array(8);
    const hiAxis = new Int32Array(8);
    const midAxis = new Int32Array(8);
    const loAxis = new Int32Array(8);
    for (let k = 0; k < 8; k++) {
      const [hi, mid, lo] = ORDER[k];
      firstStep[k] = steps[hi];
      secondStep[k] = steps[mid];
      hiAxis[k] = hi;
      midAxis[k] = mid;
      loAxis[k] = lo;
    }
    const offR = lut.axes[0].offsets;
    const offG = lut.axes[1].offsets;
    const offB = lut.axes[2].offsets;
    const fracR = lut.axes[0].fractions;
    const fracG = lut.axes[1].fractions;
    const fracB = lut.axes[2].fractions;
    const f = fractionsOfPixel;
    const end = data.length - 3;
    for (let i = 0; i < end; i += 4) {
      const r = data[i];
      const g = data[i + 1];
      const b = data[i + 2];
      const p0 = offR[r] + offG[g] + offB[b];
      const fr = fracR[r];
      const fg = fracG[g];
      const fb = fracB[b];
      f[0] = fr;
      f[1] = fg;
      f[2] = fb;
      const k = (+(fr >= fg) << 2) | (+(fg >= fb) << 1) | +(fr >= fb);
      const p1 = p0 + firstStep[k];
      const p2 = p1 + secondStep[k];
      const p3 = p0 + all;
      const hi = f[hiAxis[k]];
      const mid = f[midAxis[k]];
      const lo = f[loAxis[k]];
      const w0 = 1 - hi;
      const w1 = hi - mid;
      const w2 = mid - lo;
      data[i] = keep * r + s * (w0 * table[p0] + w1 * table[p1] + w2 * table[p2] + lo * table[p3]);
      data[i + 1] = keep * g + s * (w0 * table[p0 + 1] + w1 * table[p1 + 1] + w2 * table[p2 + 1] + lo * table[p3 + 1]);
      data[i + 2] = keep * b + s * (w0 * table[p0 + 2] + w1 * table[p1 + 2] + w2 * table[p2 + 2] + lo * table[p3 + 2]);
    }
  }

  const api = Object.freeze({ makeLUT, parseCube, fromHald, loadHald, apply, maxFileBytes });
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.MireloLUT = api;
})(typeof globalThis === 'object' ? globalThis : this);
