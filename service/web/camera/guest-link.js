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

  /** @typedef {{token: string, url: string, wifi: string}} GuestLink */

  /** The reservation of the group being made. @type {Promise<GuestLink | null> | null} */
  let reserving = null;
  /** Capture id → its link, from the result until its save has taken it. @type {Map<string, Promise<GuestLink | null>>} */
  const links = new Map();
  /** The link shown with the result now. @type {GuestLink | null} */
  let shown = null;

  const showOnResult = () => page.readStorage(SHOW_KEY) === '1';
  // Whether the selected paper's photos carry their code in a corner, chosen per paper.
  const markKey = () => `mirelo.printGuestLink.${state.selected?.id || ''}`;
  const markOn = () => Boolean(state.selected) && page.readStorage(markKey()) === '1';

  /** The code of the group being made, as modules, once its link is known. @type {CornerMark | null} */
  let mark = null;

  /** The reservation the corner code is for. @type {Promise<GuestLink | null> | null} */
  let markFor = null;
  /** The fetch of the group's corner code. @type {Promise<void>} */
  let marking = Promise.resolve();
  const MARK_WAIT_MS = 1000;

  /** @param {Promise<GuestLink | null>} link */
  function prepareMark(link) {
    mark = null;
    markFor = link;
    marking = link.then(async (found) => {
      if (!found?.url || markFor !== link) return;
      try {
        const code = await Mirelo.request(`/api/share/qr?format=modules&text=${encodeURIComponent(found.url)}`);
        if (markFor === link && typeof code?.modules === 'string') mark = { side: Number(code.side), modules: code.modules };
      } catch {
        // The photo goes without its code; the screen still shows it.
      }
    });
  }

  /** @returns {CornerMark | null} */
  const printMark = () => (markOn() ? mark : null);

  /** @returns {Promise<void>} */
  async function printMarkReady() {
    if (!markOn() || mark) return;
    await Promise.race([marking, new Promise((resolve) => setTimeout(resolve, MARK_WAIT_MS))]);
  }

  /** @returns {Promise<GuestLink | null>} */
  function reserve() {
    return Mirelo.request('/api/share/reserve', { body: { event: page.eventId } }).then(
      (reply) => (typeof reply?.token === 'string' && reply.token
        ? { token: reply.token, url: String(reply.url || ''), wifi: String(reply.wifi || '') } : null),
      () => null);
  }

  /** The QR code's address for `url`, drawn by the service. @param {string} url */
  const codeOf = (url) => `/api/share/qr?text=${encodeURIComponent(url)}`;

  function hideResultLink() {
    shown = null;
    page.updateActions();
    page.setHidden('resultLink', true);
    /** @type {HTMLImageElement} */ ($('resultLinkQR')).removeAttribute('src');
  }

  /** @param {GuestLink} link */
  function showResultLink(link) {
    shown = link;
    page.updateActions();
    if (!showOnResult() || !link.url) return;
    const image = /** @type {HTMLImageElement} */ ($('resultLinkQR'));
    image.src = codeOf(link.url);
    image.dataset.url = link.url;
    // A link to the booth itself opens only on its network: the code that joins it comes first.
    const wifi = /** @type {HTMLImageElement} */ ($('resultWifiQR'));
    if (link.wifi) wifi.src = codeOf(link.wifi);
    wifi.hidden = !link.wifi;
    page.setHidden('resultWifiCaption', !link.wifi);
    page.setHidden('resultLink', false);
  }

  // ---- The booth's own share page ----

  const field = (/** @type {string} */ id) => /** @type {HTMLInputElement} */ ($(id));

  /** @param {any} settings */
  function showLocalShare(settings) {
    const select = /** @type {HTMLSelectElement} */ ($('localShareAddress'));
    const addresses = Array.isArray(settings?.addresses) ? settings.addresses : [];
    select.replaceChildren(...addresses.map((/** @type {{interface: string, address: string}} */ entry) => {
      const option = document.createElement('option');
      option.value = entry.address;
      option.textContent = `${entry.address}（${entry.interface}）`;
      return option;
    }));
    if (settings?.address && !addresses.some((/** @type {{address: string}} */ entry) => entry.address === settings.address)) {
      const kept = document.createElement('option');
      kept.value = kept.textContent = String(settings.address);
      select.prepend(kept);
    }
    if (settings?.address) select.value = String(settings.address);
    field('localShareOn').checked = settings?.enabled === true;
    field('localSharePort').value = String(settings?.port || 8080);
    field('localShareSsid').value = String(settings?.ssid || '');
    field('localSharePassword').value = '';
    field('localSharePassword').placeholder = settings?.passwordSaved ? '已保存（留空不变）' : '';
    page.putText('localShareStatus', settings?.running ? `正在 ${settings.address}:${settings.port} 分享` : '未开启');
  }

  async function loadLocalShare() {
    try {
      showLocalShare(await Mirelo.request('/api/share/local'));
    } catch (error) {
      page.putText('localShareStatus', page.messageOf(error));
    }
  }

  async function saveLocalShare() {
    const body = {
      enabled: field('localShareOn').checked,
      address: /** @type {HTMLSelectElement} */ ($('localShareAddress')).value,
      port: Number(field('localSharePort').value) || 8080,
      ssid: field('localShareSsid').value,
      password: field('localSharePassword').value,
    };
    page.setDisabled('saveLocalShare', true);
    try {
      showLocalShare(await Mirelo.request('/api/share/local', { body }));
    } catch (error) {
      page.putText('localShareStatus', page.messageOf(error));
    } finally {
      page.setDisabled('saveLocalShare', false);
    }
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

  /** The guest link of the photo on show. @returns {string} */
  const currentGuestLink = () => (shown && shown.url) || '';

  function wire() {
    const toggle = /** @type {HTMLInputElement} */ ($('resultGuestLink'));
    toggle.checked = showOnResult();
    toggle.addEventListener('change', () => {
      page.writeStorage(SHOW_KEY, toggle.checked ? '1' : '0');
      if (!toggle.checked) page.setHidden('resultLink', true);
      else if (shown && state.frozen) showResultLink(shown);
    });
    $('saveLocalShare').addEventListener('click', () => { saveLocalShare(); });
    const printed = field('printGuestLink');
    printed.addEventListener('change', () => page.writeStorage(markKey(), printed.checked ? '1' : '0'));
    page.on('paper-chosen', () => { printed.checked = markOn(); });
    $('guestLinkCurrent').addEventListener('click', () => {
      if (!shown?.url) return;
      page.actions.showLinkDialog('这张照片的访客二维码', shown.url,
        shown.wifi ? '请先连接展位 Wi-Fi，再扫码查看和保存照片' : '扫码即可查看和保存照片，上传完成前页面会自动刷新');
    });
  }

  function controls() {
    page.setHidden('guestLinkCurrent', !state.frozen || !shown?.url);
  }

  page.feature('guest-link', { wire, start: loadLocalShare, controls });
  page.provide({ shareTokenFor, currentGuestLink, printMark, printMarkReady });
  page.on('shot-taken', ({ index }) => {
    // The first shot of a group reserves its link; a retake keeps it.
    if (index === 0 && !reserving) {
      reserving = reserve();
      prepareMark(reserving);
    }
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
    markFor = null;
    mark = null;
  });
})();
