'use strict';
// The composition of a paper and its windows, for the shooting page's preview, the page's own
// full-size photo and the full-size worker alike, so that their pixels cannot drift apart: what
// each window shows and where (the finish job, plain data a worker can take), the stills of a job
// decoded once each, the grade of a placed picture, and the drawing itself on canvases made by
// the caller (the page's elements or a worker's offscreen canvases). The page (global
// MireloComposer), the worker (importScripts) and node (module.exports) load this same file.

/**
 * @typedef {{x: number, y: number, w: number, h: number}} Box
 * @typedef {{width: number, height: number}} Size
 * A face found on a picture, as fractions of it.
 * @typedef {{face: Box, protect: Box[]}} FaceRecord
 * What the grade does, as plain data: the look (preset, its strength, the beauty values), the
 * manual tone, which layers apply, the LUT with its film texture and strength 0…1.
 * @typedef {{look: {preset: string, presetStrength: number, smooth: number, bright: number, flush: number},
 *   tone: {exposure: number, temperature: number, tint: number}, toned: boolean, filtered: boolean,
 *   retouch: boolean, lut: Parameters<typeof import('./lut.js').apply>[1] | null,
 *   texture: Parameters<typeof import('./film.js').apply>[1] | null, strength: number}} GradeSettings
 * A photo window of a paper in paper pixels, with one alpha byte a pixel in `mask`; `safeAreas`
 * keeps its inscribed boxes by picture ratio.
 * @typedef {Box & {mask: Uint8Array, manual?: boolean, over?: boolean, area?: number,
 *   safeAreas?: Record<string, Box>}} PaperWindow
 * One window's layer: the window (paper pixels), the mask when it cuts the layer, the index of its
 * picture (−1 for none) and where that picture goes in the layer (layer pixels, unmirrored).
 * @typedef {Box & {over: boolean, mask: Uint8Array | null, shot: number, placed: Box | null}} FinishSlot
 * A composition of the paper (natural size width × height) at `scale`: its layers, the faces of
 * each picture, the grade and the mirroring.
 * `mark`, when set, is a QR code (side × side modules, "1" dark) drawn in a white box in the
 * paper's bottom right corner, over everything.
 * @typedef {{side: number, modules: string}} CornerMark
 * @typedef {{width: number, height: number, scale: number, slots: FinishSlot[], faces: FaceRecord[][],
 *   grade: GradeSettings, mirrored: boolean, mark?: CornerMark | null}} FinishJob
 * A USB still as a job carries it: its JPEG and the number under which it may be decoded already.
 * @typedef {{still: number, bytes: Blob}} StillShot
 * The drawing calls the composer makes, which a page's and a worker's 2D context both answer.
 * @typedef {CanvasDrawImage & CanvasImageData & CanvasRect & CanvasTransform & CanvasCompositing &
 *   CanvasFillStrokeStyles} Drawing
 */

(function (root) {
  const inNode = typeof module === 'object' && module.exports;
  /** @type {typeof import('./template.js')} */
  const Templates = inNode ? require('./template.js') : root.MireloTemplates;
  /** @type {typeof import('./looks.js')} */
  const Looks = inNode ? require('./looks.js') : root.MireloLooks;
  /** @type {typeof import('./lut.js')} */
  const LUT = inNode ? require('./lut.js') : root.MireloLUT;
  /** @type {typeof import('./film.js')} */
  const Film = inNode ? require('./film.js') : root.MireloFilm;
  /** @type {typeof import('./faces.js')} */
  const Faces = inNode ? require('./faces.js') : root.MireloFaces;

  const PAPER_WHITE = '#fff';
  const PLACEHOLDER_GREY = '#e7e7e1';

  // Halves round upwards, as canvas sizes must agree between preview and finished photo.
  /** @param {number} value */
  const roundSize = (value) => Math.floor(value + 0.5);

  /** The canvas of a composition: the paper's size at its scale. @param {{width: number, height: number, scale: number}} job */
  const canvasSize = (job) => ({ width: roundSize(job.width * job.scale), height: roundSize(job.height * job.scale) });

  /** A window's layer size at `scale`. @param {Box} slot @param {number} scale */
  const layerSize = (slot, scale) => ({ width: Math.max(1, roundSize(slot.w * scale)), height: Math.max(1, roundSize(slot.h * scale)) });

  // A window that fills its whole box (every hand-drawn one, most detected ones) needs no cut.
  /** @param {PaperWindow} slot */
  const cuts = (slot) => !slot.manual && slot.area !== slot.w * slot.h;

  /**
   * Where a picture of `size` goes in a window's layer (unmirrored): it covers the layer or, fitted
   * whole, the largest box of its ratio inside the window.
   * @param {PaperWindow} slot @param {Size} size @param {string} fit @param {number} scale
   */
  function placeIn(slot, size, fit, scale) {
    const { width, height } = layerSize(slot, scale);
    let box = { x: 0, y: 0, w: width, h: height };
    if (fit === 'contain' && !slot.manual) {
      const ratio = size.width / size.height;
      const key = ratio.toFixed(5);
      const safeAreas = slot.safeAreas || (slot.safeAreas = {});
      if (!safeAreas[key]) safeAreas[key] = Templates.inscribed(slot.mask, slot.w, slot.h, ratio);
      const safe = safeAreas[key];
      box = { x: safe.x * scale, y: safe.y * scale, w: safe.w * scale, h: safe.h * scale };
    }
    return Templates.placement(size.width, size.height, box, fit);
  }

  /**
   * The composition of a paper of width × height at `scale` (1 for the full size), as plain data.
   * `shown[i]` is the index in `sizes` (and `faces`) of the picture window i shows, −1 for none.
   * @param {{width: number, height: number, scale?: number, windows: PaperWindow[], shown: number[],
   *   sizes: (Size | null)[], fit: string, mirrored: boolean, grade: GradeSettings, faces?: FaceRecord[][],
   *   mark?: CornerMark | null}} paper
   * @returns {FinishJob}
   */
  function finishJob({ width, height, scale = 1, windows, shown, sizes, fit, mirrored, grade, faces = [], mark = null }) {
    const slots = windows.map((slot, index) => {
      const size = shown[index] >= 0 ? sizes[shown[index]] : null;
      return {
        x: slot.x, y: slot.y, w: slot.w, h: slot.h, over: Boolean(slot.over), mask: cuts(slot) ? slot.mask : null,
        shot: size ? shown[index] : -1, placed: size ? placeIn(slot, size, fit, scale) : null,
      };
    });
    return { width, height, scale, slots, faces, grade, mirrored, ...(mark ? { mark } : {}) };
  }

  /**
   * The corner box with a QR code: a sixth of the paper's shorter side, a quiet zone of four
   * modules, whole pixels a module so a printer's dither keeps it readable.
   * @param {Drawing} context @param {CornerMark} mark @param {number} width @param {number} height
   */
  function drawMark(context, mark, width, height) {
    const total = mark.side + 8;
    const unit = Math.max(1, Math.floor(Math.min(width, height) / 6 / total));
    const box = unit * total;
    const margin = Math.round(Math.min(width, height) * 0.02);
    const left = width - box - margin;
    const top = height - box - margin;
    context.fillStyle = '#ffffff';
    context.fillRect(left, top, box, box);
    context.fillStyle = '#000000';
    for (let y = 0; y < mark.side; y++) {
      for (let x = 0; x < mark.side; x++) {
        if (mark.modules[y * mark.side + x] === '1') context.fillRect(left + (x + 4) * unit, top + (y + 4) * unit, unit, unit);
      }
    }
  }

  /** @param {unknown} shot @returns {shot is StillShot} */
  const isStill = (shot) => typeof shot === 'object' && shot !== null && 'bytes' in shot && shot.bytes instanceof Blob;

  /**
   * A job's shots ready to draw: each still's JPEG decoded by `decode` once however many shots show
   * it (all side by side), any other shot as it is. `decoded` lists the stills' pictures, for the
   * caller to close; when one fails, those decoded are closed and the failure is passed on.
   * @template {CanvasImageSource} P
   * @param {(P | StillShot | null)[]} shots @param {(still: StillShot) => Promise<ImageBitmap>} decode
   * @returns {Promise<{pictures: (P | ImageBitmap | null)[], decoded: ImageBitmap[]}>}
   */
  async function decodedShots(shots, decode) {
    /** @type {Map<Blob, Promise<ImageBitmap>>} */
    const decoding = new Map();
    for (const shot of shots) {
      if (isStill(shot) && !decoding.has(shot.bytes)) decoding.set(shot.bytes, decode(shot));
    }
    const outcomes = await Promise.allSettled(decoding.values());
    /** @type {Map<Blob, ImageBitmap>} */
    const pictures = new Map();
    /** @type {unknown[]} */
    const failures = [];
    [...decoding.keys()].forEach((bytes, index) => {
      const outcome = outcomes[index];
      if (outcome.status === 'fulfilled') pictures.set(bytes, outcome.value);
      else failures.push(outcome.reason);
    });
    const decoded = [...pictures.values()];
    if (failures.length) {
      for (const picture of decoded) picture.close();
      throw failures[0];
    }
    return { pictures: shots.map((shot) => (isStill(shot) ? /** @type {ImageBitmap} */ (pictures.get(shot.bytes)) : shot)), decoded };
  }

  /**
   * Grades the whole pixels of the picture drawn at `placed` in a layer of width × height, in
   * place: face retouch, then the look and tone, then the LUT and its film texture.
   * @param {Drawing} context @param {Box} placed @param {number} width @param {number} height
   * @param {FaceRecord[]} faces @param {GradeSettings} settings @param {boolean} mirrored
   */
  function grade(context, placed, width, height, faces, settings, mirrored) {
    const { look, tone, toned, filtered, retouch, lut, texture, strength } = settings;
    if (!toned && !filtered && !retouch) return;
    const area = Templates.gradedArea(placed, width, height, mirrored);
    if (!area) return;
    const { left, top } = area;
    const image = context.getImageData(left, top, area.width, area.height);
    if (retouch && faces.length) Faces.apply(image, Faces.map(faces, placed, width, left, top, mirrored), look);
    if (toned) Looks.apply(image, look, tone);
    if (filtered && lut) {
      LUT.apply(image.data, lut, strength);
      if (texture) Film.apply(image, texture, strength);
    }
    context.putImageData(image, left, top);
  }

  // Each mask's image, for as long as its mask lives: every composer of one page or worker shares them.
  /** @type {WeakMap<Uint8Array, CanvasImageSource>} */
  const maskImages = new WeakMap();

  /**
   * A composer drawing on canvases that `canvases` makes. It keeps the layers of up to `keepLayers`
   * sizes from one composition to the next (a layer in memory makes reading it back for the grade
   * cheap, and a fresh large canvas costs more to bring into memory than to draw on).
   * @template {CanvasImageSource} C
   * @param {{canvas: (width: number, height: number) => C,
   *   context: (canvas: C, settings?: CanvasRenderingContext2DSettings) => Drawing}} canvases
   * @param {number} keepLayers
   */
  function create(canvases, keepLayers) {
    /** @type {Map<string, C>} */
    const layers = new Map();

    /** @param {number} width @param {number} height */
    function layerOf(width, height) {
      const key = `${width}x${height}`;
      let layer = layers.get(key);
      if (layer) layers.delete(key);
      else layer = canvases.canvas(width, height);
      if (keepLayers > 0) layers.set(key, layer);
      for (const oldest of layers.keys()) {
        if (layers.size <= keepLayers) break;
        layers.delete(oldest);
      }
      return layer;
    }

    /** The mask as an image whose alpha is the mask. @param {Uint8Array} mask @param {Box} slot */
    function maskImage(mask, slot) {
      let image = maskImages.get(mask);
      if (image) return image;
      const canvas = canvases.canvas(slot.w, slot.h);
      const context = canvases.context(canvas);
      const pixels = context.createImageData(slot.w, slot.h);
      for (let i = 0; i < mask.length; i++) pixels.data[i * 4 + 3] = mask[i];
      context.putImageData(pixels, 0, 0);
      image = canvas;
      maskImages.set(mask, image);
      return image;
    }

    /**
     * One window's layer: its picture placed, graded and cut to the mask.
     * @param {FinishSlot} slot @param {CanvasImageSource | null} picture @param {FinishJob} job
     */
    function drawLayer(slot, picture, job) {
      const { width, height } = layerSize(slot, job.scale);
      const layer = layerOf(width, height);
      const context = canvases.context(layer, { willReadFrequently: true });
      context.globalCompositeOperation = 'source-over';
      context.setTransform(1, 0, 0, 1, 0, 0);
      context.fillStyle = picture ? PAPER_WHITE : PLACEHOLDER_GREY;
      context.fillRect(0, 0, width, height);
      const { placed } = slot;
      if (picture && placed) {
        if (job.mirrored) {
          context.translate(width, 0);
          context.scale(-1, 1);
        }
        context.drawImage(picture, placed.x, placed.y, placed.w, placed.h);
        context.setTransform(1, 0, 0, 1, 0, 0);
        grade(context, placed, width, height, job.faces[slot.shot] || [], job.grade, job.mirrored);
      }
      if (slot.mask) {
        context.globalCompositeOperation = 'destination-in';
        context.drawImage(maskImage(slot.mask, slot), 0, 0, width, height);
        context.globalCompositeOperation = 'source-over';
      }
      return layer;
    }

    /**
     * Draws the job onto a canvas of its size (`canvasSize`): white, the layers below the paper in
     * window order, the paper, the layers above it (those without a picture left out).
     * @param {Drawing} context @param {FinishJob} job @param {(CanvasImageSource | null)[]} pictures by index
     * @param {CanvasImageSource} paper
     */
    function compose(context, job, pictures, paper) {
      const { width, height } = canvasSize(job);
      context.setTransform(1, 0, 0, 1, 0, 0);
      context.globalCompositeOperation = 'source-over';
      context.fillStyle = PAPER_WHITE;
      context.fillRect(0, 0, width, height);
      /** @param {boolean} over */
      const drawLayers = (over) => {
        for (const slot of job.slots) {
          if (slot.over !== over) continue;
          const picture = slot.shot >= 0 ? pictures[slot.shot] || null : null;
          if (slot.over && !picture) continue;
          context.drawImage(drawLayer(slot, picture, job), roundSize(slot.x * job.scale), roundSize(slot.y * job.scale));
        }
      };
      drawLayers(false);
      context.drawImage(paper, 0, 0, width, height);
      drawLayers(true);
      if (job.mark) drawMark(context, job.mark, width, height);
    }

    return Object.freeze({ compose });
  }

  const api = Object.freeze({ canvasSize, finishJob, decodedShots, grade, create });
  if (inNode) module.exports = api;
  else root.MireloComposer = api;
})(typeof globalThis === 'object' ? globalThis : this);
