// ---- Face requests for the retouch -----------------------------------------------------------
// The desktop shell finds faces on a small JPEG of a picture. Each shot is analysed once (cached
// by its picture); the live picture at most every 380 ms, one request at a time, and a live
// result serves the following frames for 750 ms of the same camera generation. In a plain
// browser, on a timeout or a bad reply, no face is found and the photo stays unretouched.
(() => {
  'use strict';
  const page = MireloCamera;
  const { state } = page;

  const LONGEST_SIDE = 512;
  const TIME_LIMIT = 2200;
  const LIVE_EVERY = 380;
  const LIVE_KEEP = 750;

  /** @type {WeakMap<Picture, {faces: FaceRecord[], ready: Promise<void>}>} */
  const shotFaces = new WeakMap();
  /** @type {{at: number, epoch: number, faces: FaceRecord[]} | null} */
  let liveFaces = null;
  let nextLiveAt = 0;
  let liveBusy = false;

  const retouching = () => state.look.smooth > 0 || state.look.bright > 0 || state.look.flush > 0;

  /** @param {any} box @returns {box is Box} */
  const isBox = (box) => Boolean(box) && ['x', 'y', 'w', 'h'].every((key) => Number.isFinite(box[key]));

  /** Keeps the well-formed face records of a reply; anything else means no face. @param {unknown} reply */
  function facesOf(reply) {
    if (!Array.isArray(reply)) return [];
    return reply.filter((entry) => entry && isBox(entry.face) && Array.isArray(entry.protect) && entry.protect.every(isBox))
      .map((entry) => ({ face: entry.face, protect: entry.protect }));
  }

  /** The faces on a picture, by the shell; never fails. @param {Picture} source @returns {Promise<FaceRecord[]>} */
  async function faceLandmarks(source) {
    if (!Mirelo.inShell) return [];
    try {
      const { width, height } = page.dimensions(source);
      if (!width || !height) return [];
      const scale = Math.min(1, LONGEST_SIDE / Math.max(width, height));
      const canvas = document.createElement('canvas');
      canvas.width = Math.max(1, Math.round(width * scale));
      canvas.height = Math.max(1, Math.round(height * scale));
      page.context2d(canvas).drawImage(source, 0, 0, canvas.width, canvas.height);
      const jpeg = canvas.toDataURL('image/jpeg', 0.83).slice('data:image/jpeg;base64,'.length);
      const reply = await Promise.race([Mirelo.shell({ action: 'faceLandmarks', jpeg }), page.wait(TIME_LIMIT).then(() => [])]);
      return facesOf(reply);
    } catch {
      return [];
    }
  }

  /** A shot's analysis, started on first use. @param {Picture} source */
  function analyzeShot(source) {
    let entry = shotFaces.get(source);
    if (!entry) {
      const fresh = { faces: /** @type {FaceRecord[]} */ ([]), ready: Promise.resolve() };
      fresh.ready = faceLandmarks(source).then((faces) => { fresh.faces = faces; });
      shotFaces.set(source, fresh);
      entry = fresh;
    }
    return entry;
  }

  /** @param {Picture} source @param {boolean} live @returns {FaceRecord[]} */
  function facesFor(source, live) {
    if (!retouching()) return [];
    if (!live) return analyzeShot(source).faces;
    const now = page.clock();
    if (!liveBusy && now >= nextLiveAt) {
      nextLiveAt = now + LIVE_EVERY;
      liveBusy = true;
      const epoch = state.epoch;
      faceLandmarks(source)
        .then((faces) => { liveFaces = { at: now, epoch, faces }; })
        .finally(() => { liveBusy = false; });
    }
    if (liveFaces && liveFaces.epoch === state.epoch && now - liveFaces.at < LIVE_KEEP) return liveFaces.faces;
    return [];
  }

  /** Before confirmation: every shot's own faces, so the finished photo is retouched in full. */
  async function facesSettled() {
    if (!retouching()) return;
    await Promise.all(state.shots.filter(Boolean).map((shot) => analyzeShot(shot).ready));
  }

  // A shot's analysis starts as it is taken, so confirmation seldom waits.
  page.on('shot-taken', ({ index }) => {
    const shot = state.shots[index];
    if (retouching() && shot) analyzeShot(shot);
  });
  page.feature('faces', {});
  page.provide({ facesFor, beautyOn: retouching, facesSettled, facesOn: faceLandmarks });
})();
