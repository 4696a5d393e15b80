'use strict';
// Film texture over RGBA pixels in place: hashed grain that stands still from frame to frame, a
// soft halo around highlights and cooled shadows. Pure, so the same file runs in the page
// (global MireloFilm) and in node (module.exports). Once kernels.js has its WebAssembly module,
// apply hands the pixel loop to it.
(function (root) {
  /**
   * @typedef {{data: Uint8ClampedArray, width: number, height: number}} PixelRegion
   * @typedef {{grain: number, halo?: number, cool?: number}} FilmTexture
   */

  const GLOW_CELLS = 156;
  // The grain of a pixel as a value −1…1, by its hash byte.
  const NOISE = new Float64Array(256).map((_, v) => v / 127.5 - 1);
  // The hash bytes of a whole region are kept between calls up to this many pixels, so a live
  // preview, which grades a region of the same size on every repaint, hashes each pixel once.
  const KEEP_GRAIN_PIXELS = 4 << 20;
  /** @type {{width: number, height: number, bytes: Uint8Array}|null} */
  let keptGrain = null;

  const kernels = typeof module === 'object' && module.exports ? require('./kernels.js') : null;
  /** The WebAssembly loops when they are ready, else null. */
  function fast() {
    const k = kernels || root.MireloKernels;
    return k && k.ready() ? k : null;
  }

  /**
   * The grain hash byte of every pixel of one row: from the column's and the row's hashes.
   * @param {Uint8Array} into
   * @param {Int32Array} columnHash
   * @param {number} rowHash
   */
  function grainRow(into, columnHash, rowHash) {
    for (let x = 0; x < into.length; x++) {
      const h = columnHash[x] ^ rowHash;
      into[x] = (Math.imul(h ^ (h >>> 16), 0x7feb352d) >>> 16) & 255;
    }
  }

  /**
   * Blurs a grid with weights 1, 2, 1 along one direction; a missing neighbour at an edge is
   * replaced by the cell itself.
   * @param {Float32Array} from
   * @param {Float32Array} to
   * @param {number} cols
   * @param {number} rows
   * @param {boolean} vertical
   */
  function blur(from, to, cols, rows, vertical) {
    for (let y = 0; y < rows; y++) {
      for (let x = 0; x < cols; x++) {
        const i = y * cols + x;
        const centre = from[i];
        let before, after;
        if (vertical) {
          before = y > 0 ? from[i - cols] : centre;
          after = y < rows - 1 ? from[i + cols] : centre;
        } else {
          before = x > 0 ? from[i - 1] : centre;
          after = x < cols - 1 ? from[i + 1] : centre;
        }
        to[i] = (before + 2 * centre + after) / 4;
      }
    }
  }

  /**
   * A coarse map of how far the region's highlights glow, sampled before any change.
   * @param {PixelRegion} image
   * @returns {{map: Float32Array, cols: number, rows: number}}
   */
  function glowMap(image) {
    const { data, width, height } = image;
    const scale = Math.min(1, GLOW_CELLS / Math.max(width, height));
    const cols = Math.max(1, Math.round(width * scale));
    const rows = Math.max(1, Math.round(height * scale));
    const cells = new Float32Array(cols * rows);
    for (let y = 0; y < rows; y++) {
      const sy = Math.floor((y + 0.5) * height / rows);
      for (let x = 0; x < cols; x++) {
        const sx = Math.floor((x + 0.5) * width / cols);
        const p = (sy * width + sx) * 4;
        const luminance = 0.213 * data[p] + 0.715 * data[p + 1] + 0.072 * data[p + 2];
        const bright = Math.max(0, (luminance - 185) / 70);
        cells[y * cols + x] = bright * bright;
      }
    }
    const across = new Float32Array(cols * rows);
    blur(cells, across, cols, rows, false);
    blur(across, cells, cols, rows, true);
    return { map: cells, cols, rows };
  }

  /**
   * For each pixel index along one side, the glow cell below it, the next one and the fraction.
   * @param {number} pixels
   * @param {number} cells
   */
  function sampling(pixels, cells) {
    const low = new Int32Array(pixels);
    const high = new Int32Array(pixels);
    const fraction = new Float64Array(pixels);
    for (let p = 0; p < pixels; p++) {
      const g = Math.max(0, (p + 0.5) * cells / pixels - 0.5);
      const cell = Math.floor(g);
      low[p] = cell;
      high[p] = Math.min(cell + 1, cells - 1);
      fraction[p] = g - cell;
    }
    return { low, high, fraction };
  }

  /**
   * Adds the film texture to a pixel region in place; the array clamps and rounds half to even
   * on every write, alpha is left alone.
   * @param {PixelRegion} image
   * @param {FilmTexture} texture
   * @param {number} strength 0…1
   */
  function apply(image, texture, strength) {
    if (!(strength > 0) || !texture) return;
    const { data, width, height } = image;
    if (!(data instanceof Uint8ClampedArray)) throw new TypeError('pixels must be a Uint8ClampedArray');
    if (!(width > 0) || !(height > 0)) return;
    const grainAmount = texture.grain || 0;
    const haloAmount = texture.halo || 0;
    const coolAmount = texture.cool || 0;
    const glow = haloAmount ? glowMap(image) : null;

    // The grain hash of a column depends on the column alone, so it is computed once per call.
    const span = Math.max(1, Math.max(width, height) / 1050);
    const columnHash = new Int32Array(width);
    for (let x = 0; x < width; x++) columnHash[x] = Math.imul(Math.floor(x / span), 0x85ebca6b);
    const rowHashOf = (/** @type {number} */ y) => Math.imul(Math.floor(y / span), 0x9e3779b9);
    const kernel = fast();
    if (kernel) {
      kernel.film(data, width, height, {
        columnHash, span, grain: grainAmount, halo: haloAmount, cool: coolAmount, strength, glow,
        across: glow ? sampling(width, glow.cols) : null, down: glow ? sampling(height, glow.rows) : null,
      });
      return;
    }
    /** @type {Uint8Array|null} */
    let grainBytes = null;
    if (width * height <= KEEP_GRAIN_PIXELS) {
      if (!keptGrain || keptGrain.width !== width || keptGrain.height !== height) {
        const bytes = new Uint8Array(width * height);
        for (let y = 0; y < height; y++) grainRow(bytes.subarray(y * width, (y + 1) * width), columnHash, rowHashOf(y));
        keptGrain = { width, height, bytes };
      }
      grainBytes = keptGrain.bytes;
    }
    const rowGrain = new Uint8Array(grainBytes ? 0 : width);
    const across = glow ? sampling(width, glow.cols) : null;
    const down = glow ? sampling(height, glow.rows) : null;

    // The glow map interpolated down to the current row, so each pixel interpolates only across.
    const glowRow = new Float64Array(glow ? glow.cols : 0);
    for (let y = 0; y < height; y++) {
      let grainAt = 0;
      /** @type {Uint8Array} */
      let grainOf = rowGrain;
      if (grainBytes) {
        grainOf = grainBytes;
        grainAt = y * width;
      } else {
        grainRow(rowGrain, columnHash, rowHashOf(y));
      }
      let glowing = false;
      if (glow && down) {
        const row0 = down.low[y] * glow.cols;
        const row1 = down.high[y] * glow.cols;
        const fy = down.fraction[y];
        for (let c = 0; c < glow.cols; c++) {
          const top = glow.map[row0 + c];
          const value = top + (glow.map[row1 + c] - top) * fy;
          glowRow[c] = value;
          if (value > 0) glowing = true;
        }
      }
      let i = y * width * 4;
      for (let x = 0; x < width; x++, i += 4) {
        const r = data[i];
        const g = data[i + 1];
        const b = data[i + 2];
        const luminance = 0.213 * r + 0.715 * g + 0.072 * b;
        const y01 = luminance / 255;
        const grain = NOISE[grainOf[grainAt + x]] * grainAmount * (0.18 + 3.28 * y01 * (1 - y01));
        let halo = 0;
        if (glowing && across) {
          const left = glowRow[across.low[x]];
          const sample = left + (glowRow[across.high[x]] - left) * across.fraction[x];
          const core = Math.max(0, (luminance - 185) / 70);
          halo = Math.max(0, sample - core * core) * haloAmount;
        }
        const shade = 1 - y01;
        const cool = coolAmount * shade * shade;
        data[i] = r + (grain + halo - 0.55 * cool) * strength;
        data[i + 1] = g + (grain + 0.28 * halo) * strength;
        data[i + 2] = b + (grain + 0.08 * halo + cool) * strength;
      }
    }
  }

  const api = Object.freeze({ apply });
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.MireloFilm = api;
})(typeof globalThis === 'object' ? globalThis : this);
