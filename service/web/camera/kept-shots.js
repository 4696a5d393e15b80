// ---- The group's shots, kept across a reload --------------------------------------------------
// Each shot of the group under way is kept in the browser as it is taken (a USB still as the
// camera's JPEG, any other shot as a lossless PNG), so that a page reloaded mid-group (the desktop
// shell reloads it when it restarts a crashed service, whose new token it needs) takes the shots
// back once its paper is selected, says so, and goes on with the next shot. The kept shots go
// when their group ends: discarded, or its finished photo kept (by the archive) or saved.
(() => {
  'use strict';
  const page = MireloCamera;
  const { state } = page;

  const RESTORED = '已恢复上一组照片';
  // A still comes back at about the size of the service's screen copy; the finished photo is
  // made from its JPEG, as it is for a still just taken.
  const SCREEN_SIDE = 1600;
  const STORE = 'shots';
  const shots = page.browserStore('mirelo-group', { [STORE]: ['scope', 'index'] });
  // A page keeps the group of its own event (or of standalone shooting) only.
  const scope = page.eventId;
  /**
   * A kept shot: its group, the paper it was taken for, its bytes (`still`: the camera's JPEG)
   * and its original on the camera's card.
   * @typedef {{scope: string, index: number, group: string, paper: string, still: boolean, bytes: Blob,
   *   file: string, at: number}} KeptShot
   * @typedef {{group: string, paper: string, shots: {picture: ImageBitmap, shown: {width: number, height: number},
   *   bytes: Blob, still: boolean, file: string}[]}} LeftGroup
   */

  // The group this page keeps: made with its first shot, or taken back from the page before;
  // empty while there is none.
  let group = '';
  // The capture id of the group's finished photo, once it is confirmed.
  let finished = '';
  // Restored shots are news to the other features, not shots to keep again.
  let restoring = false;
  // The store's requests, one after the other: a shot written late never outlives its group.
  /** @type {Promise<unknown>} */
  let queue = Promise.resolve();
  /** What the page before left, read while this page starts. @type {Promise<LeftGroup | null>} */
  let leftOver = Promise.resolve(null);

  /** @template T @param {() => Promise<T>} step @returns {Promise<T>} */
  function inTurn(step) {
    const run = queue.then(step);
    queue = run.catch(() => {});
    return run;
  }

  const everyShot = () => IDBKeyRange.bound([scope, -Infinity], [scope, Infinity]);
  const forgetAll = () => inTurn(() => shots.run(STORE, 'readwrite', (store) => store.delete(everyShot())));

  /** A shot's bytes to keep: a still's JPEG, else a PNG of it. @param {Picture} shot @returns {Promise<Blob | null>} */
  async function bytesOf(shot) {
    const still = state.stills.get(shot);
    if (still) return still;
    let canvas = shot;
    if (!(canvas instanceof HTMLCanvasElement)) {
      const { width, height } = page.dimensions(shot);
      canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      page.context2d(canvas).drawImage(shot, 0, 0);
    }
    const copy = canvas;
    return new Promise((resolve) => copy.toBlob(resolve, 'image/png'));
  }

  /** @param {number} index */
  function keepShot(index) {
    const shot = state.shots[index];
    if (restoring || !shot || !state.selected) return;
    if (!group) {
      // A group of an earlier page that was not taken back goes first.
      group = crypto.randomUUID();
      forgetAll();
    }
    const owner = group;
    const paper = state.selected.id;
    const still = state.stills.has(shot);
    const file = state.shotFiles[index] || '';
    const encoding = bytesOf(shot);
    inTurn(async () => {
      const bytes = await encoding;
      if (!bytes || group !== owner) return;
      /** @type {KeptShot} */
      const kept = { scope, index, group: owner, paper, still, bytes, file, at: Date.now() };
      await shots.run(STORE, 'readwrite', (store) => store.put(kept));
    });
  }

  function endGroup() {
    if (!group) return;
    group = '';
    finished = '';
    forgetAll();
  }

  /** A kept shot decoded for the screen, with the size it is shown at. @param {KeptShot} kept */
  async function decodeKept(kept) {
    const full = await createImageBitmap(kept.bytes);
    const shown = { width: full.width, height: full.height };
    const scale = SCREEN_SIDE / Math.max(full.width, full.height);
    if (!kept.still || scale >= 1) return { picture: full, shown };
    try {
      const picture = await createImageBitmap(full, {
        resizeWidth: Math.max(1, Math.round(full.width * scale)), resizeHeight: Math.max(1, Math.round(full.height * scale)),
        resizeQuality: 'high',
      });
      return { picture, shown };
    } finally {
      full.close();
    }
  }

  /** The group the page before left, decoded, when it is whole (shots 0…n−1 of one group). @returns {Promise<LeftGroup | null>} */
  async function readLeftOver() {
    /** @type {KeptShot[] | null} */
    const rows = await inTurn(() => shots.run(STORE, 'readonly', (store) => store.getAll(everyShot())));
    if (!Array.isArray(rows) || !rows.length) return null;
    rows.sort((a, b) => a.index - b.index);
    const whole = rows.every((row, index) => row.index === index && row.group === rows[0].group &&
      row.paper === rows[0].paper && row.bytes instanceof Blob);
    if (!whole) return null;
    /** @type {LeftGroup['shots']} */
    const decoded = [];
    try {
      for (const row of rows) {
        const { picture, shown } = await decodeKept(row);
        decoded.push({ picture, shown, bytes: row.bytes, still: row.still === true, file: String(row.file || '') });
      }
    } catch {
      for (const { picture } of decoded) picture.close();
      return null;
    }
    return { group: rows[0].group, paper: rows[0].paper, shots: decoded };
  }

  /** Takes the group back when the page is where it was left: its paper selected, no shot of its own. @param {LeftGroup | null} left */
  function restore(left) {
    if (!left) return;
    const fits = !group && !state.frozen && state.shots.length === 0 && state.selected?.id === left.paper &&
      left.shots.length <= page.captureCount();
    if (!fits) {
      for (const { picture } of left.shots) picture.close();
      // Its paper or windows are gone: the shots cannot be composed any more.
      if (!group) forgetAll();
      return;
    }
    group = left.group;
    state.shots = left.shots.map(({ picture, shown, bytes, still }) => {
      if (still) {
        state.stills.set(picture, bytes);
        if (shown.width !== picture.width) state.stillSizes.set(picture, shown);
        page.actions.prepareStill(bytes);
      }
      return picture;
    });
    state.shotFiles = left.shots.map(({ file }) => file);
    restoring = true;
    try {
      state.shots.forEach((_, index) => page.emit('shot-taken', { index }));
    } finally {
      restoring = false;
    }
    page.updateActions();
    page.render();
    page.notice(RESTORED);
    if (page.captureCount() === 1) page.actions.confirmCapture().catch((error) => page.fail(error, 'restored shot'));
  }

  function start() {
    leftOver = readLeftOver().catch(() => null);
  }

  page.feature('kept-shots', { start });
  page.on('ready', () => { leftOver.then(restore); });
  page.on('shot-taken', ({ index }) => keepShot(index));
  page.on('shots-discarded', endGroup);
  page.on('photo-finished', () => { if (group) finished = state.captureId; });
  // Once the finished photo is safe (kept until it is saved, or saved), its shots are not needed.
  page.on('photo-kept', ({ capture }) => { if (finished && capture === finished) endGroup(); });
  page.on('photo-saved', () => { if (finished) endGroup(); });
})();
