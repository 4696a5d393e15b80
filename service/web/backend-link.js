'use strict';
// The home page's link to a backend: its address and sync key, a trial of both that stores
// nothing, and the link's state with the time of the last download. Connecting tries the
// settings first, so a wrong key or address is refused before anything is stored (the sync
// itself stores them before it exchanges anything). The key is a secret: the service never gives
// it back, and its field is emptied once the key is stored.
(() => {
  /** @typedef {{keySaved: boolean, pending: number, server: string, synced: string}} LinkState */

  const FAILED = '请求失败';

  /** @param {string} id */
  const $ = (id) => /** @type {HTMLElement} */ (document.getElementById(id));
  const dialog = /** @type {HTMLDialogElement} */ ($('backendLink'));
  const form = /** @type {HTMLFormElement} */ ($('backendLinkForm'));
  const stateLine = $('backendLinkState');
  const statusLine = $('backendLinkStatus');
  const serverField = /** @type {HTMLInputElement} */ ($('backendServer'));
  const keyField = /** @type {HTMLInputElement} */ ($('backendKey'));
  const buttons = /** @type {HTMLButtonElement[]} */ ([$('backendTest'), $('backendConnect')]);

  /** @type {LinkState | null} */
  let stored = null;
  let busy = false;

  /** @param {string} text */
  function showStatus(text) {
    statusLine.textContent = text;
  }

  /** An RFC 3339 time as the local day and minute ("2025-03-09 18:05"); empty when unreadable. @param {string} text */
  function localMinute(text) {
    const time = new Date(text);
    if (!text || Number.isNaN(time.getTime())) return '';
    /** @param {number} n */
    const two = (n) => String(n).padStart(2, '0');
    return `${time.getFullYear()}-${two(time.getMonth() + 1)}-${two(time.getDate())} ${two(time.getHours())}:${two(time.getMinutes())}`;
  }

  /** @param {LinkState} state */
  function showState(state) {
    stored = state;
    const linked = Boolean(state.server && state.synced);
    let text = '未连接后台。';
    if (linked) text = `已连接 ${state.server} · 上次同步：${localMinute(state.synced)}`;
    else if (state.server) text = `已保存地址 ${state.server}，尚未同步成功。`;
    if (state.server && state.pending > 0) text += ` · ${state.pending} 张照片待上传`;
    stateLine.textContent = text;
    stateLine.dataset.linked = linked ? 'yes' : 'no';
    keyField.placeholder = state.keySaved ? '已保存；留空沿用，输入新密钥即更换' : '后台页面显示的同步密钥';
  }

  async function loadState() {
    showState(await Mirelo.request('/api/link', { fallback: FAILED }));
  }

  /**
   * What to send: the stored settings ({}) when the address is the stored one and no new key is
   * typed, otherwise the address and key as entered. Null when there is no address.
   * @returns {{server?: string, token?: string} | null}
   */
  function settings() {
    const server = serverField.value.trim().replace(/\/+$/, '');
    const token = keyField.value;
    if (!server) return null;
    if (stored?.keySaved && !token && server === stored.server) return {};
    return { server, token };
  }

  /** Runs one action at a time, with the buttons disabled and its failure in plain words. @param {() => Promise<void>} work */
  async function run(work) {
    if (busy) return;
    busy = true;
    for (const button of buttons) button.disabled = true;
    try {
      await work();
    } catch (error) {
      showStatus(Mirelo.messageOf(error, FAILED));
    } finally {
      busy = false;
      for (const button of buttons) button.disabled = false;
    }
  }

  /** @param {{server?: string, token?: string}} body @returns {Promise<number>} the backend's events */
  async function trial(body) {
    const answer = await Mirelo.request('/api/link/test', { body, fallback: FAILED });
    return answer.events;
  }

  $('backendTest').addEventListener('click', () => run(async () => {
    const body = settings();
    if (!body) { showStatus('请填写后台地址。'); return; }
    showStatus('正在测试连接…');
    const events = await trial(body);
    showStatus(`连接成功：后台有 ${events} 个活动。点“连接并同步”保存并下载。`);
  }));

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    run(async () => {
      const body = settings();
      if (!body) { showStatus('请填写后台地址。'); return; }
      showStatus('正在测试连接…');
      await trial(body);
      showStatus('正在同步…');
      try {
        const answer = await Mirelo.request('/api/sync', { body, fallback: FAILED });
        keyField.value = '';
        showStatus(`已连接后台：下载 ${answer.events} 个活动，上传 ${answer.uploaded} 张照片。`);
        // The downloaded events replace this machine's list.
        document.dispatchEvent(new CustomEvent('mirelo-events-changed'));
      } finally {
        // A sync that failed after storing the settings shows them too.
        await loadState().catch(() => {});
      }
    });
  });

  $('backendLinkOpen').addEventListener('click', () => {
    showStatus('');
    serverField.value = '';
    keyField.value = '';
    dialog.showModal();
    run(async () => {
      await loadState();
      // What the operator typed meanwhile stays.
      if (!serverField.value) serverField.value = stored?.server ?? '';
    });
  });
  $('backendLinkClose').addEventListener('click', () => dialog.close());
})();
