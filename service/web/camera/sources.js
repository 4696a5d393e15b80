// ---- Camera sources -------------------------------------------------------------------------
// The picture sources the preview and the shutter draw from (what is fresh: core's
// currentSource). Connecting the USB camera and video devices (usbConnect, reconnect, scan,
// uvcConnect) belongs to the live-view part.
(() => {
  'use strict';
  const page = MireloCamera;
  const { state, $ } = page;

  /** Stops whatever source runs; a late answer of the old source finds a new epoch and ends. */
  function stopCamera() {
    const hadUSB = state.usbActive;
    state.usbActive = false;
    state.epoch += 1;
    state.connected = false;
    state.liveImage = null;
    state.usbFrameUntil = 0;
    state.usbError = '';
    state.usbResuming = false;
    page.emit('camera-stopped', {});
    if (state.stream) {
      for (const track of state.stream.getTracks()) track.stop();
      state.stream = null;
      /** @type {HTMLVideoElement} */ ($('video')).srcObject = null;
    }
    if (hadUSB) page.api('/api/usb/stop', {}).catch(() => {});
    page.updateActions();
  }

  /** @param {string} [message] */
  function showWelcome(message) {
    $('welcome').hidden = false;
    if (message) $('message').textContent = message;
  }

  function cameraStatusText(fresh) {
    if (state.usbTakingStill) return '正在从佳能相机取回 JPEG';
    if (state.usbResuming) return '正在恢复取景…';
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
    page.showReadiness('readyCamera', fresh, pending);
  }

  function wire() {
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
          headers: { 'X-Mirelo-Token': localToken, 'Content-Type': 'application/json' },
        }).catch(() => {});
      }
      if (state.stream) for (const track of state.stream.getTracks()) track.stop();
    });
  }

  page.feature('sources', { wire, controls: showCamera });
})();
