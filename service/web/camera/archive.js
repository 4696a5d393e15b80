// ---- Saving the finished photo and what follows from it -------------------------------------
// The finished photo is encoded once (JPEG 0.97) and saved under its capture id, so a save
// retried after a lost answer, or by the next page after a reload, stores it once. From the saved photo: print, export and the cloud
// download code (the dialogs themselves belong to their own features).
(() => {
  'use strict';
  const page = MireloCamera;
  const { state, $ } = page;

  // The finished photo's JPEG, encoded once; it goes with the shots.
  /** @type {Blob | null} */
  let archiveBlob = null;

  // Runs in a worker of its own: the code below is its whole source, so it may use nothing outside.
  function encoderMain() {
    self.onmessage = async (event) => {
      /** @type {ImageBitmap} */
      const bitmap = event.data;
      try {
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        /** @type {OffscreenCanvasRenderingContext2D} */ (canvas.getContext('2d')).drawImage(bitmap, 0, 0);
        self.postMessage(await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.97 }));
      } catch {
        self.postMessage(null);
      } finally {
        bitmap.close();
      }
    };
  }

  /**
   * JPEG 0.97 of a canvas. The page's own toBlob waits for the page to be idle, which the shooting
   * page seldom is: seconds for a 24 MP photo, where a worker takes under one. The page's encoder
   * stays the fallback.
   * @param {HTMLCanvasElement} canvas @returns {Promise<Blob | null>}
   */
  async function encodeJPEG(canvas) {
    if (typeof OffscreenCanvas === 'function' && typeof Worker === 'function') {
      /** @type {Worker | null} */
      let worker = null;
      let url = '';
      try {
        url = URL.createObjectURL(new Blob([`(${encoderMain})()`], { type: 'text/javascript' }));
        const encoder = new Worker(url);
        worker = encoder;
        const bitmap = await createImageBitmap(canvas);
        const encoded = await new Promise((resolve, reject) => {
          encoder.onmessage = (event) => resolve(event.data);
          encoder.onerror = reject;
          // A worker that never answers must not hold the photo back.
          setTimeout(() => reject(new Error('timeout')), 20_000);
          encoder.postMessage(bitmap, [bitmap]);
        });
        if (encoded instanceof Blob && encoded.size) return encoded;
      } catch {
        // The page's own encoder below.
      } finally {
        worker?.terminate();
        if (url) URL.revokeObjectURL(url);
      }
    }
    return new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.97));
  }

  // Saves by capture id, oldest first. A save outlives its group: the next group may start
  // while it runs, and a save whose group is gone is tried again until the photo is stored (the
  // capture id keeps a repeated save to one photo).
  /** @type {Map<string, Promise<{id: string, bytes: Blob}>>} */
  const saves = new Map();
  // The encoded photo of each save not yet answered, and the event it belongs to.
  /** @type {Map<string, {bytes: Blob, event: string}>} */
  const unsaved = new Map();
  // The originals on the camera's card that each finished photo was made from, comma-separated.
  /** @type {Map<string, string>} */
  const originals = new Map();
  // The JPEG of each finished photo, as its worker makes it (or the page's encoder after it).
  /** @type {Map<string, Promise<Blob | null>>} */
  const encoding = new Map();
  /** @type {Promise<unknown>} */
  let queue = Promise.resolve();
  const RETRY_MS = 2000;
  const RETRIES = 30;

  // ---- Photos not saved yet, kept in the browser ------------------------------------------------
  // An encoded photo stays in IndexedDB until the service answers its save, so that a page
  // reloaded meanwhile (the shell reloads it when it restarts a crashed service) still saves it,
  // under the same capture id. Storage that fails (quota, private mode) loses only that safety.
  const STORE = 'photos';
  const photos = page.browserStore('mirelo-unsaved', { [STORE]: 'capture' });
  /** @typedef {{capture: string, event: string, camera: string, bytes: Blob, at: number}} KeptPhoto */
  // The photos written there (or being written), by capture id.
  /** @type {Map<string, Promise<unknown>>} */
  const kept = new Map();

  /**
   * One request on the store in a transaction of its own: its result once committed, else null.
   * @param {IDBTransactionMode} mode @param {(store: IDBObjectStore) => IDBRequest} use @returns {Promise<any>}
   */
  const inStore = (mode, use) => photos.run(STORE, mode, use);

  /** @param {string} capture @param {string} event @param {Blob} bytes */
  function keep(capture, event, bytes) {
    if (kept.has(capture)) return;
    /** @type {KeptPhoto} */
    const photo = { capture, event, camera: originals.get(capture) || '', bytes, at: Date.now() };
    const writing = inStore('readwrite', (store) => store.put(photo));
    kept.set(capture, writing);
    writing.then((key) => { if (key !== null) page.emit('photo-kept', { capture }); });
  }

  /** @param {string} capture */
  function forget(capture) {
    const writing = kept.get(capture);
    if (!writing) return;
    kept.delete(capture);
    writing.then(() => inStore('readwrite', (store) => store.delete(capture)));
  }

  /** Saves what an earlier page left unsaved, oldest first, before this page's own photos. */
  async function saveLeftOver() {
    /** @type {KeptPhoto[] | null} */
    const photos = await inStore('readonly', (store) => store.getAll());
    if (!Array.isArray(photos)) return;
    photos.sort((a, b) => a.at - b.at);
    for (const photo of photos) {
      const { capture, event, camera, bytes } = photo;
      if (!(bytes instanceof Blob) || typeof capture !== 'string' || saves.has(capture) || unsaved.has(capture)) continue;
      kept.set(capture, Promise.resolve());
      unsaved.set(capture, { bytes, event: String(event || '') });
      if (camera) originals.set(capture, String(camera));
      finishInBackground(capture);
    }
  }

  /**
   * Encodes (unless encoded before) and uploads one finished photo after the saves before it.
   * @param {string} capture @param {HTMLCanvasElement | null} canvas @param {string} event
   * @returns {Promise<{id: string, bytes: Blob}>}
   */
  function startSave(capture, canvas, event) {
    const run = queue.then(async () => {
      const made = encoding.get(capture);
      encoding.delete(capture);
      const bytes = unsaved.get(capture)?.bytes || (made && await made) || (canvas && await encodeJPEG(canvas));
      if (!bytes || !bytes.size) throw new Error('照片合成失败');
      unsaved.set(capture, { bytes, event });
      keep(capture, event, bytes);
      if (state.captureId === capture) archiveBlob = bytes;
      let query = `capture=${capture}&event=${encodeURIComponent(event)}`;
      const camera = originals.get(capture);
      if (camera) query += `&camera=${encodeURIComponent(camera)}`;
      const share = await page.actions.shareTokenFor(capture);
      if (share) query += `&share=${share}`;
      try {
        const { id } = await Mirelo.request(`/api/history/save?${query}`, { body: bytes });
        unsaved.delete(capture);
        originals.delete(capture);
        forget(capture);
        return { id: String(id), bytes };
      } catch (error) {
        // A refusal stays a refusal: the next page need not send it again.
        const status = /** @type {{status?: number}} */ (error).status || 0;
        if (status >= 400 && status < 500 && status !== 408 && status !== 429) forget(capture);
        throw error;
      }
    });
    queue = run.catch(() => {});
    saves.set(capture, run);
    const done = () => { if (saves.get(capture) === run) saves.delete(capture); };
    run.then(done, done);
    return run;
  }

  /** The save of a discarded group, tried again until stored. @param {string} capture */
  async function finishInBackground(capture) {
    for (let attempt = 0; attempt <= RETRIES; attempt++) {
      const running = saves.get(capture);
      try {
        if (running) await running;
        else if (unsaved.has(capture)) await startSave(capture, null, /** @type {{event: string}} */ (unsaved.get(capture)).event);
        return;
      } catch {
        if (!unsaved.has(capture)) return;  // nothing encoded: nothing to save
        await new Promise((resolve) => setTimeout(resolve, RETRY_MS));
      }
    }
    unsaved.delete(capture);
    originals.delete(capture);
  }

  /** The finished photo's JPEG, uploaded unless it is saved already. */
  async function archiveCurrent() {
    if (!state.finalImage || !state.captureId) throw new Error('照片尚未完成');
    if (state.archivePhotoId && archiveBlob) return archiveBlob;
    const capture = state.captureId;
    const running = saves.get(capture) || startSave(capture, state.finalImage, page.eventId);
    const { id, bytes } = await running;
    // A group discarded while the answer travelled keeps nothing of it.
    if (state.captureId !== capture) throw new Error('照片尚未完成');
    state.archivePhotoId = id;
    page.emit('photo-saved', { id: state.archivePhotoId });
    return bytes;
  }

  /** Saves the finished photo; "重新保存" runs it again. The next group need not wait for it. */
  async function storeCompleted() {
    if (!state.frozen || state.working || state.saving) return;
    const capture = state.captureId;
    state.saving = true;
    page.updateActions();
    try {
      await archiveCurrent();
      page.notice('照片已保存到拍摄历史。');
    } catch (error) {
      if (state.captureId === capture) page.notice('照片尚未保存：' + page.messageOf(error));
    } finally {
      if (state.captureId === capture) state.saving = false;
      page.updateActions();
    }
  }

  /**
   * Runs a hand-off of the finished photo under the busy flag, saving it first when needed.
   * @param {(bytes: Blob) => Promise<void> | void} handOff
   */
  async function fromSavedPhoto(handOff) {
    if (!state.frozen || state.working) return;
    state.working = true;
    page.updateActions();
    try {
      await handOff(await archiveCurrent());
    } catch (error) {
      page.fail(error, 'photo hand-off');
    } finally {
      state.working = false;
      page.updateActions();
    }
  }

  /** @param {Blob} bytes */
  async function exportPhoto(bytes) {
    const id = state.archivePhotoId;
    if (Mirelo.inShell) {
      await page.actions.exportPhotoIDs([id], null, false);
      return;
    }
    const address = URL.createObjectURL(bytes);
    const link = document.createElement('a');
    link.href = address;
    link.download = 'Mirelo-' + id;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(address), 60000);
  }

  /** The download code of the finished photo: the dialog opens at once and waits for the save when needed. */
  async function shareCurrent() {
    if (state.working) return;
    await page.actions.openShareDialog('这张照片的下载码', async () => {
      if (!state.archivePhotoId) {
        state.working = true;
        page.updateActions();
        try {
          await archiveCurrent();
        } catch (error) {
          throw new Error('照片尚未保存：' + page.messageOf(error));
        } finally {
          state.working = false;
          page.updateActions();
        }
      }
      return { photo: state.archivePhotoId, copy: true };
    });
  }

  /** @param {ControlView} view */
  function showResultControls({ saved }) {
    const { frozen, working } = state;
    page.setHidden('retryArchive', !frozen || saved || working || state.saving);
    page.setDisabled('retryArchive', working);
    for (const id of ['save', 'printCurrent', 'shareCurrent']) {
      page.setHidden(id, !frozen);
      page.setDisabled(id, working);
    }
  }

  /** @param {unknown} error */
  const report = (error) => page.fail(error, 'download code');

  function wire() {
    $('retryArchive').addEventListener('click', () => { storeCompleted(); });
    $('printCurrent').addEventListener('click', () => {
      fromSavedPhoto(() => page.actions.openPrintDialog(state.archivePhotoId, false));
    });
    $('save').addEventListener('click', () => { fromSavedPhoto(exportPhoto); });
    $('shareCurrent').addEventListener('click', () => { shareCurrent().catch(report); });
  }

  page.feature('archive', { wire, start: saveLeftOver, controls: showResultControls });
  page.provide({ archiveCurrent });
  page.on('photo-finished', ({ jpeg }) => {
    const capture = crypto.randomUUID().replaceAll('-', '');
    state.captureId = capture;
    const files = state.shotFiles.filter(Boolean).join(',');
    if (files) originals.set(capture, files);
    // Kept in the browser as soon as it is encoded, even while older saves hold its upload back.
    const canvas = state.finalImage;
    const event = page.eventId;
    const made = jpeg.then((bytes) => bytes || (canvas ? encodeJPEG(canvas) : null), () => null);
    encoding.set(capture, made);
    made.then((bytes) => { if (bytes && bytes.size) keep(capture, event, bytes); });
    archiveBlob = null;
    storeCompleted();
  });
  // A framed animation is saved by its own feature; its poster stands for it here.
  page.on('animation-saved', ({ capture, poster }) => { if (state.captureId === capture) archiveBlob = poster; });
  page.on('shots-discarded', () => {
    const capture = state.captureId;
    if (capture && saves.has(capture)) finishInBackground(capture);
    else if (capture) {
      unsaved.delete(capture);
      originals.delete(capture);
      encoding.delete(capture);
    }
    state.captureId = '';
    state.saving = false;
    archiveBlob = null;
  });
})();
