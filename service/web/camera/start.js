// ---- Page frame and start-up ----------------------------------------------------------------
// The last file of camera.js: the account button, leaving the page, full screen, the keyboard,
// the repaint loop and the start-up sequence; then it wires and starts every feature (run()).
(() => {
  'use strict';
  const page = MireloCamera;
  const { state, $, actions } = page;

  let signedIn = false;

  async function refreshAccount() {
    try {
      signedIn = (await Mirelo.request('/api/account/state')).loggedIn === true;
    } catch {
      signedIn = false;
    }
    page.putLabel('captureAccount', signedIn ? '退出登录' : '登录');
    $('captureAccount').hidden = false;
  }

  async function pressAccount() {
    const button = /** @type {HTMLButtonElement} */ ($('captureAccount'));
    if (button.disabled) return;
    if (!page.canChangeGroup(signedIn ? '退出登录' : '前往登录')) return;
    button.disabled = true;
    try {
      if (signedIn) await Mirelo.request('/api/account/logout', { body: {} });
      location.href = '/?account=login';
    } catch (error) {
      page.fail(error, 'account');
    } finally {
      button.disabled = false;
    }
  }

  /** Back and home leave the page; unsaved shots are asked about first. @param {Event} event */
  function guardLeaving(event) {
    if (page.canChangeGroup('离开拍摄页')) return;
    event.preventDefault();
    event.stopImmediatePropagation();
  }

  function pressFullscreen() {
    const failed = () => page.notice('请使用窗口左上角绿色按钮进入全屏。');
    if (Mirelo.inShell) {
      Mirelo.shell({ action: 'fullscreen' }).catch(failed);
      return;
    }
    try {
      const request = document.fullscreenElement ? document.exitFullscreen() : document.documentElement.requestFullscreen();
      Promise.resolve(request).catch(failed);
    } catch {
      failed();
    }
  }

  // The space bar takes a photo unless the settings or a dialog is open. Escape closes the open
  // dialog on top (its own feature's closing); the look panels and the viewer's arrow keys belong
  // to their own features.
  const captureBlocked = () => !$('captureSettings').hidden || document.querySelector('dialog[open]') !== null;

  /** @param {KeyboardEvent} event */
  function onKey(event) {
    if (event.code === 'Space' || event.key === ' ') {
      if (event.repeat || state.manual) return;
      if (captureBlocked()) return;
      const focused = document.activeElement;
      if (focused && focused.closest('input, select, textarea, button, a, summary')) return;
      event.preventDefault();
      actions.requestCapture();
      return;
    }
    if (event.key === 'Escape') {
      if (state.countdownUntil) {
        actions.stopCountdown();
        $('shutter').focus();
      }
      window.MireloUI?.settings(false);
    }
  }

  // About eight repaints a second while a picture moves. The loop waits between them rather than
  // running on every animation frame, and with no picture to show (no camera, or it is away) it
  // repaints once a second: the page renders by itself where it changes the preview, and a
  // canvas drawn anew eight times a second cost the booth at rest a tenth of a core.
  const REPAINT_MS = 120;
  const STILL_REPAINT_MS = 1000;
  let lastRepaint = 0;
  /** @type {CanvasImageSource | null} */
  let lastSource = null;
  /** @param {number} now */
  function repaint(now) {
    const source = page.currentSource();
    const still = source === null && lastSource === null && !state.countdownUntil;
    if (!state.working && (!still || now - lastRepaint >= STILL_REPAINT_MS)) {
      page.tick();
      if (!state.frozen) page.render();
      lastRepaint = now;
      lastSource = source;
    }
    // Asking for an animation frame costs one even when nothing is drawn in it.
    setTimeout(() => (still ? repaint(performance.now()) : requestAnimationFrame(repaint)), REPAINT_MS);
  }

  /** Preferences, remembered paper, tray, selection, then the optional USB connection. */
  async function startUp() {
    try {
      state.preferences = await Mirelo.request('/api/preferences');
    } catch (error) {
      page.fail(error, 'preferences');
      return;
    }
    page.emit('preferences-loaded', { preferences: state.preferences });
    try {
      await actions.loadTray();
      state.working = false;
      page.updateActions();
      page.emit('ready', {});
    } catch (error) {
      page.fail(error, 'start-up');
    }
  }

  function wire() {
    $('captureAccount').addEventListener('click', pressAccount);
    $('backButton').addEventListener('click', guardLeaving);
    $('homeButton').addEventListener('click', guardLeaving);
    $('fullscreen').addEventListener('click', pressFullscreen);
    document.addEventListener('keydown', onKey);
    window.addEventListener('pageshow', (event) => { if (event.persisted) refreshAccount(); });
    window.addEventListener('resize', () => page.render());
  }

  function start() {
    requestAnimationFrame(repaint);
    refreshAccount();
    startUp();
  }

  page.feature('frame', { wire, start });
  page.run();
})();
