// ---- Looks: settings and the grade of each placed picture ----------------------------------
// The look settings (preset, preset strength, beauty values) kept in local storage, the three
// look panels' tool buttons, and the grade that composition applies to every placed picture:
// face retouch, then the manual grade with the look preset, then the LUT and its film texture.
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

  /**
   * Grades the picture just drawn at `placed` in a slot layer of width × height, in place. The
   * picture is a shot when it is one of the shots, else the live picture.
   * @param {CanvasRenderingContext2D} context @param {Box} placed @param {number} width
   * @param {number} height @param {Picture} picture
   */
  function grade(context, placed, width, height, picture) {
    const { look, tone, toned, filtered, retouch, lut, texture, strength } = gradeSettings();
    if (!toned && !filtered && !retouch) return;
    const area = MireloTemplates.gradedArea(placed, width, height, state.mirrored);
    if (!area) return;
    const { left, top } = area;
    const image = context.getImageData(left, top, area.width, area.height);
    if (retouch) {
      const faces = page.actions.facesFor(picture, !state.shots.includes(picture));
      if (faces.length) MireloFaces.apply(image, MireloFaces.map(faces, placed, width, left, top, state.mirrored), look);
    }
    if (toned) MireloLooks.apply(image, look, tone);
    if (filtered && lut) {
      MireloLUT.apply(image.data, lut, strength);
      if (texture) MireloFilm.apply(image, texture, strength);
    }
    context.putImageData(image, left, top);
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
  page.provide({ grade, gradeSettings });
})();
