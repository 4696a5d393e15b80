// ---- Camera sources -------------------------------------------------------------------------
// The picture sources the preview and the shutter draw from. Connecting the USB camera and
// video devices (usbConnect, reconnect, scan, uvcConnect) belongs to the live-view part.

/** The picture to draw from now, or null when no fresh picture exists. */
function currentSource() {
  if (!connected) return null;
  if (sourceMode === 'usb') {
    if (!liveImage) return null;
    return !usbActive || clock() < usbFrameUntil ? liveImage : null;
  }
  const video = $('video');
  return video.videoWidth && video.readyState >= 2 ? video : null;
}

/** Pixel size of a video, image or canvas. */
function dimensions(source) {
  if (source.videoWidth) return { width: source.videoWidth, height: source.videoHeight };
  if (source.naturalWidth) return { width: source.naturalWidth, height: source.naturalHeight };
  return { width: source.width || 0, height: source.height || 0 };
}

/** Stops whatever source runs; a late answer of the old source finds a new epoch and ends. */
function stopCamera() {
  const hadUSB = usbActive;
  usbActive = false;
  epoch += 1;
  connected = false;
  liveImage = null;
  usbFrameUntil = 0;
  usbError = '';
  usbResuming = false;
  stopCountdown();
  if (stream) {
    for (const track of stream.getTracks()) track.stop();
    stream = null;
    $('video').srcObject = null;
  }
  if (hadUSB) api('/api/usb/stop', {}).catch(() => {});
  updateActions();
}

function showWelcome(message) {
  $('welcome').hidden = false;
  if (message) $('message').textContent = message;
}

function wireSources() {
  $('changeCamera').addEventListener('click', () => {
    stopCamera();
    showWelcome('选择 USB 佳能相机，或展开其他视频设备。');
  });
  // Papers and slots can be prepared before any camera is connected.
  $('prepareTemplate').addEventListener('click', () => {
    $('welcome').hidden = true;
    window.MireloUI?.settings(true);
    $('paperSettings').open = true;
    render();
  });
  const quality = $('usbQuality');
  quality.value = readStorage('mirelo-usb-quality') === 'preview' ? 'preview' : 'still';
  quality.addEventListener('change', () => writeStorage('mirelo-usb-quality', quality.value));
}
