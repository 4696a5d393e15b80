'use strict';
// The pixel loops of the looks, the colour table, the film texture and the face retouch in
// WebAssembly (kernels.wasm, built from service/kernels/kernels.c). The page fetches it in the
// background; until it is ready, or where WebAssembly is missing, each layer runs its own
// JavaScript. Node loads it at once from the build folder when it is there. The layers keep their
// own checks and parameters and hand only the walk over the pixels to these functions.
(function (root) {
  /**
   * @typedef {{
   *   memory: WebAssembly.Memory, __heap_base: WebAssembly.Global,
   *   looks: (pixels: number, count: number, params: number) => void,
   *   lut: (pixels: number, count: number, offsets: number, fractions: number, table: number,
   *     stepR: number, stepG: number, stepB: number, keep: number) => void,
   *   film: (...args: number[]) => void,
   *   face: (...args: number[]) => void,
   * }} KernelExports
   * @typedef {{offsets: Int32Array, fractions: Float32Array}} LUTAxis
   * @typedef {{size: number, table: Uint8Array|Float32Array, steps: number[], axes: LUTAxis[]}} LUT
   * @typedef {{f: number[], box: number[], features: Float64Array, references: number[]}} FaceJob
   */

  // Memory from the module's heap on: the table's axes, the table (at most 65³ entries, scaled by
  // the strength, kept while the same table and strength come again), then scratch for one call.
  const AXES_BYTES = 6 * 256 * 4;
  const TABLE_BYTES = (65 * 65 * 65 * 3 + 4) * 4;
  // Pointwise layers go through the memory in pieces of this many bytes, which stay in the cache.
  const PIECE_BYTES = 1 << 18;

  /** @type {KernelExports|null} */
  let kernels = null;
  let enabled = true;
  let axesAt = 0;
  let tableAt = 0;
  let scratchAt = 0;
  /** @type {LUT|null} */
  let tableLUT = null;
  let tableStrength = 0;

  /** @param {number} n */
  const align = (n) => (n + 15) & ~15;

  /** @param {WebAssembly.Instance} instance */
  function attach(instance) {
    const exports = /** @type {KernelExports} */ (/** @type {unknown} */ (instance.exports));
    axesAt = align(Number(exports.__heap_base.value));
    tableAt = axesAt + AXES_BYTES;
    scratchAt = align(tableAt + TABLE_BYTES);
    tableLUT = null;
    kernels = exports;
  }

  /**
   * The module's memory with room for `bytes` of scratch.
   * @param {KernelExports} k
   * @param {number} bytes
   */
  function memory(k, bytes) {
    const need = scratchAt + bytes;
    const have = k.memory.buffer.byteLength;
    if (need > have) k.memory.grow(Math.ceil((need - have) / 65536));
    return k.memory.buffer;
  }

  /** Whether the fast path runs now. */
  function ready() {
    return enabled && kernels !== null;
  }

  /**
   * Turns the fast path off and on again (the tests compare the two).
   * @param {boolean} on
   */
  function use(on) {
    enabled = on;
  }

  /** @param {BufferSource} bytes */
  function load(bytes) {
    attach(new WebAssembly.Instance(new WebAssembly.Module(bytes), {}));
  }

  /**
   * Runs a pointwise loop over all pixels, a piece at a time.
   * @param {Uint8ClampedArray} data
   * @param {number} extra scratch bytes the loop needs before the pixels
   * @param {(k: KernelExports, buffer: ArrayBuffer, at: number, count: number) => void} run
   */
  function pointwise(data, extra, run) {
    const k = /** @type {KernelExports} */ (kernels);
    const length = data.length - (data.length & 3);
    const piece = Math.min(PIECE_BYTES, length);
    const buffer = memory(k, extra + piece);
    const at = scratchAt + extra;
    const pixels = new Uint8Array(buffer, at, piece);
    for (let start = 0; start < length; start += piece) {
      const end = Math.min(length, start + piece);
      pixels.set(data.subarray(start, end));
      run(k, buffer, at, (end - start) >> 2);
      data.set(pixels.subarray(0, end - start), start);
    }
  }

  /**
   * The grade and look preset: clamp(c · gain) · keep + clamp(M · rgb + offset) · amount per channel.
   * @param {Uint8ClampedArray} data
   * @param {Float32Array} params gain[4], M's columns for red, green, blue [4 each], offset[4], keep, amount
   */
  function looks(data, params) {
    const k = /** @type {KernelExports} */ (kernels);
    new Float32Array(memory(k, 96), scratchAt, 24).set(params);
    pointwise(data, 96, (kernel, _, at, count) => kernel.looks(at, count, scratchAt));
  }

  /**
   * Tetrahedral interpolation at a strength.
   * @param {Uint8ClampedArray} data
   * @param {LUT} lut
   * @param {number} strength 0…1
   * @returns {boolean} false for a table larger than any the layer reads (the caller runs its own loop)
   */
  function lut(data, lut, strength) {
    const k = /** @type {KernelExports} */ (kernels);
    if (lut.table.length + 4 > TABLE_BYTES / 4) return false;
    const buffer = memory(k, 0);
    if (tableLUT !== lut || tableStrength !== strength) {
      const offsets = new Int32Array(buffer, axesAt, 768);
      const fractions = new Float32Array(buffer, axesAt + 3072, 768);
      for (let axis = 0; axis < 3; axis++) {
        offsets.set(lut.axes[axis].offsets, axis * 256);
        fractions.set(lut.axes[axis].fractions, axis * 256);
      }
      const source = lut.table;
      const table = new Float32Array(buffer, tableAt, source.length + 4);
      for (let i = 0; i < source.length; i++) table[i] = source[i] * strength;
      table.fill(0, source.length);
      tableLUT = lut;
      tableStrength = strength;
    }
    const [stepR, stepG, stepB] = lut.steps;
    pointwise(data, 0, (kernel, _, at, count) => {
      kernel.lut(at, count, axesAt, axesAt + 3072, tableAt, stepR, stepG, stepB, 1 - strength);
    });
    return true;
  }

  /**
   * The film texture, a band of rows at a time.
   * @param {Uint8ClampedArray} data
   * @param {number} width
   * @param {number} height
   * @param {{columnHash: Int32Array, span: number, grain: number, halo: number, cool: number,
   *   strength: number, glow: {map: Float32Array, cols: number, rows: number}|null,
   *   across: {low: Int32Array, high: Int32Array, fraction: Float64Array}|null,
   *   down: {low: Int32Array, high: Int32Array, fraction: Float64Array}|null}} job
   */
  function film(data, width, height, job) {
    const k = /** @type {KernelExports} */ (kernels);
    const glow = job.glow;
    const cols = glow ? glow.cols : 0;
    const rowBytes = width * 4;
    const bandRows = Math.max(1, Math.min(height, Math.floor(PIECE_BYTES / rowBytes)));
    // Scratch: column hashes, the sampling of both sides, the glow map, its row and its samples
    // across the row, then the band.
    const columnAt = scratchAt;
    const acrossLowAt = align(columnAt + width * 4);
    const acrossHighAt = align(acrossLowAt + width * 4);
    const acrossFractionAt = align(acrossHighAt + width * 4);
    const downLowAt = align(acrossFractionAt + width * 8);
    const downHighAt = align(downLowAt + height * 4);
    const downFractionAt = align(downHighAt + height * 4);
    const mapAt = align(downFractionAt + height * 8);
    const glowRowAt = align(mapAt + (glow ? glow.map.length * 4 : 0));
    const sampleRowAt = align(glowRowAt + cols * 8);
    const bandAt = align(sampleRowAt + width * 4);
    const buffer = memory(k, bandAt - scratchAt + bandRows * rowBytes);
    new Int32Array(buffer, columnAt, width).set(job.columnHash);
    if (glow && job.across && job.down) {
      new Int32Array(buffer, acrossLowAt, width).set(job.across.low);
      new Int32Array(buffer, acrossHighAt, width).set(job.across.high);
      new Float64Array(buffer, acrossFractionAt, width).set(job.across.fraction);
      new Int32Array(buffer, downLowAt, height).set(job.down.low);
      new Int32Array(buffer, downHighAt, height).set(job.down.high);
      new Float64Array(buffer, downFractionAt, height).set(job.down.fraction);
      new Float32Array(buffer, mapAt, glow.map.length).set(glow.map);
    }
    const band = new Uint8Array(buffer, bandAt, bandRows * rowBytes);
    for (let y = 0; y < height; y += bandRows) {
      const rows = Math.min(bandRows, height - y);
      const start = y * rowBytes;
      const length = rows * rowBytes;
      band.set(data.subarray(start, start + length));
      k.film(bandAt, width, y, rows, columnAt, job.span, job.grain, job.halo, job.cool, job.strength,
        mapAt, cols, glow ? glow.rows : 0, acrossLowAt, acrossHighAt, acrossFractionAt,
        downLowAt, downHighAt, downFractionAt, glowRowAt, sampleRowAt);
      data.set(band.subarray(0, length), start);
    }
  }

  /**
   * The face retouch of the rows top…bottom, face after face, all reading the rows as they were.
   * @param {Uint8ClampedArray} data
   * @param {number} width
   * @param {number} top
   * @param {number} bottom
   * @param {FaceJob[]} jobs
   */
  function faces(data, width, top, bottom, jobs) {
    const k = /** @type {KernelExports} */ (kernels);
    const rowBytes = width * 4;
    const length = (bottom - top + 1) * rowBytes;
    // Scratch: a face's 7 numbers, its 7 whole numbers, its features (4 numbers each), its cheek
    // references, the indices of the features a row meets, then the rows and their copy.
    let featureValues = 0;
    let referenceValues = 0;
    for (const job of jobs) {
      featureValues = Math.max(featureValues, job.features.length);
      referenceValues = Math.max(referenceValues, job.references.length);
    }
    const paramsAt = scratchAt;
    const boxAt = paramsAt + 64;
    const featuresAt = boxAt + 32;
    const referencesAt = align(featuresAt + featureValues * 8);
    const activeAt = align(referencesAt + referenceValues * 8);
    const pixelsAt = align(activeAt + (featureValues / 4) * 4);
    const sourceAt = align(pixelsAt + length);
    const buffer = memory(k, sourceAt + length - scratchAt);
    const pixels = new Uint8Array(buffer, pixelsAt, length);
    pixels.set(data.subarray(top * rowBytes, top * rowBytes + length));
    new Uint8Array(buffer, sourceAt, length).set(pixels);
    for (const job of jobs) {
      new Float64Array(buffer, paramsAt, 7).set(job.f);
      new Int32Array(buffer, boxAt, 7).set(job.box);
      new Float64Array(buffer, featuresAt, job.features.length).set(job.features);
      new Float64Array(buffer, referencesAt, job.references.length).set(job.references);
      k.face(pixelsAt, sourceAt, top, paramsAt, boxAt, featuresAt, job.features.length / 4,
        referencesAt, job.references.length, activeAt);
    }
    data.set(pixels, top * rowBytes);
  }

  /** Starts the page's load; the layers use the module from the moment it is ready. */
  function fetchModule() {
    if (typeof WebAssembly !== 'object' || typeof fetch !== 'function' || typeof location !== 'object') return;
    fetch(new URL('/assets/kernels.wasm', location.origin).href)
      .then((response) => {
        if (!response.ok) throw new Error(`kernels.wasm: ${response.status}`);
        return response.arrayBuffer();
      })
      .then((bytes) => WebAssembly.instantiate(bytes, {}))
      .then((result) => attach(result.instance))
      // The layers' own JavaScript keeps running: slower, the same pixels.
      .catch(() => {});
  }

  const api = Object.freeze({ ready, use, load, looks, lut, film, faces });
  if (typeof module === 'object' && module.exports) {
    // Node: the build folder's module, if it has been built. (Through an untyped module: the page
    // scripts are checked without node's types.)
    const node = /** @type {{require: (id: string) => any, filename: string}} */ (/** @type {unknown} */ (module));
    const fs = node.require('node:fs');
    const path = node.require('node:path');
    const here = path.dirname(node.filename);
    const build = /** @type {any} */ (globalThis).process.env.MIRELO_BUILD_DIR || path.join(here, '..', '..', 'build');
    const file = path.join(build, 'service', 'web', 'kernels.wasm');
    if (typeof WebAssembly === 'object' && fs.existsSync(file)) load(fs.readFileSync(file));
    module.exports = api;
  } else {
    root.MireloKernels = api;
    fetchModule();
  }
})(typeof globalThis === 'object' ? globalThis : this);
