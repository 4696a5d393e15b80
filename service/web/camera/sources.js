// ---- Camera sources -------------------------------------------------------------------------
// Stopping the camera, video devices (scan, connect, change camera), the permission button, the
// USB capture mode and the camera's status texts. The USB live view is its own feature (liveview.js).
(() => {
  'use strict';
  const page = MireloCamera;
  const { state, $ } = page;

  const video = () => /** @type {HTMLVideoElement} */ ($('video'));
  const sourceSelect = () => /** @type {HTMLSelectElement} */ ($('sourceSelect'));

  /** @type {MediaStream | null} the video device's stream while one is connected */
  let stream = null;

  /** Stops whatever source runs; a late answer of the old source finds a new epoch and ends. */
  function stopCamera() {
    const hadUSB = state.usbActive;
    state.usbActive = false;
    state.epoch += 1;
    state.connected = false;
    if (state.liveImage && 'close' in state.liveImage) state.liveImage.close();
    state.liveImage = null;
    state.usbFrameUntil = 0;
    state.usbError = '';
    state.usbResuming = false;
    state.usbLink = '';
    state.usbLinkReason = '';
    page.emit('camera-stopped', {});
    if (stream) {
      for (const track of stream.getTracks()) track.stop();
      stream = null;
      video().srcObject = null;
    }
    if (hadUSB) Mirelo.request('/api/usb/stop', { body: {} }).catch(() => {});
    page.updateActions();
  }

  /** @param {string} [message] */
  function showWelcome(message) {
    $('welcome').hidden = false;
    if (message) $('message').textContent = message;
  }

  /**
   * The operator's words for what the engine says when a video device cannot be opened: WebKit
   * answers a machine without a webcam with "Invalid constraint", Chromium with NotFoundError.
   * @param {unknown} error
   */
  function videoDeviceError(error) {
    const name = error instanceof Error ? error.name : '';
    const text = error instanceof Error ? error.message : String(error);
    if (/^(NotFound|Overconstrained|DevicesNotFound)Error$/.test(name) || /constraint|not found|no device/i.test(text)) return '没有找到视频设备';
    if (/^(NotReadable|TrackStart)Error$/.test(name)) return '视频设备正被其他程序使用，请关闭后重试';
    if (name === 'NotAllowedError') return '没有允许使用视频设备';
    return page.messageOf(error);
  }

  /** Lists the video inputs; labels appear only once a stream was opened, so one is, briefly. */
  async function scan() {
    try {
      await page.permission('request');
      const probe = await navigator.mediaDevices.getUserMedia({ video: true, audio: false });
      for (const track of probe.getTracks()) track.stop();
      const all = (await navigator.mediaDevices.enumerateDevices()).filter((device) => device.kind === 'videoinput');
      sourceSelect().replaceChildren(...all.map((device) => new Option(device.label || '视频设备', device.deviceId)));
      $('message').textContent = `检测到 ${all.length} 个视频设备。佳能数据线请选择 USB 主按钮。`;
    } catch (error) {
      $('message').textContent = videoDeviceError(error);
    }
  }

  /** Connects the selected video device; any other source stops first. */
  async function uvcConnect() {
    try {
      await page.permission('request');
      stopCamera();
      const generation = state.epoch;
      const opened = await navigator.mediaDevices.getUserMedia({
        audio: false,
        video: { deviceId: { exact: sourceSelect().value }, width: { ideal: 1920 }, height: { ideal: 1080 } },
      });
      if (state.epoch !== generation) {
        // The camera was stopped or changed while the device opened.
        for (const track of opened.getTracks()) track.stop();
        return;
      }
      stream = opened;
      video().srcObject = opened;
      await video().play();
      if (state.epoch !== generation) return;
      state.connected = true;
      state.sourceMode = 'video';
      $('welcome').hidden = true;
      page.emit('camera-connected', { mode: 'video' });
      page.updateActions();
    } catch (error) {
      page.fail(new Error(videoDeviceError(error)), `video device (${page.messageOf(error)})`);
    }
  }

  /** Reports the camera permission and leads to the place where it is given. */
  async function pressPermissions() {
    try {
      if (!Mirelo.inShell) {
        // A plain browser asks for the camera itself when a source connects.
        page.notice('相机权限：由浏览器询问。导入与导出通过系统文件窗口选择文件。');
        return;
      }
      // Linux gives the camera to the booth; a desktop with camera settings opens them.
      const reply = await page.permission('cameraSettings');
      page.notice(reply?.opened ? '已打开桌面的相机设置。' : '这台电脑的桌面没有相机权限设置：Linux 直接把相机交给拍摄台使用，无需授权。');
    } catch (error) {
      page.fail(error, 'camera permission');
    }
  }

  /** The camera pill's words for the service's camera states other than live. @type {Record<string, string>} */
  const LINK_WORDS = { lost: '已断开 · 重新连接中', connecting: '连接中', faulted: '故障', absent: '未连接', busy: '拍摄中' };

  /** @param {boolean} fresh */
  function cameraStatusText(fresh) {
    if (state.usbTakingStill) return '正在从佳能相机取回 JPEG';
    if (state.usbResuming) return '正在恢复取景…';
    if (state.usbLink && state.usbLinkReason) return state.usbLinkReason;
    if (state.usbError) return state.usbError;
    if (fresh) return state.sourceMode === 'usb' ? '佳能 USB · 已连接' : '视频设备 · 已连接';
    return '相机未连接';
  }

  /** @param {ControlView} view */
  function showCamera({ fresh }) {
    page.setHidden('reconnect', !state.usbError || state.frozen || state.manual);
    page.setDisabled('reconnect', state.working);
    page.putText('cameraStatus', cameraStatusText(fresh));
    let pending = '待连接';
    if (state.usbTakingStill) pending = '拍摄中';
    else if (state.usbResuming) pending = '恢复取景';
    else if (state.usbLink) pending = LINK_WORDS[state.usbLink] ?? pending;
    page.showReadiness('readyCamera', fresh, pending);
    // A camera the service looks for again comes back by itself: amber, not the grey of no camera.
    $('readyCamera').classList.toggle('isWaiting', !fresh && (state.usbLink === 'lost' || state.usbLink === 'connecting'));
    // The reason stays at hand on the pill while the camera is away.
    const reason = fresh ? '' : state.usbLinkReason;
    if ($('readyCamera').title !== reason) $('readyCamera').title = reason;
  }

  function wire() {
    // A device may deliver its first frame after play() settled; the shutter follows it.
    for (const name of ['loadeddata', 'playing', 'emptied']) video().addEventListener(name, () => page.updateActions());
    $('scan').addEventListener('click', scan);
    $('uvcConnect').addEventListener('click', uvcConnect);
    $('permissions').addEventListener('click', pressPermissions);
    $('changeCamera').addEventListener('click', () => {
      stopCamera();
      showWelcome('选择 USB 佳能相机，或展开其他视频设备。');
    });
    // Papers and slots can be prepared before any camera is connected.
    $('prepareTemplate').addEventListener('click', () => {
      $('welcome').hidden = true;
      window.MireloUI?.settings(true);
      /** @type {HTMLDetailsElement} */ ($('paperSettings')).open = true;
      page.render();
    });
    const quality = /** @type {HTMLSelectElement} */ ($('usbQuality'));
    quality.value = page.readStorage('mirelo-usb-quality') === 'preview' ? 'preview' : 'still';
    quality.addEventListener('change', () => page.writeStorage('mirelo-usb-quality', quality.value));
    window.addEventListener('pagehide', () => {
      if (state.usbActive) {
        // keepalive lets the request finish after the page is gone.
        fetch('/api/usb/stop', {
          method: 'POST', keepalive: true, body: '{}',
          headers: { 'X-Mirelo-Token': Mirelo.token, 'Content-Type': 'application/json' },
        }).catch(() => {});
      }
      if (stream) for (const track of stream.getTracks()) track.stop();
    });
  }

  page.feature('sources', { wire, controls: showCamera });
  page.provide({ stopCamera });
})();
