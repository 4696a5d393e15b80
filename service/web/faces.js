'use strict';
// Face retouch over RGBA pixels in place: edge-preserving skin smoothing, brightening and a rosy
// flush inside detected faces, never on eyes, eyebrows, nose and lips, and only on pixels whose
// colour is close to the cheeks'. Pure, so the same file runs in the page (global MireloFaces)
// and in node (module.exports). Once kernels.js has its WebAssembly module, apply hands the
// pixel loops to it.
(function (root) {
  /**
   * @typedef {{x: number, y: number, w: number, h: number}} Box
   * @typedef {{face: Box, protect: Box[]}} Face
   * @typedef {{data: Uint8ClampedArray, width: number, height: number}} PixelRegion
   * @typedef {{smooth?: number, bright?: number, flush?: number}} BeautySettings
   * @typedef {{f: number[], box: number[], features: Float64Array, references: number[]}} FaceJob
   */

  const MIN_FACE = 12;
  const CHEEK_COLUMNS = [[0.25, 0.31, 0.37], [0.63, 0.69, 0.75]];
  const CHEEK_ROWS = [0.54, 0.62, 0.70];
  // Scratch for the pixel loop, reused across calls.
  const neighbourOffsets = new Int32Array(8);
  const neighbourWeights = new Float64Array(8);
  let activeFeatures = new Int32Array(16);
  // The unchanged copy of the rows being retouched; kept between calls up to this size, so a
  // live preview does not allocate a frame-sized buffer on every repaint.
  const KEEP_COPY_BYTES = 16 << 20;
  /** @type {Uint8ClampedArray} */
  let copyBuffer = new Uint8ClampedArray(0);

  /**
   * Places faces found on a picture (fractions of it) onto a region of the slot layer, in pixels.
   * @param {Face[]} faces
   * @param {Box} placed where the picture was drawn in the layer
   * @param {number} layerWidth
   * @param {number} left the region's origin in the layer
   * @param {number} top
   * @param {boolean} mirrored
   * @returns {Face[]}
   */
  function map(faces, placed, layerWidth, left, top, mirrored) {
    /** @param {Box} box */
    const place = (box) => {
      let x = placed.x + box.x * placed.w;
      const w = box.w * placed.w;
      if (mirrored) x = layerWidth - x - w;
      return { x: x - left, y: placed.y + box.y * placed.h - top, w, h: box.h * placed.h };
    };
    return (faces || []).map((face) => ({
      face: place(face.face),
      protect: (face.protect || []).map(place),
    }));
  }

  const kernels = typeof module === 'object' && module.exports ? require('./kernels.js') : null;
  /** The WebAssembly loops when they are ready, else null. */
  function fast() {
    const k = kernels || root.MireloKernels;
    return k && k.ready() ? k : null;
  }

  /** @param {number} v */
  const unit = (v) => (v < 0 ? 0 : v > 1 ? 1 : v);

  /** @param {unknown} v */
  const fraction = (v) => (typeof v === 'number' && v > 0 ? Math.min(1, v / 100) : 0);

  /**
   * Ellipses of boxes as centre and inverse radii, four numbers each.
   * @param {Box[]} boxes
   */
  function ellipses(boxes) {
    const out = new Float64Array(boxes.length * 4);
    boxes.forEach((box, k) => {
      out[k * 4] = box.x + box.w / 2;
      out[k * 4 + 1] = box.y + box.h / 2;
      out[k * 4 + 2] = 1 / Math.max(0.5, box.w / 2);
      out[k * 4 + 3] = 1 / Math.max(0.5, box.h / 2);
    });
    return out;
  }

  /**
   * @param {Float64Array} e
   * @param {number} k
   * @param {number} x
   * @param {number} y
   */
  function distance(e, k, x, y) {
    const dx = (x - e[k * 4]) * e[k * 4 + 2];
    const dy = (y - e[k * 4 + 1]) * e[k * 4 + 3];
    return dx * dx + dy * dy;
  }

  /**
   * The skin tone of each cheek as medians of r − g and b − g over sample points clear of the
   * features; a cheek with fewer than three usable samples gives none.
   * @param {Uint8ClampedArray} src
   * @param {number} base index in the region of src[0]
   * @param {number} width
   * @param {number} height
   * @param {Box} face
   * @param {Float64Array} features
   * @returns {number[]} pairs of (r − g, b − g)
   */
  function cheekReferences(src, base, width, height, face, features) {
    const references = [];
    const featureCount = features.length / 4;
    for (const columns of CHEEK_COLUMNS) {
      const red = [];
      const blue = [];
      for (const fx of columns) {
        for (const fy of CHEEK_ROWS) {
          const x = Math.round(face.x + face.w * fx);
          const y = Math.round(face.y + face.h * fy);
          if (x < 0 || y < 0 || x >= width || y >= height) continue;
          let clear = true;
          for (let k = 0; k < featureCount && clear; k++) clear = distance(features, k, x, y) >= 1.3;
          if (!clear) continue;
          const p = (y * width + x) * 4 - base;
          red.push(src[p] - src[p + 1]);
          blue.push(src[p + 2] - src[p + 1]);
        }
      }
      if (red.length < 3) continue;
      red.sort((a, b) => a - b);
      blue.sort((a, b) => a - b);
      references.push(red[red.length >> 1], blue[blue.length >> 1]);
    }
    return references;
  }

  /**
   * Retouches the faces of a pixel region in place. The array clamps and rounds half to even on
   * every write; alpha is left alone.
   * @param {PixelRegion} image
   * @param {Face[]} faces mapped faces, in the region's pixels
   * @param {BeautySettings} settings 0…100 each
   */
  function apply(image, faces, settings) {
    if (!faces || faces.length === 0 || !settings) return;
    const smooth = fraction(settings.smooth);
    const bright = fraction(settings.bright);
    const flush = fraction(settings.flush);
    if (smooth === 0 && bright === 0 && flush === 0) return;
    const { data, width, height } = image;
    if (!(data instanceof Uint8ClampedArray)) throw new TypeError('pixels must be a Uint8ClampedArray');
    const rowBytes = width * 4;
    /** @param {Box} face */
    const stepOf = (face) => Math.min(16, Math.max(1, Math.round(0.022 * Math.min(face.w, face.h))));
    /** @param {Face} entry */
    const large = (entry) => entry && entry.face && entry.face.w >= MIN_FACE && entry.face.h >= MIN_FACE;

    // The rows the faces and their smoothing neighbours reach.
    let top = height;
    let bottom = -1;
    for (const entry of faces) {
      if (!large(entry)) continue;
      const step = stepOf(entry.face);
      top = Math.min(top, Math.max(0, Math.ceil(entry.face.y) - step));
      bottom = Math.max(bottom, Math.min(height - 1, Math.floor(entry.face.y + entry.face.h) + step));
    }
    if (bottom < top) return;
    // The WebAssembly loop works on its own copy of those rows, so data stays unretouched until
    // every face is done.
    const kernel = fast();
    /** @type {FaceJob[]} */
    const jobs = [];

    // Smoothing reads neighbours and a later face may overlap an earlier one: both must see the
    // unretouched picture, so the rows they touch are copied first (src[i] is data[i + base]).
    // A lone face without smoothing reads only the pixel it writes.
    /** @type {Uint8ClampedArray} */
    let src = data;
    let base = 0;
    if (!kernel && (smooth > 0 || faces.length > 1)) {
      base = top * rowBytes;
      const length = (bottom - top + 1) * rowBytes;
      if (copyBuffer.length >= length) {
        src = copyBuffer;
      } else {
        src = new Uint8ClampedArray(length);
        if (length <= KEEP_COPY_BYTES) copyBuffer = src;
      }
      src.set(data.subarray(base, base + length));
    }

    for (const entry of faces) {
      if (!large(entry)) continue;
      const { face, protect } = entry;
      const features = ellipses(protect || []);
      const featureCount = features.length / 4;
      if (activeFeatures.length < featureCount) activeFeatures = new Int32Array(featureCount);
      const cx = face.x + face.w / 2;
      const cy = face.y + face.h / 2;
      const irx = 1 / Math.max(0.5, face.w / 2);
      const iry = 1 / Math.max(0.5, face.h / 2);
      const references = cheekReferences(src, base, width, height, face, features);
      const referenceCount = references.length;
      const step = stepOf(face);
      const x0 = Math.max(0, Math.ceil(face.x));
      const x1 = Math.min(width - 1, Math.floor(face.x + face.w));
      const y0 = Math.max(0, Math.ceil(face.y));
      const y1 = Math.min(height - 1, Math.floor(face.y + face.h));
      if (kernel) {
        jobs.push({
          f: [cx, cy, irx, iry, smooth, bright, flush], box: [x0, x1, y0, y1, step, width, height], features, references,
        });
        continue;
      }
      // The eight neighbours: byte offsets and weights (0.62 for the diagonals).
      let n = 0;
      for (let oy = -1; oy <= 1; oy++) {
        for (let ox = -1; ox <= 1; ox++) {
          if (ox === 0 && oy === 0) continue;
          neighbourOffsets[n] = (oy * width + ox) * step * 4;
          neighbourWeights[n++] = ox !== 0 && oy !== 0 ? 0.62 : 1;
        }
      }
      const smoothing = smooth > 0;

      for (let y = y0; y <= y1; y++) {
        const dy = (y - cy) * iry;
        const dy2 = dy * dy;
        if (dy2 >= 0.94) continue;
        // Only the features whose fading band (distance below 1.53) reaches this row are checked.
        let active = 0;
        for (let k = 0; k < featureCount; k++) {
          const fy = (y - features[k * 4 + 1]) * features[k * 4 + 3];
          if (fy * fy < 1.53) activeFeatures[active++] = k * 4;
        }
        // The columns where the face ellipse can hold this row (the test below stays exact).
        const half = Math.sqrt(0.94 - dy2) / irx;
        const from = Math.max(x0, Math.floor(cx - half));
        const to = Math.min(x1, Math.ceil(cx + half));
        const rowInside = smoothing && y >= step && y + step < height;
        for (let x = from; x <= to; x++) {
          const dx = (x - cx) * irx;
          const d = dx * dx + dy2;
          if (d >= 0.94) continue;
          let mask = unit((0.94 - d) / 0.30);
          for (let a = 0; a < active; a++) {
            const e = activeFeatures[a];
            const fx = (x - features[e]) * features[e + 2];
            const fy = (y - features[e + 1]) * features[e + 3];
            const m = unit((fx * fx + fy * fy - 0.88) / 0.65);
            if (m < mask) {
              mask = m;
              if (mask === 0) break;
            }
          }
          if (mask === 0) continue;
          const p = y * rowBytes + x * 4;
          const ps = p - base;
          const r = src[ps];
          const g = src[ps + 1];
          const b = src[ps + 2];
          if (referenceCount) {
            let diff = Infinity;
            for (let k = 0; k < referenceCount; k += 2) {
              const dr = r - g - references[k];
              const db = b - g - references[k + 1];
              const t = Math.abs(dr) + Math.abs(db);
              if (t < diff) diff = t;
            }
            mask *= unit((55 - diff) / 31);
            if (mask === 0) continue;
          }

          let sr = r, sg = g, sb = b;
          if (rowInside && x >= step && x + step < width) {
            let wsum = 1, rsum = r, gsum = g, bsum = b;
            for (let k = 0; k < 8; k++) {
              const q = ps + neighbourOffsets[k];
              const nr = src[q];
              const ng = src[q + 1];
              const nb = src[q + 2];
              const dr = nr - r;
              const dg = ng - g;
              const db = nb - b;
              // Math.abs rather than a comparison: the sign of a neighbour's difference is noise,
              // and a branch on it is mispredicted half the time.
              const delta = (Math.abs(dr) + 2 * Math.abs(dg) + Math.abs(db)) / 4;
              const range = 1 - delta / 32;
              if (range <= 0) continue;
              const weight = range * range * neighbourWeights[k];
              wsum += weight;
              rsum += nr * weight;
              gsum += ng * weight;
              bsum += nb * weight;
            }
            const blend = 0.62 * smooth * mask;
            sr = r + (rsum / wsum - r) * blend;
            sg = g + (gsum / wsum - g) * blend;
            sb = b + (bsum / wsum - b) * blend;
          }

          const luminance = 0.213 * r + 0.715 * g + 0.072 * b;
          const light = unit((242 - luminance) / 142) * unit((luminance - 9) / 34) * mask;
          const lift = 17 * bright * light;
          const tone = 8 * flush * light;
          data[p] = sr + lift + tone;
          data[p + 1] = sg + lift - 0.24 * tone;
          data[p + 2] = sb + lift + 0.31 * tone;
        }
      }
    }
    if (kernel) kernel.faces(data, width, top, bottom, jobs);
  }

  const api = Object.freeze({ map, apply });
  if (typeof module === 'object' && module.exports) module.exports = api;
  else root.MireloFaces = api;
})(typeof globalThis === 'object' ? globalThis : this);
