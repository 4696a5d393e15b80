// ---- Framed animations ----------------------------------------------------------------------
// Two ways of shooting beside the stills, chosen per paper: 动图 · 回旋 (a boomerang: the service
// records a few seconds of the live view) and 动图 · 定格 (a stop-motion: a handful of pictures, one
// after another with a short countdown). Every frame goes into the paper's windows as a photo's
// shot does, with the looks, the colour table and the film (the beauty where faces were found on
// the first frame), and the paper over it, composed and encoded in a worker of its own; the
// service makes the MP4 and keeps it with its poster. The result plays on the stage, and its
// poster prints and shares as a photo.
(() => {
  'use strict';
  const page = MireloCamera;
  const { state, $ } = page;

  const BOOMERANG_MS = 3000;
  // A boomerang plays its frames forward and back: twice these stay within the service's 96.
  const MOST_FRAMES = 48;
  const STOP_MOTION_RATE = 3;
  // The short countdown before each picture of a stop-motion after the first, in seconds.
  const STOP_MOTION_COUNT = 2;
  // The video guests get has at most this longer side; the frames need no more.
  const LONGEST_SIDE = 1080;
  const QUALITY = 0.9;
  const RECORD_LIMIT_MS = 15_000;
  const SAVE_LIMIT_MS = 60_000;
  // How long the live view may take to come back after a still.
  const RESUME_LIMIT_MS = 15_000;
  const FAILED = '动图生成失败，请再拍一次';
  const MODES = ['', 'boomerang', 'stopmotion'];
  const FRAME_COUNTS = ['3', '4', '5', '6'];

  const modeSelect = () => /** @type {HTMLSelectElement} */ ($('animationMode'));
  const countSelect = () => /** @type {HTMLSelectElement} */ ($('stopMotionFrames'));
  const storageKey = () => `mirelo-animation:${state.selected?.id || ''}`;

  // The photos' shutter, which the stills keep.
  const shootPhoto = page.actions.takePhoto;
  // A recording or a stop-motion under way: the shutter waits, the preview goes on.
  let shooting = false;
  // The saved animation on show: its video's name.
  let shownMedia = '';

  /** @returns {'' | 'boomerang' | 'stopmotion'} */
  function mode() {
    const value = modeSelect().value;
    return value === 'boomerang' || value === 'stopmotion' ? value : '';
  }

  // ---- The frames, composed in the worker -------------------------------------------------------
  // The paper the worker holds, by key, so that it is sent once; forgotten when a job fails.
  let workerPaper = '';
  const worker = page.workerJobs('/assets/animation-worker.js', () => { workerPaper = ''; });

  /**
   * The frames composed into the selected paper: every window shows each frame, placed, graded
   * and cut as a shot is, the paper over it; at most LONGEST_SIDE on the longer side.
   * @param {Blob[]} frames @param {{width: number, height: number}} size @param {FaceRecord[]} faces
   * @returns {Promise<Blob[]>}
   */
  async function composeFrames(frames, size, faces) {
    const paper = /** @type {Paper} */ (state.selected);
    const { naturalWidth: width, naturalHeight: height } = paper.image;
    const job = MireloComposer.finishJob({
      width, height, scale: Math.min(1, LONGEST_SIDE / Math.max(width, height)), windows: state.slots,
      shown: state.slots.map(() => 0), sizes: [size], fit: /** @type {HTMLSelectElement} */ ($('fitMode')).value,
      mirrored: state.mirrored, grade: page.actions.gradeSettings(), faces: [faces],
    });
    const paperKey = `${paper.id}\n${paper.src}`;
    const answer = worker.run({ job, paperKey, paper: workerPaper === paperKey ? '' : paper.src, frames, quality: QUALITY },
      [], SAVE_LIMIT_MS);
    workerPaper = paperKey;
    const { jpegs } = await answer;
    if (!Array.isArray(jpegs) || jpegs.length !== frames.length) throw new Error('animation worker sent nothing');
    return /** @type {Blob[]} */ (jpegs);
  }

  // ---- Taking the frames --------------------------------------------------------------------------
  /**
   * A boomerang's frames as the service recorded them, at most MOST_FRAMES spread evenly over the
   * recording, and the rate that plays them in its time.
   * @returns {Promise<{frames: Blob[], rate: number}>}
   */
  async function recordFrames() {
    /** @type {Response} */
    const response = await Mirelo.request(`/api/usb/record?ms=${BOOMERANG_MS}`, {
      method: 'POST', as: 'response', cache: 'no-store', signal: AbortSignal.timeout(RECORD_LIMIT_MS),
    });
    const lengths = (response.headers.get('X-Frame-Lengths') || '').split(',').map(Number);
    const times = (response.headers.get('X-Frame-Times') || '').split(',').map(Number);
    const bytes = await response.arrayBuffer();
    if (lengths.length < 2 || lengths.length !== times.length || lengths.some((length) => !(length > 0))) throw new Error(FAILED);
    /** @type {Blob[]} */
    const recorded = [];
    let at = 0;
    for (const length of lengths) {
      recorded.push(new Blob([bytes.slice(at, at + length)], { type: 'image/jpeg' }));
      at += length;
    }
    const count = Math.min(MOST_FRAMES, recorded.length);
    const picked = Array.from({ length: count }, (_, index) => Math.round(index * (recorded.length - 1) / (count - 1)));
    const span = (times[times.length - 1] - times[0]) / 1000;
    const rate = span > 0 ? Math.min(60, Math.max(1, (count - 1) / span)) : 15;
    return { frames: picked.map((index) => recorded[index]), rate };
  }

  /** The current picture as a JPEG, unmirrored and ungraded, as a shot is kept. @returns {Promise<Blob>} */
  async function pictureNow() {
    const source = page.currentSource();
    const size = source && page.dimensions(source);
    if (!source || !size || !size.width) throw new Error('相机画面中断，倒计时已取消');
    const canvas = document.createElement('canvas');
    canvas.width = size.width;
    canvas.height = size.height;
    page.context2d(canvas).drawImage(source, 0, 0);
    const flash = $('flash');
    flash.classList.add('on');
    setTimeout(() => flash.classList.remove('on'), 90);
    const jpeg = await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.92));
    if (!(jpeg instanceof Blob) || !jpeg.size) throw new Error(FAILED);
    return jpeg;
  }

  // A failure already shown to the operator.
  const SHOWN = new Error('');

  /** A still from the USB camera as the next frame, from the service's screen copy. @returns {Promise<Blob>} */
  async function stillNow() {
    const still = await page.actions.takeStill();
    if (!still) throw SHOWN;
    const canvas = document.createElement('canvas');
    canvas.width = still.picture.width;
    canvas.height = still.picture.height;
    page.context2d(canvas).drawImage(still.picture, 0, 0);
    still.picture.close();
    const jpeg = await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.92));
    if (!(jpeg instanceof Blob) || !jpeg.size) throw new Error(FAILED);
    // The next countdown starts once the live view is back.
    const until = page.clock() + RESUME_LIMIT_MS;
    while (!page.currentSource()) {
      if (page.clock() > until) throw new Error('相机画面中断，倒计时已取消');
      await page.wait(100);
    }
    return jpeg;
  }

  /**
   * A stop-motion's pictures: the first now (its countdown ran already), each next after a short
   * one; the camera's stills where the camera takes them, else the live picture.
   */
  async function stopMotionFrames() {
    const count = Math.min(6, Math.max(3, Number(countSelect().value) || 4));
    const stills = state.sourceMode === 'usb' && state.usbActive &&
      /** @type {HTMLSelectElement} */ ($('usbQuality')).value === 'still';
    const next = stills ? stillNow : pictureNow;
    const frames = [await next()];
    const overlay = $('shotCountdown');
    try {
      while (frames.length < count) {
        overlay.hidden = false;
        for (let second = STOP_MOTION_COUNT; second > 0; second--) {
          page.putText('countdownNumber', String(second));
          await page.wait(1000);
        }
        overlay.hidden = true;
        frames.push(await next());
      }
    } finally {
      overlay.hidden = true;
      page.putText('countdownNumber', '');
    }
    return { frames, rate: STOP_MOTION_RATE };
  }

  /**
   * The frames composed, encoded and saved: the service's answer, with the poster's JPEG.
   * @param {Blob[]} frames @param {number} rate @param {boolean} boomerang @param {string} capture
   */
  async function saveAnimation(frames, rate, boomerang, capture) {
    const first = await createImageBitmap(frames[0]);
    const size = { width: first.width, height: first.height };
    let faces = /** @type {FaceRecord[]} */ ([]);
    try {
      if (page.actions.beautyOn()) faces = await page.actions.facesOn(first);
    } finally {
      first.close();
    }
    const jpegs = await composeFrames(frames, size, faces);
    const query = `capture=${capture}&event=${encodeURIComponent(page.eventId)}&fps=${rate.toFixed(3)}${boomerang ? '&boomerang=1' : ''}`;
    const { id, media } = await Mirelo.request(`/api/history/save-animation?${query}`, {
      body: new Blob(jpegs, { type: 'application/octet-stream' }),
      headers: { 'X-Frame-Lengths': jpegs.map((jpeg) => jpeg.size).join(',') },
      signal: AbortSignal.timeout(SAVE_LIMIT_MS),
    });
    return { id: String(id), media: String(media), poster: jpegs[Math.floor(jpegs.length / 2)] };
  }

  /** The animation's poster as the finished photo: what prints, exports and shares. @param {Blob} poster */
  async function posterCanvas(poster) {
    const bitmap = await createImageBitmap(poster);
    const canvas = document.createElement('canvas');
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    page.context2d(canvas).drawImage(bitmap, 0, 0);
    bitmap.close();
    return canvas;
  }

  /** The shutter in an animation mode; the photos' own otherwise. */
  async function takePhoto() {
    const chosen = mode();
    if (!chosen) return shootPhoto();
    if (shooting || !page.canTakePhoto() || state.shots.length || !page.currentSource()) return;
    if (chosen === 'boomerang' && !(state.sourceMode === 'usb' && state.usbActive)) {
      page.notice('动图 · 回旋需要 USB 相机的取景');
      return;
    }
    shooting = true;
    page.updateActions();
    const generation = state.epoch;
    const paper = state.selected;
    try {
      if (chosen === 'boomerang') page.notice('正在录制动图…');
      const { frames, rate } = chosen === 'boomerang' ? await recordFrames() : await stopMotionFrames();
      if (state.epoch !== generation) return;
      state.working = true;
      page.updateActions();
      page.notice('正在生成动图…');
      const capture = crypto.randomUUID().replaceAll('-', '');
      const saved = await saveAnimation(frames, rate, chosen === 'boomerang', capture);
      const poster = await posterCanvas(saved.poster);
      // Another paper chosen meanwhile: the animation is kept in the history, the new paper stays.
      if (state.selected !== paper || state.shots.length) {
        page.emit('photo-saved', { id: saved.id });
        page.notice('动图已保存到拍摄历史。');
        return;
      }
      state.captureId = capture;
      state.shots = [poster];
      state.finalImage = poster;
      state.finalPreview = poster;
      state.frozen = true;
      state.archivePhotoId = saved.id;
      showResult(saved.media);
      page.emit('animation-saved', { capture, poster: saved.poster, media: saved.media });
      page.emit('photo-saved', { id: saved.id });
      page.notice('动图已保存到拍摄历史。');
    } catch (error) {
      // The system's own words (the service's, or a lost picture's) as they are; a failure of the
      // worker or the platform, in the platform's words, as the fixed text.
      if (error !== SHOWN) page.fail(/[\u4e00-\u9fff]/.test(page.messageOf(error)) ? error : new Error(FAILED), 'animation');
    } finally {
      shooting = false;
      state.working = false;
      page.updateActions();
      page.render();
    }
  }

  // ---- The result on the stage ------------------------------------------------------------------
  /** @param {string} media */
  function showResult(media) {
    shownMedia = media;
    const video = /** @type {HTMLVideoElement} */ ($('animationResult'));
    video.muted = true;
    video.src = `/api/history/image/${encodeURIComponent(media)}`;
    video.hidden = false;
    placeResult();
    video.play().catch(() => { /* autoplay refused: the poster stays on show */ });
  }

  function hideResult() {
    shownMedia = '';
    const video = /** @type {HTMLVideoElement} */ ($('animationResult'));
    video.hidden = true;
    video.removeAttribute('src');
    video.load();
  }

  /** Puts the video exactly over the preview. */
  function placeResult() {
    if (!shownMedia) return;
    const preview = $('preview');
    const video = $('animationResult');
    const left = `${preview.offsetLeft}px`, top = `${preview.offsetTop}px`;
    const width = `${preview.offsetWidth}px`, height = `${preview.offsetHeight}px`;
    if (video.style.left !== left) video.style.left = left;
    if (video.style.top !== top) video.style.top = top;
    if (video.style.width !== width) video.style.width = width;
    if (video.style.height !== height) video.style.height = height;
  }

  // ---- Controls ---------------------------------------------------------------------------------
  /** @param {ControlView} view */
  function showAnimationControls({ counting, review, replacing }) {
    const hidden = counting || state.frozen || state.manual || (review && !replacing) || state.shots.length > 0;
    page.setHidden('animationControl', hidden || state.slots.length === 0);
    page.setHidden('stopMotionControl', hidden || mode() !== 'stopmotion');
    if (shooting) page.setDisabled('shutter', true);
    page.setDisabled('animationMode', shooting || state.working);
  }

  function restoreMode() {
    const stored = page.readStorage(storageKey()) || '';
    modeSelect().value = MODES.includes(stored) ? stored : '';
  }

  function wire() {
    modeSelect().addEventListener('change', () => {
      if (state.selected) page.writeStorage(storageKey(), mode());
      page.updateActions();
    });
    const count = page.readStorage('mirelo-stop-motion-frames') || '';
    countSelect().value = FRAME_COUNTS.includes(count) ? count : '4';
    countSelect().addEventListener('change', () => page.writeStorage('mirelo-stop-motion-frames', countSelect().value));
  }

  page.feature('animation', { wire, controls: showAnimationControls, render: placeResult });
  page.provide({ takePhoto, animating: () => mode() !== '' && state.shots.length === 0 });
  page.on('paper-chosen', () => {
    restoreMode();
    page.updateActions();
  });
  page.on('shots-discarded', hideResult);
})();
