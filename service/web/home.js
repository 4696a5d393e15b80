'use strict';
// The home page: the sign-in entry screen, the account, and the list of events to shoot.
(() => {
  // The account field's preset, and the name shown when a signed-in answer carries none.
  const DEFAULT_ACCOUNT = 'admin';
  const OFFLINE_KEY = 'mirelo-offline-entry';

  /**
   * @typedef {{id: string, name: string}} DesignRef
   * @typedef {{id: string, name: string, date: string, status?: string, archived?: boolean, designs?: DesignRef[]}} OrderRef
   * @typedef {{id: string, name: string, date: string, paperCount: number, historyCount: number}} EventSummary
   * @typedef {{id: string, name: string, date: string, archived: boolean, designs: DesignRef[] | null}} Activity
   *   `designs` is null for an event that only exists on this machine.
   * @typedef {{loggedIn?: boolean, orders?: OrderRef[] | null, user?: string}} AccountAnswer
   */

  /** @type {OrderRef[]} */
  let cloud = [];
  /** @type {Map<string, EventSummary>} */
  let cached = new Map();
  let signedIn = false;
  let user = '';
  let forceEntry = new URLSearchParams(location.search).get('account') === 'login';
  let signingIn = false;

  /** @param {string} id */
  const $ = (id) => /** @type {HTMLElement} */ (document.getElementById(id));
  const entryScreen = $('entryScreen');
  const entryCard = $('entryCard');
  const entryLogo = /** @type {HTMLImageElement} */ ($('entryLogo'));
  const entryStatus = $('entryStatus');
  const loginForm = /** @type {HTMLFormElement} */ ($('login'));
  const usernameField = /** @type {HTMLInputElement} */ ($('username'));
  const passwordField = /** @type {HTMLInputElement} */ ($('password'));
  const loginButton = /** @type {HTMLButtonElement} */ ($('loginButton'));
  const offlineButton = /** @type {HTMLButtonElement} */ ($('useOffline'));
  const dashboard = $('dashboardScroll');
  const identity = $('identity');
  const accountButton = /** @type {HTMLButtonElement} */ ($('accountAction'));
  const refreshButton = /** @type {HTMLButtonElement} */ ($('refresh'));
  const statusLine = $('status');
  const counts = $('counts');
  const search = /** @type {HTMLInputElement} */ ($('orderSearch'));
  const list = $('orders');

  // ---- Service and shell ------------------------------------------------------------------------

  // The home page's own text for a failure that carries none.
  const FAILED = '请求失败';

  /** @param {unknown} error */
  const messageOf = (error) => Mirelo.messageOf(error, FAILED);

  /** @param {string} text */
  function showStatus(text) {
    statusLine.textContent = text;
  }

  // ---- Offline choice ---------------------------------------------------------------------------
  // Kept across starts, so that a booth that starts again opens the dashboard, not the sign-in
  // card: by the desktop shell (in its settings), in a browser in local storage.

  async function offlineChosen() {
    if (Mirelo.inShell) {
      try {
        return (await Mirelo.shell({ action: 'offlineEntry' }))?.offline === true;
      } catch { /* then the page's own storage tells */ }
    }
    try {
      return localStorage.getItem(OFFLINE_KEY) === 'yes';
    } catch {
      return false;
    }
  }

  /** @param {boolean} chosen */
  function rememberOffline(chosen) {
    if (Mirelo.inShell) Mirelo.shell({ action: 'offlineEntry', chosen }).catch(() => {});
    try {
      if (chosen) localStorage.setItem(OFFLINE_KEY, 'yes');
      else localStorage.removeItem(OFFLINE_KEY);
    } catch { /* offline then counts as not chosen */ }
  }

  // ---- Entry screen -----------------------------------------------------------------------------

  const reducedMotion = () => matchMedia('(prefers-reduced-motion: reduce)').matches;

  /** @param {() => void} then */
  function afterTwoFrames(then) {
    requestAnimationFrame(() => requestAnimationFrame(then));
  }

  function focusAccountField() {
    const active = document.activeElement;
    if (!entryScreen.hidden && (!active || active === document.body)) usernameField.focus({ preventScroll: true });
  }

  function reveal() {
    if (entryScreen.hidden || entryScreen.classList.contains('reveal-entry')) return;
    entryScreen.classList.add('reveal-entry');
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      entryCard.removeEventListener('transitionend', onEnd);
      entryCard.inert = false;
      focusAccountField();
    };
    /** @param {TransitionEvent} event */
    const onEnd = (event) => {
      if (event.target === entryCard && event.propertyName === 'transform') finish();
    };
    if (reducedMotion()) {
      finish();
      return;
    }
    entryCard.addEventListener('transitionend', onEnd);
    setTimeout(finish, 620);
  }

  function showEntry() {
    dashboard.hidden = true;
    passwordField.value = '';
    entryStatus.textContent = '';
    const revealed = entryScreen.classList.contains('reveal-entry');
    entryScreen.hidden = false;
    if (revealed) usernameField.focus({ preventScroll: true });
    else reveal();
  }

  function showDashboard() {
    entryScreen.hidden = true;
    dashboard.hidden = false;
    if (forceEntry) {
      history.replaceState(history.state, '', '/');
      forceEntry = false;
    }
  }

  // ---- Account ----------------------------------------------------------------------------------

  /**
   * @param {AccountAnswer} answer
   * @param {boolean} isSignedIn
   */
  function showCloud(answer, isSignedIn) {
    signedIn = isSignedIn;
    cloud = signedIn && Array.isArray(answer.orders) ? answer.orders : [];
    refreshButton.hidden = !signedIn;
    if (signedIn) user = answer.user || DEFAULT_ACCOUNT;
    identity.textContent = signedIn ? `Norvane · ${user}` : '离线使用';
    identity.classList.toggle('isSignedIn', signedIn);
    const label = accountButton.querySelector('.uiLabel') || accountButton;
    label.textContent = signedIn ? '退出登录' : '登录';
    render();
  }

  loginForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (signingIn) return;
    signingIn = true;
    loginButton.disabled = true;
    offlineButton.disabled = true;
    entryStatus.textContent = '正在登录…';
    try {
      const credentials = { username: usernameField.value, password: passwordField.value };
      const answer = await Mirelo.request('/api/account/login', { body: credentials, fallback: FAILED });
      passwordField.value = '';
      entryStatus.textContent = '';
      rememberOffline(false);
      showCloud(answer, true);
      showDashboard();
      showStatus('已登录，订单和相纸设计已读取。');
    } catch (error) {
      entryStatus.textContent = messageOf(error);
    } finally {
      signingIn = false;
      loginButton.disabled = false;
      offlineButton.disabled = false;
    }
  });

  offlineButton.addEventListener('click', () => {
    rememberOffline(true);
    showCloud({}, false);
    showDashboard();
  });

  accountButton.addEventListener('click', async () => {
    accountButton.disabled = true;
    try {
      if (signedIn) {
        await Mirelo.request('/api/account/logout', { body: {}, fallback: FAILED });
        showCloud({}, false);
      }
      rememberOffline(false);
      showStatus('');
      showEntry();
    } catch (error) {
      showStatus(messageOf(error));
    } finally {
      accountButton.disabled = false;
    }
  });

  refreshButton.addEventListener('click', async () => {
    refreshButton.disabled = true;
    showStatus('更新中…');
    try {
      const answer = await Mirelo.request('/api/account/refresh', { body: {}, fallback: FAILED });
      showCloud({ ...answer, user }, true);
      showStatus('订单与设计已更新。');
    } catch (error) {
      showStatus(messageOf(error));
    } finally {
      refreshButton.disabled = false;
    }
  });

  // ---- Activities -------------------------------------------------------------------------------

  const DAY = /^(\d{4})[-/](\d{1,2})[-/](\d{1,2})(?=$|[T ])/;

  /**
   * The calendar day a date text names, as that day's UTC midnight in milliseconds, or null.
   * @param {string | undefined} text
   */
  function readDay(text) {
    const match = DAY.exec(String(text ?? '').trim());
    if (!match) return null;
    const [year, month, day] = [Number(match[1]), Number(match[2]), Number(match[3])];
    const date = new Date(0);
    date.setUTCFullYear(year, month - 1, day);
    // Out-of-range parts roll over into another day (2025-02-30 becomes March 2).
    if (date.getUTCFullYear() !== year || date.getUTCMonth() !== month - 1 || date.getUTCDate() !== day) return null;
    return date.getTime();
  }

  function today() {
    const now = new Date();
    return Date.UTC(now.getFullYear(), now.getMonth(), now.getDate());
  }

  /**
   * Nearest day to today first, the later of two equally near days first, undated last; stable.
   * @param {Activity[]} activities
   */
  function sortByDay(activities) {
    const now = today();
    const keyed = activities.map((activity, index) => ({ activity, index, day: readDay(activity.date) }));
    keyed.sort((a, b) => {
      if (a.day === null || b.day === null) {
        if (a.day === b.day) return a.index - b.index;
        return a.day === null ? 1 : -1;
      }
      const distance = Math.abs(a.day - now) - Math.abs(b.day - now);
      if (distance) return distance;
      if (a.day !== b.day) return b.day - a.day;
      return a.index - b.index;
    });
    return keyed.map((entry) => entry.activity);
  }

  /**
   * @param {string} tag
   * @param {string} [className]
   * @param {string} [text]
   */
  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  /**
   * A row button that disables itself while its action runs and shows a failure in the status.
   * @param {string} label
   * @param {() => Promise<void>} action
   * @param {boolean} [primary]
   */
  function rowButton(label, action, primary = false) {
    const button = /** @type {HTMLButtonElement} */ (element('button', primary ? 'primary' : '', label));
    button.type = 'button';
    button.addEventListener('click', async () => {
      if (button.disabled) return;
      button.disabled = true;
      try {
        await action();
      } catch (error) {
        showStatus(messageOf(error));
      } finally {
        button.disabled = false;
      }
    });
    return button;
  }

  /** @param {Activity} activity */
  async function startShooting(activity) {
    showStatus('正在准备活动…');
    const stored = cached.get(activity.id);
    const designs = activity.designs ? activity.designs.length : 0;
    if (!stored || (stored.paperCount === 0 && designs > 0)) {
      await Mirelo.request('/api/account/import', { body: { orderId: activity.id }, fallback: FAILED });
    }
    location.href = `/camera?event=${encodeURIComponent(activity.id)}&connect=usb`;
  }

  /** @param {Activity} activity */
  async function backUp(activity) {
    showStatus('正在保存离线备份…');
    const event = await Mirelo.request('/api/account/import', { body: { orderId: activity.id }, fallback: FAILED });
    await loadLocal();
    showStatus(`已备份 ${event.name} · ${(event.papers || []).length} 张相纸`);
  }

  /** @param {Activity} activity */
  function activityRow(activity) {
    const stored = cached.get(activity.id);
    const row = element('div', 'order');
    const about = element('div', 'orderAbout');
    const title = element('div', 'orderTitle');
    title.append(element('strong', '', activity.name));
    if (stored) title.append(element('span', 'offlineBadge', '可离线'));
    let papers = '';
    if (stored) papers = stored.paperCount ? `${stored.paperCount} 张已下载相纸` : '模板数据无';
    else if (activity.designs) papers = `${activity.designs.length} 张相纸`;
    const parts = [activity.date || '日期未设置', papers, `${stored ? stored.historyCount || 0 : 0} 张历史照片`,
      activity.archived ? '已归档' : ''];
    about.append(title, element('p', 'orderMeta', parts.filter(Boolean).join(' · ')));

    const actions = element('div', 'activityActions');
    actions.append(rowButton('执行该任务', () => startShooting(activity), true));
    if (activity.designs) {
      actions.append(rowButton('离线备份', () => backUp(activity)));
    } else {
      const done = /** @type {HTMLButtonElement} */ (element('button', '', '已离线备份'));
      done.type = 'button';
      done.disabled = true;
      actions.append(done);
    }
    row.append(about, actions);
    return row;
  }

  function render() {
    const query = search.value.trim().toLowerCase();
    /** @type {Map<string, Activity>} */
    const activities = new Map();
    for (const order of cloud) {
      if (activities.has(order.id)) continue;
      activities.set(order.id, {
        id: order.id, name: order.name, date: order.date, archived: Boolean(order.archived),
        designs: Array.isArray(order.designs) ? order.designs : [],
      });
    }
    for (const event of cached.values()) {
      if (!activities.has(event.id)) {
        activities.set(event.id, { id: event.id, name: event.name, date: event.date, archived: false, designs: null });
      }
    }
    counts.textContent = `${activities.size} 个 · ${cached.size} 个已下载`;
    const shown = sortByDay([...activities.values()])
      .filter((a) => `${a.id} ${a.name} ${a.date}`.toLowerCase().includes(query));
    if (!shown.length) {
      list.replaceChildren(element('p', 'emptyList',
        query ? '没有匹配的活动。' : '还没有活动。登录后可下载活动，也可以直接独立拍摄。'));
      return;
    }
    list.replaceChildren(...shown.map(activityRow));
  }

  search.addEventListener('input', render);

  // A sync with the backend replaces the events stored here.
  document.addEventListener('mirelo-events-changed', () => {
    loadLocal().catch((error) => { showStatus(messageOf(error)); });
  });

  async function loadLocal() {
    const state = await Mirelo.request('/api/state?summary=1', { fallback: FAILED });
    cached = new Map();
    for (const event of Array.isArray(state.events) ? state.events : []) cached.set(event.id, event);
    render();
  }

  // ---- Permission check -------------------------------------------------------------------------

  $('permissions').addEventListener('click', async () => {
    try {
      // Linux gives the camera to the booth; a desktop with camera settings opens them.
      const answer = await Mirelo.shell({ action: 'cameraSettings' });
      showStatus(answer?.opened ? '已打开桌面的相机设置。' : '这台电脑的桌面没有相机权限设置：Linux 直接把相机交给拍摄台使用，无需授权。');
    } catch {
      showStatus('Linux 上相机无需单独授权，由拍摄台直接使用；GNOME 桌面可在“设置 → 隐私 → 相机”中查看。');
    }
  });

  // ---- Start-up ---------------------------------------------------------------------------------

  async function loadHome() {
    showStatus('');
    /** @type {string[]} */
    const failures = [];
    await Promise.allSettled([
      entryLogo.decode().catch(() => {}),
      loadLocal().catch((error) => { failures.push(messageOf(error)); }),
      Mirelo.request('/api/account/state', { fallback: FAILED }).then((answer) => showCloud(answer, answer.loggedIn === true))
        .catch((error) => { failures.push(messageOf(error)); }),
    ]);
    if (failures.length) showStatus(failures.join(' '));

    if (signedIn || (!forceEntry && await offlineChosen())) showDashboard();
    else if (!dashboard.hidden) showEntry();

    if (!Mirelo.inShell) {
      afterTwoFrames(reveal);
      return;
    }
    try {
      const answer = await Mirelo.shell({ action: 'homeReady' });
      if (answer?.reveal === true) afterTwoFrames(reveal);
    } catch {
      reveal();
    }
  }

  window.addEventListener('pageshow', (event) => {
    if (event.persisted) loadHome();
  });

  window.MireloEntry = Object.freeze({ reveal });
  loadHome();
})();
