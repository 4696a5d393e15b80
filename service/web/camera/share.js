// ---- Download codes ---------------------------------------------------------------------------
// The share dialog: a cloud link with its QR code for one photo, or the organiser's protected
// live album of the whole event. Copying and revoking the link. The administrator password goes
// out in the one request that needs it and is kept nowhere; the access code is shown only here.
(() => {
  'use strict';
  const page = MireloCamera;
  const { state, $, actions } = page;

  const SHARE_ENDPOINT = '/api/cloud/share';
  const LIVE_ENDPOINT = '/api/cloud/live-share';

  /** @typedef {{url: string, expires: number, count: number, live: boolean, accessCode: string,
   *   quotas?: CloudQuota[], quota?: CloudQuota}} Share */

  /** @type {Share | null} */
  let shareInfo = null;
  let shareGeneration = 0;
  const shareDialog = page.modal('shareDialog', closeShare);
  const liveAuth = page.modal('liveAuth', () => closeLiveAuth(true));

  const password = () => /** @type {HTMLInputElement} */ ($('adminProof'));
  const eventScope = () => page.eventMode && /** @type {HTMLSelectElement} */ ($('historyScope')).value === 'event';

  /** @param {string} text */
  const showStatus = (text) => page.putText('shareStatus', text);

  function hideAccessCode() {
    page.putText('shareAccessCode', '');
    page.setHidden('shareAccess', true);
  }

  /**
   * @param {string} title @param {() => Promise<object> | object} request @param {string} [endpoint]
   */
  async function openShare(title, request, endpoint = SHARE_ENDPOINT) {
    const generation = ++shareGeneration;
    shareInfo = null;
    page.putText('shareTitle', title);
    const qr = /** @type {HTMLImageElement} */ ($('shareQR'));
    qr.hidden = true;
    qr.removeAttribute('src');
    // The frame turns while the code is on its way; a refusal stops it, whoever refused.
    const frame = /** @type {HTMLElement} */ (qr.parentElement);
    frame.classList.remove('stopped');
    page.setHidden('shareQuota', true);
    page.setHidden('shareActions', true);
    hideAccessCode();
    shareDialog.show();
    $('closeShare').focus();
    showStatus('正在准备二维码…');
    const live = endpoint === LIVE_ENDPOINT;
    try {
      const body = await request();
      if (generation !== shareGeneration) return;
      const reply = await Mirelo.request(endpoint, { body });
      if (live && (reply?.live !== true || !reply?.accessCode)) throw new Error('服务器未返回受保护的主办方相册');
      if (generation !== shareGeneration) return;
      if (typeof reply?.url !== 'string' || !reply.url) throw new Error('操作失败');
      const share = /** @type {Share} */ (reply);
      shareInfo = share;
      page.setHidden('shareActions', false);
      if (live) {
        page.putText('shareAccessCode', String(share.accessCode));
        page.setHidden('shareAccess', false);
      }
      const code = await Mirelo.shell({ action: 'shareQRCode', url: share.url });
      if (generation !== shareGeneration) return;
      qr.src = `data:image/png;base64,${code?.png ?? ''}`;
      qr.hidden = false;
      const expires = new Date(Number(share.expires) * 1000).toLocaleDateString('zh-CN');
      showStatus(live
        ? `当前已同步 ${share.count} 张 · 后续同步的照片自动加入 · ${expires} 到期`
        : `持码者可查看本次分享的 ${share.count} 张照片 · ${expires} 到期`);
      actions.drawQuota($('shareQuota'), Array.isArray(share.quotas) ? share.quotas : share.quota ? [share.quota] : []);
    } catch (error) {
      if (generation !== shareGeneration) return;
      frame.classList.add('stopped');
      showStatus(page.messageOf(error));
    }
  }

  /**
   * The dialog with a guest link's QR code, drawn by the service: shown at once, no request first.
   * @param {string} title @param {string} url @param {string} status
   */
  function showLinkDialog(title, url, status) {
    shareGeneration++;
    shareInfo = null;
    page.putText('shareTitle', title);
    page.setHidden('shareQuota', true);
    page.setHidden('shareActions', true);
    hideAccessCode();
    const qr = /** @type {HTMLImageElement} */ ($('shareQR'));
    /** @type {HTMLElement} */ (qr.parentElement).classList.add('stopped');
    qr.src = `/api/share/qr?text=${encodeURIComponent(url)}`;
    qr.dataset.url = url;
    qr.hidden = false;
    shareDialog.show();
    $('closeShare').focus();
    showStatus(status);
  }

  function closeShare() {
    shareGeneration++;
    shareInfo = null;
    shareDialog.hide();
    const codeShown = !$('shareAccess').hidden;
    hideAccessCode();
    if (codeShown) $('liveShareAlbum').focus();
  }

  async function copyShare() {
    if (!shareInfo) return;
    try {
      await Mirelo.shell({ action: 'copyShareURL', url: shareInfo.url });
      page.notice('已复制分享链接');
    } catch (error) {
      page.fail(error, 'share link copy');
    }
  }

  async function revokeShare() {
    if (!shareInfo) return;
    if (!window.confirm('撤销此链接？已经下载的照片无法收回。')) return;
    try {
      const token = new URL(shareInfo.url).pathname.split('/').filter(Boolean).pop() || '';
      await Mirelo.request('/api/cloud/revoke', { body: { token } });
      closeShare();
      page.notice('分享链接已撤销');
    } catch (error) {
      page.fail(error, 'share link revoke');
    }
  }

  // ---- Live album for the organiser ---------------------------------------------------------
  function liveAllowed() {
    return state.remoteLive && page.dialogOpen('historyGallery') && state.albumMode === 'cloud' && eventScope();
  }

  function openLiveAuth() {
    const button = /** @type {HTMLButtonElement} */ ($('liveShareAlbum'));
    if (button.hidden || button.disabled) return;
    password().value = '';
    liveAuth.show();
    password().focus();
  }

  function closeLiveAuth(restoreFocus = true) {
    password().value = '';
    liveAuth.hide();
    if (restoreFocus) $('liveShareAlbum').focus();
  }

  /** @param {SubmitEvent} event */
  function verifyLive(event) {
    event.preventDefault();
    const adminPassword = password().value;
    if (!liveAllowed() || !adminPassword) return;
    closeLiveAuth(false);
    const body = { event: page.eventId, adminPassword };
    openShare('主办方实时相册', () => body, LIVE_ENDPOINT);
  }

  page.feature('share', {
    wire() {
      $('closeShare').addEventListener('click', closeShare);
      $('copyShare').addEventListener('click', copyShare);
      $('revokeShare').addEventListener('click', revokeShare);
      $('liveShareAlbum').addEventListener('click', openLiveAuth);
      $('closeLiveAuth').addEventListener('click', () => closeLiveAuth(true));
      $('liveAuthForm').addEventListener('submit', verifyLive);
    },
  });
  page.provide({ openShareDialog: openShare, showLinkDialog });
})();
