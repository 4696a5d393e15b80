'use strict';
// The backend's admin page: the sync key, the booths' health, publishing an event with its papers,
// the published list.
(() => {
  const maxFiles = 15;
  const maxBytes = 30 * 1024 * 1024;

  /** The event being edited, as /api/state gave it, or null. */
  let editing = null;

  const $ = (id) => document.getElementById(id);
  const nameInput = /** @type {HTMLInputElement} */ ($('name'));
  const dateInput = /** @type {HTMLInputElement} */ ($('date'));
  const filesInput = /** @type {HTMLInputElement} */ ($('files'));
  const publishButton = /** @type {HTMLButtonElement} */ ($('publish'));
  const cancelButton = $('cancel');
  const statusLine = $('status');

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function eventRow(event) {
    const row = element('div', 'event');
    const about = element('div');
    const papers = Array.isArray(event.papers) ? event.papers.length : 0;
    about.append(element('strong', '', event.name),
      element('p', '', `${event.date || '日期未设置'} · ${papers} 张相纸 · ${event.version}`));
    const actions = element('div', 'row');
    const shoot = element('a', 'btn primary', '网页拍摄');
    shoot.href = '/camera?event=' + encodeURIComponent(event.id);
    const edit = element('button', '', '编辑');
    edit.type = 'button';
    edit.addEventListener('click', () => startEditing(event));
    const links = element('button', '', '访客链接');
    links.type = 'button';
    const panel = element('div', 'shares');
    panel.hidden = true;
    links.addEventListener('click', () => {
      panel.hidden = !panel.hidden;
      if (!panel.hidden) showShares(event, panel).catch((error) => { panel.textContent = Mirelo.messageOf(error); });
    });
    actions.append(shoot, edit, links);
    row.append(about, actions, panel);
    return row;
  }

  // ---- Guests' links of an event: how often each was opened, how long they stay, revoking ----

  async function showShares(event, panel) {
    const shares = await Mirelo.request('/api/shares?event=' + encodeURIComponent(event.id));
    panel.replaceChildren();
    const rules = element('div', 'row');
    const days = /** @type {HTMLInputElement} */ (element('input'));
    Object.assign(days, { type: 'number', min: '1', max: '3650', value: String(shares.days) });
    days.setAttribute('aria-label', '链接有效天数');
    const keep = element('button', '', '保存有效期');
    keep.type = 'button';
    const all = element('button', '', shares.revoked ? '已全部撤销' : '撤销本活动全部链接');
    all.type = 'button';
    all.disabled = shares.revoked;
    const setRules = async (revoked) => {
      await Mirelo.request('/api/shares/rules', { body: { event: event.id, days: Number(days.value), revoked } });
      await showShares(event, panel);
    };
    keep.addEventListener('click', () => setRules(shares.revoked).catch((error) => alert(Mirelo.messageOf(error))));
    all.addEventListener('click', () => {
      if (confirm('撤销本活动的全部访客链接？已经保存的照片无法收回。')) setRules(true).catch((error) => alert(Mirelo.messageOf(error)));
    });
    rules.append(element('span', '', '有效天数'), days, keep, all);
    panel.append(rules);
    if (!shares.shares.length) {
      panel.append(element('p', 'sub', '尚无上传的照片。'));
      return;
    }
    const table = element('table', 'fleet');
    const head = element('tr');
    for (const title of ['照片', '上传时间', '打开次数', '']) head.append(element('th', '', title));
    table.append(head);
    for (const share of shares.shares) {
      const line = element('tr');
      const revoke = element('button', '', share.revoked ? '已撤销' : '撤销');
      revoke.type = 'button';
      revoke.disabled = share.revoked;
      revoke.addEventListener('click', async () => {
        try {
          await Mirelo.request('/api/shares/revoke', { body: { token: share.token } });
          await showShares(event, panel);
        } catch (error) {
          alert(Mirelo.messageOf(error));
        }
      });
      const cell = element('td');
      cell.append(revoke);
      line.append(element('td', '', share.photo), element('td', '', new Date(share.landed * 1000).toLocaleString('zh-CN')),
        element('td', '', String(share.views)), cell);
      table.append(line);
    }
    panel.append(table);
  }

  async function load() {
    const state = await Mirelo.request('/api/state');
    $('url').textContent = state.url;
    $('token').textContent = state.token;
    const list = $('events');
    list.replaceChildren();
    for (const event of state.events || []) list.append(eventRow(event));
    if (!list.children.length) list.textContent = '暂无活动。';
  }

  function startEditing(event) {
    editing = event;
    nameInput.value = event.name;
    dateInput.value = event.date;
    cancelButton.style.display = '';
    publishButton.textContent = '发布新版本';
    statusLine.textContent = '未重新选择文件时保留现有相纸。';
    window.scrollTo(0, 0);
  }

  function reset() {
    editing = null;
    nameInput.value = '';
    dateInput.value = '';
    filesInput.value = '';
    cancelButton.style.display = 'none';
    publishButton.textContent = '发布活动';
  }

  function readAsDataURL(file) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result);
      reader.onerror = () => reject(reader.error || new Error('操作失败'));
      reader.readAsDataURL(file);
    });
  }

  async function papersToPublish() {
    const files = Array.from(filesInput.files || []);
    const total = files.reduce((sum, file) => sum + file.size, 0);
    if (files.length > maxFiles || total > maxBytes) throw new Error('每次最多15张，总大小不超过30MB');
    if (!files.length) return editing ? (editing.papers || []) : [];
    return Promise.all(files.map(async (file) => ({
      name: file.name.replace(/\.png$/i, ''),
      data: await readAsDataURL(file),
    })));
  }

  async function publish() {
    publishButton.disabled = true;
    try {
      const papers = await papersToPublish();
      await Mirelo.request('/api/publish', {
        body: { id: editing ? editing.id : '', name: nameInput.value, date: dateInput.value, papers },
      });
      reset();
      await load();
      statusLine.textContent = '已发布。桌面端下次同步将收到最新版本。';
    } catch (error) {
      statusLine.textContent = Mirelo.messageOf(error);
    } finally {
      publishButton.disabled = false;
    }
  }

  // ---- The fleet ----

  const fleetEvery = 5000;
  const cameraStates = { running: '运行中', stopped: '未启动', error: '故障', unknown: '未知' };
  const printerStates = { ready: '就绪', printing: '打印中', error: '故障', unknown: '未知' };

  function silence(seconds) {
    if (seconds < 10) return '刚刚';
    if (seconds < 120) return `${seconds} 秒前`;
    if (seconds < 7200) return `${Math.floor(seconds / 60)} 分钟前`;
    return `${Math.floor(seconds / 3600)} 小时前`;
  }

  function count(value) { return value >= 0 ? String(value) : '—'; }

  function megabytes(bytes) { return `${(bytes / (1024 * 1024)).toFixed(1)} MB`; }

  function withReason(states, part) {
    const text = states[part.state] || part.state || '未知';
    return part.reason ? `${text}：${part.reason}` : text;
  }

  function boothRow(booth) {
    const report = booth.report;
    const row = element('tr', `booth ${booth.status}`);
    row.dataset.booth = report.boothId;
    const cells = [
      ['设备', report.name || report.boothId],
      ['活动', report.event || '—'],
      ['最后上报', silence(booth.silentSeconds)],
      ['相机', withReason(cameraStates, report.camera)],
      ['打印机', withReason(printerStates, report.printer)],
      ['剩余相纸', count(report.printer.paperLeft)],
      ['待上传', `${report.backlog.count} 张 · ${megabytes(report.backlog.bytes)}`],
      ['今日拍摄 / 打印', `${count(report.photosToday)} / ${count(report.printedToday)}`],
    ];
    for (const [label, text] of cells) {
      const cell = element('td', '', text);
      cell.dataset.label = label;
      row.append(cell);
    }
    row.children[2].className = 'seen';
    if (report.lastError) row.title = report.lastError;
    return row;
  }

  async function loadFleet() {
    const fleet = await Mirelo.request('/api/fleet');
    $('booths').replaceChildren(...fleet.booths.map(boothRow));
    $('fleet-empty').style.display = fleet.booths.length ? 'none' : '';
  }

  function watchFleet() {
    loadFleet().catch((error) => {
      statusLine.textContent = Mirelo.messageOf(error);
    }).finally(() => setTimeout(watchFleet, fleetEvery));
  }

  $('copy').addEventListener('click', () => {
    navigator.clipboard.writeText(Mirelo.token).catch((error) => {
      statusLine.textContent = Mirelo.messageOf(error);
    });
  });
  publishButton.addEventListener('click', publish);
  cancelButton.addEventListener('click', reset);

  load().catch((error) => {
    statusLine.textContent = Mirelo.messageOf(error);
  });
  watchFleet();
})();
