'use strict';
// The event on the wall: its photos and animations over the whole screen, one after another.
// A photo saved meanwhile comes next, once the slide on screen has had its shortest time; a photo
// the operator hides leaves at the next change. It runs all night unattended, so it keeps nothing
// that grows: the event's list is replaced, never appended to without bound, and each slide's
// element and its decoded picture or video are let go as soon as it has faded out. A photo is
// drawn into a canvas from a bitmap closed at once, so that no decoded copy stays in the
// browser's image caches (an <img> of each new address leaves one behind, and the night's add up).
// Automation surface: `MireloSlideshow` (what is shown and how often it changed).

(() => {
  const query = new URLSearchParams(location.search);
  const eventId = query.get('event') || '';
  // A photo's time on the wall: `slide` seconds (1 to 60) in the address, 6 without.
  const asked = Number(query.get('slide'));
  const SLIDE_MS = Number.isFinite(asked) && asked >= 1 && asked <= 60 ? asked * 1000 : 6000;
  // A slide's time at least, even when a new photo waits: it is never cut as it arrives.
  const SHORTEST_MS = Math.min(1500, SLIDE_MS);
  // As long as the style sheet's opacity transition.
  const FADE_MS = 900;
  // An animation stays for its own length when longer than a photo's time, up to this.
  const LONGEST_ANIMATION_MS = 20000;
  // A slide that has not loaded by then is passed over.
  const LOAD_TIMEOUT_MS = 10000;
  // The listing is read again now and then: a news event lost to a dropped stream is caught up.
  const RESYNC_MS = 5 * 60 * 1000;
  const FRESH_LIMIT = 16;

  const stage = /** @type {HTMLElement} */ (document.getElementById('stage'));
  const waiting = /** @type {HTMLElement} */ (document.getElementById('waiting'));

  /** One item of the event: its photo (or poster) and the video or GIF it stands for. @typedef {{id: string, media: string}} Item */
  /** A slide ready to be shown or on screen. @typedef {{id: string, source: string, element: HTMLCanvasElement | HTMLImageElement | HTMLVideoElement, duration: number, shownAt: number}} Slide */

  /** @type {Item[]} The event's items that may be shown, newest first. */
  let rows = [];
  /** @type {string[]} Photos saved since the page started and not yet shown, newest last. */
  let fresh = [];
  // The item shown last in the round through `rows`, where the round goes on.
  let roundAfter = '';
  /** @type {Slide | null} */
  let current = null;
  /** @type {Slide | null} */
  let prepared = null;
  let changes = 0;
  let lastShownFor = 0;

  /** @type {(() => void) | null} */
  let wakeUp = null;
  /** Ends the loop's present wait: the list changed. */
  function wake() { wakeUp?.(); }
  /** @param {number} ms */
  function sleep(ms) {
    return new Promise((resolve) => {
      const done = () => { clearTimeout(timer); wakeUp = null; resolve(undefined); };
      const timer = setTimeout(done, ms);
      wakeUp = done;
    });
  }

  /** The item a saved name stands for: a video or GIF is listed by its poster. @param {string} name @returns {Item} */
  function itemOfName(name) {
    if (name.endsWith('.jpg')) return { id: name, media: '' };
    return { id: name.replace(/\.[a-z0-9]+$/, '.jpg'), media: name };
  }

  const visible = (/** @type {string} */ id) => rows.some((row) => row.id === id);

  /** The item to show next: the newest fresh photo, else the next of the round. @returns {Item | null} */
  function nextItem() {
    for (let i = fresh.length - 1; i >= 0; i--) {
      const found = rows.find((row) => row.id === fresh[i]);
      if (found) return found;
    }
    if (!rows.length) return null;
    const at = rows.findIndex((row) => row.id === roundAfter);
    return rows[(at + 1) % rows.length];
  }

  /** @param {Item} item */
  function taken(item) {
    const wasFresh = fresh.includes(item.id);
    fresh = fresh.filter((id) => id !== item.id);
    // A fresh photo does not move the round; the next of the round follows it.
    if (!wasFresh) roundAfter = item.id;
  }

  /** The longer side the screen needs, in device pixels, within what the service makes. */
  function screenSide() {
    const side = Math.max(window.innerWidth, window.innerHeight) * (window.devicePixelRatio || 1);
    return Math.min(3840, Math.max(320, Math.ceil(side / 160) * 160));
  }

  /** Lets a slide's picture or video go. @param {Slide | null} slide */
  function release(slide) {
    if (!slide) return;
    const { element } = slide;
    if (element instanceof HTMLVideoElement) {
      element.pause();
      element.removeAttribute('src');
      element.load();
    } else if (element instanceof HTMLCanvasElement) {
      element.width = 0;
      element.height = 0;
    } else {
      element.removeAttribute('src');
    }
    element.remove();
  }

  /** Loads an item off screen; null when it cannot be had. @param {Item} item @returns {Promise<Slide | null>} */
  async function prepare(item) {
    const slide = /** @type {Slide} */ ({ id: item.id, source: '', duration: SLIDE_MS, shownAt: 0 });
    let timer = 0;
    try {
      if (item.media.endsWith('.mp4')) {
        const video = document.createElement('video');
        slide.element = video;
        video.muted = true;
        video.loop = true;
        video.playsInline = true;
        video.preload = 'auto';
        video.className = 'slide';
        const loaded = new Promise((resolve, reject) => {
          video.addEventListener('canplay', resolve, { once: true });
          video.addEventListener('error', () => reject(new Error('video')), { once: true });
          timer = window.setTimeout(() => reject(new Error('timeout')), LOAD_TIMEOUT_MS);
        });
        slide.source = `/api/history/image/${encodeURIComponent(item.media)}`;
        video.src = slide.source;
        await loaded;
        if (Number.isFinite(video.duration) && video.duration > 0)
          slide.duration = Math.min(LONGEST_ANIMATION_MS, Math.max(SLIDE_MS, video.duration * 1000));
      } else if (item.media) {
        // A GIF moves only as itself.
        const image = new Image();
        slide.element = image;
        image.className = 'slide';
        image.alt = '';
        slide.source = `/api/history/image/${encodeURIComponent(item.media)}`;
        image.src = slide.source;
        await Promise.race([
          image.decode(),
          new Promise((_, reject) => { timer = window.setTimeout(() => reject(new Error('timeout')), LOAD_TIMEOUT_MS); }),
        ]);
      } else {
        // A photo comes at the screen's size.
        slide.source = `/api/history/screen/${encodeURIComponent(item.id)}?side=${screenSide()}`;
        const abort = new AbortController();
        timer = window.setTimeout(() => abort.abort(), LOAD_TIMEOUT_MS);
        const blob = await Mirelo.request(slide.source, { as: 'blob', cache: 'no-store', signal: abort.signal });
        const bitmap = await createImageBitmap(blob);
        const canvas = document.createElement('canvas');
        slide.element = canvas;
        canvas.className = 'slide';
        canvas.width = bitmap.width;
        canvas.height = bitmap.height;
        canvas.getContext('2d')?.drawImage(bitmap, 0, 0);
        bitmap.close();
      }
      return slide;
    } catch (error) {
      console.warn('slideshow: cannot show', item.id, Mirelo.messageOf(error));
      if (slide.element) release(slide);
      return null;
    } finally {
      clearTimeout(timer);
    }
  }

  /** @param {boolean} shown */
  function showWaiting(shown) {
    waiting.classList.toggle('shown', shown);
  }

  /** Fades the slide in over the one on screen, which goes once covered. @param {Slide} slide */
  function show(slide) {
    const previous = current;
    stage.append(slide.element);
    // Laid out at opacity 0 first, so that the transition runs.
    void slide.element.offsetWidth;
    slide.element.classList.add('shown');
    if (slide.element instanceof HTMLVideoElement) slide.element.play().catch(() => {});
    slide.shownAt = performance.now();
    if (previous) lastShownFor = slide.shownAt - previous.shownAt;
    current = slide;
    changes += 1;
    showWaiting(false);
    if (previous) setTimeout(() => release(previous), FADE_MS + 100);
  }

  /** Fades the slide on screen out to the waiting screen. */
  function clear() {
    const previous = current;
    current = null;
    if (!previous) return;
    previous.element.classList.remove('shown');
    changes += 1;
    setTimeout(() => release(previous), FADE_MS + 100);
  }

  /** How long the slide on screen stays yet. */
  function dueIn() {
    if (!current) return 0;
    const elapsed = performance.now() - current.shownAt;
    const hurried = fresh.some(visible) || !visible(current.id);
    return (hurried ? SHORTEST_MS : current.duration) - elapsed;
  }

  async function run() {
    for (;;) {
      const want = nextItem();
      if (!want) {
        release(prepared);
        prepared = null;
        if (current) {
          const due = dueIn();
          if (due > 0) {
            await sleep(due);
            continue;
          }
          clear();
        }
        showWaiting(true);
        await sleep(RESYNC_MS);
        continue;
      }
      if (current && want.id === current.id && visible(current.id)) {
        // One photo alone stays on screen.
        taken(want);
        await sleep(SLIDE_MS);
        continue;
      }
      if (!prepared || prepared.id !== want.id) {
        release(prepared);
        prepared = null;
        const slide = await prepare(want);
        if (!slide) {
          taken(want);
          await sleep(1000);
          continue;
        }
        prepared = slide;
        // The list may have changed while it loaded.
        continue;
      }
      const due = dueIn();
      if (due > 0) {
        await sleep(due);
        continue;
      }
      taken(want);
      show(prepared);
      prepared = null;
    }
  }

  /** Reads the event's items from the history. */
  async function resync() {
    try {
      /** @type {{id: string, eventId?: string, media?: string, hidden?: boolean}[]} */
      const listing = await Mirelo.request('/api/history', { cache: 'no-store' });
      rows = listing
        .filter((row) => row.eventId === eventId && !row.hidden)
        .map((row) => ({ id: row.id, media: row.media || '' }));
      fresh = fresh.filter(visible);
      wake();
    } catch (error) {
      console.warn('slideshow: history:', Mirelo.messageOf(error));
    }
  }

  Mirelo.news.on('photo', (/** @type {{photo: string, event: string}} */ news) => {
    if (news.event !== eventId || typeof news.photo !== 'string') return;
    const item = itemOfName(news.photo);
    if (visible(item.id)) return;
    rows = [item, ...rows];
    fresh = [...fresh.filter((id) => id !== item.id), item.id].slice(-FRESH_LIMIT);
    wake();
  });
  Mirelo.news.on('hidden', (/** @type {{photo: string, event: string, hidden: boolean}} */ news) => {
    if (news.event !== eventId) return;
    if (!news.hidden) {
      resync();
      return;
    }
    rows = rows.filter((row) => row.id !== news.photo);
    fresh = fresh.filter((id) => id !== news.photo);
    wake();
  });
  // What the stream missed while it was down is read again.
  Mirelo.news.onLink((up) => { if (up) resync(); });
  setInterval(resync, RESYNC_MS);

  Object.defineProperty(window, 'MireloSlideshow', {
    value: Object.freeze({
      /** The photo on screen, '' for the waiting screen. */
      get shown() { return current ? current.id : ''; },
      /** The element on screen: a canvas for a photo, a video for an animation. */
      get element() { return current ? current.element : null; },
      /** The address the slide on screen was read from. */
      get source() { return current ? current.source : ''; },
      /** Changes of the screen since the page loaded. */
      get changes() { return changes; },
      /** How long the slide before the one on screen was shown, in ms. */
      get lastShownFor() { return lastShownFor; },
      get waiting() { return waiting.classList.contains('shown'); },
      /** Slide elements in the document: the one on screen and at most one fading out. */
      get elements() { return stage.childElementCount; },
      get items() { return rows.length; },
    }),
  });

  resync().finally(run);
})();
