// ---- Photo history gallery --------------------------------------------------------------------
// The history button with the latest photo, and the full-window gallery of the local photos and
// their cloud copies: scope and size, selection, drawing in steps of 100, and export through the
// desktop shell. The cloud feature reads the cloud album; the viewer shows single photos.
(() => {
  'use strict';
  const page = MireloCamera;
  const { state, $, actions } = page;

  const STEP = 100;
  const SCALE_KEY = 'mirelo-history-scale';
  const SCALES = ['100', '125', '150'];

  /** @type {HistoryPhoto[]} local photos, newest first */
  let historyRows = [];
  // How many cards of the album shown are drawn.
  let historyLimit = STEP;

  const scopeSelect = () => /** @type {HTMLSelectElement} */ ($('historyScope'));
  const scaleSelect = () => /** @type {HTMLSelectElement} */ ($('historyScale'));
  const gallery = page.modal('historyGallery', closeHistory);
  const galleryOpen = () => gallery.open;
  const cloudAlbum = () => state.albumMode === 'cloud';
  /** In event mode with scope `event`, only the current event's photos count. */
  const eventScope = () => page.eventMode && scopeSelect().value === 'event';

  /** @param {string} id */
  const previewURL = (id) => cloudAlbum()
    ? `/api/cloud/preview?id=${encodeURIComponent(id)}`
    : `/api/history/preview/${encodeURIComponent(id)}`;

  /** A photo's card picture: its preview, loaded once scrolled near. @param {HistoryPhoto} row */
  function thumbnail(row) {
    const image = document.createElement('img');
    image.loading = 'lazy';
    image.decoding = 'async';
    image.alt = '';
    image.src = previewURL(row.id);
    return image;
  }

  /** An animation's card picture: its video playing, muted and looped, over its poster. @param {HistoryPhoto} row */
  function playing(row) {
    const video = document.createElement('video');
    video.muted = true;
    video.loop = true;
    video.autoplay = true;
    video.playsInline = true;
    video.preload = 'metadata';
    video.poster = previewURL(row.id);
    video.src = `/api/history/image/${encodeURIComponent(String(row.media))}`;
    return video;
  }

  // ---- History button -----------------------------------------------------------------------
  /** Reads the history; a failure reaches the caller. */
  async function loadHistory() {
    const rows = await Mirelo.request('/api/history');
    historyRows = Array.isArray(rows) ? rows.filter((row) => row && typeof row.id === 'string') : [];
    const counted = page.eventMode ? historyRows.filter((row) => row.eventId === page.eventId) : historyRows;
    page.putText('historyCount', String(counted.length));
    const thumb = $('historyThumb');
    let preview = /** @type {HTMLImageElement | null} */ ($('latestHistoryPreview'));
    if (!preview) {
      preview = document.createElement('img');
      preview.id = 'latestHistoryPreview';
      preview.alt = '';
      thumb.append(preview);
    }
    const latest = counted[0];
    const source = latest ? `/api/history/preview/${encodeURIComponent(latest.id)}` : '';
    if (latest && preview.getAttribute('src') !== source) preview.src = source;
    preview.hidden = !latest;
    for (const child of thumb.children) if (child !== preview) /** @type {HTMLElement} */ (child).hidden = Boolean(latest);
    if (galleryOpen()) renderHistoryGallery();
  }

  /** The history button after start-up and after every save; a failure is a notice. */
  async function refreshHistory() {
    try {
      await loadHistory();
    } catch (error) {
      page.fail(error, 'history');
    }
  }

  // ---- Opening, albums and scope ------------------------------------------------------------
  /** @param {string} album */
  async function openHistoryGallery(album = 'local') {
    actions.stopCountdown();
    const scope = scopeSelect();
    const choices = page.eventMode ? [['event', '当前活动'], ['all', '全部照片']] : [['all', '全部照片']];
    scope.replaceChildren(...choices.map(([value, label]) => {
      const element = document.createElement('option');
      element.value = value;
      element.textContent = label;
      return element;
    }));
    scope.value = choices[0][0];
    await loadHistory();
    gallery.show();
    setAlbum(album === 'cloud' ? 'cloud' : 'local');
    $('historyScroll').scrollTop = 0;
    $('backHistory').focus();
  }

  function closeHistory() {
    gallery.hide();
    $('openHistory').focus();
  }

  /** Resets what depends on the rows shown: limit, selection and the status line. */
  function resetView() {
    historyLimit = STEP;
    state.historySelection.clear();
    page.putText('historyExportStatus', '');
  }

  /** @param {string} mode */
  function setAlbum(mode) {
    state.albumMode = mode;
    const cloud = cloudAlbum();
    $('localAlbumTab').setAttribute('aria-pressed', String(!cloud));
    $('cloudAlbumTab').setAttribute('aria-pressed', String(cloud));
    page.putText('albumHint', cloud ? '测试版已开通 · 登录后自动备份，删除只影响云端' : '本机保留所有已完成的照片');
    page.setHidden('cloudSyncPanel', !cloud);
    page.setHidden('deleteCloudSelection', !cloud);
    page.setHidden('refreshCloud', !cloud);
    $('exportAll').classList.toggle('primary', !cloud);
    resetView();
    renderHistoryGallery();
    page.emit('album-shown', { album: state.albumMode });
  }

  function changeScope() {
    resetView();
    renderHistoryGallery();
    page.emit('scope-changed', {});
  }

  function applyScale() {
    const percent = Number(scaleSelect().value) || 150;
    $('historyGrid').style.setProperty('--card', `${Math.round(124 * percent / 100)}px`);
  }

  function changeScale() {
    applyScale();
    page.writeStorage(SCALE_KEY, scaleSelect().value);
  }

  /** The rows of the album and scope shown. */
  function albumRows() {
    const rows = cloudAlbum() ? state.cloudRows : historyRows;
    return eventScope() ? rows.filter((row) => (row.eventId || '') === page.eventId) : rows;
  }

  // ---- Drawing ------------------------------------------------------------------------------
  /** @param {HistoryPhoto} row @param {number} index */
  function card(row, index) {
    const element = document.createElement('div');
    element.className = 'historyCard';
    element.dataset.id = row.id;
    const selected = state.historySelection.has(row.id);
    element.classList.toggle('selected', selected);
    element.classList.toggle('offWall', Boolean(row.hidden));
    const tick = document.createElement('input');
    tick.type = 'checkbox';
    tick.className = 'historyTick';
    tick.checked = selected;
    tick.setAttribute('aria-label', `选择第 ${index + 1} 张照片`);
    tick.addEventListener('change', () => {
      if (tick.checked) state.historySelection.add(row.id);
      else state.historySelection.delete(row.id);
      element.classList.toggle('selected', tick.checked);
      historySelectionState();
    });
    const open = document.createElement('button');
    open.type = 'button';
    open.className = 'photoOpen';
    open.setAttribute('aria-label', `查看第 ${index + 1} 张照片`);
    open.append(row.media && !cloudAlbum() ? playing(row) : thumbnail(row));
    const cloud = cloudAlbum();
    open.addEventListener('click', () => actions.openViewer(albumRows(), index, cloud, open));
    element.append(open, tick);
    return element;
  }

  function emptyText() {
    if (cloudAlbum()) {
      if (state.cloudProblem) return state.cloudProblem;
      return state.cloudLoading ? '正在读取云端照片…' : '这个范围还没有已同步的照片。';
    }
    return eventScope() ? '当前活动还没有照片。旧照片可在「全部照片」查看。' : '完成拍摄后，照片会自动保存在这里。';
  }

  function renderHistoryGallery() {
    const rows = albumRows();
    const grid = $('historyGrid');
    if (rows.length === 0) {
      const empty = document.createElement('p');
      empty.className = 'galleryEmpty';
      empty.textContent = emptyText();
      grid.replaceChildren(empty);
    } else {
      const drawn = rows.slice(0, historyLimit);
      grid.replaceChildren(...drawn.map((row, index) => card(row, index)));
    }
    page.putText('historyTotal', `${rows.length} 张`);
    page.setHidden('moreHistory', rows.length <= historyLimit);
    historySelectionState();
  }

  /** The next 100 cards, added below the ones drawn. */
  function showMore() {
    const rows = albumRows();
    const grid = $('historyGrid');
    const from = grid.querySelectorAll('.historyCard').length;
    historyLimit += STEP;
    grid.append(...rows.slice(from, historyLimit).map((row, offset) => card(row, from + offset)));
    page.setHidden('moreHistory', rows.length <= historyLimit);
  }

  function historySelectionState() {
    const rows = albumRows();
    const count = state.historySelection.size;
    page.putText('historySelectedCount', `已选择 ${count} 张`);
    page.setDisabled('selectAllHistory', rows.length === 0);
    page.setDisabled('exportSelected', count === 0);
    page.setDisabled('deleteCloudSelection', count === 0);
    page.setDisabled('exportAll', rows.length === 0);
    // The organiser's live album: the cloud album of this event only.
    const liveShown = cloudAlbum() && eventScope();
    page.setHidden('liveShareAlbum', !liveShown);
    page.setDisabled('liveShareAlbum', state.cloudLoading || !state.remoteLive);
    page.setHidden('liveShareHint', !(liveShown && !state.remoteLive && !state.cloudLoading && !state.cloudProblem));
  }

  function selectAll() {
    const rows = albumRows();
    if (state.historySelection.size === rows.length) state.historySelection.clear();
    else state.historySelection = new Set(rows.map((row) => row.id));
    renderHistoryGallery();
  }

  // ---- Export -------------------------------------------------------------------------------
  /** @param {string[]} ids @param {HTMLElement | null} status @param {boolean} cloud */
  async function exportPhotoIDs(ids, status, cloud) {
    const result = await Mirelo.shell({ action: 'exportPhotos', photoIds: ids, cloud: Boolean(cloud) });
    const failures = Array.isArray(result?.failures) ? result.failures : [];
    let message;
    if (result?.cancelled === true) {
      message = '已取消导出，原照片仍保留。';
    } else {
      message = `已导出 ${result?.exported ?? 0} 张，已存在 ${result?.skipped ?? 0} 张` +
        (failures.length ? `；失败 ${failures.length} 张` : '') + '。';
    }
    if (status) status.textContent = message;
    else page.notice(message);
    if (result?.cancelled !== true && failures.length) page.notice(failures.slice(0, 3).join('\n'));
  }

  /** @param {boolean} all */
  async function exportHistory(all) {
    const ids = all ? albumRows().map((row) => row.id) : [...state.historySelection];
    if (ids.length === 0) return;
    const status = $('historyExportStatus');
    page.setDisabled(all ? 'exportAll' : 'exportSelected', true);
    status.textContent = '请选择导出文件夹…';
    try {
      await exportPhotoIDs(ids, status, cloudAlbum());
    } catch (error) {
      status.textContent = page.messageOf(error);
    } finally {
      historySelectionState();
    }
  }

  page.feature('gallery', {
    wire() {
      const stored = page.readStorage(SCALE_KEY);
      scaleSelect().value = stored && SCALES.includes(stored) ? stored : '150';
      applyScale();
      $('openHistory').addEventListener('click', () => {
        openHistoryGallery('local').catch((error) => page.fail(error, 'history'));
      });
      $('closeHistory').addEventListener('click', closeHistory);
      $('backHistory').addEventListener('click', closeHistory);
      $('localAlbumTab').addEventListener('click', () => setAlbum('local'));
      $('cloudAlbumTab').addEventListener('click', () => setAlbum('cloud'));
      scopeSelect().addEventListener('change', changeScope);
      scaleSelect().addEventListener('change', changeScale);
      $('selectAllHistory').addEventListener('click', selectAll);
      $('moreHistory').addEventListener('click', showMore);
      $('exportAll').addEventListener('click', () => exportHistory(true));
      $('exportSelected').addEventListener('click', () => exportHistory(false));
      $('deleteCloudSelection').addEventListener('click', () => actions.deleteCloud([...state.historySelection]));
    },
  });
  page.provide({
    openHistoryGallery, exportPhotoIDs,
  });
  page.on('ready', () => { refreshHistory(); });
  page.on('cloud-album-changed', () => { if (galleryOpen() && cloudAlbum()) renderHistoryGallery(); });
  page.on('photo-saved', () => { refreshHistory(); });
  page.on('photo-hidden', () => { refreshHistory(); });
})();
