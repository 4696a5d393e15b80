// ---- Photo viewer -----------------------------------------------------------------------------
// One photo of the gallery at full size, with its neighbours one arrow key away and the tools for
// that photo: print, export, cloud download code, hiding a local photo from the wall's slideshow
// and, for cloud copies, deletion. The list is the
// one the gallery showed when the viewer opened; photos saved meanwhile do not shift it.
(() => {
  'use strict';
  const page = MireloCamera;
  const { $, actions } = page;

  /** @type {HistoryPhoto[]} */
  let viewerRows = [];
  let viewerIndex = 0;
  let viewerPhotoId = '';
  let viewerCloud = false;
  /** @type {HTMLElement | null} */
  let viewerOrigin = null;

  const viewer = page.modal('viewer', closeViewer);
  const viewerOpen = () => viewer.open;

  /** @param {string} time */
  function timeText(time) {
    const date = new Date(time);
    return Number.isNaN(date.getTime()) ? '' : date.toLocaleString('zh-CN');
  }

  /** @param {HistoryPhoto[]} rows @param {number} index @param {boolean} cloud @param {HTMLElement | null} origin */
  function openViewer(rows, index, cloud, origin) {
    viewerRows = rows.slice();
    viewerCloud = Boolean(cloud);
    viewerOrigin = origin;
    viewer.show();
    showViewerAt(index);
    $('closeViewer').focus();
  }

  /** @param {number} index */
  function showViewerAt(index) {
    if (index < 0 || index >= viewerRows.length) return;
    viewerIndex = index;
    const photo = viewerRows[index];
    viewerPhotoId = photo.id;
    const image = /** @type {HTMLImageElement} */ ($('historyImage'));
    image.src = viewerCloud
      ? `/api/cloud/image?id=${encodeURIComponent(photo.id)}`
      : `/api/history/image/${encodeURIComponent(photo.id)}`;
    image.alt = `第 ${index + 1} 张照片`;
    // An animation plays over its poster, muted and looped; the poster is what prints.
    const video = /** @type {HTMLVideoElement} */ ($('historyVideo'));
    const media = !viewerCloud && photo.media ? `/api/history/image/${encodeURIComponent(photo.media)}` : '';
    video.hidden = !media;
    if (media) {
      video.muted = true;
      video.src = media;
      video.play().catch(() => { /* the poster stays on show */ });
    } else if (video.hasAttribute('src')) {
      video.removeAttribute('src');
      video.load();
    }
    page.putText('viewerCaption', `${viewerCloud ? '云端副本' : '本地照片'} · ${timeText(photo.time)}`);
    page.putText('viewerIndex', `${index + 1} / ${viewerRows.length}`);
    page.setDisabled('viewerPrevious', index === 0);
    page.setDisabled('viewerNext', index === viewerRows.length - 1);
    page.setHidden('deleteCloudPhoto', !viewerCloud);
    page.setDisabled('deleteCloudPhoto', false);
    page.setHidden('hideHistoryPhoto', viewerCloud);
    page.setDisabled('hideHistoryPhoto', false);
    page.putLabel('hideHistoryPhoto', photo.hidden ? '取消隐藏' : '隐藏');
    showLinkState(viewerCloud ? '' : photo.id);
  }

  /** What became of the guest link of the local photo `id`: uploaded, and opened how often. @param {string} id */
  async function showLinkState(id) {
    page.setHidden('viewerShare', true);
    if (!id) return;
    try {
      const link = await Mirelo.request(`/api/share/state?photo=${encodeURIComponent(id)}`);
      if (viewerPhotoId !== id || !link?.token) return;
      const views = Number(link.views || 0) + Number(link.localViews || 0);
      const parts = ['访客链接', !link.linked ? '本机分享' : link.uploaded ? '已上传' : '等待上传'];
      parts.push(views ? `已打开 ${views} 次` : '尚未打开');
      page.putText('viewerShare', parts.join(' · '));
      page.setHidden('viewerShare', false);
    } catch {
      // The link's state is a courtesy; the photo itself is on show.
    }
  }

  /** Takes the shown photo off the wall, or puts it back. */
  async function toggleHidden() {
    const photo = viewerRows[viewerIndex];
    if (!photo || viewerCloud) return;
    const hidden = !photo.hidden;
    page.setDisabled('hideHistoryPhoto', true);
    try {
      await Mirelo.request(`/api/history/hidden/${encodeURIComponent(photo.id)}?hidden=${hidden ? 1 : 0}`, { method: 'POST' });
      photo.hidden = hidden;
      page.emit('photo-hidden', { id: photo.id, hidden });
    } finally {
      if (viewerRows[viewerIndex] === photo) showViewerAt(viewerIndex);
    }
  }

  function closeViewer() {
    viewer.hide();
    /** @type {HTMLVideoElement} */ ($('historyVideo')).pause();
    const back = viewerOrigin && viewerOrigin.isConnected ? viewerOrigin : $('backHistory');
    back.focus();
  }

  /** @param {any} error */
  const failed = (error) => page.fail(error, 'viewer');

  /** @param {KeyboardEvent} event */
  function onKey(event) {
    if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
    if (event.altKey || event.metaKey || event.ctrlKey || !viewerOpen()) return;
    if (['printDialog', 'shareDialog', 'liveAuth'].some(page.dialogOpen)) return;
    event.preventDefault();
    showViewerAt(viewerIndex + (event.key === 'ArrowLeft' ? -1 : 1));
  }

  page.feature('viewer', {
    wire() {
      $('closeViewer').addEventListener('click', closeViewer);
      $('viewerPrevious').addEventListener('click', () => showViewerAt(viewerIndex - 1));
      $('viewerNext').addEventListener('click', () => showViewerAt(viewerIndex + 1));
      $('printHistoryPhoto').addEventListener('click', () => {
        actions.openPrintDialog(viewerPhotoId, viewerCloud).catch(failed);
      });
      $('downloadHistory').addEventListener('click', () => {
        actions.exportPhotoIDs([viewerPhotoId], null, viewerCloud).catch(failed);
      });
      $('shareHistoryPhoto').addEventListener('click', () => {
        const body = { photo: viewerPhotoId, copy: !viewerCloud };
        actions.openShareDialog('这张照片的下载码', () => body).catch(failed);
      });
      $('hideHistoryPhoto').addEventListener('click', () => { toggleHidden().catch(failed); });
      $('deleteCloudPhoto').addEventListener('click', () => {
        if (viewerCloud) actions.deleteCloud([viewerPhotoId]).catch(failed);
      });
      document.addEventListener('keydown', onKey);
    },
  });
  page.provide({ openViewer });
  page.on('cloud-deleted', ({ ids }) => {
    if (viewerOpen() && viewerCloud && ids.includes(viewerPhotoId)) closeViewer();
  });
})();
