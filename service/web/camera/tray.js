// ---- Paper tray -----------------------------------------------------------------------------
// Where papers come from: the event's papers on the service, or (standalone) the built-in
// papers and the papers imported on this machine, kept in IndexedDB.
(() => {
  'use strict';
  const page = MireloCamera;
  const { state, $ } = page;

  const MAX_PAPER_PIXELS = 25000000;
  const DUPLEX_ID = 'builtin-landscape-duplex';
  const DUPLEX_NAME = '横版上下双联';
  const PAPER_DB = 'mirelo-camera-papers';

  /** @type {Paper[]} the tray, in the order shown */
  const papers = [];
  const importer = page.modal('activityImporter', () => importer.hide());

  /** Decodes an image address; a paper is at most 25,000,000 pixels. */
  /** @param {string} src */
  async function decode(src) {
    const image = new Image();
    image.src = src;
    await image.decode();
    if (!image.naturalWidth || image.naturalWidth * image.naturalHeight > MAX_PAPER_PIXELS) {
      throw new Error('相纸超过2500万像素或无法读取');
    }
    return image;
  }

  // ---- Built-in papers ------------------------------------------------------------------------
  /** @type {Record<string, {name: string, fill: string, caption: boolean, windows: number[][]}>} */
  const builtinDrawings = {
    'builtin-white': {
      name: '白色单图', fill: '#fff', caption: true,
      windows: [[55, 55, 1690, 990]],
    },
    'builtin-three': {
      name: '三图示例', fill: '#e9dbc6', caption: true,
      windows: [0, 1, 2].map((i) => [55 + 580 * i, 55, 530, 980]),
    },
    [DUPLEX_ID]: {
      name: DUPLEX_NAME, fill: '#fff', caption: false,
      windows: [56, 656].flatMap((y) => [0, 1, 2].map((c) => [56 + 568 * c, y, 552, 488])),
    },
  };
  const builtinData = new Map();

  /** The PNG data URL of a built-in paper, drawn once per page. */
  /** @param {string} id @returns {string} */
  function builtinPaperData(id) {
    const drawn = builtinData.get(id);
    if (drawn) return drawn;
    const drawing = builtinDrawings[id];
    const canvas = document.createElement('canvas');
    canvas.width = 1800;
    canvas.height = 1200;
    const context = page.context2d(canvas);
    context.fillStyle = drawing.fill;
    context.fillRect(0, 0, 1800, 1200);
    for (const [x, y, w, h] of drawing.windows) context.clearRect(x, y, w, h);
    if (drawing.caption) {
      context.fillStyle = '#343d2c';
      context.font = '35px Georgia';
      context.textAlign = 'center';
      context.textBaseline = 'middle';
      context.fillText('Norvane / memories in the making', 900, 1135);
    }
    const data = canvas.toDataURL('image/png');
    builtinData.set(id, data);
    return data;
  }

  // ---- Local paper store ----------------------------------------------------------------------
  function openPaperStore() {
    return new Promise((resolve, reject) => {
      const request = indexedDB.open(PAPER_DB, 1);
      request.onupgradeneeded = () => {
        if (!request.result.objectStoreNames.contains('papers')) {
          request.result.createObjectStore('papers', { keyPath: 'id' });
        }
      };
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
      request.onblocked = () => reject(new Error('相纸库被占用'));
    });
  }

  async function storedPapers() {
    const db = await openPaperStore();
    try {
      return await new Promise((resolve, reject) => {
        const request = db.transaction('papers', 'readonly').objectStore('papers').getAll();
        request.onsuccess = () => resolve(request.result || []);
        request.onerror = () => reject(request.error);
      });
    } finally {
      db.close();
    }
  }

  /** Writes a batch of {id, name, blob} records in one transaction. */
  /** @param {{id: string, name: string, blob: Blob}[]} rows */
  async function storePapers(rows) {
    if (!rows.length) return;
    const db = await openPaperStore();
    try {
      await new Promise(/** @param {(value?: unknown) => void} resolve */ (resolve, reject) => {
        const transaction = db.transaction('papers', 'readwrite');
        const store = transaction.objectStore('papers');
        for (const row of rows) store.put({ id: row.id, name: row.name, blob: row.blob });
        transaction.oncomplete = () => resolve();
        transaction.onerror = () => reject(transaction.error);
        transaction.onabort = () => reject(transaction.error || new Error('相纸保存被中止'));
      });
    } finally {
      db.close();
    }
  }

  // ---- Data URLs ------------------------------------------------------------------------------
  /** @param {string} data */
  function dataURLToBlob(data) {
    const comma = data.indexOf(',');
    const header = data.slice(0, comma);
    const type = header.slice('data:'.length, header.indexOf(';') < 0 ? header.length : header.indexOf(';'));
    const binary = atob(data.slice(comma + 1));
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return new Blob([bytes], { type });
  }

  /** @param {Blob} blob @returns {Promise<string>} */
  function blobToDataURL(blob) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(String(reader.result));
      reader.onerror = () => reject(reader.error);
      reader.readAsDataURL(blob);
    });
  }

  // ---- Loading and drawing the tray -----------------------------------------------------------
  function selectionKey() {
    return 'mirelo-selected:' + (page.eventMode ? page.eventId : 'standalone');
  }

  /** Fills the tray at start-up. */
  async function loadPapers() {
    if (page.eventMode) {
      let event;
      try {
        event = await Mirelo.request('/api/papers?event=' + encodeURIComponent(page.eventId));
      } catch (error) {
        page.fail(error, 'event papers');
        return;
      }
      $('activityName').textContent = event.name;
      document.title = 'Mirelo · ' + event.name;
      for (const paper of event.papers || []) {
        try {
          papers.push({ id: paper.id, name: paper.name, src: paper.data, image: await decode(paper.data) });
        } catch {
          page.notice('相纸读取失败：' + paper.name);
        }
      }
      return;
    }
    for (const id of Object.keys(builtinDrawings)) {
      const src = builtinPaperData(id);
      papers.push({ id, name: builtinDrawings[id].name, src, image: await decode(src) });
    }
    let records = [];
    try {
      records = await storedPapers();
    } catch { /* without a store only the built-in papers are offered */ }
    for (const record of records) {
      if (papers.some((paper) => paper.id === record.id)) continue;
      const src = URL.createObjectURL(record.blob);
      try {
        papers.push({ id: record.id, name: record.name, src, image: await decode(src) });
      } catch {
        URL.revokeObjectURL(src);
      }
    }
  }

  // Tray buttons live as long as their paper, so a redraw never decodes a paper image again.
  const paperButtons = new WeakMap();

  /** @param {Paper} paper */
  function paperButton(paper) {
    let button = paperButtons.get(paper);
    if (button) return button;
    button = document.createElement('button');
    button.type = 'button';
    button.className = 'paper';
    button.title = paper.name;
    button.dataset.id = paper.id;
    const image = document.createElement('img');
    image.src = paper.src;
    image.alt = '';
    const caption = document.createElement('span');
    caption.className = 'paperName';
    caption.textContent = paper.name;
    button.append(image, caption);
    button.addEventListener('click', () => {
      selectPaper(paper).catch((error) => page.fail(error, 'paper'));
    });
    paperButtons.set(paper, button);
    return button;
  }

  function renderPapers() {
    page.putText('paperCount', String(papers.length));
    $('addLandscapeDuplex').hidden = !page.eventMode || papers.some((paper) => paper.id === DUPLEX_ID);
    const buttons = papers.map((paper) => {
      const button = paperButton(paper);
      button.setAttribute('aria-pressed', String(paper === state.selected));
      return button;
    });
    const tray = $('papers');
    const same = tray.children.length === buttons.length && buttons.every((button, i) => tray.children[i] === button);
    if (!same) tray.replaceChildren(...buttons);
  }

  /** Makes a paper the selected one and finds (or restores) its slots. */
  /** @param {Paper} entry */
  async function selectPaper(entry) {
    if (entry === state.selected || !page.canChangeGroup('更换相纸')) return;
    state.selected = entry;
    $('welcomeImport').hidden = true;
    $('emptyTemplate').hidden = true;
    page.writeStorage(selectionKey(), entry.id);
    // The desktop shell opens this event's page with this paper when a booth starts again.
    if (page.eventMode && Mirelo.inShell) {
      Mirelo.shell({ action: 'shootingPaper', event: page.eventId, paper: entry.id }).catch(() => {});
    }
    renderPapers();
    page.updateActions();
    page.emit('paper-chosen', { paper: entry });
    await page.actions.detectTemplate(true);
  }

  /** Start-up: the tray's papers, then the remembered paper (or the first) selected. */
  async function loadTray() {
    // A paper named in the address (the shell's start page) comes before the remembered one.
    const remembered = page.query.get('paper') || page.readStorage(selectionKey());
    await loadPapers();
    renderPapers();
    if (papers.length) {
      // A paper whose windows cannot be found is still selected, for drawing them by hand; the
      // rest of the start-up (history, camera) goes on.
      await selectPaper(papers.find((paper) => paper.id === remembered) || papers[0])
        .catch((error) => page.fail(error, 'paper'));
    } else {
      $('emptyTemplate').hidden = false;
      $('welcomeImport').hidden = false;
      page.putText('slotInfo', '模板数据无');
      $('message').textContent = '模板数据无，请导入已有活动相纸或透明PNG。';
    }
  }

  // ---- Importing ------------------------------------------------------------------------------
  /** @param {File[]} files */
  async function importFiles(files) {
    const added = [];
    const kept = [];
    for (const file of files) {
      const src = URL.createObjectURL(file);
      try {
        const image = await decode(src);
        const entry = { id: crypto.randomUUID(), name: file.name.replace(/\.[^.]*$/, ''), src, image };
        papers.push(entry);
        added.push(entry);
        kept.push({ id: entry.id, name: entry.name, blob: file });
      } catch (error) {
        URL.revokeObjectURL(src);
        page.fail(error, 'paper import');
      }
    }
    if (added.length) {
      try {
        if (page.eventMode) {
          const payload = await Promise.all(kept.map(async (row) => ({ id: row.id, name: row.name, data: await blobToDataURL(row.blob) })));
          await Mirelo.request('/api/events/add-papers', { body: { targetEventId: page.eventId, papers: payload } });
        } else {
          await storePapers(kept);
        }
      } catch (error) {
        page.notice('相纸已载入，但活动保存失败：' + page.messageOf(error));
      }
      $('emptyTemplate').hidden = true;
    }
    renderPapers();
    if (added.length) await selectPaper(added[added.length - 1]);
  }

  /** Puts papers received from the service into the tray and selects the first; returns the count. */
  /** @param {{id: string, name: string, data: string}[]} items */
  async function addPapersToCapture(items) {
    const kept = [];
    let first = null;
    for (const item of items) {
      let entry = papers.find((paper) => paper.id === item.id);
      if (!entry) {
        entry = { id: item.id, name: item.name, src: item.data, image: await decode(item.data) };
        papers.push(entry);
        if (!page.eventMode) kept.push({ id: item.id, name: item.name, blob: dataURLToBlob(item.data) });
      }
      first = first || entry;
    }
    if (kept.length) {
      await storePapers(kept).catch((error) => page.notice('相纸已载入，但活动保存失败：' + page.messageOf(error)));
    }
    renderPapers();
    if (first) {
      $('emptyTemplate').hidden = true;
      await selectPaper(first);
    }
    return items.length;
  }

  async function openActivityImport() {
    if (state.working) return;
    page.actions.stopCountdown();
    let stored;
    let account;
    try {
      [stored, account] = await Promise.all([Mirelo.request('/api/state'), Mirelo.request('/api/account/state')]);
    } catch (error) {
      page.fail(error, 'activity papers');
      return;
    }
    const candidates = new Map();
    for (const event of stored.events || []) {
      candidates.set(event.id, { id: event.id, name: event.name, date: event.date, count: (event.papers || []).length, cached: true });
    }
    if (account.loggedIn === true) {
      for (const order of account.orders || []) {
        const designs = (order.designs || []).length;
        const local = candidates.get(order.id);
        if (!designs || (local && local.count > 0)) continue;
        candidates.set(order.id, { id: order.id, name: order.name, date: order.date, count: designs, cached: false });
      }
    }
    const list = $('activityList');
    const rows = [...candidates.values()].filter((candidate) => candidate.count > 0 && candidate.id !== page.eventId);
    list.replaceChildren(...rows.map(activityRow));
    if (!rows.length) {
      const empty = document.createElement('p');
      empty.className = 'empty';
      empty.textContent = '没有其他含相纸的活动。你可以从本机导入图片，或回首页下载活动相纸。';
      list.append(empty);
    }
    importer.show();
  }

  /** @param {{id: string, name: string, date?: string, count: number, cached: boolean}} e */
  function activityRow(e) {
    const row = document.createElement('div');
    row.className = 'activityRow';
    const text = document.createElement('div');
    const name = document.createElement('b');
    name.textContent = e.name;
    const line = document.createElement('p');
    line.textContent = `${e.date || '日期未设置'} · ${e.count} 张${e.cached ? '已下载相纸' : '专属相纸（需下载）'}`;
    text.append(name, line);
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'small primary';
    button.textContent = '一键导入相纸';
    button.addEventListener('click', async () => {
      if (state.shots.length && !window.confirm('导入相纸会清空当前未完成的拍摄，历史照片不会删除。继续吗？')) return;
      button.disabled = true;
      try {
        if (!e.cached) await Mirelo.request('/api/account/import', { body: { orderId: e.id } });
        const answer = await Mirelo.request('/api/events/import-papers', { body: { sourceEventId: e.id, targetEventId: page.eventId } });
        if (!answer.papers?.length) throw new Error('模板数据无');
        const count = await addPapersToCapture(answer.papers);
        importer.hide();
        page.notice(`已导入 ${count} 张活动相纸`);
      } catch (error) {
        page.fail(error, 'activity import');
      } finally {
        button.disabled = false;
      }
    });
    row.append(text, button);
    return row;
  }

  async function addLandscapeDuplex() {
    const button = /** @type {HTMLButtonElement} */ ($('addLandscapeDuplex'));
    if (!page.eventMode || button.disabled || state.working || state.countdownUntil) return;
    button.disabled = true;
    try {
      const paper = { id: DUPLEX_ID, name: DUPLEX_NAME, data: builtinPaperData(DUPLEX_ID) };
      const answer = await Mirelo.request('/api/events/add-papers', { body: { targetEventId: page.eventId, papers: [paper] } });
      await addPapersToCapture(answer.papers || []);
      page.notice('已为当前活动加入横版上下双联相纸');
    } catch (error) {
      page.fail(error, 'two-up paper');
    } finally {
      button.disabled = false;
    }
  }

  // ---- Dock side ------------------------------------------------------------------------------
  /** @param {string} side */
  function applyPaperSide(side) {
    document.body.dataset.paperSide = side;
    page.putLabel('switchPaperSide', side === 'right' ? '移到左侧' : '移到右侧');
  }

  function wire() {
    applyPaperSide(page.readStorage('mirelo-paper-side') === 'right' ? 'right' : 'left');
    $('switchPaperSide').addEventListener('click', () => {
      const side = document.body.dataset.paperSide === 'right' ? 'left' : 'right';
      applyPaperSide(side);
      page.writeStorage('mirelo-paper-side', side);
      page.render();
    });
    const input = /** @type {HTMLInputElement} */ ($('paperFiles'));
    $('import').addEventListener('click', () => input.click());
    input.addEventListener('change', () => {
      const files = [...(input.files || [])];
      // Reset, so that choosing the same file again still reports a change.
      input.value = '';
      if (files.length) importFiles(files).catch((error) => page.fail(error, 'paper import'));
    });
    for (const id of ['importActivity', 'emptyImport', 'welcomeImport']) {
      $(id).addEventListener('click', () => { openActivityImport(); });
    }
    $('closeActivityImporter').addEventListener('click', () => importer.hide());
    $('addLandscapeDuplex').addEventListener('click', addLandscapeDuplex);
  }

  page.feature('tray', { wire });
  page.provide({ loadTray });
})();
