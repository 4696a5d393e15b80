// ---- Cloud album ------------------------------------------------------------------------------
// The cloud copies the service uploads in the background: the album as the gallery's second
// album, download quotas, the upload status in the footer and the gallery, a manual retry, and
// deleting cloud copies. Local photos are never touched here.
(() => {
  'use strict';
  const page = MireloCamera;
  const { state, $, actions } = page;

  const SYNC_MS = 5000;
  const DELETE_BATCH = 80;
  const GB = 1024 ** 3;
  const MB = 1024 ** 2;

  /** @type {CloudQuota[]} */
  let cloudQuotas = [];
  let cloudLimit = 0;
  /** @type {Record<string, string> | null} event id → name, read once */
  let quotaNames = null;
  let syncUpdate = 0;

  const galleryOpen = () => page.dialogOpen('historyGallery');
  const cloudShown = () => galleryOpen() && state.albumMode === 'cloud';
  const eventScope = () => page.eventMode && /** @type {HTMLSelectElement} */ ($('historyScope')).value === 'event';

  // ---- Album --------------------------------------------------------------------------------
  let reading = false;
  async function loadCloudAlbum() {
    if (reading) return;
    reading = true;
    state.cloudLoading = true;
    state.cloudProblem = '';
    page.setDisabled('refreshCloud', true);
    page.emit('cloud-album-changed', {});
    try {
      const album = await Mirelo.request('/api/cloud/album');
      state.remoteLive = album?.liveShare === true;
      /** @type {any[]} */
      const photos = Array.isArray(album?.photos) ? album.photos : [];
      state.cloudRows = photos.filter((photo) => photo && typeof photo.id === 'string')
        .map((photo) => ({ id: photo.id, eventId: typeof photo.event === 'string' ? photo.event : '', time: String(photo.taken ?? '') }));
      cloudQuotas = Array.isArray(album?.quotas) ? album.quotas : album?.quota ? [album.quota] : [];
      cloudLimit = Number(album?.downloadLimit) || (cloudQuotas.length === 1 ? Number(cloudQuotas[0].total) || 0 : 0);
      if (cloudQuotas.length > 1 && !quotaNames) await readQuotaNames();
      if (state.albumMode === 'cloud') {
        const kept = new Set(state.cloudRows.map((row) => row.id));
        for (const id of [...state.historySelection]) if (!kept.has(id)) state.historySelection.delete(id);
      }
    } catch (error) {
      state.cloudRows = [];
      cloudQuotas = [];
      cloudLimit = 0;
      state.remoteLive = false;
      state.cloudProblem = page.messageOf(error);
    } finally {
      reading = false;
      state.cloudLoading = false;
      page.setDisabled('refreshCloud', false);
      if (cloudShown()) updateCloudQuota();
      page.emit('cloud-album-changed', {});
    }
  }

  async function readQuotaNames() {
    try {
      const summary = await Mirelo.request('/api/state?summary=1');
      /** @type {Record<string, string>} */
      const names = {};
      for (const event of Array.isArray(summary?.events) ? summary.events : []) {
        if (event && typeof event.id === 'string') names[event.id] = String(event.name ?? '');
      }
      quotaNames = names;
    } catch { /* lines then name events by their id */ }
  }

  // ---- Quotas -------------------------------------------------------------------------------
  /** @param {number} value */
  function display(value) {
    const number = Number(value) || 0;
    const [amount, unit] = number >= GB ? [number / GB, ' GB'] : [number / MB, ' MB'];
    return amount.toLocaleString('zh-CN', { maximumFractionDigits: 2 }) + unit;
  }

  /** @param {CloudQuota} quota @param {string} name */
  function quotaText(quota, name) {
    return `${name}原图下载：已用 ${display(quota.used)} / ${display(quota.total)} · 剩余 ${display(quota.remaining)}`;
  }

  /** @param {CloudQuota} quota @param {number} count */
  function quotaName(quota, count) {
    if (count === 1) return '本场';
    if (!quota.event) return '独立拍摄';
    return quotaNames?.[quota.event] || `活动 ${quota.event}`;
  }

  /** @param {HTMLElement} target @param {CloudQuota[]} quotas */
  function drawQuota(target, quotas) {
    target.replaceChildren();
    target.hidden = quotas.length === 0;
    if (quotas.length === 0) return;
    const lines = quotas.filter((quota) => Number(quota.total) > 0).map((quota) => {
      const text = quotaText(quota, quotaName(quota, quotas.length));
      const line = document.createElement('div');
      line.className = 'quotaLine';
      const label = document.createElement('span');
      label.textContent = text;
      const bar = document.createElement('progress');
      bar.max = Number(quota.total);
      bar.value = Math.min(Number(quota.used) || 0, Number(quota.total));
      bar.setAttribute('aria-label', text);
      line.append(label, bar);
      return line;
    });
    if (quotas.length > 1) {
      const group = document.createElement('details');
      group.className = 'quotaGroup';
      const title = document.createElement('summary');
      title.textContent = `每场独立计算下载额度 · ${quotas.length} 场`;
      group.append(title, ...lines);
      target.append(group);
    } else {
      target.append(...lines);
    }
  }

  function updateCloudQuota() {
    const target = $('albumQuota');
    if (state.albumMode !== 'cloud') return;
    if (!eventScope()) {
      drawQuota(target, cloudQuotas);
      return;
    }
    const own = cloudQuotas.find((quota) => quota.event === page.eventId) || cloudQuotas.find((quota) => !quota.event);
    if (own) drawQuota(target, [own]);
    else if (cloudLimit > 0) drawQuota(target, [{ used: 0, total: cloudLimit, remaining: cloudLimit }]);
    else drawQuota(target, []);
  }

  // ---- Upload status ------------------------------------------------------------------------
  async function refreshCloudSync() {
    const generation = ++syncUpdate;
    const scoped = !galleryOpen() || eventScope();
    const path = scoped ? `/api/cloud/sync-status?event=${encodeURIComponent(page.eventId)}` : '/api/cloud/sync-status';
    try {
      const status = await Mirelo.request(path);
      if (generation !== syncUpdate) return;
      showSync(status);
    } catch {
      if (generation !== syncUpdate) return;
      page.putLabel('syncStatus', '云同步状态不可用');
      $('syncStatus').title = '云同步状态不可用';
    }
  }

  /** @param {any} status */
  function showSync(status) {
    const count = (/** @type {string} */ key) => Number(status?.[key]) || 0;
    const shown = count('total') - count('excluded');
    const pieces = [status?.checked ? `已同步 ${count('synced')}/${shown} 张` : `本机 ${count('total')} 张`];
    if (count('waiting')) pieces.push(`等待 ${count('waiting')} 张`);
    if (count('failed')) pieces.push(`失败 ${count('failed')} 张`);
    if (count('excluded')) pieces.push(`不再上传 ${count('excluded')} 张`);
    const issue = typeof status?.issue === 'string' ? status.issue : '';
    if (issue) pieces.push(issue);
    const joined = pieces.join(' · ');
    page.putText('cloudSyncSummary', joined);
    page.setDisabled('retryCloudSync', status?.loggedIn !== true || status?.running === true);
    let footer;
    if (issue) footer = `云同步 · ${status?.loggedIn === true ? '需处理' : '未登录'}`;
    else if (status?.running === true || !status?.checked) footer = '云同步中…';
    else footer = `云 ${count('synced')}/${shown}`;
    page.putLabel('syncStatus', footer);
    $('syncStatus').title = joined;
    $('syncStatus').classList.toggle('attention', Boolean(issue));
  }

  async function retryCloudSync() {
    page.setDisabled('retryCloudSync', true);
    try {
      await Mirelo.request('/api/cloud/sync-retry', { body: {} });
      setTimeout(() => { refreshCloudSync(); }, 250);
    } catch (error) {
      page.fail(error, 'cloud sync retry');
      refreshCloudSync();
    }
  }

  // ---- Deleting -----------------------------------------------------------------------------
  /** @param {string[]} ids */
  async function deleteCloud(ids) {
    if (ids.length === 0) return;
    if (!window.confirm(`删除 ${ids.length} 张云端副本？已分享的链接将不再显示这些照片，本地原照保留。`)) return;
    page.setDisabled('deleteCloudSelection', true);
    page.setDisabled('deleteCloudPhoto', true);
    let total = 0;
    /** @type {string[]} */
    const done = [];
    try {
      for (let at = 0; at < ids.length; at += DELETE_BATCH) {
        const batch = ids.slice(at, at + DELETE_BATCH);
        const reply = await Mirelo.request('/api/cloud/delete', { body: { ids: batch } });
        total += Number(reply?.deleted) || 0;
        done.push(...batch);
      }
      page.emit('cloud-deleted', { ids: done });
      page.notice(`已删除 ${total} 张云端副本。本地照片仍保留。`);
    } catch (error) {
      if (done.length) page.emit('cloud-deleted', { ids: done });
      page.fail(error, 'cloud delete');
    } finally {
      page.setDisabled('deleteCloudPhoto', false);
      await loadCloudAlbum();
    }
  }

  page.feature('cloud', {
    wire() {
      $('retryCloudSync').addEventListener('click', retryCloudSync);
      $('refreshCloud').addEventListener('click', () => { loadCloudAlbum(); });
      page.on('album-shown', ({ album }) => {
        if (album !== 'cloud') return;
        updateCloudQuota();
        loadCloudAlbum();
        refreshCloudSync();
      });
      page.on('scope-changed', () => {
        updateCloudQuota();
        if (state.albumMode === 'cloud') refreshCloudSync();
      });
      $('syncStatus').addEventListener('click', () => {
        actions.openHistoryGallery('cloud').catch((error) => page.fail(error, 'cloud album'));
      });
    },
    start() {
      setInterval(() => { refreshCloudSync(); }, SYNC_MS);
      return refreshCloudSync();
    },
  });
  page.provide({ deleteCloud, drawQuota });
})();
