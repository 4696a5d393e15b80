// ---- Review ---------------------------------------------------------------------------------
// Once every shot is taken: retaking one shot (from the choice row or by clicking its window on
// the preview), starting the group again, and confirming the finished photo.
(() => {
  'use strict';
  const page = MireloCamera;
  const { state, $ } = page;

  /** Retakes the shot at `index`: its windows show the live picture until the shutter. @param {number} index */
  function startSlotRetake(index) {
    if (!page.reviewing() || state.working || state.countdownUntil) return;
    if (!Number.isInteger(index) || index < 0 || index >= state.shots.length) return;
    state.retakeIndex = index;
    $('slotChoices').hidden = true;
    page.updateActions();
    page.render();
  }

  function toggleRetakeChoices() {
    const row = $('slotChoices');
    if (!row.hidden) {
      row.hidden = true;
      return;
    }
    row.replaceChildren(...state.shots.map((_, index) => {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'small';
      button.textContent = `第 ${index + 1} 张`;
      button.addEventListener('click', () => startSlotRetake(index));
      return button;
    }));
    row.hidden = false;
    /** @type {HTMLElement | null} */ (row.firstElementChild)?.focus();
  }

  /** A click on a window of the preview while reviewing retakes that window's shot. @param {MouseEvent} event */
  function clickPreview(event) {
    if (!page.reviewing() || state.retakeIndex !== null || state.working || state.manual || !state.selected) return;
    const box = $('preview').getBoundingClientRect();
    if (!box.width || !box.height) return;
    const { naturalWidth: width, naturalHeight: height } = state.selected.image;
    const x = Math.floor(Math.min(width - 1, Math.max(0, (event.clientX - box.left) / box.width * width)));
    const y = Math.floor(Math.min(height - 1, Math.max(0, (event.clientY - box.top) / box.height * height)));
    // The last slot in slot order wins, as it is drawn last.
    const hit = state.slots.findLast((slot) => x >= slot.x && x < slot.x + slot.w && y >= slot.y && y < slot.y + slot.h &&
      slot.mask[(y - slot.y) * slot.w + (x - slot.x)] > 0);
    if (hit) startSlotRetake(hit.shotIndex);
  }

  /** Shows the finished photo at once, then has it composed at full size and saved. */
  async function confirmCapture() {
    if (!page.reviewing() || state.working || state.retakeIndex !== null) return;
    if (page.actions.beautyOn()) {
      state.working = true;
      page.updateActions();
      try {
        await page.actions.facesSettled();
      } finally {
        state.working = false;
      }
    }
    // The result at screen size first, so the guests see it at once; the full-size photo follows.
    const shown = document.createElement('canvas');
    page.actions.compose(shown, false, true);
    state.finalImage = shown;
    state.finalPreview = shown;
    state.frozen = true;
    state.working = true;
    $('slotChoices').hidden = true;
    page.updateActions();
    page.render();
    /** @type {Promise<Blob | null>} */
    let jpeg;
    try {
      // Painted before the full-size composition, which takes the main thread where no worker
      // can (a hidden page paints no frames, so the wait is bounded).
      await new Promise((resolve) => {
        requestAnimationFrame(() => setTimeout(resolve, 0));
        setTimeout(resolve, 100);
      });
      const finished = await page.actions.composeFinished();
      // Without the picture, its JPEG stands for it and the screen-size result stays on show.
      if (finished.picture) state.finalImage = finished.picture;
      jpeg = finished.jpeg;
    } finally {
      state.working = false;
    }
    page.updateActions();
    page.render();
    page.emit('photo-finished', { jpeg });
  }

  /** @param {ControlView} view */
  function showReviewControls({ review, replacing, counting }) {
    const { frozen, manual, working, shots } = state;
    const { setHidden, setDisabled } = page;
    // A paper with one shot confirms at once: while its faces are analysed first there is still
    // nothing to review.
    const confirming = review && working && page.captureCount() === 1;
    setHidden('confirmCapture', !review || replacing || manual || confirming);
    setDisabled('confirmCapture', working);
    setHidden('chooseRetake', !review || replacing || manual || confirming);
    setDisabled('chooseRetake', working);
    setHidden('cancelRetake', !replacing || counting);
    setDisabled('cancelRetake', working);
    setHidden('retake', manual || shots.length === 0 || replacing || counting || confirming);
    setDisabled('retake', working);
    page.putLabel('retake', frozen ? '拍下一组' : '重拍本组');
  }

  /** @param {unknown} error */
  const report = (error) => page.fail(error, 'review');

  function wire() {
    $('confirmCapture').addEventListener('click', () => { confirmCapture().catch(report); });
    $('chooseRetake').addEventListener('click', () => {
      if (page.reviewing() && !state.working) toggleRetakeChoices();
    });
    $('cancelRetake').addEventListener('click', () => {
      if (state.retakeIndex === null || state.working) return;
      state.retakeIndex = null;
      page.updateActions();
      page.render();
    });
    $('retake').addEventListener('click', () => {
      if (!page.canChangeGroup(state.frozen ? '开始下一组' : '重拍本组')) return;
      page.actions.resetShots();
    });
    $('preview').addEventListener('click', clickPreview);
  }

  page.feature('review', { wire, controls: showReviewControls });
  page.provide({ confirmCapture });
})();
