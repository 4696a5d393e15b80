// ---- Composition ----------------------------------------------------------------------------
// The paper and its windows drawn from the current state: the live preview (at most 1200 × 900,
// with the slot badges and outlines) and the finished photo at the paper's full size. Shots are
// kept unmirrored and ungraded; mirroring and the looks apply each time they are composed.
(() => {
  'use strict';
  const page = MireloCamera;
  const { state, $ } = page;

  // Halves round upwards, as canvas sizes must agree between preview and finished photo.
  /** @param {number} value */
  const roundSize = (value) => Math.floor(value + 0.5);

  // While the page composes the finished photo itself: the full-size decodes of shots that are
  // screen copies of stills. Each is drawn in its shot's place; the shot keeps its faces.
  /** @type {Map<Picture, ImageBitmap> | null} */
  let fullPictures = null;

  /**
   * The picture a slot shows now: a retake's live picture, its shot, or the live next shot.
   * @param {Slot} slot @param {Picture | null} live
   */
  function slotPicture(slot, live) {
    if (state.retakeIndex !== null && slot.shotIndex === state.retakeIndex && live) return live;
    if (state.shots[slot.shotIndex]) return state.shots[slot.shotIndex];
    if (slot.shotIndex === state.shots.length) return live;
    return null;
  }

  /**
   * Where a picture goes in a slot's layer of width × height (unmirrored): it covers the layer or,
   * fitted whole, the largest box of its ratio inside the window.
   * @param {Slot} slot @param {Picture} picture @param {number} scale @param {number} width @param {number} height
   */
  function placeIn(slot, picture, scale, width, height) {
    const size = page.dimensions(picture);
    const fit = /** @type {HTMLSelectElement} */ ($('fitMode')).value;
    let box = { x: 0, y: 0, w: width, h: height };
    if (fit === 'contain' && !slot.manual) {
      const ratio = size.width / size.height;
      const key = ratio.toFixed(5);
      slot.safeAreas = slot.safeAreas || {};
      if (!slot.safeAreas[key]) slot.safeAreas[key] = MireloTemplates.inscribed(slot.mask, slot.w, slot.h, ratio);
      const safe = slot.safeAreas[key];
      box = { x: safe.x * scale, y: safe.y * scale, w: safe.w * scale, h: safe.h * scale };
    }
    return MireloTemplates.placement(size.width, size.height, box, fit);
  }

  // A window that fills its whole box (every hand-drawn one, most detected ones) needs no cut.
  /** @param {Slot} slot */
  const cuts = (slot) => !slot.manual && slot.area !== slot.w * slot.h;

  /**
   * Draws one slot's layer: its picture placed in the window, cut to the window's mask.
   * @param {Slot} slot @param {Picture | null} picture @param {number} scale @param {boolean} reuse
   */
  function drawSlotLayer(slot, picture, scale, reuse) {
    const width = Math.max(1, roundSize(slot.w * scale));
    const height = Math.max(1, roundSize(slot.h * scale));
    let layer = reuse ? slot.previewLayer : null;
    if (!layer) {
      layer = document.createElement('canvas');
      if (reuse) slot.previewLayer = layer;
    }
    if (layer.width !== width) layer.width = width;
    if (layer.height !== height) layer.height = height;
    // Grading reads the layer back every frame; a canvas kept in memory makes that cheap.
    const context = page.context2d(layer, { willReadFrequently: true });
    context.globalCompositeOperation = 'source-over';
    context.setTransform(1, 0, 0, 1, 0, 0);
    context.fillStyle = picture ? '#fff' : '#e7e7e1';
    context.fillRect(0, 0, width, height);
    if (picture) {
      const placed = placeIn(slot, picture, scale, width, height);
      if (state.mirrored) {
        context.translate(width, 0);
        context.scale(-1, 1);
      }
      context.drawImage(fullPictures?.get(picture) || picture, placed.x, placed.y, placed.w, placed.h);
      context.setTransform(1, 0, 0, 1, 0, 0);
      page.actions.grade(context, placed, width, height, picture);
    }
    if (cuts(slot)) {
      context.globalCompositeOperation = 'destination-in';
      context.drawImage(slot.maskCanvas, 0, 0, width, height);
      context.globalCompositeOperation = 'source-over';
    }
    return layer;
  }

  /**
   * Draws the current state into canvas: preview size, or the paper's full size when full. With
   * `result` the shots are composed afresh even once frozen, without the preview's badges.
   * @param {HTMLCanvasElement} canvas @param {boolean} full @param {boolean} [result]
   */
  function compose(canvas, full, result = false) {
    if (!state.selected) return;
    const image = state.selected.image;
    const paperWidth = image.naturalWidth;
    const paperHeight = image.naturalHeight;
    const scale = full ? 1 : Math.min(1, 1200 / paperWidth, 900 / paperHeight);
    const width = roundSize(paperWidth * scale);
    const height = roundSize(paperHeight * scale);
    if (canvas.width !== width) canvas.width = width;
    if (canvas.height !== height) canvas.height = height;
    const context = page.context2d(canvas);
    const frozen = state.finalPreview || state.finalImage;
    if (state.frozen && frozen && !result) {
      context.drawImage(frozen, 0, 0, width, height);
      return;
    }
    context.fillStyle = '#fff';
    context.fillRect(0, 0, width, height);
    const live = state.frozen ? null : page.currentSource();
    /** @param {boolean} over */
    const drawLayers = (over) => {
      for (const slot of state.slots) {
        if (Boolean(slot.over) !== over) continue;
        const picture = slotPicture(slot, live);
        if (slot.over && !picture) continue;
        const layer = drawSlotLayer(slot, picture, scale, !full);
        context.drawImage(layer, roundSize(slot.x * scale), roundSize(slot.y * scale));
      }
    };
    drawLayers(false);
    context.drawImage(image, 0, 0, width, height);
    drawLayers(true);
    if (!full && !result) drawOverlays(context, scale);
  }

  /** @param {CanvasRenderingContext2D} context @param {number} scale */
  function drawOverlays(context, scale) {
    const { slots, shots, manual, retakeIndex, drag, dragEnd } = state;
    const review = page.reviewing();
    context.save();
    for (const slot of slots) {
      if (!manual && !review && slot.shotIndex < shots.length) continue;
      const left = slot.x * scale;
      const top = slot.y * scale;
      if (manual || (retakeIndex !== null && slot.shotIndex === retakeIndex)) {
        context.strokeStyle = '#a98af7';
        context.lineWidth = 2;
        context.strokeRect(left, top, slot.w * scale, slot.h * scale);
      }
      context.fillStyle = '#211333b8';
      context.fillRect(left + 5, top + 5, 24, 21);
      context.fillStyle = '#fff';
      context.font = 'bold 12px -apple-system, BlinkMacSystemFont, "Helvetica Neue", sans-serif';
      context.fillText(String(slot.shotIndex + 1), left + 12, top + 20);
    }
    if (manual && drag && dragEnd) {
      const x = Math.min(drag.x, dragEnd.x) * scale;
      const y = Math.min(drag.y, dragEnd.y) * scale;
      const w = Math.abs(dragEnd.x - drag.x) * scale;
      const h = Math.abs(dragEnd.y - drag.y) * scale;
      context.fillStyle = '#a98af755';
      context.fillRect(x, y, w, h);
      context.strokeStyle = '#a98af7';
      context.lineWidth = 2;
      context.strokeRect(x, y, w, h);
    }
    context.restore();
  }

  /** Composes the preview and sizes it to the largest box of the paper's ratio that fits. */
  function renderPreview() {
    const preview = /** @type {HTMLCanvasElement} */ ($('preview'));
    preview.hidden = !state.selected;
    if (!state.selected) return;
    compose(preview, false);
    const workspace = $('workspace');
    const style = getComputedStyle(workspace);
    const room = {
      width: workspace.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight),
      height: workspace.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom),
    };
    const paperWidth = state.selected.image.naturalWidth;
    const paperHeight = state.selected.image.naturalHeight;
    const s = Math.max(0, Math.min(room.width / paperWidth, room.height / paperHeight));
    const width = `${Math.max(1, Math.floor(paperWidth * s))}px`;
    const height = `${Math.max(1, Math.floor(paperHeight * s))}px`;
    if (preview.style.width !== width) preview.style.width = width;
    if (preview.style.height !== height) preview.style.height = height;
  }

  // ---- The finished photo at full size, off the main thread -----------------------------------
  // A 24 MP paper takes the main thread for seconds to compose, grade and encode; the worker does
  // the same drawing there (the same pixels within ±1), so the page stays responsive meanwhile.
  // The composition here stays the fallback for a browser without OffscreenCanvas or workers, and
  // for a worker that fails.
  const WORKER_LIMIT_MS = 60_000;
  /** @type {Worker | null} */
  let worker = null;
  // The paper the worker holds, by key, so that it is sent once.
  let workerPaper = '';
  let jobCount = 0;
  // The number of each USB still's JPEG given to the worker as it arrived.
  /** @type {WeakMap<Blob, number>} */
  const stillNumbers = new WeakMap();
  let stillCount = 0;
  /** @type {Map<number, {picture: (value: ImageBitmap | null) => void, jpeg: (value: Blob | null) => void, fail: (error: Error) => void}>} */
  const jobs = new Map();

  /** Gives up the worker and every job in it: their photos are composed here instead. @param {Error} error */
  function dropWorker(error) {
    worker?.terminate();
    worker = null;
    workerPaper = '';
    for (const job of jobs.values()) job.fail(error);
    jobs.clear();
  }

  function startWorker() {
    const started = new Worker('/assets/full-size-worker.js');
    started.onmessage = ({ data }) => {
      const job = jobs.get(data.id);
      if (!job) return;
      jobs.delete(data.id);
      if (data.error) {
        workerPaper = '';
        job.fail(new Error(data.error));
      } else {
        const jpeg = data.jpeg instanceof Blob && data.jpeg.size ? data.jpeg : null;
        if (!jpeg && !(data.picture instanceof ImageBitmap)) {
          job.fail(new Error('full-size worker sent nothing'));
          return;
        }
        job.picture(data.picture instanceof ImageBitmap ? data.picture : null);
        job.jpeg(jpeg);
      }
    };
    started.onerror = (event) => {
      event.preventDefault();
      dropWorker(new Error('full-size worker failed'));
    };
    return started;
  }

  /** The job for the worker from the current state; the paper only when it holds another. @param {boolean} encode */
  async function finishJob(encode) {
    const paper = /** @type {Paper} */ (state.selected);
    const { naturalWidth: width, naturalHeight: height } = paper.image;
    const grade = page.actions.gradeSettings();
    /** @type {FinishSlot[]} */
    const slots = state.slots.map((slot) => {
      const shot = state.shots[slot.shotIndex] ? slot.shotIndex : -1;
      const picture = shot >= 0 ? state.shots[shot] : null;
      return {
        x: slot.x, y: slot.y, w: slot.w, h: slot.h, over: Boolean(slot.over), mask: cuts(slot) ? slot.mask : null,
        shot, placed: picture ? placeIn(slot, picture, 1, slot.w, slot.h) : null,
      };
    });
    const faces = grade.retouch ? state.shots.map((shot) => (shot ? page.actions.facesFor(shot, false) : [])) : [];
    // The worker decodes the paper and the USB stills itself, as this page decoded them; other
    // shots go as copies (the page keeps its own).
    const paperKey = `${paper.id}\n${paper.src}`;
    const shots = await Promise.all(state.shots.map((shot) => {
      if (!shot) return null;
      const bytes = state.stills.get(shot);
      return bytes ? { still: stillNumbers.get(bytes) || 0, bytes } : createImageBitmap(shot);
    }));
    /** @type {FinishJob} */
    const job = {
      id: ++jobCount, width, height, paperKey, paper: workerPaper === paperKey ? '' : paper.src,
      slots, shots, faces, grade, mirrored: state.mirrored, encode,
    };
    return job;
  }

  /**
   * The finished photo at the paper's full size made by the worker: its JPEG when asked for and
   * made, else the picture (and a null JPEG).
   * @param {boolean} encode @returns {Promise<{picture: HTMLCanvasElement | null, jpeg: Promise<Blob | null>}>}
   */
  async function finishInWorker(encode) {
    const job = await finishJob(encode);
    worker ||= startWorker();
    const running = worker;
    /** @type {(value: Blob | null) => void} */
    let doneJPEG = () => {};
    const jpeg = new Promise((resolve) => { doneJPEG = resolve; });
    /** @type {ImageBitmap | null} */
    const bitmap = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => { if (worker === running) dropWorker(new Error('full-size worker timed out')); }, WORKER_LIMIT_MS);
      const settle = () => clearTimeout(timer);
      jobs.set(job.id, {
        picture: (picture) => { settle(); resolve(picture); },
        jpeg: (bytes) => doneJPEG(bytes),
        fail: (error) => { settle(); reject(error); doneJPEG(null); },
      });
      running.postMessage(job, job.shots.filter((shot) => shot instanceof ImageBitmap));
      workerPaper = job.paperKey;
    });
    if (!bitmap) return { picture: null, jpeg };
    // The picture goes into a canvas as it is, without a copy on this thread.
    const canvas = document.createElement('canvas');
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    const renderer = canvas.getContext('bitmaprenderer');
    if (renderer) renderer.transferFromImageBitmap(bitmap);
    else {
      page.context2d(canvas).drawImage(bitmap, 0, 0);
      bitmap.close();
    }
    return { picture: canvas, jpeg };
  }

  const canFinishInWorker = () => typeof OffscreenCanvas === 'function' && typeof Worker === 'function';

  /** A still's JPEG is decoded in the worker as it arrives, side by side with this page's decoding. @param {Blob} bytes */
  function prepareStill(bytes) {
    if (!canFinishInWorker()) return;
    try {
      worker ||= startWorker();
      stillNumbers.set(bytes, ++stillCount);
      worker.postMessage({ prepare: stillCount, bytes });
    } catch { /* decoded with its job then */ }
  }

  /**
   * The finished photo at the paper's full size and, where the worker made it, its JPEG (then
   * without the picture); a null JPEG is made when the photo is saved. `where` picks the worker
   * or this thread (tests compare the two); by default the worker, and this thread when the
   * worker is missing or fails.
   * @param {'worker' | 'page' | ''} [where] @returns {Promise<{picture: HTMLCanvasElement | null, jpeg: Promise<Blob | null>}>}
   */
  async function composeFinished(where = '') {
    if (where !== 'page' && canFinishInWorker() && state.selected) {
      try {
        return await finishInWorker(where === '');
      } catch (error) {
        if (where === 'worker') throw error;
      }
    }
    const canvas = document.createElement('canvas');
    const copies = [...new Set(state.shots)].filter((shot) => shot && state.stillSizes.has(shot) && state.stills.has(shot));
    const decoded = await Promise.all(copies.map((shot) => createImageBitmap(/** @type {Blob} */ (state.stills.get(shot)))));
    fullPictures = new Map(copies.map((shot, index) => [shot, decoded[index]]));
    try {
      compose(canvas, true, true);
    } finally {
      for (const picture of decoded) picture.close();
      fullPictures = null;
    }
    return { picture: canvas, jpeg: Promise.resolve(null) };
  }

  page.feature('compose', { render: renderPreview });
  page.provide({ compose, composeFinished, prepareStill });
  // The stills of a discarded group are not needed any more.
  page.on('shots-discarded', () => worker?.postMessage({ forget: true }));
})();
