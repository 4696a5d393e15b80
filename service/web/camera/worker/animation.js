// ---- The frames of a framed animation, made off the page's main thread ----------------------
// A dedicated worker of the shooting page (/assets/animation-worker.js, not part of camera.js).
// Each job is one composition (FinishJob, composer.js) that every frame goes through: the frame in
// every window, placed, graded and cut as a photo's shot is, the paper over it; each frame comes
// back as a JPEG for the service to encode. The page's main thread only sends and receives, so
// that neither a recording nor an encode holds it up.
(() => {
  'use strict';
  /**
   * A job: the composition, the paper's address (empty when the worker holds the paper named by
   * its key), the frames as their JPEGs, and the JPEG quality.
   * @typedef {{id: number, job: FinishJob, paperKey: string, paper: string, frames: Blob[], quality: number}} AnimationJob
   * @typedef {{postMessage(message: unknown, transfer?: Transferable[]): void,
   *   importScripts(...urls: string[]): void, onmessage: ((event: MessageEvent) => void) | null}} FrameScope
   */
  const scope = /** @type {FrameScope} */ (/** @type {unknown} */ (self));
  scope.importScripts('/assets/template.js', '/assets/kernels.js', '/assets/looks.js', '/assets/lut.js', '/assets/film.js',
    '/assets/faces.js', '/assets/composer.js');

  /** @param {OffscreenCanvas} canvas @param {CanvasRenderingContext2DSettings} [settings] */
  const context2d = (canvas, settings) =>
    /** @type {OffscreenCanvasRenderingContext2D} */ (canvas.getContext('2d', settings));

  // Every window of a paper keeps its layer from one frame to the next (at most 24 windows).
  const LAYER_SIZES = 24;
  const composer = MireloComposer.create({
    /** @param {number} width @param {number} height */
    canvas: (width, height) => new OffscreenCanvas(width, height),
    context: context2d,
  }, LAYER_SIZES);

  /** The paper of the last job, kept for the next ones. @type {{key: string, bitmap: ImageBitmap} | null} */
  let paper = null;

  /** @param {AnimationJob} job */
  async function paperOf(job) {
    if (job.paper) {
      paper?.bitmap.close();
      paper = null;
      paper = { key: job.paperKey, bitmap: await createImageBitmap(await (await fetch(job.paper)).blob()) };
    }
    if (!paper || paper.key !== job.paperKey) throw new Error('paper missing');
    return paper.bitmap;
  }

  /** @param {AnimationJob} job */
  async function run(job) {
    const picture = await paperOf(job);
    const size = MireloComposer.canvasSize(job.job);
    const surface = new OffscreenCanvas(size.width, size.height);
    const context = context2d(surface, { willReadFrequently: true });
    /** @type {Blob[]} */
    const jpegs = [];
    // One frame decoded at a time, the next while this one is drawn and encoded.
    let next = createImageBitmap(job.frames[0]);
    for (let index = 0; index < job.frames.length; index++) {
      const frame = await next;
      if (index + 1 < job.frames.length) next = createImageBitmap(job.frames[index + 1]);
      try {
        composer.compose(context, job.job, [frame], picture);
      } finally {
        frame.close();
      }
      jpegs.push(await surface.convertToBlob({ type: 'image/jpeg', quality: job.quality }));
    }
    return jpegs;
  }

  // Jobs run one after the other, in the order they came.
  /** @type {Promise<unknown>} */
  let queue = Promise.resolve();

  scope.onmessage = ({ data }) => {
    /** @type {AnimationJob} */
    const job = data;
    queue = queue.then(() => run(job).then(
      (jpegs) => scope.postMessage({ id: job.id, jpegs }),
      (error) => {
        paper = null;
        scope.postMessage({ id: job.id, error: String(error) });
      }));
  };
})();
