'use strict';
// The shooting page's core, the first file of /assets/camera.js: the page's shared state, the
// status texts, the guard against losing shots, and the registry through which every other feature
// plugs in. It defines the page's one namespace, MireloCamera.
//
// How a feature plugs in. Every other file under camera/ is one feature in a function scope of
// its own: it declares nothing global, keeps its own state, variables and listeners (keys,
// pagehide) there, and reaches the page only through MireloCamera.
//
//   (() => {
//     'use strict';
//     const page = MireloCamera;
//     const { state, $ } = page;
//     let printJobs = [];                         // used by this feature only: stays here
//     const dialog = page.modal('printDialog', closePrintDialog);   // Escape runs closePrintDialog
//
//     async function openPrintDialog(id, cloud) { … dialog.show(); … }
//
//     page.feature('print', {
//       wire() { $('openPrintQueue').addEventListener('click', …); }, // once, in file order
//       start() { refreshPrintJobs(); },          // once, after every feature is wired; not awaited
//       controls(view) { page.showReadiness('readyPrinter', …); },    // on every updateActions()
//       render() { … },                           // on every render(), in file order
//     });
//     page.provide({ openPrintDialog });          // a request declared in `actions` below
//     page.on('photo-saved', ({ id }) => …);      // news from another feature
//   })();
//
// Then list the file in order.txt, before start.js (which wires and starts the page: run()).
//
// - `state`: what two or more features read, one sealed object (members below); a feature that
//   changes it calls `updateActions()`. What one feature alone uses lives in that feature.
// - `feature(name, steps)`: registers a feature's steps (`FeatureSteps`); every step is optional.
//   Names are unique; registering after `run()` throws, as the steps would never run.
// - `updateActions()`: derives the `ControlView` once, then runs every `controls(view)` step; a
//   feature sets only its own controls there. `tick()` and `render()` run the tick and render
//   steps (the preview composition is the compose feature's).
// - `emit(name, detail)` and `on(name, listener)`: news, what happened, dispatched synchronously
//   as `mirelo:<name>` events on `document` (names and details: `PageEvents`). A feature that
//   only needs others to know tells them this way; a new event is a new entry there.
// - `actions` and `provide(commands)`: requests one feature answers for the others (a value, a
//   drawing, a promise to wait for), each declared in the table below with what it does while no
//   feature provides it. `provide` replaces declared entries only, so a misspelt command fails at
//   load. Call them as `page.actions.name()` at the time of use: a copy taken at load keeps the
//   default.
// - `modal(id, close)`: a feature's <dialog>, shown with showModal(); the platform traps the focus
//   and makes the page behind inert, and Escape runs `close`. `dialogOpen(id)` tells about another's.
// - `fail(error, context)`: a failure the operator sees as a notice, also on the console and as a
//   `mirelo:error` event; `notice(text)` for any other message.
// - Other helpers: `messageOf`, `guestScreen`, `putLabel`, `putText`, `showReadiness`, `setHidden`,
//   `setDisabled`, `canChangeGroup`, `permission` (the camera rule on `Mirelo.shell`), storage,
//   `context2d`, `workerJobs` (a dedicated worker answering jobs), the derived values (`captureCount`, `reviewing`, `canTakePhoto`, `nextShot`,
//   `currentSource`, `dimensions`) and the page facts (`eventId`, `eventMode`, `query`).
//   Requests go through `Mirelo.request`, messages to the desktop shell through `Mirelo.shell`.
// scripts/typecheck.mjs checks every feature against these types, strictly; globals of other
// scripts are declared in ../types/.

/** @typedef {{x: number, y: number}} Point */
/** @typedef {{x: number, y: number, w: number, h: number}} Box */
/** @typedef {HTMLCanvasElement | HTMLImageElement | HTMLVideoElement | ImageBitmap} Picture */
/**
 * A paper in the tray: `src` is its image address (data or object URL), `image` the decoded image.
 * @typedef {{id: string, name: string, src: string, image: HTMLImageElement}} Paper
 */
/**
 * A photo window of the selected paper, in paper pixels; `mask` holds one alpha byte a pixel.
 * @typedef {Box & {mask: Uint8Array, manual: boolean, over: boolean, shotIndex: number,
 *   safeAreas: Record<string, Box>, area?: number}} Slot
 */
/** @typedef {{exposure: number, temperature: number, tint: number, revision: number}} CapturePreferences */
/**
 * The looks' settings, stored in `mirelo-look`: a look preset at its strength (0…100) and the
 * beauty values (0…100).
 * @typedef {{preset: string, presetStrength: number, smooth: number, bright: number, flush: number}} LookSettings
 */
/**
 * The active LUT filter: its table and film texture (none for an imported LUT).
 * @typedef {{id: string, lut: ReturnType<typeof MireloLUT.parseCube>,
 *   texture: Parameters<typeof MireloFilm.apply>[1] | null}} ActiveFilter
 */
/**
 * The full-size photo as the page hands it to its worker (camera/worker/full-size.js): the
 * composition (FinishJob, composer.js) with its id, the shots (a USB still as its JPEG and the
 * number under which the worker may have decoded it already, as this page decodes it), whether to
 * encode it, and the paper's image address only when the worker does not hold the paper named by
 * its key.
 * @typedef {FinishJob & {id: number, paperKey: string, paper: string,
 *   shots: (ImageBitmap | StillShot | null)[], encode: boolean}} WorkerJob
 */
/**
 * The inputs of the control rule, derived once per `updateActions()`.
 * @typedef {{fresh: boolean, ready: boolean, review: boolean, replacing: boolean, counting: boolean,
 *   saved: boolean, next: number}} ControlView
 */
/**
 * A feature's steps. `wire` connects its controls (once, in file order); `start` begins its own
 * work (once, after every feature is wired; a promise it returns is not awaited); `controls` sets
 * its own controls from the state; `tick` runs on every tick of the repaint loop (about eight a
 * second, not while the page is busy), before the repaint; `render` draws its share of a repaint.
 * @typedef {{wire?: () => void, start?: () => void | Promise<void>, controls?: (view: ControlView) => void,
 *   tick?: () => void, render?: () => void}} FeatureSteps
 */
/**
 * The `mirelo:*` events: name → detail.
 * - `preferences-loaded`: the capture preferences were read at start-up (into `state.preferences`).
 * - `paper-chosen`: a paper became the selected one (its slots are found afterwards).
 * - `shot-taken`: a shot was kept at `index` (a retake replaces the shot at that index).
 * - `shots-discarded`: the shots and any finished photo were dropped.
 * - `camera-stopped`: the camera source stopped; nothing is drawn from it any more.
 * - `camera-connected`: the source of `mode` (`usb` or `video`) delivers pictures (again).
 * - `ready`: start-up read the preferences, filled the tray and selected a paper.
 * - `look-changed`: the look settings (`state.look`) changed; they are stored and shown.
 * - `photo-finished`: the finished photo was composed and frozen (`state.finalImage`); it is saved
 *   next, from `jpeg` when that gives its JPEG.
 * - `photo-kept`: the finished photo of `capture` is kept in the browser until it is saved, so a
 *   page reloaded meanwhile saves it.
 * - `photo-saved`: the finished photo is in the photo history under `id`.
 * - `animation-saved`: a framed animation of `capture` is in the photo history as `media`, its
 *   poster's JPEG standing for it as the finished photo.
 * - `album-shown`: the gallery shows the `local` or `cloud` album (again).
 * - `scope-changed`: the gallery's scope (this event or all photos) changed.
 * - `cloud-album-changed`: the cloud album's rows, its loading or its problem changed.
 * - `cloud-deleted`: these cloud copies were deleted from the cloud album.
 * - `photo-hidden`: a local photo was hidden from the wall's slideshow or shown there again.
 * - `error`: a failure was shown to the operator (`fail`): its message and what was being done.
 * - `trigger`: one of the booth's buttons was pressed (`action`: capture, next, previous, confirm,
 *   print, retake); a feature that answers it while it is shown sets `taken`.
 * @typedef {{'preferences-loaded': {preferences: CapturePreferences}, 'paper-chosen': {paper: Paper},
 *   'shot-taken': {index: number}, 'shots-discarded': {}, 'camera-stopped': {}, 'camera-connected': {mode: string},
 *   'ready': {}, 'look-changed': {}, 'photo-finished': {jpeg: Promise<Blob | null>}, 'photo-kept': {capture: string},
 *   'photo-saved': {id: string}, 'photo-hidden': {id: string, hidden: boolean},
 *   'animation-saved': {capture: string, poster: Blob, media: string},
 *   'album-shown': {album: string}, 'scope-changed': {}, 'cloud-album-changed': {},
 *   'cloud-deleted': {ids: string[]}, 'error': {message: string, context: string},
 *   'trigger': {action: string, taken: boolean}}} PageEvents
 */
/**
 * A photo of the history or of the cloud album: the stored JPEG's name, its time (RFC 3339) and
 * the event it was filed under; for an animation, its video's name beside its poster's.
 * @typedef {{id: string, time: string, eventId?: string, media?: string, hidden?: boolean}} HistoryPhoto
 */
/**
 * A download quota of the cloud album in bytes; without `event` it is the account-wide one.
 * @typedef {{event?: string, used: number, total: number, remaining: number}} CloudQuota
 */

const MireloCamera = (() => {
  /** An element of the page's own markup, which is always there. @param {string} id */
  const $ = (id) => /** @type {HTMLElement} */ (document.getElementById(id));
  const query = new URLSearchParams(location.search);
  // /standalone has no event; /camera always names one (the service refuses it otherwise).
  const eventId = location.pathname === '/standalone' ? '' : (query.get('event') || '');
  const eventMode = eventId !== '';
  const clock = () => performance.now();
  /** @param {number} ms */
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // ---- State that features share ------------------------------------------------------------
  const state = Object.seal({
    /** @type {Paper | null} */ selected: null,
    /** @type {Slot[]} */ slots: [],
    /** @type {Picture[]} */ shots: [],
    // Each shot's original on the camera's card, by shot index; empty for a copied picture.
    /** @type {string[]} */ shotFiles: [],
    // The camera's JPEG each USB still was decoded from, so that a worker can decode it again.
    /** @type {WeakMap<Picture, Blob>} */ stills: new WeakMap(),
    // A USB still shown from the service's screen copy is placed by the still's own size.
    /** @type {WeakMap<Picture, {width: number, height: number}>} */ stillSizes: new WeakMap(),
    frozen: false,
    connected: false,
    /** @type {string} `usb`, `video` or empty */ sourceMode: '',
    usbActive: false,
    epoch: 0,
    /** @type {Picture | null} */ liveImage: null,
    working: false,
    // The finished photo's save is under way; unlike working it holds no other action back.
    saving: false,
    mirrored: false,
    manual: false,
    /** @type {Point | null} */ drag: null,
    /** @type {Point | null} */ dragEnd: null,
    archivePhotoId: '',
    // The finished photo's capture id (the archive feature's; the automation reads it too).
    captureId: '',
    /** @type {HTMLCanvasElement | null} */ finalImage: null,
    // The finished photo at screen size, which the preview shows.
    /** @type {HTMLCanvasElement | null} */ finalPreview: null,
    usbFrameUntil: 0,
    usbError: '',
    usbTakingStill: false,
    usbResuming: false,
    // The camera's state as the service's supervisor last reported it while frames failed:
    // `lost` or `connecting` while it looks for the camera again; empty while frames come.
    usbLink: '',
    usbLinkReason: '',
    /** @type {number | null} */ retakeIndex: null,
    countdownUntil: 0,
    // Capture preferences as last read from the service; the grade panel keeps them.
    /** @type {CapturePreferences} */ preferences: { exposure: 0, temperature: 0, tint: 0, revision: 0 },
    // The looks: preset and beauty settings, the active LUT filter and the LUT strength 0…100.
    /** @type {LookSettings} */ look: { preset: 'original', presetStrength: 100, smooth: 0, bright: 0, flush: 0 },
    /** @type {ActiveFilter | null} */ filter: null,
    lutStrength: 100,
    // The gallery's album and selection; the cloud album as the cloud feature last read it.
    /** @type {string} `local` or `cloud` */ albumMode: 'local',
    /** @type {Set<string>} */ historySelection: new Set(),
    /** @type {HistoryPhoto[]} */ cloudRows: [],
    cloudLoading: false,
    cloudProblem: '',
    remoteLive: false,
  });

  // ---- Requests between features --------------------------------------------------------------
  // Declared here with what they do until the feature that answers them provides them.
  const actions = Object.seal({
    /** Capture: the shutter, space bar and MireloCapture.capture. */
    requestCapture() {},
    /** Capture: cancels a running countdown; tells whether one ran. @returns {boolean} */
    stopCountdown() { return false; },
    /** Capture: discards the shots and any finished photo. */
    resetShots() {},
    /** Looks: what the grade does now. @returns {GradeSettings} */
    gradeSettings() {
      return { look: state.look, tone: { exposure: 0, temperature: 0, tint: 0 }, toned: false, filtered: false,
        retouch: false, lut: null, texture: null, strength: 0 };
    },
    /**
     * Slots: finds the slots of the selected paper, restoring its saved settings when asked.
     * @param {boolean} restore @returns {Promise<void>}
     */
    async detectTemplate(restore) {},
    /** Tray: start-up steps from the remembered paper to the selection. @returns {Promise<void>} */
    async loadTray() {},
    /**
     * Faces, from the grade: the faces to retouch on a picture (a shot's or the live one's).
     * @param {Picture} picture @param {boolean} live @returns {FaceRecord[]}
     */
    facesFor(picture, live) { return []; },
    /** Sources: stops whatever source runs; late answers of the old source are then ignored. */
    stopCamera() {},
    /**
     * Composition: draws the current state into canvas, preview-sized or at the paper's full size;
     * `result`: the shots afresh even once frozen, without the preview's badges.
     * @param {HTMLCanvasElement} canvas @param {boolean} full @param {boolean} [result]
     */
    compose(canvas, full, result) {},
    /**
     * Composition: the finished photo at the paper's full size and a promise of its JPEG (null when
     * it is to be encoded from the picture), made by the service from its USB stills or in a worker
     * where the page can; `where` forces the service, the worker or the page. Where the service or
     * a worker made the JPEG there is no picture (null).
     * @param {'service' | 'worker' | 'page' | ''} [where] @returns {Promise<{picture: HTMLCanvasElement | null, jpeg: Promise<Blob | null>}>}
     */
    async composeFinished(where) { throw new Error('照片合成失败'); },
    /**
     * Capture: a USB still's successful answer read, its shot decoded for the screen.
     * @param {Response} response @returns {Promise<{picture: ImageBitmap, file: string, bytes: Blob}>}
     */
    async receiveStill(response) { throw new Error('相机照片无法读取或超过 6500 万像素'); },
    /**
     * Composition: a USB still's JPEG has arrived, with the id the service keeps it by (empty for
     * none); the full-size worker may decode it meanwhile.
     * @param {Blob} bytes @param {string} [id]
     */
    prepareStill(bytes, id) {},
    /** Animation: whether the shutter makes an animation, whose frames fill every window. @returns {boolean} */
    animating() { return false; },
    /**
     * Capture: a USB still under the busy flag, its failure shown; live view resumes afterwards.
     * @returns {Promise<{picture: ImageBitmap, file: string, bytes: Blob} | null>}
     */
    async takeStill() { return null; },
    /** Capture: keeps the current picture (or a USB still) as the next or retaken shot. @returns {Promise<void>} */
    async takePhoto() {},
    /** Review: composes the finished photo and freezes it; saving follows. @returns {Promise<void>} */
    async confirmCapture() {},
    /** Archive: the finished photo's JPEG, saved under its capture id unless saved already. @returns {Promise<Blob>} */
    async archiveCurrent() { return new Blob(); },
    /** Looks: whether a beauty setting is on, so confirming waits for the faces. @returns {boolean} */
    beautyOn() { return false; },
    /** Looks: settles once the face analysis of every shot has finished or timed out. @returns {Promise<void>} */
    async facesSettled() {},
    /** Looks: the faces found on a picture that is no shot, once analysed. @param {Picture} picture @returns {Promise<FaceRecord[]>} */
    async facesOn(picture) { return []; },
    // ---- Photo history, printing and the cloud album (gallery, viewer, print, cloud, share) --
    /** Gallery: opens the photo history on the `local` or `cloud` album. @param {string} album */
    async openHistoryGallery(album) {},
    /**
     * Gallery: exports photos through the shell; the outcome goes into `status`, else a notice.
     * @param {string[]} ids @param {HTMLElement | null} status @param {boolean} cloud @returns {Promise<void>}
     */
    async exportPhotoIDs(ids, status, cloud) {},
    /**
     * Viewer: shows `rows[index]`; the list stays as given while the viewer is open.
     * @param {HistoryPhoto[]} rows @param {number} index @param {boolean} cloud @param {HTMLElement | null} origin
     */
    openViewer(rows, index, cloud, origin) {},
    /** Cloud: deletes cloud copies after asking. @param {string[]} ids @returns {Promise<void>} */
    async deleteCloud(ids) {},
    /** Cloud: draws quota lines into `target` (hidden without quotas). @param {HTMLElement} target @param {CloudQuota[]} quotas */
    drawQuota(target, quotas) { target.hidden = true; },
    /**
     * Print: the print dialog for a photo (`cloud` for a cloud copy); without an id the job list.
     * @param {string} id @param {boolean} cloud @returns {Promise<void>}
     */
    async openPrintDialog(id, cloud) {},
    /** Print: how many of the last print jobs are still queued or printing. @returns {number} */
    openPrintJobs() { return 0; },
    /**
     * Share: the download-code dialog; `request` gives the body POSTed to `endpoint`
     * (/api/cloud/share unless given), for example after saving the photo first.
     * @param {string} title @param {() => Promise<object> | object} request @param {string} [endpoint]
     * @returns {Promise<void>}
     */
    async openShareDialog(title, request, endpoint) {},
    /** Share: the dialog with a link's QR code, at once. @param {string} title @param {string} url @param {string} status */
    showLinkDialog(title, url, status) {},
    /** Guest link: the QR code the finished photo carries in its corner, when its paper asks for it. @returns {CornerMark | null} */
    printMark() { return null; },
    /** Guest link: settles once the corner code is known or will not come (within a second). @returns {Promise<void>} */
    async printMarkReady() {},
    /** Guest link: the token the save of `capture` carries, empty for none. @param {string} capture @returns {Promise<string>} */
    async shareTokenFor(capture) { return ''; },
    /** Guest link: the link of the photo on show, empty while it has none. @returns {string} */
    currentGuestLink() { return ''; },
  });

  /** @param {Partial<typeof actions>} commands */
  function provide(commands) {
    for (const [name, command] of Object.entries(commands)) {
      if (!Object.hasOwn(actions, name)) throw new Error(`no page command ${name}`);
      /** @type {Record<string, unknown>} */ (actions)[name] = command;
    }
  }

  // ---- Features and their steps ----------------------------------------------------------------
  /** @type {{name: string, steps: FeatureSteps}[]} */
  const features = [];
  let running = false;

  /** @param {string} name @param {FeatureSteps} steps */
  function feature(name, steps) {
    if (running) throw new Error(`feature ${name} registered after the page started`);
    if (features.some((entry) => entry.name === name)) throw new Error(`feature ${name} registered twice`);
    features.push({ name, steps });
  }

  /** Wires every feature, derives the controls, then starts every feature. Called once, by start.js. */
  function run() {
    if (running) return;
    running = true;
    for (const { steps } of features) steps.wire?.();
    updateActions();
    for (const { steps } of features) steps.start?.();
  }

  /** Recomputes visibility, enablement and texts of every control from the state. */
  function updateActions() {
    /** @type {ControlView} */
    const view = {
      fresh: Boolean(currentSource()),
      ready: state.slots.length > 0,
      review: reviewing(),
      replacing: state.retakeIndex !== null,
      counting: state.countdownUntil !== 0,
      saved: state.archivePhotoId !== '',
      next: nextShot(),
    };
    for (const { steps } of features) steps.controls?.(view);
  }

  /** One tick of the repaint loop, before its repaint. */
  function tick() {
    for (const { steps } of features) steps.tick?.();
  }

  /** Redraws: the preview composition and whatever else a feature draws with it. */
  function render() {
    for (const { steps } of features) steps.render?.();
  }

  // ---- Events -------------------------------------------------------------------------------
  /**
   * @template {keyof PageEvents} K
   * @param {K} name @param {PageEvents[K]} detail
   */
  function emit(name, detail) {
    document.dispatchEvent(new CustomEvent(`mirelo:${name}`, { detail }));
  }

  /**
   * @template {keyof PageEvents} K
   * @param {K} name @param {(detail: PageEvents[K]) => void} listener
   */
  function on(name, listener) {
    document.addEventListener(`mirelo:${name}`, (event) => listener(/** @type {CustomEvent} */ (event).detail));
  }

  // ---- Derived values -----------------------------------------------------------------------
  function captureCount() {
    let count = 0;
    for (const slot of state.slots) count = Math.max(count, slot.shotIndex + 1);
    return count;
  }

  function reviewing() {
    return !state.frozen && state.shots.length > 0 && state.shots.length === captureCount();
  }

  function canTakePhoto() {
    return !state.working && state.slots.length > 0 && !state.frozen && !state.manual &&
      (!reviewing() || state.retakeIndex !== null);
  }

  function nextShot() {
    return state.retakeIndex !== null ? state.retakeIndex + 1 : Math.min(state.shots.length + 1, captureCount());
  }

  /** The picture to draw from now, or null when no fresh picture exists. */
  function currentSource() {
    if (!state.connected) return null;
    if (state.sourceMode === 'usb') {
      if (!state.liveImage) return null;
      return !state.usbActive || clock() < state.usbFrameUntil ? state.liveImage : null;
    }
    const video = /** @type {HTMLVideoElement} */ ($('video'));
    return video.videoWidth && video.readyState >= 2 ? video : null;
  }

  /**
   * The 2D context of a canvas the page made, which it always has.
   * @param {HTMLCanvasElement} canvas @param {CanvasRenderingContext2DSettings} [settings]
   */
  function context2d(canvas, settings) {
    return /** @type {CanvasRenderingContext2D} */ (canvas.getContext('2d', settings));
  }

  /** Pixel size of a video, image or canvas; a screen copy's is its still's. @param {Picture} source */
  function dimensions(source) {
    const still = state.stillSizes.get(source);
    if (still) return still;
    if ('videoWidth' in source && source.videoWidth) return { width: source.videoWidth, height: source.videoHeight };
    if ('naturalWidth' in source && source.naturalWidth) return { width: source.naturalWidth, height: source.naturalHeight };
    return { width: source.width || 0, height: source.height || 0 };
  }

  // ---- Messages -----------------------------------------------------------------------------
  let noticeTimer = 0;
  /**
   * Shows a floating message for 6.5 s after the latest call. It is a popover, shown anew each
   * time, so it stays above a dialog opened meanwhile.
   * @param {unknown} text
   */
  function notice(text) {
    const box = $('notice');
    box.textContent = String(text);
    if (box.matches(':popover-open')) box.hidePopover();
    box.showPopover();
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(() => { if (box.matches(':popover-open')) box.hidePopover(); }, 6500);
  }

  /**
   * A failure the operator should see: its message as a notice, on the console (where the page
   * tests and a support session find it) and as a `mirelo:error` event.
   * @param {unknown} error @param {string} context what was being done, in a few words
   */
  function fail(error, context) {
    const message = Mirelo.messageOf(error);
    notice(message);
    console.error(`${context}: ${message}`);
    emit('error', { message, context });
  }

  /**
   * Whether guests look at this screen (the kiosk's style sheet says so): they get their own
   * words where the operator's would tell them to do the operator's work.
   */
  function guestScreen() {
    return getComputedStyle(document.documentElement).getPropertyValue('--mirelo-screen').trim() === 'guest';
  }

  /**
   * Writes a control's text into its label span (kept beside its icon), only on change.
   * @param {string | HTMLElement} id @param {string} text
   */
  function putLabel(id, text) {
    const element = typeof id === 'string' ? $(id) : id;
    if (!element) return;
    const target = element.querySelector(':scope > .uiLabel') || element;
    if (target.textContent !== text) target.textContent = text;
  }

  /** @param {string} id @param {string} text */
  function putText(id, text) {
    const element = $(id);
    if (element.textContent !== text) element.textContent = text;
  }

  /** @param {string} id @param {boolean} ready @param {string} pending */
  function showReadiness(id, ready, pending) {
    const pill = $(id);
    const label = /** @type {HTMLElement} */ (pill.querySelector('.pillState'));
    const text = ready ? '就绪' : pending;
    if (label.textContent !== text) label.textContent = text;
    pill.classList.toggle('isReady', Boolean(ready));
  }

  /** @param {string} id @param {boolean} hidden */
  function setHidden(id, hidden) {
    const element = $(id);
    if (element.hidden !== hidden) element.hidden = hidden;
  }

  /** @param {string} id @param {boolean} disabled */
  function setDisabled(id, disabled) {
    const element = /** @type {HTMLButtonElement} */ ($(id));
    if (element.disabled !== disabled) element.disabled = disabled;
  }

  /**
   * A feature's modal dialog. `show()` opens it above any open one: the platform traps the focus
   * in it and makes the rest of the page inert. Escape (the dialog's `cancel` event) runs the
   * feature's `close`, with its own clean-up and focus rule, in place of the platform's closing.
   * @param {string} id @param {() => void} close
   */
  function modal(id, close) {
    const element = /** @type {HTMLDialogElement} */ ($(id));
    element.addEventListener('cancel', (event) => {
      event.preventDefault();
      close();
    });
    return Object.freeze({
      get open() { return element.open; },
      show() { if (!element.open) element.showModal(); },
      hide() { element.close(); },
    });
  }

  /** Whether the dialog `id` is open. @param {string} id */
  function dialogOpen(id) {
    return /** @type {HTMLDialogElement} */ ($(id)).open;
  }

  /**
   * Asks before an action would throw away shots that are not saved yet. Refuses outright while
   * the page is busy or counting down.
   * @param {string} action
   */
  function canChangeGroup(action) {
    if (state.working || state.countdownUntil) return false;
    // A save under way finishes in the background, so nothing is lost.
    if (state.shots.length === 0 || state.archivePhotoId || state.saving) return true;
    return window.confirm(`${action}会放弃当前未保存的拍摄，继续吗？`);
  }

  // ---- Workers ----------------------------------------------------------------------------
  /**
   * A dedicated worker of the page that answers jobs by their `id`, started at its first use.
   * `run(job, transfer, limit)` posts a job (its `id` is set here) and settles with the worker's
   * reply to it; it fails with the reply's `error`, or when the worker fails or takes longer than
   * `limit` ms, which gives the worker up with every job in it (the next use starts a new one).
   * `post(message, transfer)` sends a message that gets no reply. `onLost` is told of every
   * failure, so that the feature forgets what the worker held (a paper, decoded stills).
   * @param {string} url @param {() => void} onLost
   */
  function workerJobs(url, onLost) {
    /** @type {Worker | null} */
    let worker = null;
    let count = 0;
    /** @type {Map<number, {resolve: (data: any) => void, reject: (error: Error) => void}>} */
    const jobs = new Map();

    /** @param {Error} error */
    function drop(error) {
      worker?.terminate();
      worker = null;
      onLost();
      for (const job of jobs.values()) job.reject(error);
      jobs.clear();
    }

    function started() {
      if (worker) return worker;
      const fresh = new Worker(url);
      fresh.onmessage = ({ data }) => {
        const job = jobs.get(data?.id);
        if (!job) return;
        jobs.delete(data.id);
        if (data.error) {
          onLost();
          job.reject(new Error(String(data.error)));
        } else {
          job.resolve(data);
        }
      };
      fresh.onerror = (event) => {
        event.preventDefault();
        drop(new Error(`${url} failed`));
      };
      worker = fresh;
      return fresh;
    }

    /** @param {object} job @param {Transferable[]} transfer @param {number} limit @returns {Promise<any>} */
    function run(job, transfer, limit) {
      const running = started();
      const id = ++count;
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => { if (worker === running) drop(new Error(`${url} timed out`)); }, limit);
        jobs.set(id, {
          resolve: (data) => { clearTimeout(timer); resolve(data); },
          reject: (error) => { clearTimeout(timer); reject(error); },
        });
        running.postMessage({ ...job, id }, transfer);
      });
    }

    /** @param {object} message @param {Transferable[]} [transfer] */
    function post(message, transfer = []) {
      started().postMessage(message, transfer);
    }

    return Object.freeze({ run, post, get running() { return worker !== null; } });
  }

  // ---- Desktop shell ------------------------------------------------------------------------
  /** Camera permission: a plain browser asks nothing of its own, so it counts as given. */
  async function permission(action = 'request') {
    if (!Mirelo.inShell) return true;
    const reply = await Mirelo.shell({ action });
    if (action === 'request' && reply?.allowed !== true) {
      throw new Error('相机权限尚未允许。请点右上角“权限”：桌面有相机设置时（如 GNOME 的“设置 → 隐私 → 相机”），在那里允许 Mirelo。');
    }
    return reply;
  }

  /** Reads local storage; a browser that refuses storage counts as empty. @param {string} key */
  function readStorage(key) {
    try {
      return localStorage.getItem(key);
    } catch {
      return null;
    }
  }

  /** Writes local storage, ignoring a browser that refuses it. @param {string} key @param {string} value */
  function writeStorage(key, value) {
    try {
      localStorage.setItem(key, value);
    } catch { /* the choice then lasts for this page only */ }
  }

  /**
   * One IndexedDB database of the page's own, opened at its first request with the object stores
   * that `stores` names, each with its key path (a store added later needs a new version).
   * `run(store, mode, use)` makes one request on a store in a transaction of its own and settles
   * with its result once committed, else with null: storage that fails (quota, private mode)
   * loses only the safety it gave.
   * @param {string} name @param {Record<string, string | string[]>} stores
   */
  function browserStore(name, stores) {
    /** @type {Promise<IDBDatabase | null> | null} */
    let database = null;

    /** @returns {Promise<IDBDatabase | null>} */
    function open() {
      database ||= new Promise((resolve) => {
        try {
          const request = indexedDB.open(name, 1);
          request.onupgradeneeded = () => {
            for (const [store, keyPath] of Object.entries(stores)) {
              if (!request.result.objectStoreNames.contains(store)) request.result.createObjectStore(store, { keyPath });
            }
          };
          request.onsuccess = () => resolve(request.result);
          request.onerror = () => resolve(null);
          request.onblocked = () => resolve(null);
        } catch {
          resolve(null);
        }
      });
      return database;
    }

    /**
     * @param {string} store @param {IDBTransactionMode} mode @param {(store: IDBObjectStore) => IDBRequest} use
     * @returns {Promise<any>}
     */
    async function run(store, mode, use) {
      const opened = await open();
      if (!opened) return null;
      return new Promise((resolve) => {
        try {
          const transaction = opened.transaction(store, mode);
          const request = use(transaction.objectStore(store));
          transaction.oncomplete = () => resolve(request.result);
          transaction.onerror = () => resolve(null);
          transaction.onabort = () => resolve(null);
        } catch {
          resolve(null);
        }
      });
    }

    return Object.freeze({ run });
  }

  return Object.freeze({
    state, $, query, eventId, eventMode, clock, wait,
    feature, run, updateActions, tick, render, actions, provide, emit, on,
    captureCount, reviewing, canTakePhoto, nextShot, currentSource, dimensions, context2d, workerJobs,
    notice, fail, messageOf: Mirelo.messageOf, modal, dialogOpen, guestScreen, putLabel, putText, showReadiness, setHidden, setDisabled, canChangeGroup,
    permission, readStorage, writeStorage,
    browserStore,
  });
})();
