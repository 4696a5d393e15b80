// ---- Beauty panel: skin smoothing, brightening and flush -----------------------------------
// The three beauty values belong to the look settings; the retouch itself happens in the
// grade, on the faces the face requests find.
(() => {
  'use strict';
  const page = MireloCamera;
  const { state, $ } = page;

  /** @typedef {'smooth' | 'bright' | 'flush'} BeautyName */
  /** @type {BeautyName[]} */
  const names = ['smooth', 'bright', 'flush'];
  const STEP = 5;

  /** @param {BeautyName} name */
  const slider = (name) => /** @type {HTMLInputElement} */ ($(`beauty-${name}`));

  function showBeauty() {
    for (const name of names) {
      const value = state.look[name];
      if (Number(slider(name).value) !== value) slider(name).value = String(value);
      page.putText(`beauty-${name}Value`, String(Math.round(value)));
    }
  }

  /** @param {Partial<Record<BeautyName, number>>} values */
  function setBeauty(values) {
    for (const name of names) {
      if (values[name] !== undefined) state.look[name] = Math.min(100, Math.max(0, values[name]));
    }
    showBeauty();
    page.emit('look-changed', {});
  }

  function wire() {
    for (const name of names) {
      slider(name).addEventListener('input', () => setBeauty({ [name]: Number(slider(name).value) }));
    }
    for (const button of $('beautyBody').querySelectorAll('.stepButton')) {
      const element = /** @type {HTMLButtonElement} */ (button);
      const name = /** @type {BeautyName} */ (String(element.dataset.for).slice('beauty-'.length));
      element.addEventListener('click', () => setBeauty({ [name]: state.look[name] + Number(element.dataset.step) * STEP }));
    }
    $('naturalBeauty').addEventListener('click', () => setBeauty({ smooth: 36, bright: 18, flush: 8 }));
    $('resetBeauty').addEventListener('click', () => setBeauty({ smooth: 0, bright: 0, flush: 0 }));
    showBeauty();
  }

  page.feature('beauty', { wire });
})();
