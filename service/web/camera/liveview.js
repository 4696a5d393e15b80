// ---- USB live view --------------------------------------------------------------------------
// Connecting the USB camera and polling its live-view frames. A frame counts as fresh for one
// second from the moment its request was sent, less the age the service reports. While frames
// fail the page looks where the camera stands, as the service's news tells it (asking the
// service only while the news stream is down): while its supervisor looks for the camera again
// the page waits for it, keeping its shots, and goes on without a click when frames come back;
// a camera that yields no fresh frame for more than 8.5 s and that nobody looks for is given up.
// While the news says the camera is away the page asks for no frames: it waits to be told.
// Each connection runs under its own generation (`epoch`), so a loop whose camera was stopped or
// replaced ends without a trace.
(() => {
  'use strict';
  const page = MireloCamera;
  const { state, $ } = page;

  const FRESH_MS = 1000;
  const GIVE_UP_MS = 8500;
  const FRAME_TIMEOUT_MS = 1800;
  const STATUS_EVERY_MS = 1000;
  // The supervisor's states in which it is looking for the camera.
  const LOOKING = ['lost', 'connecting'];
  // The states in which no frame can come, so that asking for one only costs.
  const AWAY = ['absent', 'lost', 'faulted'];

  /** @param {boolean} disabled */
  const setConnectDisabled = (disabled) => page.setDisabled('usbConnect', disabled);

  /** @param {ImageBitmap | null} image */
  function holdFrame(image) {
    const previous = state.liveImage;
    state.liveImage = image;
    // Shots are copies, so a replaced frame is no longer drawn anywhere.
    if (previous && previous !== image && 'close' in previous) previous.close();
  }

  /** One live-view frame and the age the service reports for it. */
  async function fetchFrame() {
    /** @type {Response} */
    const answer = await Mirelo.request('/api/usb/frame', {
      as: 'response', cache: 'no-store', signal: AbortSignal.timeout(FRAME_TIMEOUT_MS),
    });
    const age = Number(answer.headers.get('X-Mirelo-Frame-Age')) || 0;
    const image = await createImageBitmap(await answer.blob());
    return { image, age };
  }

  /** @typedef {{state: string, reason: string}} CameraStatus */
  /** The camera's state as the news last told it; null until it has. @type {CameraStatus | null} */
  let cameraNews = null;
  /** Who waits for the camera's next news (or for the stream or the camera to go). @type {Set<() => void>} */
  const newsWaiters = new Set();

  function wakeNewsWaiters() {
    for (const wake of newsWaiters) wake();
    newsWaiters.clear();
  }

  /** Until the camera's next news, the stream's going down, the camera's stop, or `ms`. @param {number} ms */
  function untilCameraNews(ms) {
    return new Promise((resolve) => {
      const timer = Number.isFinite(ms) ? setTimeout(resolve, Math.max(0, ms)) : 0;
      newsWaiters.add(() => { clearTimeout(timer); resolve(undefined); });
    });
  }

  /** Where the service's supervisor says the camera stands; null when it cannot tell. */
  async function fetchStatus() {
    try {
      /** @type {CameraStatus} */
      const answer = await Mirelo.request('/api/usb/status', { cache: 'no-store', signal: AbortSignal.timeout(FRAME_TIMEOUT_MS) });
      return answer;
    } catch {
      return null;
    }
  }

  /** The held frame is gone: the picture counts as interrupted until the next fresh frame. */
  function loseUSBFrame() {
    if (!state.liveImage && !state.connected) return;
    holdFrame(null);
    state.connected = false;
    state.usbError = 'USB 画面中断';
    if (page.actions.stopCountdown()) page.notice('相机画面中断，倒计时已取消');
    else page.updateActions();
  }

  /** usbConnect, reconnect and connect=usb. */
  async function connectUSB() {
    if (state.working) return;
    state.working = true;
    // Whether this attempt still holds the busy flag it set (until its first fresh frame).
    let holding = true;
    setConnectDisabled(true);
    $('message').textContent = '正在连接 USB 相机…';
    page.updateActions();
    let generation = state.epoch;
    try {
      await page.permission('request');
      page.actions.stopCamera();
      state.epoch += 1;
      generation = state.epoch;
      await Mirelo.request('/api/usb/start', { body: {} });
      if (state.epoch !== generation) return;
      state.usbActive = true;
      state.sourceMode = 'usb';
      let lastFrame = page.clock();
      let statusAsked = 0;
      // Whether the supervisor was seen looking for the camera since the last fresh frame.
      let sawLoss = false;
      while (state.usbActive && state.epoch === generation) {
        if (state.usbTakingStill) {
          // The camera is busy with the still; its time must not count as lost frames.
          lastFrame = page.clock();
          await page.wait(120);
          continue;
        }
        try {
          const started = page.clock();
          const { image, age } = await fetchFrame();
          if (state.epoch !== generation || state.usbTakingStill) {
            image.close();
            if (state.epoch !== generation) break;
            continue;
          }
          state.usbFrameUntil = started + FRESH_MS - age;
          if (page.clock() >= state.usbFrameUntil) {
            image.close();
            throw new Error('USB 画面已过期');
          }
          lastFrame = page.clock();
          holdFrame(image);
          if (!state.connected) {
            if (sawLoss) page.notice('相机已重新连接');
            sawLoss = false;
            state.usbLink = '';
            state.usbLinkReason = '';
            state.connected = true;
            if (holding) state.working = false;
            holding = false;
            state.usbError = '';
            state.usbResuming = false;
            $('welcome').hidden = true;
            setConnectDisabled(false);
            page.emit('camera-connected', { mode: 'usb' });
            page.updateActions();
          }
        } catch (error) {
          if (state.epoch !== generation) break;
          if (state.usbTakingStill) continue;
          loseUSBFrame();
          const told = Mirelo.news.up && cameraNews !== null;
          if (told || page.clock() - statusAsked >= STATUS_EVERY_MS) {
            // Without the news stream (a service with all its listeners taken) the page asks.
            if (!told) statusAsked = page.clock();
            const status = told ? cameraNews : await fetchStatus();
            if (state.epoch !== generation) break;
            const looking = Boolean(status && LOOKING.includes(status.state));
            if (looking) sawLoss = true;
            const link = status && status.state !== 'live' ? status.state : '';
            if (link !== state.usbLink || (status?.reason ?? '') !== state.usbLinkReason) {
              state.usbLink = link;
              state.usbLinkReason = link ? status?.reason ?? '' : '';
              page.updateActions();
            }
            // The service looks for the camera again: the page waits for it as long as it does.
            if (looking) lastFrame = page.clock();
          }
          if (page.clock() - lastFrame > GIVE_UP_MS) throw error;
          $('message').textContent = page.messageOf(error);
          if (told && AWAY.includes(cameraNews?.state ?? '')) {
            // A camera nobody looks for is still given up in time.
            const sought = LOOKING.includes(cameraNews?.state ?? '');
            await untilCameraNews(sought ? Infinity : lastFrame + GIVE_UP_MS + 1 - page.clock());
            if (sought) lastFrame = page.clock();
            continue;
          }
        }
        await page.wait(100);
      }
    } catch (error) {
      if (state.epoch === generation) {
        page.actions.stopCamera();
        generation = state.epoch;
        state.usbError = 'USB 未连接';
        $('welcome').hidden = false;
        $('message').textContent = page.messageOf(error);
      }
    } finally {
      // A superseded attempt still releases what it took, so the page stays usable.
      if (holding) state.working = false;
      if (holding || state.epoch === generation) {
        setConnectDisabled(false);
        page.updateActions();
      }
    }
  }

  /** The held frame's freshness ran out before the next one arrived. */
  function checkFrame() {
    if (state.usbActive && state.liveImage && page.clock() >= state.usbFrameUntil) loseUSBFrame();
  }

  function wire() {
    Mirelo.news.on('camera', (/** @type {CameraStatus} */ status) => {
      cameraNews = status;
      wakeNewsWaiters();
    });
    Mirelo.news.onLink((up) => { if (!up) wakeNewsWaiters(); });
    page.on('camera-stopped', wakeNewsWaiters);
    $('usbConnect').addEventListener('click', () => { connectUSB(); });
    $('reconnect').addEventListener('click', () => { connectUSB(); });
    // /standalone?connect=usb connects once the papers are in.
    page.on('ready', () => { if (page.query.get('connect') === 'usb') connectUSB(); });
  }

  page.feature('liveview', { wire, tick: checkFrame });
})();
