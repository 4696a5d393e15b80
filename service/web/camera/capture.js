// ---- Capture --------------------------------------------------------------------------------
// Taking one shot: a USB still from the camera, or a copy of the current picture; the flash;
// discarding the shots; the shutter's controls and progress line; the automation hook.
(() => {
  'use strict';
  const page = MireloCamera;
  const { state, $ } = page;

  const STILL_TIMEOUT_MS = 40000;
  const MAX_STILL_PIXELS = 65000000;
  const STILL_UNREADABLE = '相机照片无法读取或超过 6500 万像素';

  const usbQuality = () => /** @type {HTMLSelectElement} */ ($('usbQuality')).value;

  /**
   * The service's copy of a still at screen size, decoded, with the still's own size as shown
   * (the copy carries the still's Exif, so both turn alike); null when there is none.
   * @param {string} id @returns {Promise<{picture: ImageBitmap, width: number, height: number} | null>}
   */
  async function screenCopy(id) {
    if (!id) return null;
    try {
      /** @type {Response} */
      const response = await Mirelo.request(`/api/usb/still/screen?still=${encodeURIComponent(id)}`, {
        as: 'response', cache: 'no-store', signal: AbortSignal.timeout(STILL_TIMEOUT_MS),
      });
      const width = Number(response.headers.get('X-Still-Width'));
      const height = Number(response.headers.get('X-Still-Height'));
      const picture = await createImageBitmap(await response.blob());
      if (!(width > 0 && height > 0 && picture.width && picture.height)) {
        picture.close();
        return null;
      }
      const turned = width !== height && (picture.width > picture.height) !== (width > height);
      return turned ? { picture, width: height, height: width } : { picture, width, height };
    } catch {
      return null;
    }
  }

  /**
   * The camera's still, decoded for the screen, and where its original stays on the card. The
   * service's screen copy is asked for as soon as the still's answer begins, so the shot shows
   * without waiting for the whole 24 MP to decode; the worker decodes the still itself for the
   * finished photo. Without a copy, the still is decoded here.
   * @returns {Promise<{picture: ImageBitmap, file: string, bytes: Blob}>}
   */
  async function fetchStill() {
    /** @type {Response} */
    const response = await Mirelo.request('/api/usb/still', {
      method: 'POST', as: 'response', cache: 'no-store', signal: AbortSignal.timeout(STILL_TIMEOUT_MS),
    });
    return receiveStill(response);
  }

  /** The still's answer, read as fetchStill tells. @param {Response} response */
  async function receiveStill(response) {
    const id = response.headers.get('X-Still-Id') || '';
    const copying = screenCopy(id);
    const bytes = await response.blob();
    const file = response.headers.get('X-Camera-File') || '';
    page.actions.prepareStill(bytes, id);
    const copy = await copying;
    let picture = copy?.picture;
    if (!picture) {
      try {
        picture = await createImageBitmap(bytes);
      } catch {
        throw new Error(STILL_UNREADABLE);
      }
    }
    const size = copy || picture;
    if (!size.width || size.width * size.height > MAX_STILL_PIXELS) {
      picture.close();
      throw new Error(STILL_UNREADABLE);
    }
    if (copy) state.stillSizes.set(picture, { width: copy.width, height: copy.height });
    return { picture, file, bytes };
  }

  /** A USB still under the busy flag; live view resumes afterwards in every outcome. */
  async function takeStill() {
    const generation = state.epoch;
    state.usbTakingStill = true;
    state.working = true;
    page.updateActions();
    try {
      return await fetchStill();
    } catch (error) {
      page.fail(error, 'USB still');
      return null;
    } finally {
      state.usbTakingStill = false;
      state.working = false;
      // A camera stopped meanwhile has nothing to resume.
      if (state.epoch === generation) {
        if (state.liveImage && 'close' in state.liveImage) state.liveImage.close();
        state.liveImage = null;
        state.usbFrameUntil = 0;
        state.connected = false;
        state.usbResuming = true;
      }
      page.updateActions();
    }
  }

  /** @param {Picture} source */
  function copyPicture(source) {
    const size = page.dimensions(source);
    const shot = document.createElement('canvas');
    shot.width = size.width;
    shot.height = size.height;
    page.context2d(shot).drawImage(source, 0, 0);
    return shot;
  }

  function flash() {
    const layer = $('flash');
    layer.classList.add('on');
    setTimeout(() => layer.classList.remove('on'), 90);
  }

  /** Keeps the current picture, unmirrored and ungraded, as the next shot (or the retaken one). */
  async function takePhoto() {
    const source = page.currentSource();
    if (!page.canTakePhoto() || !source || !page.dimensions(source).width) return;
    const retake = state.retakeIndex;
    /** @type {Picture | null} */
    let shot;
    let file = '';
    if (state.sourceMode === 'usb' && state.usbActive && usbQuality() === 'still') {
      const still = await takeStill();
      shot = still && still.picture;
      file = still ? still.file : '';
      if (still) state.stills.set(still.picture, still.bytes);
    } else {
      shot = copyPicture(source);
    }
    if (!shot) return;
    const index = retake === null ? state.shots.length : retake;
    state.shots[index] = shot;
    state.shotFiles[index] = file;
    state.retakeIndex = null;
    $('slotChoices').hidden = true;
    flash();
    page.emit('shot-taken', { index });
    page.updateActions();
    page.render();
    if (page.captureCount() === 1) await page.actions.confirmCapture();
  }

  /** Discards the shots and any finished photo. */
  function resetShots() {
    page.actions.stopCountdown();
    state.archivePhotoId = '';
    state.finalImage = null;
    state.finalPreview = null;
    state.shots = [];
    state.shotFiles = [];
    state.frozen = false;
    state.retakeIndex = null;
    $('slotChoices').hidden = true;
    page.emit('shots-discarded', {});
    page.updateActions();
    page.render();
  }

  // ---- Controls of the capture flow -----------------------------------------------------------
  /** @param {ControlView} view */
  function progressText({ fresh, ready, review, replacing, counting, saved, next }) {
    if (counting) return `第 ${next} 张即将拍摄`;
    if (state.manual) return '框选照片区域';
    if (state.frozen) return saved ? '已保存' : state.working || state.saving ? '正在保存…' : '尚未保存';
    if (state.usbTakingStill) return '正在拍摄原图…';
    if (replacing) return `补拍第 ${next} 张`;
    if (review) return '请确认成片';
    if (state.usbResuming) return '正在恢复取景…';
    if (state.usbError) return state.usbError;
    if (fresh) return ready ? `第 ${next} / ${page.captureCount()} 张` : '相纸需设置';
    return '等待相机';
  }

  /** @param {ControlView} view */
  function showCaptureControls(view) {
    const { fresh, ready, review, replacing, counting, next } = view;
    const { frozen, manual, working } = state;
    const { setHidden, setDisabled } = page;
    const shutterHidden = counting || frozen || manual || (review && !replacing);
    setHidden('shutter', shutterHidden);
    setDisabled('shutter', !fresh || !ready || frozen || working || (review && !replacing));
    const shutterLabel = ready ? `拍摄第 ${next} 张` : '拍摄';
    if ($('shutter').getAttribute('aria-label') !== shutterLabel) $('shutter').setAttribute('aria-label', shutterLabel);
    setHidden('shotTimerControl', shutterHidden);
    $('actions').classList.toggle('result', frozen);
    page.putText('progress', progressText(view));
  }

  page.feature('capture', { controls: showCaptureControls });
  page.provide({ takePhoto, resetShots, receiveStill, takeStill });

  /** @param {'live' | 'final' | 'paper' | number} which @returns {Picture | null} */
  function pictureOf(which) {
    if (which === 'live') return state.liveImage;
    if (which === 'final') return state.finalImage;
    if (which === 'paper') return state.selected?.image ?? null;
    return state.shots[which] ?? null;
  }

  /** @type {Slot[] | null} */
  let detectedSlots = null;

  // The automation surface: what the shell and the tests read and do on this page. Only this
  // object, not the page's namespace, is for them.
  window.MireloCapture = Object.freeze({
    /** A copy of what the page is doing. */
    get state() {
      return {
        connected: state.connected,
        sourceMode: state.sourceMode,
        usbActive: state.usbActive,
        slots: state.slots.map(({ x, y, w, h, shotIndex }) => ({ x, y, w, h, shotIndex })),
        manualSlots: state.slots.filter((slot) => slot.manual).map(({ x, y, w, h, over, shotIndex }) => ({ x, y, w, h, over, shotIndex })),
        shots: state.shots.length,
        shotFiles: [...state.shotFiles],
        frozen: state.frozen,
        working: state.working,
        mirrored: state.mirrored,
        captureId: state.captureId,
        archivePhotoId: state.archivePhotoId,
        look: state.look.preset,
        filter: state.filter?.id ?? null,
        event: $('activityName').textContent,
      };
    },
    /** The live picture, the finished photo, the paper, or a shot by its index. */
    picture: pictureOf,
    /** That picture's size in pixels (a USB still's own size); null without one. */
    size(/** @type {'live' | 'final' | 'paper' | number} */ which) {
      const picture = pictureOf(which);
      return picture ? page.dimensions(picture) : null;
    },
    /**
     * Puts the named members of the page's state in place and derives the controls again, for a
     * test that starts from a situation instead of a camera. `slots` may also be a count: the
     * first windows of the paper's own, as detected before the first staged change.
     * @param {Omit<Partial<typeof state>, 'slots'> & {slots?: Slot[] | number}} members
     */
    stage({ slots, ...members }) {
      if (typeof slots === 'number') {
        detectedSlots ??= state.slots;
        state.slots = detectedSlots.slice(0, slots);
      } else if (slots) {
        state.slots = slots;
      }
      Object.assign(state, members);
      page.updateActions();
    },
    capture() { page.actions.requestCapture(); },
    /**
     * What closing the page now would cut short, in short texts for the shell's question: a
     * countdown, open print jobs, photos waiting for upload. Empty when nothing runs.
     * @returns {Promise<string[]>}
     */
    async busy() {
      const running = [];
      if (state.countdownUntil > 0) running.push('拍照倒计时');
      const jobs = page.actions.openPrintJobs();
      if (jobs > 0) running.push(`${jobs} 个打印任务`);
      try {
        const stored = await Mirelo.request('/api/state');
        if (stored?.pending > 0) running.push(`${stored.pending} 张待上传照片`);
      } catch { /* the service is away: nothing to say about uploads */ }
      return running;
    },
    /** @returns {HTMLCanvasElement} */
    compose() {
      const canvas = document.createElement('canvas');
      page.actions.compose(canvas, true);
      return canvas;
    },
  });
})();
