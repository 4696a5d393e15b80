'use strict';
// The shooting page. This file is the first part of /assets/camera.js: the page's shared state,
// the request function, the status texts and the rule that derives every control from the state.
// The other parts (order.txt) add one concern each; start.js, the last, wires and starts them.

const $ = (id) => document.getElementById(id);
const query = new URLSearchParams(location.search);
// /standalone has no event; /camera always names one (the service refuses it otherwise).
const eventId = location.pathname === '/standalone' ? '' : (query.get('event') || '');
const eventMode = eventId !== '';
const clock = () => performance.now();
const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- Global state -------------------------------------------------------------------------
let papers = [];
let selected = null;
let slots = [];
let shots = [];
let frozen = false;
let connected = false;
let sourceMode = '';
let usbActive = false;
let epoch = 0;
let stream = null;
let liveImage = null;
let working = false;
let mirrored = false;
let manual = false;
let drag = null;
let dragEnd = null;
let archiveBlob = null;
let archivePhotoId = '';
let captureId = '';
let finalImage = null;
let usbFrameUntil = 0;
let usbError = '';
let usbTakingStill = false;
let usbResuming = false;
let retakeIndex = null;
let pairedLayout = null;
let countdownUntil = 0;

// Capture preferences as last read from the service; the grade panel keeps them.
let preferences = { exposure: 0, temperature: 0, tint: 0, revision: 0 };

/**
 * Seams for the concerns that later parts of camera.js own. Each part replaces the entries it
 * provides; until then the page works without the feature.
 */
const hooks = {
  /** Fills the grade sliders from the stored capture preferences. */
  applyPreferences(record) { preferences = record; },
  /** Sends the grade settings when the page goes away. */
  sendGrade() {},
  /** Closes the look panels (grade, filters, beauty). */
  closeLooks() {},
  /** Refreshes the history button's thumbnail and count. */
  refreshHistory() {},
  /** Steps the photo viewer by -1 or +1. */
  viewerStep() {},
  /** Readiness of the default printer: {ready, pending}. */
  printerReadiness() { return { ready: false, pending: '未设置' }; },
  /** Grades one placed picture inside a slot layer while composing. */
  grade() {},
  /** Connects the USB camera (usbConnect, reconnect, connect=usb). */
  async connectUSB() {},
  /** Declares the held USB frame lost once its freshness ran out. */
  loseUSBFrame() {},
};

/** Starters run once the page is wired; each part may add its own (pollers, restores). */
const starters = [];

// ---- Derived values -----------------------------------------------------------------------
function captureCount() {
  let count = 0;
  for (const slot of slots) count = Math.max(count, slot.shotIndex + 1);
  return count;
}

function reviewing() {
  return !frozen && shots.length > 0 && shots.length === captureCount();
}

function canTakePhoto() {
  return !working && slots.length > 0 && !frozen && !manual && (!reviewing() || retakeIndex !== null);
}

function nextShot() {
  return retakeIndex !== null ? retakeIndex + 1 : Math.min(shots.length + 1, captureCount());
}

// ---- Requests and messages ------------------------------------------------------------------
/**
 * GET without data; POST with the request token otherwise (JPEG bytes when raw, else JSON).
 * Fails with the service's error text, or "操作失败" when the answer has none.
 */
async function api(path, data, raw) {
  const options = {};
  if (data !== undefined) {
    options.method = 'POST';
    options.headers = { 'X-Mirelo-Token': localToken, 'Content-Type': raw ? 'image/jpeg' : 'application/json' };
    options.body = raw ? data : JSON.stringify(data);
  }
  const answer = await fetch(path, options);
  const body = await answer.json();
  if (!answer.ok) throw new Error((body && typeof body.error === 'string' && body.error) || '操作失败');
  return body;
}

let noticeTimer = 0;
/** Shows a floating message for 6.5 s after the latest call. */
function notice(text) {
  const box = $('notice');
  box.textContent = String(text);
  box.hidden = false;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => { box.hidden = true; }, 6500);
}

/** The message of a failure, whatever was thrown. */
function messageOf(error) {
  return (error && error.message) || String(error || '操作失败');
}

/** Writes a control's text into its label span (kept beside its icon), only on change. */
function putLabel(id, text) {
  const element = typeof id === 'string' ? $(id) : id;
  if (!element) return;
  const target = element.querySelector(':scope > .uiLabel') || element;
  if (target.textContent !== text) target.textContent = text;
}

function putText(id, text) {
  const element = $(id);
  if (element.textContent !== text) element.textContent = text;
}

function showReadiness(id, ready, pending) {
  const pill = $(id);
  const state = pill.querySelector('.pillState');
  const text = ready ? '就绪' : pending;
  if (state.textContent !== text) state.textContent = text;
  pill.classList.toggle('isReady', Boolean(ready));
}

function setHidden(id, hidden) {
  const element = $(id);
  if (element.hidden !== hidden) element.hidden = hidden;
}

function setDisabled(id, disabled) {
  const element = $(id);
  if (element.disabled !== disabled) element.disabled = disabled;
}

// ---- The control rule -----------------------------------------------------------------------
/** Recomputes visibility, enablement and texts of every control from the state. */
function updateActions() {
  const fresh = Boolean(currentSource());
  const ready = slots.length > 0;
  const review = reviewing();
  const replacing = retakeIndex !== null;
  const counting = countdownUntil !== 0;
  const saved = archivePhotoId !== '';
  const next = nextShot();

  const shutterHidden = counting || frozen || manual || (review && !replacing);
  setHidden('shutter', shutterHidden);
  setDisabled('shutter', !fresh || !ready || frozen || working || (review && !replacing));
  const shutterLabel = ready ? `拍摄第 ${next} 张` : '拍摄';
  if ($('shutter').getAttribute('aria-label') !== shutterLabel) $('shutter').setAttribute('aria-label', shutterLabel);
  setHidden('shotTimerControl', shutterHidden);
  setHidden('cancelCountdown', !counting);
  setHidden('confirmCapture', !review || replacing || manual);
  setDisabled('confirmCapture', working);
  setHidden('chooseRetake', !review || replacing || manual);
  setDisabled('chooseRetake', working);
  setHidden('cancelRetake', !replacing || counting);
  setDisabled('cancelRetake', working);
  setHidden('retake', manual || shots.length === 0 || replacing || counting);
  setDisabled('retake', working);
  putLabel('retake', frozen ? '拍下一组' : '重拍本组');
  setHidden('retryArchive', !frozen || saved || working);
  setDisabled('retryArchive', working);
  for (const id of ['save', 'printCurrent', 'shareCurrent']) {
    setHidden(id, !frozen);
    setDisabled(id, working);
  }
  setHidden('reconnect', !usbError || frozen || manual);
  setDisabled('reconnect', working);
  $('actions').classList.toggle('result', frozen);

  putText('progress', progressText(fresh, ready, review, replacing, counting, saved, next));
  putText('cameraStatus', cameraStatusText(fresh));

  let cameraPending = '待连接';
  if (usbTakingStill) cameraPending = '拍摄中';
  else if (usbResuming) cameraPending = '恢复取景';
  showReadiness('readyCamera', fresh, cameraPending);
  showReadiness('readyPaper', ready, selected ? '待设置' : '待选择');
  const printer = hooks.printerReadiness();
  showReadiness('readyPrinter', printer.ready, printer.pending);
}

function progressText(fresh, ready, review, replacing, counting, saved, next) {
  if (counting) return `第 ${next} 张即将拍摄`;
  if (manual) return '框选照片区域';
  if (frozen) return saved ? '已保存' : working ? '正在保存…' : '尚未保存';
  if (usbTakingStill) return '正在拍摄原图…';
  if (replacing) return `补拍第 ${next} 张`;
  if (review) return '请确认成片';
  if (usbResuming) return '正在恢复取景…';
  if (usbError) return usbError;
  if (fresh) return ready ? `第 ${next} / ${captureCount()} 张` : '相纸需设置';
  return '等待相机';
}

function cameraStatusText(fresh) {
  if (usbTakingStill) return '正在从佳能相机取回 JPEG';
  if (usbResuming) return '正在恢复取景…';
  if (usbError) return usbError;
  if (fresh) return sourceMode === 'usb' ? '佳能 USB · 已连接' : '视频设备 · 已连接';
  return '相机未连接';
}

/**
 * Asks before an action would throw away shots that are not saved yet. Refuses outright while
 * the page is busy or counting down.
 */
function canChangeGroup(action) {
  if (working || countdownUntil) return false;
  if (shots.length === 0 || archivePhotoId) return true;
  return window.confirm(`${action}会放弃当前未保存的拍摄，继续吗？`);
}

// ---- Desktop shell --------------------------------------------------------------------------
function shellHandler() {
  return window.webkit?.messageHandlers?.permissions || null;
}

/** Asks the desktop shell for native work; outside it the feature is not available. */
async function nativeAction(action, args = {}) {
  const handler = shellHandler();
  if (!handler) throw new Error('此功能请在 Mirelo 客户端中使用');
  try {
    return await handler.postMessage({ action, ...args });
  } catch (error) {
    throw new Error(messageOf(error));
  }
}

/** Camera permission: a plain browser asks nothing of its own, so it counts as given. */
async function permission(action = 'request') {
  if (!shellHandler()) return true;
  const reply = await nativeAction(action);
  if (action === 'request' && reply?.allowed !== true) {
    throw new Error('相机权限尚未允许。请点右上角“权限”，在系统设置中允许 Mirelo。');
  }
  return reply;
}

/** Reads local storage; a browser that refuses storage counts as empty. */
function readStorage(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** Writes local storage, ignoring a browser that refuses it. */
function writeStorage(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch { /* the choice then lasts for this page only */ }
}
