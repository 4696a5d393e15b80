// ---- Paper picker ---------------------------------------------------------------------------
// Before each group the guest picks the paper: the event's papers as big thumbnails with their
// shot count, chosen by a touch (the countdown starts at once) or by the booth's buttons (← → to
// move, 确定 or 拍照 to choose), so that idle to countdown is at most two touches or presses.
// Twenty seconds without a choice keep the paper the booth had. On the guest screen of kiosk mode
// (the shell's style sheet marks the guests' screen) it is always on; in a window the operator turns
// it on in the settings "来宾选纸", where the papers offered are chosen per event.
(() => {
  'use strict';
  const page = MireloCamera;
  const { state, $ } = page;

  const PICK_TIMEOUT_MS = 20000;
  // How long a chosen paper may take to have its windows found before the countdown is given up.
  const PAPER_READY_MS = 10000;
  const settingsKey = () => 'mirelo-guest-picker:' + (page.eventMode ? page.eventId : 'standalone');

  const dialog = page.modal('paperPicker', () => { timeUp(); });
  /** @type {{id: string, button: HTMLButtonElement}[]} */
  let choices = [];
  let current = 0;
  let timer = 0;
  // Set once this group's paper was chosen (or the time ran out); the end of a group that took
  // a shot clears it (choosing a paper discards the no shots it had, which is no new group).
  let chosen = false;
  let shotTaken = false;
  /** @type {Map<string, number>} shot counts by paper id */
  const shotCounts = new Map();

  /** @returns {{on: boolean, papers: string[] | null}} what the operator set for this event */
  function settings() {
    try {
      const stored = JSON.parse(page.readStorage(settingsKey()) || 'null');
      return { on: stored?.on === true, papers: Array.isArray(stored?.papers) ? stored.papers.map(String) : null };
    } catch {
      return { on: false, papers: null };
    }
  }

  const guestScreen = () => page.guestScreen();

  /** The tray's papers in its order, as its buttons carry them. */
  function trayPapers() {
    return [...document.querySelectorAll('#papers .paper')].map((button) => /** @type {HTMLButtonElement} */ (button));
  }

  /** The papers the guest may choose from: the operator's choice for the event, else all. */
  function offered() {
    const allowed = settings().papers;
    return trayPapers().filter((button) => !allowed || allowed.includes(button.dataset.id || ''));
  }

  /** Shots a paper takes: its windows, two-up sheets counted once (as the template reads them). @param {HTMLImageElement} image */
  function countShots(image) {
    const canvas = document.createElement('canvas');
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const context = page.context2d(canvas, { willReadFrequently: true });
    context.drawImage(image, 0, 0);
    const windows = MireloTemplates.detect(context.getImageData(0, 0, canvas.width, canvas.height).data, canvas.width, canvas.height);
    return MireloTemplates.duplicateLayout(windows, canvas.width, canvas.height) ? windows.length / 2 : windows.length;
  }

  /** @param {HTMLButtonElement} trayButton */
  function shotsOf(trayButton) {
    const id = trayButton.dataset.id || '';
    if (state.selected?.id === id && state.slots.length) return page.captureCount();
    let count = shotCounts.get(id);
    if (count === undefined) {
      const image = /** @type {HTMLImageElement} */ (trayButton.querySelector('img'));
      try {
        count = countShots(image);
      } catch {
        count = 0;
      }
      shotCounts.set(id, count);
    }
    return count;
  }

  /** Whether a new group is about to start with the camera ready, and no one chose yet. */
  function due() {
    if (chosen || dialog.open || !(guestScreen() || settings().on)) return false;
    if (state.working || state.frozen || state.manual || state.countdownUntil || state.shots.length || state.retakeIndex !== null) return false;
    if (!page.currentSource() || document.querySelector('dialog[open]')) return false;
    return offered().length >= 2;
  }

  /** @param {number} index */
  function highlight(index) {
    current = (index + choices.length) % choices.length;
    choices.forEach(({ button }, at) => button.setAttribute('aria-current', String(at === current)));
    choices[current].button.focus();
  }

  function restartTimer() {
    clearTimeout(timer);
    timer = setTimeout(timeUp, PICK_TIMEOUT_MS);
  }

  function open() {
    const papers = offered();
    const selectedId = state.selected?.id;
    choices = papers.map((trayButton) => {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'pickerChoice';
      const image = document.createElement('img');
      image.src = /** @type {HTMLImageElement} */ (trayButton.querySelector('img')).src;
      image.alt = '';
      const name = document.createElement('span');
      name.textContent = trayButton.title;
      const shots = document.createElement('span');
      shots.className = 'shots';
      const count = shotsOf(trayButton);
      shots.textContent = count ? `${count} 张` : '';
      button.append(image, name, shots);
      const id = trayButton.dataset.id || '';
      button.addEventListener('click', () => { choose(id, true).catch(report); });
      return { id, button };
    });
    $('pickerChoices').replaceChildren(...choices.map(({ button }) => button));
    dialog.show();
    const selectedAt = choices.findIndex((choice) => choice.id === selectedId);
    highlight(Math.max(0, selectedAt));
    restartTimer();
  }

  function close() {
    clearTimeout(timer);
    if (dialog.open) dialog.hide();
  }

  /** @param {unknown} error */
  const report = (error) => page.fail(error, 'picker');

  /** Makes `id` the selected paper, as a touch in the tray does, and waits until its windows are found. @param {string} id */
  async function select(id) {
    if (state.selected?.id !== id) {
      const trayButton = trayPapers().find((button) => button.dataset.id === id);
      trayButton?.click();
    }
    const until = page.clock() + PAPER_READY_MS;
    while ((state.selected?.id !== id || state.working) && page.clock() < until) await page.wait(30);
  }

  /** The guest's choice: the paper, then the countdown. @param {string} id @param {boolean} start */
  async function choose(id, start) {
    // A second touch while the first is taken up.
    if (!dialog.open) return;
    chosen = true;
    close();
    await select(id);
    if (!start) return;
    if (!page.currentSource()) {
      page.notice('相机画面中断，无法拍照');
      return;
    }
    page.actions.requestCapture();
  }

  /** No choice in time: the paper the booth had (or the first offered), and no countdown. */
  function timeUp() {
    if (!dialog.open) return;
    const selectedId = state.selected?.id;
    const keep = choices.find((choice) => choice.id === selectedId) || choices[0];
    choose(keep.id, false).catch(report);
  }

  /** @param {string} action */
  function press(action) {
    if (action === 'next' || action === 'previous') {
      highlight(current + (action === 'next' ? 1 : -1));
      restartTimer();
      return;
    }
    if (action === 'confirm' || action === 'capture') choose(choices[current].id, true).catch(report);
  }

  // ---- Settings ---------------------------------------------------------------------------

  /** @param {{on: boolean, papers: string[] | null}} next */
  function store(next) {
    page.writeStorage(settingsKey(), JSON.stringify(next));
  }

  function showSettings() {
    const set = settings();
    /** @type {HTMLInputElement} */ ($('pickerOn')).checked = set.on;
    $('pickerPapers').replaceChildren(...trayPapers().map((trayButton) => {
      const label = document.createElement('label');
      const box = document.createElement('input');
      box.type = 'checkbox';
      box.value = trayButton.dataset.id || '';
      box.checked = !set.papers || set.papers.includes(box.value);
      box.addEventListener('change', () => {
        const boxes = /** @type {HTMLInputElement[]} */ ([...document.querySelectorAll('#pickerPapers input')]);
        const allowed = boxes.filter((other) => other.checked).map((other) => other.value);
        store({ ...settings(), papers: allowed.length === boxes.length ? null : allowed });
      });
      label.append(box, document.createTextNode(trayButton.title));
      return label;
    }));
  }

  function wire() {
    $('pickerOn').addEventListener('change', () => {
      store({ ...settings(), on: /** @type {HTMLInputElement} */ ($('pickerOn')).checked });
      page.updateActions();
    });
    $('pickerSettings').addEventListener('toggle', () => {
      if (/** @type {HTMLDetailsElement} */ ($('pickerSettings')).open) showSettings();
    });
    $('paperPicker').addEventListener('keydown', (event) => {
      if (event.key === 'ArrowRight' || event.key === 'ArrowLeft') {
        event.preventDefault();
        press(event.key === 'ArrowRight' ? 'next' : 'previous');
      }
    });
    page.on('trigger', (pressed) => {
      if (!dialog.open) return;
      pressed.taken = true;
      press(pressed.action);
    });
    page.on('shot-taken', () => { shotTaken = true; });
    page.on('shots-discarded', () => {
      if (!shotTaken) return;
      shotTaken = false;
      chosen = false;
      page.updateActions();
    });
    page.on('camera-stopped', () => { close(); });
  }

  /** Opens the picker when a group is about to start; controls run after every change of state. */
  function controls() {
    if (due()) open();
  }

  page.feature('picker', { wire, controls });
})();
