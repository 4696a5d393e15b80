// ---- Looks: settings and the grade of each placed picture ----------------------------------
// The look settings (preset, preset strength, beauty values) kept in local storage, the three
// look panels' tool buttons, and what the grade that composition applies to every placed picture
// does now (the grade itself is the composer's: face retouch, then the manual grade with the look
// preset, then the LUT and its film texture).
(() => {
  'use strict';
  const page = MireloCamera;
  const { state, $ } = page;

  const LOOK_KEY = 'mirelo-look';
  const panels = [['toggleGrade', 'gradeBody'], ['toggleFilters', 'filterBody'], ['toggleBeauty', 'beautyBody']];

  function readLook() {
    try {
      return JSON.parse(page.readStorage(LOOK_KEY) || 'null');
    } catch {
      return null;
    }
  }


  /** Opens one look panel and closes the others; a second press on its button closes it. @param {string} [open] */
  function showPanel(open) {
    for (const [button, body] of panels) {
      const shown = body === open && $(body).hidden === true;
      page.setHidden(body, !shown);
      $(button).setAttribute('aria-expanded', String(shown));
      $(button).classList.toggle('active', shown);
    }
  }

  const retouching = () => state.look.smooth > 0 || state.look.bright > 0 || state.look.flush > 0;

  /** What the grade does now, as plain data a worker can take too. @returns {GradeSettings} */
  function gradeSettings() {
    const { look, filter, preferences } = state;
    const strength = state.lutStrength / 100;
    return {
      look,
      tone: { exposure: preferences.exposure, temperature: preferences.temperature / 100, tint: preferences.tint / 100 },
      toned: preferences.exposure !== 0 || preferences.temperature !== 0 || preferences.tint !== 0 ||
        (look.preset !== 'original' && look.presetStrength > 0),
      filtered: filter !== null && strength > 0,
      retouch: retouching(),
      lut: filter ? filter.lut : null,
      texture: filter ? filter.texture : null,
      strength,
    };
  }

  function wire() {
    state.look = MireloLooks.cleanLook(readLook());
    for (const [button, body] of panels) $(button).addEventListener('click', () => showPanel(body));
    // A press anywhere outside the look tools, or Escape, puts the panels away.
    document.addEventListener('pointerdown', (event) => {
      if (!$('gradePanel').contains(/** @type {Node} */ (event.target))) showPanel();
    });
    document.addEventListener('keydown', (event) => { if (event.key === 'Escape') showPanel(); });
    // The looks are kept for the next visit and shown at once.
    page.on('look-changed', () => {
      page.writeStorage(LOOK_KEY, JSON.stringify(state.look));
      page.render();
    });
  }

  page.feature('looks', { wire });
  page.provide({ gradeSettings });
})();
