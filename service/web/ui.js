'use strict';
// Shared chrome of the home and shooting pages: line icons and label spans on buttons, night
// mode, and on the shooting page the settings panel and the full-screen button.
(function () {
  const SVG = 'http://www.w3.org/2000/svg';

  // Our own line icons on a 24 × 24 grid, drawn with round caps and joins and no fill.
  const ICONS = {
    back: '<path d="M15 5l-7 7 7 7"/>',
    forward: '<path d="M9 5l7 7-7 7"/>',
    home: '<path d="M4 11.2L12 4.5l8 6.7"/><path d="M6.5 9.5V19.5h4v-5h3v5h4V9.5"/>',
    settings: '<path d="M4 7.5h8.5M17.5 7.5H20M4 16.5h2.5M11.5 16.5H20"/><circle cx="15" cy="7.5" r="2.4"/><circle cx="9" cy="16.5" r="2.4"/>',
    camera: '<path d="M4 8.8c0-.9.7-1.6 1.6-1.6h2.3l1.6-2.2h5l1.6 2.2h2.3c.9 0 1.6.7 1.6 1.6v8.6c0 .9-.7 1.6-1.6 1.6H5.6c-.9 0-1.6-.7-1.6-1.6z"/><circle cx="12" cy="12.8" r="3.3"/>',
    usb: '<path d="M12 20V4.5M9.7 6.8L12 4.5l2.3 2.3"/><path d="M12 15.5l-4.2-2.6V10.5M12 13l4.2-2.4V8.6"/><circle cx="7.8" cy="9.3" r="1.2"/><path d="M15.2 6.6h2v2h-2z"/><circle cx="12" cy="20" r="1.4"/>',
    paper: '<path d="M6.2 3.5h11.6c.7 0 1.2.5 1.2 1.2v14.6c0 .7-.5 1.2-1.2 1.2H6.2c-.7 0-1.2-.5-1.2-1.2V4.7c0-.7.5-1.2 1.2-1.2z"/><path d="M8 6.5h8v8.5H8z"/><path d="M9.5 17.5h5"/>',
    spark: '<path d="M11 3.5l1.7 4.8 4.8 1.7-4.8 1.7L11 16.5l-1.7-4.8-4.8-1.7 4.8-1.7z"/><path d="M18 15v5M15.5 17.5h5"/>',
    mirror: '<path d="M12 3.5v17"/><path d="M9 7L4.5 17.5H9z"/><path d="M15 7l4.5 10.5H15z"/>',
    close: '<path d="M6.5 6.5l11 11M17.5 6.5l-11 11"/>',
    refresh: '<path d="M19.5 12a7.5 7.5 0 1 1-2.2-5.3"/><path d="M19.5 4.5v4h-4"/>',
    download: '<path d="M12 4v11"/><path d="M7.5 10.5L12 15l4.5-4.5"/><path d="M5 19.5h14"/>',
    upload: '<path d="M12 15V4"/><path d="M7.5 8.5L12 4l4.5 4.5"/><path d="M5 19.5h14"/>',
    play: '<path d="M8 5.5v13l10.2-6.5z"/>',
    print: '<path d="M7.5 9V4h9v5"/><path d="M7.5 16.5h-2c-.8 0-1.5-.7-1.5-1.5v-4.5c0-.8.7-1.5 1.5-1.5h13c.8 0 1.5.7 1.5 1.5V15c0 .8-.7 1.5-1.5 1.5h-2"/><path d="M7.5 13.5h9V20h-9z"/>',
    permission: '<path d="M12 3.5l7 2.8v5.2c0 4.2-2.9 7.6-7 9-4.1-1.4-7-4.8-7-9V6.3z"/><path d="M9 12l2.2 2.2L15.2 10"/>',
    fullscreen: '<path d="M4.5 9V4.5H9M15 4.5h4.5V9M19.5 15v4.5H15M9 19.5H4.5V15"/>',
    fullscreenExit: '<path d="M9 4.5V9H4.5M19.5 9H15V4.5M15 19.5V15h4.5M4.5 15H9v4.5"/>',
    login: '<path d="M13.5 4.5h4.3c.9 0 1.7.8 1.7 1.7v11.6c0 .9-.8 1.7-1.7 1.7h-4.3"/><path d="M10 8l4 4-4 4"/><path d="M14 12H4.5"/>',
    add: '<path d="M12 5v14M5 12h14"/>',
    photos: '<path d="M7.5 7V5.6c0-.9.7-1.6 1.6-1.6h9.3c.9 0 1.6.7 1.6 1.6v8.3c0 .9-.7 1.6-1.6 1.6H17"/><path d="M5.6 8.5h9.8c.9 0 1.6.7 1.6 1.6v8.3c0 .9-.7 1.6-1.6 1.6H5.6c-.9 0-1.6-.7-1.6-1.6v-8.3c0-.9.7-1.6 1.6-1.6z"/><path d="M4.5 17.5l3.6-3.6 2.7 2.6 1.7-1.6 3.4 3.3"/>',
    select: '<path d="M4.5 12.5l4.6 4.6L19.5 6.7"/>',
    more: '<circle cx="6" cy="12" r="1.3"/><circle cx="12" cy="12" r="1.3"/><circle cx="18" cy="12" r="1.3"/>',
    qr: '<path d="M4.5 4.5h5.5V10H4.5zM14 4.5h5.5V10H14zM4.5 14H10v5.5H4.5z"/><path d="M14 14h2.2v2.2H14zM17.3 17.3h2.2v2.2h-2.2zM14 19.5h.01M19.5 14h.01"/>',
    cloud: '<path d="M7.2 18.5h10.1a3.7 3.7 0 0 0 .6-7.4 5.6 5.6 0 0 0-10.8-.9 4.2 4.2 0 0 0 .1 8.3z"/>',
    moon: '<path d="M19 14.6A7.6 7.6 0 0 1 9.4 5a7.6 7.6 0 1 0 9.6 9.6z"/>',
    sun: '<circle cx="12" cy="12" r="3.8"/><path d="M12 3v1.8M12 19.2V21M3 12h1.8M19.2 12H21M5.6 5.6l1.3 1.3M17.1 17.1l1.3 1.3M5.6 18.4l1.3-1.3M17.1 6.9l1.3-1.3"/>',
    lamp: '<path d="M9.5 17.5h5M10.3 20.5h3.4"/><path d="M12 3.5a5.8 5.8 0 0 0-3.4 10.5c.6.5.9 1.1.9 1.8v.2h5v-.2c0-.7.3-1.3.9-1.8A5.8 5.8 0 0 0 12 3.5z"/>',
    filters: '<circle cx="12" cy="8.8" r="4.3"/><circle cx="8.8" cy="14.6" r="4.3"/><circle cx="15.2" cy="14.6" r="4.3"/>',
    beauty: '<circle cx="12" cy="12" r="8.3"/><path d="M8.6 14.2c1.9 2.1 4.9 2.1 6.8 0"/><path d="M9.2 9.8h.01M14.8 9.8h.01"/><path d="M18.5 3.5l.6 1.5 1.4.5-1.4.5-.6 1.5-.6-1.5-1.4-.5 1.4-.5z"/>',
  };

  const ICON_BY_ID = {
    backButton: 'back',
    homeButton: 'home',
    settingsToggle: 'settings',
    closeSettings: 'close', closeHistory: 'close', closeActivityImporter: 'close', cancelCountdown: 'close', removeLUT: 'close',
    shutter: 'camera', changeCamera: 'camera', uvcConnect: 'camera',
    usbConnect: 'usb',
    prepareTemplate: 'paper',
    autoTemplate: 'spark',
    mirror: 'mirror',
    refreshPrinters: 'refresh', retake: 'refresh', resetGrade: 'refresh', refresh: 'refresh', sync: 'refresh', scan: 'refresh',
    permissions: 'permission',
    fullscreen: 'fullscreen',
    printCurrent: 'print', printHistoryPhoto: 'print',
    save: 'download', exportSelected: 'download', exportAll: 'download', downloadHistory: 'download',
    importActivity: 'upload',
    import: 'add', addLandscapeDuplex: 'add', addLUT: 'add',
    selectAllHistory: 'select',
    moreHistory: 'more', more: 'more',
    accountAction: 'login', captureAccount: 'login', loginButton: 'login',
    naturalBeauty: 'beauty',
    backendLinkOpen: 'cloud', backendConnect: 'cloud', backendTest: 'refresh', backendLinkClose: 'close',
  };

  const ICON_ONLY = new Set(['backButton', 'homeButton', 'closeSettings', 'refreshPrinters']);
  const SKIP_IDS = new Set(['openHistory', 'toggleGrade', 'useOffline']);
  const SKIP_CLASSES = ['step', 'photoOpen', 'filterChoice', 'filterCategory', 'pickerChoice'];

  const has = (text, words) => words.some((word) => text.includes(word));

  /** The icon a control gets, from its id first and its text after. */
  function iconFor(id, text) {
    if (['backHistory', 'closeViewer', 'viewerPrevious'].includes(id)) return 'back';
    if (id === 'viewerNext') return 'forward';
    if (id === 'closeLiveAuth') return 'close';
    if (ICON_BY_ID[id]) return ICON_BY_ID[id];
    if (['shareCurrent', 'liveShareAlbum', 'shareHistoryPhoto', 'verifyLive'].includes(id)) return 'qr';
    if (id === 'cloudAlbumTab') return 'cloud';
    if (id === 'localAlbumTab') return 'photos';
    if (id === 'printerStatus' || text === '打印') return 'print';
    if (text.includes('完成框选')) return 'select';
    if (has(text, ['执行', '开始', '独立拍摄'])) return 'play';
    if (text.includes('USB')) return 'usb';
    if (has(text, ['导出', '下载', '保存', '备份'])) return 'download';
    if (has(text, ['加入', '导入', '添加'])) return 'add';
    if (has(text, ['关闭', '移除', '清空', '删除', '撤销'])) return 'close';
    if (has(text, ['重', '刷新'])) return 'refresh';
    return 'paper';
  }

  function icon(name) {
    const svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('class', 'uiIcon');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('fill', 'none');
    svg.setAttribute('stroke', 'currentColor');
    svg.setAttribute('stroke-width', '1.7');
    svg.setAttribute('stroke-linecap', 'round');
    svg.setAttribute('stroke-linejoin', 'round');
    svg.setAttribute('aria-hidden', 'true');
    svg.setAttribute('focusable', 'false');
    svg.dataset.icon = ICONS[name] ? name : 'paper';
    svg.innerHTML = ICONS[svg.dataset.icon];
    return svg;
  }

  function labelSpan(text) {
    const span = document.createElement('span');
    span.className = 'uiLabel';
    span.textContent = text;
    return span;
  }

  function skipped(element) {
    if (element.closest('#papers')) return true;
    if (SKIP_IDS.has(element.id)) return true;
    if (SKIP_CLASSES.some((name) => element.classList.contains(name))) return true;
    return [...element.children].some((child) => child.classList.contains('uiIcon'));
  }

  function decorate(element) {
    if (skipped(element)) return;
    const text = element.textContent.trim();
    const name = iconFor(element.id, text);
    if (ICON_ONLY.has(element.id)) {
      if (text && !element.hasAttribute('aria-label')) element.setAttribute('aria-label', text);
      element.replaceChildren(icon(name));
    } else {
      element.replaceChildren(icon(name), labelSpan(text));
    }
  }

  function decorateAll() {
    for (const element of document.querySelectorAll('button, a.btn, #backButton, #homeButton')) decorate(element);
  }

  // The observer pauses while it decorates, so that its own changes do not wake it again.
  const observer = new MutationObserver(() => {
    observer.disconnect();
    decorateAll();
    observe();
  });
  function observe() {
    observer.observe(document.body, { childList: true, subtree: true });
  }

  /** Gives a control an icon and a label, with the title as tooltip and accessible name. */
  function setChrome(button, name, label, title = label) {
    if (!button) return;
    observer.disconnect();
    button.replaceChildren(icon(name), labelSpan(label));
    button.title = title;
    button.setAttribute('aria-label', title);
    observe();
  }

  // ---- Desktop shell --------------------------------------------------------------------------
  const inShell = Mirelo.inShell;
  if (inShell) document.documentElement.classList.add('nativeWindow');

  // The shell shows no tooltips of its own: GTK's wrap Chinese one character a line ("返/回") and
  // stay up on the next page. The page shows a control's title itself, on one line beside it, and
  // takes it away with the pointer, a press or a key.
  function setUpTooltips() {
    const DELAY_MS = 600;
    const GAP = 6;
    const tip = document.createElement('div');
    tip.id = 'shellTip';
    tip.className = 'shellTip';
    tip.setAttribute('popover', 'manual');
    tip.setAttribute('aria-hidden', 'true');
    document.body.append(tip);
    /** @type {Element | null} */
    let owner = null;
    let timer = 0;
    const hide = () => {
      clearTimeout(timer);
      owner = null;
      if (tip.matches(':popover-open')) tip.hidePopover();
    };
    /** @param {Element} target */
    const show = (target) => {
      const text = target.getAttribute('title');
      if (!target.isConnected || !text) return;
      tip.textContent = text;
      // Shown again, it comes above a dialog opened since.
      if (tip.matches(':popover-open')) tip.hidePopover();
      tip.showPopover();
      const box = target.getBoundingClientRect();
      const own = tip.getBoundingClientRect();
      const left = Math.max(GAP, Math.min(box.left + (box.width - own.width) / 2, innerWidth - own.width - GAP));
      const below = box.bottom + GAP;
      tip.style.left = `${Math.round(left)}px`;
      tip.style.top = `${Math.round(below + own.height <= innerHeight - GAP ? below : box.top - own.height - GAP)}px`;
    };
    document.addEventListener('pointerover', (event) => {
      const target = event.target instanceof Element ? event.target.closest('[title]') : null;
      if (target === owner) return;
      hide();
      if (!target) return;
      owner = target;
      timer = setTimeout(() => show(target), DELAY_MS);
    });
    document.documentElement.addEventListener('pointerleave', hide);
    for (const name of ['pointerdown', 'keydown', 'wheel']) document.addEventListener(name, hide, true);
    window.addEventListener('blur', hide);
    window.addEventListener('pagehide', hide);
  }
  if (inShell) setUpTooltips();

  // ---- Night mode -----------------------------------------------------------------------------
  function applyTheme(theme) {
    const dark = theme === 'dark';
    document.documentElement.dataset.theme = dark ? 'dark' : 'light';
    const button = document.getElementById('nightMode');
    if (button) {
      button.setAttribute('aria-pressed', String(dark));
      if (dark) setChrome(button, 'sun', '日间', '切回日间模式');
      else setChrome(button, 'moon', '夜间', '切换夜间模式');
    }
    if (inShell) Mirelo.shell({ action: 'appearance', dark }).catch(() => {});
  }

  function storedTheme() {
    try {
      return localStorage.getItem('mirelo-window-theme') === 'dark' ? 'dark' : 'light';
    } catch {
      return 'light';
    }
  }

  decorateAll();
  applyTheme(storedTheme());
  document.getElementById('nightMode')?.addEventListener('click', () => {
    const theme = document.documentElement.dataset.theme === 'dark' ? 'light' : 'dark';
    applyTheme(theme);
    try {
      localStorage.setItem('mirelo-window-theme', theme);
    } catch { /* the theme still applies to this page */ }
  });

  if (document.body.classList.contains('capture')) setUpShootingPage();
  observe();

  // ---- Shooting page --------------------------------------------------------------------------
  function setUpShootingPage() {
    const panel = document.getElementById('captureSettings');
    const toggle = document.getElementById('settingsToggle');
    const fullscreenButton = document.getElementById('fullscreen');

    function settings(open) {
      panel.hidden = !open;
      toggle.setAttribute('aria-expanded', String(Boolean(open)));
    }

    function fullscreen(active) {
      fullscreenButton.setAttribute('aria-pressed', String(Boolean(active)));
      document.documentElement.classList.toggle('isFullscreen', Boolean(active));
      if (active) setChrome(fullscreenButton, 'fullscreenExit', '退出全屏', '退出全屏');
      else setChrome(fullscreenButton, 'fullscreen', '全屏', '进入全屏');
    }

    window.MireloUI = Object.freeze({ settings, fullscreen });

    fullscreen(false);
    if (inShell) {
      Mirelo.shell({ action: 'fullscreenStatus' }).then((reply) => fullscreen(reply?.fullscreen === true)).catch(() => {});
    } else {
      document.addEventListener('fullscreenchange', () => fullscreen(Boolean(document.fullscreenElement)));
    }

    const controls = document.getElementById('templateControls');
    const paperGroup = document.getElementById('paperSettings');
    if (controls && paperGroup) paperGroup.append(controls);

    toggle.addEventListener('click', () => settings(panel.hidden));
    document.getElementById('closeSettings').addEventListener('click', () => settings(false));
    const keepOpen = ['settingsAnchor', 'activityImporter', 'welcome', 'printerStatus', 'finishManual',
      'printCurrent', 'viewer', 'historyGallery'];
    document.addEventListener('click', (event) => {
      const target = event.target;
      if (panel.hidden || !(target instanceof Element)) return;
      // A click that removed its own target (a row being redrawn) is not outside.
      if (!target.isConnected) return;
      if (keepOpen.some((id) => document.getElementById(id)?.contains(target))) return;
      settings(false);
    });
    document.addEventListener('keydown', (event) => {
      if (event.key === 'Escape') settings(false);
    });

    // Registered after the page's own guard, which stops the event when the operator refuses.
    document.getElementById('backButton').addEventListener('click', (event) => {
      if (event.defaultPrevented || history.length <= 1) return;
      event.preventDefault();
      history.back();
    });

    const thumb = document.getElementById('historyThumb');
    if (thumb && !thumb.firstChild) thumb.append(icon('photos'));
    setChrome(document.getElementById('toggleGrade'), 'lamp', '灯光', '亮度、色温与色调');
    setChrome(document.getElementById('toggleFilters'), 'filters', '滤镜', '预设滤镜');
    setChrome(document.getElementById('toggleBeauty'), 'beauty', '美颜', '美颜参数');
  }
})();
