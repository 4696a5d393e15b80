// ---- Grade panel: exposure, colour temperature and tint ------------------------------------
// The three grade sliders are the installation's capture preferences, kept by the service. Every
// save carries a revision one above the last read or sent, so an older save that arrives late
// cannot overwrite a newer one.
(() => {
  'use strict';
  const page = MireloCamera;
  const { state, $ } = page;

  const SAVE_DELAY = 180;
  /** Slider id → its step for the − / + buttons and how its value is shown. */
  const sliders = {
    exposure: { step: 0.1, show: (/** @type {number} */ value) => value.toFixed(2) },
    temperature: { step: 5, show: (/** @type {number} */ value) => String(Math.round(value)) },
    tint: { step: 5, show: (/** @type {number} */ value) => String(Math.round(value)) },
  };
  /** @typedef {'exposure' | 'temperature' | 'tint'} GradeName */
  const names = /** @type {GradeName[]} */ (Object.keys(sliders));

  let saveTimer = 0;
  // Until the stored preferences are read, the sliders show nothing worth saving.
  let loaded = false;

  /** @param {string} id */
  const input = (id) => /** @type {HTMLInputElement} */ ($(id));

  /** @param {unknown} value */
  const number = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

  /** Shows the state's values on the sliders and their displays. */
  function showGrade() {
    for (const name of names) {
      const value = state.preferences[name];
      if (Number(input(name).value) !== value) input(name).value = String(value);
      page.putText(`${name}Value`, sliders[name].show(value));
    }
  }

  /** The next save's body; every save counts the revision up. */
  function nextPreferences() {
    const { exposure, temperature, tint } = state.preferences;
    state.preferences.revision += 1;
    return { exposure, temperature, tint, revision: state.preferences.revision };
  }

  async function persistGrade() {
    clearTimeout(saveTimer);
    saveTimer = 0;
    if (!loaded) return;
    try {
      await Mirelo.request('/api/preferences', { body: nextPreferences() });
    } catch (error) {
      page.notice(`调色设置保存失败：${page.messageOf(error)}`);
    }
  }

  /** @param {GradeName} name @param {number} value */
  function setValue(name, value) {
    const box = input(name);
    const clamped = Math.min(Number(box.max), Math.max(Number(box.min), value));
    // Exposure moves in hundredths; whole numbers for the other two.
    state.preferences[name] = name === 'exposure' ? Math.round(clamped * 100) / 100 : Math.round(clamped);
    showGrade();
    page.render();
  }

  /** Start-up step 1 read the stored preferences; missing values count as 0. */
  function loadCapturePreferences() {
    const stored = /** @type {Partial<CapturePreferences>} */ (state.preferences || {});
    state.preferences = {
      exposure: number(stored.exposure), temperature: number(stored.temperature),
      tint: number(stored.tint), revision: number(stored.revision),
    };
    loaded = true;
    showGrade();
    setControlsEnabled(true);
    page.render();
  }

  /** @param {boolean} enabled */
  function setControlsEnabled(enabled) {
    for (const element of $('gradeBody').querySelectorAll('input, button')) {
      /** @type {HTMLInputElement | HTMLButtonElement} */ (element).disabled = !enabled;
    }
  }

  function wire() {
    setControlsEnabled(false);
    for (const name of names) {
      input(name).addEventListener('input', () => {
        setValue(name, Number(input(name).value));
        clearTimeout(saveTimer);
        saveTimer = setTimeout(persistGrade, SAVE_DELAY);
      });
    }
    for (const button of $('gradeBody').querySelectorAll('.stepButton')) {
      const element = /** @type {HTMLButtonElement} */ (button);
      const name = /** @type {GradeName} */ (element.dataset.for);
      element.addEventListener('click', () => {
        setValue(name, state.preferences[name] + Number(element.dataset.step) * sliders[name].step);
        persistGrade();
      });
    }
    $('resetGrade').addEventListener('click', () => {
      for (const name of names) state.preferences[name] = 0;
      showGrade();
      page.render();
      persistGrade();
    });
    page.on('preferences-loaded', loadCapturePreferences);
    window.addEventListener('pagehide', () => {
      clearTimeout(saveTimer);
      saveTimer = 0;
      if (!loaded) return;
      // keepalive lets the request finish after the page is gone.
      fetch('/api/preferences', {
        method: 'POST', keepalive: true, body: JSON.stringify(nextPreferences()),
        headers: { 'X-Mirelo-Token': Mirelo.token, 'Content-Type': 'application/json' },
      }).catch(() => {});
    });
  }

  page.feature('grade', { wire });
})();
