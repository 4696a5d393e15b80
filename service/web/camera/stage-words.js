// ---- Words in the frame ---------------------------------------------------------------------
// What the person at the camera must read goes where they look: in the frame, just above the
// shutter, not only in the notice at the top. The camera coming back after it was lost, and a
// still the camera could not take (it found no focus, say), which is to be taken again. Guests,
// who cannot connect a camera, are told to call for staff while there is none.
(() => {
  'use strict';
  const page = MireloCamera;
  const { state, $ } = page;

  const CAMERA_AWAY = '相机重新连接中，请稍候';
  const NO_CAMERA_FOR_GUESTS = '相机未就绪，请联系工作人员';
  /** As long as a notice stays. */
  const FAILURE_MS = 6500;

  /** A lost camera is away while the service looks for it again, until a frame comes. */
  let away = false;
  /** The last still's failure, shown until the next try or its time is up. */
  let failure = '';
  let failureTimer = 0;

  function show() {
    const box = $('stageWords');
    const text = away ? CAMERA_AWAY
      : failure || (!$('welcome').hidden && page.guestScreen() ? NO_CAMERA_FOR_GUESTS : '');
    if (box.textContent !== text) box.textContent = text;
    page.setHidden('stageWords', !text);
    box.classList.toggle('waiting', away);
  }

  page.feature('stage words', {
    controls() {
      if (state.usbLink === 'lost') away = true;
      else if (state.usbLink !== 'connecting' || state.connected) away = false;
      // A new try takes the old failure's place.
      if (state.usbTakingStill || state.countdownUntil > 0) failure = '';
      show();
    },
  });

  page.on('error', ({ message, context }) => {
    if (context !== 'USB still') return;
    failure = message;
    clearTimeout(failureTimer);
    failureTimer = setTimeout(() => {
      failure = '';
      show();
    }, FAILURE_MS);
    show();
  });
})();
