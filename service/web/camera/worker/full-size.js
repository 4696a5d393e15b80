// ---- The full-size photo, made off the page's main thread ----------------------------------
// A dedicated worker of the shooting page (/assets/full-size-worker.js, not part of camera.js). It
// composes the finished photo at the paper's full size with the page's own composer (composer.js)
// and encodes it as JPEG 0.97; the JPEG goes back, or the picture where it was
// not asked for or could not be made. The page sends each job everything it needs: the paper
// (once per paper), the shots, the windows with their placement and masks, the grade settings and
// each shot's faces.
(() => {
  'use strict';
  // WorkerJob is declared with the shooting page's types (core.js).
  /**
   * @typedef {{postMessage(message: unknown, transfer?: Transferable[]): void,
   *   importScripts(...urls: string[]): void, onmessage: ((event: MessageEvent) => void) | null}} FinishScope
   */
  const scope = /** @type {FinishScope} */ (/** @type {unknown} */ (self));
  scope.importScripts('/assets/template.js', '/assets/kernels.js', '/assets/looks.js', '/assets/lut.js', '/assets/film.js',
    '/assets/faces.js', '/assets/composer.js');

  /** The paper of the last job, kept for the next ones. @type {{key: string, bitmap: ImageBitmap} | null} */
  let paper = null;

  /** @param {OffscreenCanvas} canvas @param {CanvasRenderingContext2DSettings} [settings] */
  const context2d = (canvas, settings) =>
    /** @type {OffscreenCanvasRenderingContext2D} */ (canvas.getContext('2d', settings));

  // Layers are kept by size for the next window and the next job, for the same reason as the
  // photo's canvas below.
  const LAYER_SIZES = 4;
  const composer = MireloComposer.create({
    /** @param {number} width @param {number} height */
    canvas: (width, height) => new OffscreenCanvas(width, height),
    context: context2d,
  }, LAYER_SIZES);

  // The photo's canvas stays from one job to the next while the paper's size holds: bringing a
  // fresh 24 MP canvas into memory costs more than drawing the whole photo on it.
  /** @type {OffscreenCanvas | null} */
  let surface = null;

  /**
   * @param {WorkerJob} job @param {(ImageBitmap | null)[]} shots the job's shots, decoded
   * @param {ImageBitmap} picture the paper
   */
  function compose(job, shots, picture) {
    if (!surface || surface.width !== job.width || surface.height !== job.height) surface = new OffscreenCanvas(job.width, job.height);
    // In memory, as the layers are: the same drawing, the same pixels.
    composer.compose(context2d(surface, { willReadFrequently: true }), job, shots, picture);
    return surface;
  }

  /** The job's paper, decoded here from its address the first time. @param {WorkerJob} job */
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

  /** @param {WorkerJob} job */
  async function run(job) {
    /** @type {(ImageBitmap | null)[]} */
    let shots = [];
    try {
      const paperReady = paperOf(job);
      paperReady.catch(() => {});
      // Stills not decoded yet are decoded side by side, each JPEG once however many windows show it.
      let newest = 0;
      const decoding = MireloComposer.decodedShots(job.shots, ({ still, bytes }) => {
        const ready = prepared.get(still);
        prepared.delete(still);
        newest = Math.max(newest, still);
        return ready || createImageBitmap(bytes);
      });
      // Older stills left over were retaken: no job will ask for them.
      for (const [number, stale] of prepared) {
        if (number > newest) continue;
        prepared.delete(number);
        release(stale);
      }
      shots = (await decoding).pictures;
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
      /** @type {WorkerJob} */
      const job = data;
      queue = queue.then(() => run(job));
    }
  };
})();
