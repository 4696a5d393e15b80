// ---- The full-size photo, made off the page's main thread ----------------------------------
// A dedicated worker of the shooting page (/assets/full-size-worker.js, not part of camera.js). It
// composes the finished photo at the paper's full size with the same steps as compose.js and the
// grade of grading.js and encodes it as JPEG 0.97; the JPEG goes back, or the picture where it was
// not asked for or could not be made. The page sends each job everything it needs: the paper
// (once per paper), the shots, the windows with their placement and masks, the grade settings and
// each shot's faces.
(() => {
  'use strict';
  // FinishJob and FinishSlot are declared with the shooting page's types (core.js).
  /**
   * @typedef {{postMessage(message: unknown, transfer?: Transferable[]): void,
   *   importScripts(...urls: string[]): void, onmessage: ((event: MessageEvent) => void) | null}} FinishScope
   */
  const scope = /** @type {FinishScope} */ (/** @type {unknown} */ (self));
  scope.importScripts('/assets/template.js', '/assets/kernels.js', '/assets/looks.js', '/assets/lut.js', '/assets/film.js', '/assets/faces.js');

  /** The paper of the last job, kept for the next ones. @type {{key: string, bitmap: ImageBitmap} | null} */
  let paper = null;

  /** @param {OffscreenCanvas} canvas @param {CanvasRenderingContext2DSettings} [settings] */
  const context2d = (canvas, settings) =>
    /** @type {OffscreenCanvasRenderingContext2D} */ (canvas.getContext('2d', settings));

  /** A slot's mask as an image whose alpha is the mask, as the page makes it. @param {FinishSlot} slot */
  function maskImage(slot) {
    const canvas = new OffscreenCanvas(slot.w, slot.h);
    const context = context2d(canvas);
    const pixels = context.createImageData(slot.w, slot.h);
    const mask = /** @type {Uint8Array} */ (slot.mask);
    for (let i = 0; i < mask.length; i++) pixels.data[i * 4 + 3] = mask[i];
    context.putImageData(pixels, 0, 0);
    return canvas;
  }

  /**
   * Grades the whole pixels of the picture drawn at `placed` in a layer, in place.
   * @param {OffscreenCanvasRenderingContext2D} context @param {Box} placed @param {number} width
   * @param {number} height @param {FaceRecord[]} faces @param {FinishJob} job
   */
  function grade(context, placed, width, height, faces, job) {
    const { look, tone, toned, filtered, retouch, lut, texture, strength } = job.grade;
    if (!toned && !filtered && !retouch) return;
    const area = MireloTemplates.gradedArea(placed, width, height, job.mirrored);
    if (!area) return;
    const { left, top } = area;
    const image = context.getImageData(left, top, area.width, area.height);
    if (retouch && faces.length) MireloFaces.apply(image, MireloFaces.map(faces, placed, width, left, top, job.mirrored), look);
    if (toned) MireloLooks.apply(image, look, tone);
    if (filtered && lut) {
      MireloLUT.apply(image.data, lut, strength);
      if (texture) MireloFilm.apply(image, texture, strength);
    }
    context.putImageData(image, left, top);
  }

  // Layers are kept by size for the next window and the next job, for the same reason as the
  // photo's canvas below.
  /** @type {Map<string, OffscreenCanvas>} */
  const layers = new Map();
  const LAYER_SIZES = 4;

  /** @param {number} width @param {number} height */
  function layerOf(width, height) {
    const key = `${width}x${height}`;
    let layer = layers.get(key);
    if (layer) layers.delete(key);
    else layer = new OffscreenCanvas(width, height);
    layers.set(key, layer);
    for (const oldest of layers.keys()) {
      if (layers.size <= LAYER_SIZES) break;
      layers.delete(oldest);
    }
    return layer;
  }

  /**
   * One slot's layer: its shot placed, graded and cut to the mask.
   * @param {FinishSlot} slot @param {ImageBitmap | null} picture @param {FinishJob} job
   */
  function drawLayer(slot, picture, job) {
    const { w: width, h: height, placed } = slot;
    const layer = layerOf(width, height);
    const context = context2d(layer, { willReadFrequently: true });
    context.globalCompositeOperation = 'source-over';
    context.setTransform(1, 0, 0, 1, 0, 0);
    context.fillStyle = picture ? '#fff' : '#e7e7e1';
    context.fillRect(0, 0, width, height);
    if (picture && placed) {
      if (job.mirrored) {
        context.translate(width, 0);
        context.scale(-1, 1);
      }
      context.drawImage(picture, placed.x, placed.y, placed.w, placed.h);
      context.setTransform(1, 0, 0, 1, 0, 0);
      grade(context, placed, width, height, job.faces[slot.shot] || [], job);
    }
    if (slot.mask) {
      context.globalCompositeOperation = 'destination-in';
      context.drawImage(maskImage(slot), 0, 0, width, height);
      context.globalCompositeOperation = 'source-over';
    }
    return layer;
  }

  // The photo's canvas stays from one job to the next while the paper's size holds: bringing a
  // fresh 24 MP canvas into memory costs more than drawing the whole photo on it.
  /** @type {OffscreenCanvas | null} */
  let surface = null;

  /**
   * @param {FinishJob} job @param {(ImageBitmap | null)[]} shots the job's shots, decoded
   * @param {ImageBitmap} picture the paper
   */
  function compose(job, shots, picture) {
    if (!surface || surface.width !== job.width || surface.height !== job.height) surface = new OffscreenCanvas(job.width, job.height);
    const canvas = surface;
    // In memory, as the layers are: the same drawing, the same pixels.
    const context = context2d(canvas, { willReadFrequently: true });
    context.setTransform(1, 0, 0, 1, 0, 0);
    context.globalCompositeOperation = 'source-over';
    context.fillStyle = '#fff';
    context.fillRect(0, 0, job.width, job.height);
    /** @param {boolean} over */
    const drawLayers = (over) => {
      for (const slot of job.slots) {
        if (slot.over !== over) continue;
        const shot = slot.shot >= 0 ? shots[slot.shot] : null;
        if (slot.over && !shot) continue;
        context.drawImage(drawLayer(slot, shot, job), slot.x, slot.y);
      }
    };
    drawLayers(false);
    context.drawImage(picture, 0, 0, job.width, job.height);
    drawLayers(true);
    return canvas;
  }

  /** The job's paper, decoded here from its address the first time. @param {FinishJob} job */
  async function paperOf(job) {
    if (job.paper) {
      paper?.bitmap.close();
      paper = null;
      const bitmap = await createImageBitmap(await (await fetch(job.paper)).blob());
      paper = { key: job.paperKey, bitmap };
    }
    if (!paper || paper.key !== job.paperKey) throw new Error('paper missing');
    return paper.bitmap;
  }

  // Stills decoded as they arrived, by their number, until a job takes them or the group is discarded.
  /** @type {Map<number, Promise<ImageBitmap>>} */
  const prepared = new Map();
  const PREPARED_LIMIT = 8;

  /** @param {Promise<ImageBitmap>} decoding */
  const release = (decoding) => decoding.then((bitmap) => bitmap.close(), () => {});

  /** @param {number} number @param {Blob} bytes */
  function prepare(number, bytes) {
    const decoding = createImageBitmap(bytes);
    decoding.catch(() => {});
    prepared.set(number, decoding);
    for (const [oldest, dropped] of prepared) {
      if (prepared.size <= PREPARED_LIMIT) break;
      prepared.delete(oldest);
      release(dropped);
    }
  }

  // Jobs run one after the other, in the order they came.
  /** @type {Promise<unknown>} */
  let queue = Promise.resolve();

  /** @param {FinishJob} job */
  async function run(job) {
    /** @type {(ImageBitmap | null)[]} */
    const shots = [];
    try {
      const paperReady = paperOf(job);
      paperReady.catch(() => {});
      // Stills not decoded yet are decoded side by side, each JPEG once however many windows show it.
      /** @type {Map<Blob, Promise<ImageBitmap>>} */
      const decoding = new Map();
      let newest = 0;
      for (const shot of job.shots) {
        if (!shot || shot instanceof ImageBitmap || decoding.has(shot.bytes)) continue;
        const ready = prepared.get(shot.still);
        prepared.delete(shot.still);
        newest = Math.max(newest, shot.still);
        decoding.set(shot.bytes, ready || createImageBitmap(shot.bytes));
      }
      // Older stills left over were retaken: no job will ask for them.
      for (const [number, stale] of prepared) {
        if (number > newest) continue;
        prepared.delete(number);
        release(stale);
      }
      for (const shot of job.shots) {
        if (shot instanceof ImageBitmap) shots.push(shot);
        else shots.push(shot ? await /** @type {Promise<ImageBitmap>} */ (decoding.get(shot.bytes)) : null);
      }
      const canvas = compose(job, shots, await paperReady);
      for (const shot of new Set(shots)) shot?.close();
      let jpeg = null;
      if (job.encode) {
        try {
          jpeg = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.97 });
        } catch { /* the page encodes it then */ }
      }
      // The page needs the picture only to encode it itself.
      if (jpeg?.size) scope.postMessage({ id: job.id, picture: null, jpeg });
      else {
        const picture = canvas.transferToImageBitmap();
        scope.postMessage({ id: job.id, picture, jpeg: null }, [picture]);
      }
    } catch (error) {
      for (const shot of [...shots, ...job.shots]) if (shot instanceof ImageBitmap) shot.close();
      scope.postMessage({ id: job.id, error: String(error) });
    }
  }

  scope.onmessage = ({ data }) => {
    if (data.prepare) prepare(data.prepare, data.bytes);
    else if (data.forget) {
      for (const decoding of prepared.values()) release(decoding);
      prepared.clear();
    } else {
      /** @type {FinishJob} */
      const job = data;
      queue = queue.then(() => run(job));
    }
  };
})();
