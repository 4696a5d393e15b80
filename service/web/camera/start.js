// ---- Wiring and start-up --------------------------------------------------------------------
// The last part of camera.js: connects the controls of every part, then starts the page.

let signedIn = false;

async function refreshAccount() {
  try {
    signedIn = (await api('/api/account/state')).loggedIn === true;
  } catch {
    signedIn = false;
  }
  putLabel('captureAccount', signedIn ? '退出登录' : '登录');
  $('captureAccount').hidden = false;
}

async function pressAccount() {
  const button = $('captureAccount');
  if (button.disabled) return;
  if (!canChangeGroup(signedIn ? '退出登录' : '前往登录')) return;
  button.disabled = true;
  try {
    if (signedIn) await api('/api/account/logout', {});
    location.href = '/?account=login';
  } catch (error) {
    notice(messageOf(error));
  } finally {
    button.disabled = false;
  }
}

/** Back and home leave the page; unsaved shots are asked about first. */
function guardLeaving(event) {
  if (canChangeGroup('离开拍摄页')) return;
  event.preventDefault();
  event.stopImmediatePropagation();
}

function pressFullscreen() {
  const failed = () => notice('请使用窗口左上角绿色按钮进入全屏。');
  if (shellHandler()) {
    nativeAction('fullscreen').catch(failed);
    return;
  }
  try {
    const request = document.fullscreenElement ? document.exitFullscreen() : document.documentElement.requestFullscreen();
    Promise.resolve(request).catch(failed);
  } catch {
    failed();
  }
}

const captureBlockers = ['captureSettings', 'historyGallery', 'activityImporter', 'viewer', 'shareDialog', 'liveAuth', 'printDialog'];
const escapeOrder = ['printDialog', 'liveAuth', 'shareDialog', 'viewer', 'historyGallery'];

function onKey(event) {
  if (event.code === 'Space' || event.key === ' ') {
    if (event.repeat || manual) return;
    if (captureBlockers.some((id) => !$(id).hidden)) return;
    const focused = document.activeElement;
    if (focused && focused.closest('input, select, textarea, button, a, summary')) return;
    event.preventDefault();
    requestCapture();
    return;
  }
  if (event.key === 'Escape') {
    if (countdownUntil) {
      stopCountdown();
      $('shutter').focus();
    } else {
      const open = escapeOrder.find((id) => !$(id).hidden);
      if (open) $(open).hidden = true;
      else $('activityImporter').hidden = true;
    }
    hooks.closeLooks();
    window.MireloUI?.settings(false);
    return;
  }
  if ((event.key === 'ArrowLeft' || event.key === 'ArrowRight') && !event.altKey && !event.metaKey && !event.ctrlKey) {
    if ($('viewer').hidden || !$('printDialog').hidden || !$('shareDialog').hidden || !$('liveAuth').hidden) return;
    hooks.viewerStep(event.key === 'ArrowLeft' ? -1 : 1);
  }
}

function onPageHide() {
  stopCountdown();
  if (usbActive) {
    // keepalive lets the request finish after the page is gone.
    fetch('/api/usb/stop', {
      method: 'POST', keepalive: true, body: '{}',
      headers: { 'X-Mirelo-Token': localToken, 'Content-Type': 'application/json' },
    }).catch(() => {});
  }
  if (stream) for (const track of stream.getTracks()) track.stop();
  hooks.sendGrade();
}

let lastRepaint = 0;
function repaint(now) {
  if (now - lastRepaint > 120 && !working) {
    if (usbActive && liveImage && clock() >= usbFrameUntil) hooks.loseUSBFrame();
    if (!frozen) render();
    lastRepaint = now;
  }
  requestAnimationFrame(repaint);
}

/** Preferences, remembered paper, tray, selection, then the optional USB connection. */
async function startUp() {
  try {
    hooks.applyPreferences(await api('/api/preferences'));
  } catch (error) {
    notice(messageOf(error));
    return;
  }
  try {
    const remembered = readStorage(selectionKey());
    await loadPapers();
    renderPapers();
    if (papers.length) {
      await selectPaper(papers.find((paper) => paper.id === remembered) || papers[0]);
    } else {
      $('emptyTemplate').hidden = false;
      $('welcomeImport').hidden = false;
      setSlotInfo('模板数据无');
      $('message').textContent = '模板数据无，请导入已有活动相纸或透明PNG。';
    }
    working = false;
    updateActions();
    hooks.refreshHistory();
    if (query.get('connect') === 'usb') await hooks.connectUSB();
  } catch (error) {
    notice(messageOf(error));
  }
}

window.MireloCapture = Object.freeze({
  get state() {
    return {
      connected,
      sourceMode,
      slots: slots.map(({ x, y, w, h, shotIndex }) => ({ x, y, w, h, shotIndex })),
      shots: shots.length,
      frozen,
      event: $('activityName').textContent,
    };
  },
  capture() { requestCapture(); },
  compose() {
    const canvas = document.createElement('canvas');
    compose(canvas, true);
    return canvas;
  },
});

function wireControls() {
  wireSources();
  wireTemplates();
  wireTray();
  $('shutter').addEventListener('click', requestCapture);
  $('cancelCountdown').addEventListener('click', () => {
    stopCountdown();
    $('shutter').focus();
  });
  $('captureAccount').addEventListener('click', pressAccount);
  $('backButton').addEventListener('click', guardLeaving);
  $('homeButton').addEventListener('click', guardLeaving);
  $('fullscreen').addEventListener('click', pressFullscreen);
  const delay = readStorage('mirelo-capture-delay');
  if ([...$('captureDelay').options].some((option) => option.value === delay)) $('captureDelay').value = delay;
  $('captureDelay').addEventListener('change', () => writeStorage('mirelo-capture-delay', $('captureDelay').value));
  document.addEventListener('keydown', onKey);
  document.addEventListener('visibilitychange', () => { if (document.hidden) stopCountdown(); });
  window.addEventListener('pagehide', onPageHide);
  window.addEventListener('pageshow', (event) => { if (event.persisted) refreshAccount(); });
  window.addEventListener('resize', () => render());
}

wireControls();
updateActions();
requestAnimationFrame(repaint);
refreshAccount();
for (const start of starters) start();
startUp();
