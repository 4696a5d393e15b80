// ---- Guest links ------------------------------------------------------------------------------
// Every photo has its guest link before it is saved: the token is reserved as the group starts,
// so the result shows its QR code at once (when the operator turns it on) and the save carries
// the token with the photo. The link names the backend while the booth is linked to one.
(() => {
  'use strict';
  const page = MireloCamera;
  const { state, $ } = page;

  const SHOW_KEY = 'mirelo.resultGuestLink';
  // A reservation is a local request; a save waits for it no longer than this.
  const RESERVE_WAIT_MS = 2000;

  /** @typedef {{token: string, url: string}} GuestLink */

  /** The reservation of the group being made. @type {Promise<GuestLink | null> | null} */
  let reserving = null;
  /** Capture id → its link, from the result until its save has taken it. @type {Map<string, Promise<GuestLink | null>>} */
  const links = new Map();
  /** The link shown with the result now. @type {GuestLink | null} */
  let shown = null;

  const showOnResult = () => page.readStorage(SHOW_KEY) === '1';

  /** @returns {Promise<GuestLink | null>} */
  function reserve() {
    return Mirelo.request('/api/share/reserve', { body: { event: page.eventId } }).then(
      (reply) => (typeof reply?.token === 'string' && reply.token ? { token: reply.token, url: String(reply.url || '') } : null),
      () => null);
  }

  /** The QR code's address for `url`, drawn by the service. @param {string} url */
  const codeOf = (url) => `/api/share/qr?text=${encodeURIComponent(url)}`;

  function hideResultLink() {
    shown = null;
    page.setHidden('resultLink', true);
    /** @type {HTMLImageElement} */ ($('resultLinkQR')).removeAttribute('src');
  }

  /** @param {GuestLink} link */
  function showResultLink(link) {
    shown = link;
    if (!showOnResult() || !link.url) return;
    const image = /** @type {HTMLImageElement} */ ($('resultLinkQR'));
    image.src = codeOf(link.url);
    image.dataset.url = link.url;
    page.setHidden('resultLink', false);
  }

  /**
   * The token the save of `capture` carries; empty when none could be reserved in time.
   * @param {string} capture @returns {Promise<string>}
   */
  async function shareTokenFor(capture) {
    const link = links.get(capture);
    if (!link) return '';
    const late = new Promise((resolve) => setTimeout(() => resolve(null), RESERVE_WAIT_MS));
    const found = /** @type {GuestLink | null} */ (await Promise.race([link, late]));
    return found ? found.token : '';
  }

  /** The guest link of the photo on show, for the share dialog. @returns {string} */
  const currentGuestLink = () => (shown && shown.url) || '';

  function wire() {
    const toggle = /** @type {HTMLInputElement} */ ($('resultGuestLink'));
    toggle.checked = showOnResult();
    toggle.addEventListener('change', () => {
      page.writeStorage(SHOW_KEY, toggle.checked ? '1' : '0');
      if (!toggle.checked) page.setHidden('resultLink', true);
      else if (shown && state.frozen) showResultLink(shown);
    });
  }

  page.feature('guest-link', { wire });
  page.provide({ shareTokenFor, currentGuestLink });
  page.on('shot-taken', ({ index }) => {
    // The first shot of a group reserves its link; a retake keeps it.
    if (index === 0 && !reserving) reserving = reserve();
  });
  page.on('photo-finished', () => {
    const capture = state.captureId;
    const link = reserving || reserve();
    reserving = null;
    links.set(capture, link);
    link.then((found) => {
      if (found && state.captureId === capture) showResultLink(found);
    });
  });
  page.on('photo-saved', () => { for (const capture of links.keys()) if (capture !== state.captureId) links.delete(capture); });
  page.on('shots-discarded', () => {
    hideResultLink();
    reserving = null;
  });
})();
