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
