// ---- Countdown ------------------------------------------------------------------------------
// The shutter's request and the countdown before it: one timer chain that ticks on whole
// seconds, re-checks the picture at every tick and hands over to takePhoto at zero.
(() => {
  'use strict';
  const page = MireloCamera;
  const { state, $ } = page;

  const DELAY_KEY = 'mirelo-capture-delay';
  let timer = 0;

  const delaySelect = () => /** @type {HTMLSelectElement} */ ($('captureDelay'));

  /** @param {unknown} error */
  const report = (error) => page.fail(error, 'capture');

  /** Cancels a running countdown; tells whether one ran. */
  function stopCountdown() {
    if (!state.countdownUntil) return false;
    state.countdownUntil = 0;
    clearTimeout(timer);
    $('shotCountdown').hidden = true;
    page.putText('countdownNumber', '');
    page.updateActions();
    return true;
  }

  function step() {
    if (!page.currentSource()) {
      stopCountdown();
      page.notice('相机画面中断，倒计时已取消');
      return;
    }
    const remaining = state.countdownUntil - page.clock();
    if (remaining <= 0) {
      // The request leaves now; the overlay and the flash follow it, not the other way round.
      performance.mark('mirelo-shutter-zero');
      page.actions.takePhoto().catch(report);
      stopCountdown();
      return;
    }
    const seconds = Math.ceil(remaining / 1000);
    page.putText('countdownNumber', String(seconds));
    // The next tick falls on the next whole second.
    timer = setTimeout(() => {
      try {
        step();
      } catch (error) {
        report(error);
      }
    }, remaining - (seconds - 1) * 1000);
  }

  /**
   * Puts the countdown over the window about to be shot, where the guest looks; the whole stage
   * when that window cannot be placed. The overlay must be shown first (a hidden element has no
   * offset parent to place it in).
   */
  function placeOverWindow() {
    const overlay = $('shotCountdown');
    overlay.style.cssText = '';
    const paper = state.selected?.image;
    const shot = page.nextShot() - 1;
    const slot = state.slots.find((candidate) => candidate.shotIndex === shot);
    const parent = overlay.offsetParent;
    if (!slot || !paper?.naturalWidth || !paper.naturalHeight || !parent) return;
    const box = $('preview').getBoundingClientRect();
    const origin = parent.getBoundingClientRect();
    const scaleX = box.width / paper.naturalWidth;
    const scaleY = box.height / paper.naturalHeight;
    const height = slot.h * scaleY;
    overlay.style.inset = 'auto';
    overlay.style.left = `${box.left - origin.left + slot.x * scaleX}px`;
    overlay.style.top = `${box.top - origin.top + slot.y * scaleY}px`;
    overlay.style.width = `${slot.w * scaleX}px`;
    overlay.style.height = `${height}px`;
    // Numerals that fit a small window, and never smaller than a guest reads from a few metres.
    overlay.style.setProperty('--countdown-size', `${Math.round(Math.max(56, Math.min(120, height * 0.55)))}px`);
  }

  /** Shutter, space bar and MireloCapture.capture. */
  function requestCapture() {
    if (state.countdownUntil || !page.canTakePhoto() || !page.currentSource()) return;
    const delay = Number(delaySelect().value) || 0;
    if (delay <= 0) {
      page.actions.takePhoto().catch(report);
      return;
    }
    state.countdownUntil = page.clock() + delay * 1000;
    $('shotCountdown').hidden = false;
    placeOverWindow();
    page.updateActions();
    step();
  }

  /** @param {ControlView} view */
  function showCountdown({ counting }) {
    page.setHidden('cancelCountdown', !counting);
  }

  function wire() {
    $('shutter').addEventListener('click', () => page.actions.requestCapture());
    $('cancelCountdown').addEventListener('click', () => {
      stopCountdown();
      $('shutter').focus();
    });
    const delay = delaySelect();
    const stored = page.readStorage(DELAY_KEY);
    if (stored !== null && [...delay.options].some((option) => option.value === stored)) delay.value = stored;
    delay.addEventListener('change', () => page.writeStorage(DELAY_KEY, delay.value));
    document.addEventListener('visibilitychange', () => { if (document.hidden) stopCountdown(); });
    window.addEventListener('pagehide', () => { stopCountdown(); });
    page.on('camera-stopped', () => { stopCountdown(); });
    page.on('shots-discarded', () => { stopCountdown(); });
  }

  page.feature('countdown', { wire, controls: showCountdown });
  page.provide({ requestCapture, stopCountdown });
})();
