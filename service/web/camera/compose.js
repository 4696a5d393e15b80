// ---- Composition ----------------------------------------------------------------------------
// The paper and its windows drawn from the current state: the live preview (at most 1200 × 900,
// with the slot badges and outlines) and the finished photo at the paper's full size. Shots are
// kept unmirrored and ungraded; mirroring and the looks apply each time they are composed.
(() => {
  'use strict';
  const page = MireloCamera;
  const { state, $ } = page;

  const canvases = {
    /** @param {number} width @param {number} height */
    canvas(width, height) {
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      return canvas;
    },
    context: page.context2d,
  };
  // Every window of a paper (at most 24) keeps its preview layer from one repaint to the next;
  // the full-size photo's layers are large and made once, so none of them is kept.
  const PREVIEW_LAYER_SIZES = 24;
  const previewComposer = MireloComposer.create(canvases, PREVIEW_LAYER_SIZES);
  const fullComposer = MireloComposer.create(canvases, 0);

  const fitMode = () => /** @type {HTMLSelectElement} */ ($('fitMode')).value;

  /**
   * The index among `pictures` of what a slot shows now: a retake's live picture, its shot, or the
   * live next shot; −1 for nothing.
   * @param {Slot} slot @param {boolean} live @param {number} liveIndex
   */
  function shownIndex(slot, live, liveIndex) {
    // An animation's frames go into every window: the preview shows it so.
    if (live && page.actions.animating()) return liveIndex;
    if (state.retakeIndex !== null && slot.shotIndex === state.retakeIndex && live) return liveIndex;
    if (state.shots[slot.shotIndex]) return slot.shotIndex;
    if (slot.shotIndex === state.shots.length && live) return liveIndex;
    return -1;
  }

  /**
   * The composition of the current state at `scale` and the pictures it draws: the shots, then
   * the live picture when there is one.
   * @param {number} scale @param {Picture | null} live
   */
  function currentJob(scale, live) {
    const { image } = /** @type {Paper} */ (state.selected);
    const pictures = live ? [...state.shots, live] : [...state.shots];
    const liveIndex = state.shots.length;
    const shown = state.slots.map((slot) => shownIndex(slot, Boolean(live), liveIndex));
    const grade = page.actions.gradeSettings();
    const faces = grade.retouch
      ? pictures.map((picture, index) => (shown.includes(index) ? page.actions.facesFor(picture, index === liveIndex) : []))
      : [];
    const job = MireloComposer.finishJob({
      width: image.naturalWidth, height: image.naturalHeight, scale, windows: state.slots, shown,
      sizes: pictures.map((picture) => page.dimensions(picture)), fit: fitMode(), mirrored: state.mirrored, grade, faces,
      // The guest link's code goes on the finished photo only, never on the live picture.
      mark: live ? null : page.actions.printMark(),
    });
    return { job, pictures };
  }

  /**
   * Sizes a canvas to a composition (only where it differs) and tells the size.
   * @param {HTMLCanvasElement} canvas @param {{width: number, height: number, scale: number}} job
   */
  function sizeTo(canvas, job) {
    const size = MireloComposer.canvasSize(job);
    if (canvas.width !== size.width) canvas.width = size.width;
    if (canvas.height !== size.height) canvas.height = size.height;
    return size;
  }

  /**
   * Draws the current state into canvas: preview size, or the paper's full size when full. With
   * `result` the shots are composed afresh even once frozen, without the preview's badges.
   * @param {HTMLCanvasElement} canvas @param {boolean} full @param {boolean} [result]
   */
  function compose(canvas, full, result = false) {
    if (!state.selected) return;
    const image = state.selected.image;
    const scale = full ? 1 : Math.min(1, 1200 / image.naturalWidth, 900 / image.naturalHeight);
    const size = sizeTo(canvas, { width: image.naturalWidth, height: image.naturalHeight, scale });
    const context = page.context2d(canvas);
    const frozen = state.finalPreview || state.finalImage;
    if (state.frozen && frozen && !result) {
      context.drawImage(frozen, 0, 0, size.width, size.height);
      return;
    }
    const { job, pictures } = currentJob(scale, state.frozen ? null : page.currentSource());
    (full ? fullComposer : previewComposer).compose(context, job, pictures, image);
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
  // The paper the worker holds, by key, so that it is sent once; forgotten when a job fails.
  let workerPaper = '';
  const worker = page.workerJobs('/assets/full-size-worker.js', () => { workerPaper = ''; });
  // The number of each USB still's JPEG given to the worker as it arrived.
  /** @type {WeakMap<Blob, number>} */
  const stillNumbers = new WeakMap();
  let stillCount = 0;

  /** The job for the worker from the current state; the paper only when it holds another. @param {boolean} encode */
  async function workerJob(encode) {
    const paper = /** @type {Paper} */ (state.selected);
    const { job, pictures } = currentJob(1, null);
    // The worker decodes the paper and the USB stills itself, as this page decoded them; other
    // shots go as copies (the page keeps its own).
    const paperKey = `${paper.id}\n${paper.src}`;
    const shots = await Promise.all(pictures.map((shot) => {
      const bytes = state.stills.get(shot);
      return bytes ? { still: stillNumbers.get(bytes) || 0, bytes } : createImageBitmap(shot);
    }));
    /** @type {WorkerJob} */
    const message = { ...job, id: 0, paperKey, paper: workerPaper === paperKey ? '' : paper.src, shots, encode };
    return message;
  }

  /**
   * The finished photo at the paper's full size made by the worker: its JPEG when asked for and
   * made, else the picture (and a null JPEG).
   * @param {boolean} encode @returns {Promise<{picture: HTMLCanvasElement | null, jpeg: Promise<Blob | null>}>}
   */
  async function finishInWorker(encode) {
    const job = await workerJob(encode);
    const answer = worker.run(job, job.shots.filter((shot) => shot instanceof ImageBitmap), WORKER_LIMIT_MS);
    workerPaper = job.paperKey;
    const data = await answer;
    const jpeg = data.jpeg instanceof Blob && data.jpeg.size ? data.jpeg : null;
    const bitmap = data.picture instanceof ImageBitmap ? data.picture : null;
    if (!jpeg && !bitmap) throw new Error('full-size worker sent nothing');
    if (!bitmap) return { picture: null, jpeg: Promise.resolve(jpeg) };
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
    return { picture: canvas, jpeg: Promise.resolve(jpeg) };
  }

  const canFinishInWorker = () => typeof OffscreenCanvas === 'function' && typeof Worker === 'function';

  // ---- The full-size photo made by the service -------------------------------------------------
  // A group of USB stills is made into the photo by the service, which keeps the stills it handed
  // out (the last four): the page sends the composition and takes the JPEG, to save as any photo.
  // Shots it does not hold (the live picture, a still from before a restart), a grade it leaves to
  // the page (faces, film texture) and an older service without the route go to the worker.
  /** The service's id of each USB still's JPEG. @type {WeakMap<Blob, string>} */
  const serviceStills = new WeakMap();

  // Each window's mask in Base64, kept as long as its mask: a paper's next photos send the same.
  /** @type {WeakMap<Uint8Array, string>} */
  const maskTexts = new WeakMap();

  /** @param {Uint8Array} mask */
  function base64(mask) {
    let text = maskTexts.get(mask);
    if (text === undefined) {
      let binary = '';
      for (let i = 0; i < mask.length; i += 0x8000) binary += String.fromCharCode(...mask.subarray(i, i + 0x8000));
      text = btoa(binary);
      maskTexts.set(mask, text);
    }
    return text;
  }

  // Each paper's image as the data URL the service reads, where the paper is not the event's (which
  // the service has by its id). A paper imported here lives at a blob: URL, which the page may not
  // fetch: its decoded image is written out once.
  /** @type {WeakMap<Paper, Promise<string>>} */
  const paperURLs = new WeakMap();

  /** @param {Paper} paper @returns {Promise<string>} */
  function paperURL(paper) {
    if (paper.src.startsWith('data:')) return Promise.resolve(paper.src);
    if (page.eventMode) return Promise.resolve('');
    let url = paperURLs.get(paper);
    if (!url) {
      const canvas = canvases.canvas(paper.image.naturalWidth, paper.image.naturalHeight);
      page.context2d(canvas).drawImage(paper.image, 0, 0);
      url = new Promise((resolve) => canvas.toBlob(resolve, 'image/png')).then((blob) => new Promise((resolve, reject) => {
        if (!(blob instanceof Blob)) throw new Error('paper not written');
        const reader = new FileReader();
        reader.onload = () => resolve(String(reader.result));
        reader.onerror = () => reject(reader.error);
        reader.readAsDataURL(blob);
      }));
      paperURLs.set(paper, url);
    }
    return url;
  }

  /** The service's JPEG of the current group, or null where the service cannot make it. */
  async function finishOnService() {
    const paper = /** @type {Paper} */ (state.selected);
    const { job, pictures } = currentJob(1, null);
    const stills = pictures.map((shot) => serviceStills.get(/** @type {Blob} */ (state.stills.get(shot))) || '');
    const { grade } = job;
    // The service draws no face retouch, film texture or guest-link mark: the worker does those.
    if (!stills.length || stills.includes('') || (grade.filtered && grade.texture) || job.mark ||
      (grade.retouch && job.faces.some((faces) => faces.length))) return null;
    const { lut } = grade;
    const body = {
      ...job, stills,
      slots: job.slots.map((slot) => ({ ...slot, mask: slot.mask && base64(slot.mask) })),
      // The colour table as plain numbers, with the cells and fractions this page found for it.
      grade: { ...grade, lut: lut && { size: lut.size, table: Array.from(lut.table),
        offsets: lut.axes.flatMap((axis) => Array.from(axis.offsets)),
        fractions: lut.axes.flatMap((axis) => Array.from(axis.fractions)) } },
    };
    try {
      const data = await paperURL(paper);
      const query = `event=${encodeURIComponent(page.eventId)}&paper=${encodeURIComponent(paper.id)}`;
      /** @type {Blob} */
      const jpeg = await Mirelo.request(`/api/history/finish?${query}`, { body: data ? { ...body, paper: data } : body, as: 'blob', cache: 'no-store', signal: AbortSignal.timeout(WORKER_LIMIT_MS) });
      return jpeg.size ? { picture: null, jpeg: Promise.resolve(jpeg) } : null;
    } catch {
      return null;
    }
  }

  /**
   * A still's JPEG is decoded in the worker as it arrives, side by side with this page's decoding,
   * unless the service holds it (`id`) and will make the photo.
   * @param {Blob} bytes @param {string} [id]
   */
  function prepareStill(bytes, id = '') {
    if (id) {
      serviceStills.set(bytes, id);
      return;
    }
    if (!canFinishInWorker()) return;
    try {
      stillNumbers.set(bytes, ++stillCount);
      worker.post({ prepare: stillCount, bytes });
    } catch { /* decoded with its job then */ }
  }

  /**
   * The finished photo at the paper's full size and, where the service or the worker made it, its
   * JPEG (then without the picture); a null JPEG is made when the photo is saved. `where` picks
   * the service, the worker or this thread (tests compare them); by default the service for a
   * group of its stills, else the worker, and this thread when the worker is missing or fails.
   * @param {'service' | 'worker' | 'page' | ''} [where] @returns {Promise<{picture: HTMLCanvasElement | null, jpeg: Promise<Blob | null>}>}
   */
  async function composeFinished(where = '') {
    await page.actions.printMarkReady();
    if ((where === '' || where === 'service') && state.selected) {
      const made = await finishOnService();
      if (made) return made;
      if (where === 'service') throw new Error('照片合成失败');
    }
    if (where !== 'page' && canFinishInWorker() && state.selected) {
      try {
        return await finishInWorker(where === '');
      } catch (error) {
        if (where === 'worker') throw error;
      }
    }
    const canvas = document.createElement('canvas');
    if (!state.selected) return { picture: canvas, jpeg: Promise.resolve(null) };
    // Shots that are screen copies of stills are drawn from their stills, decoded here for it.
    const { job, pictures } = currentJob(1, null);
    const shots = pictures.map((shot) => {
      const bytes = state.stillSizes.has(shot) && state.stills.get(shot);
      return bytes ? { still: 0, bytes } : shot;
    });
    const { pictures: drawn, decoded } = await MireloComposer.decodedShots(shots, ({ bytes }) => createImageBitmap(bytes));
    try {
      sizeTo(canvas, job);
      fullComposer.compose(page.context2d(canvas), job, drawn, state.selected.image);
    } finally {
      for (const picture of decoded) picture.close();
    }
    return { picture: canvas, jpeg: Promise.resolve(null) };
  }

  page.feature('compose', { render: renderPreview });
  page.provide({ compose, composeFinished, prepareStill });
  // The stills of a discarded group are not needed any more.
  page.on('shots-discarded', () => { if (worker.running) worker.post({ forget: true }); });
})();
