// ---- Triggers -----------------------------------------------------------------------------
// The booth's buttons (foot switch, big button, presenter) are read by the service, which tells
// each press on the news stream: the page acts on it whatever has the focus, as its own buttons
// would, refusals included. The settings "触发器" list the devices the service sees and learn a
// key for an action; the service keeps the mapping.
(() => {
  'use strict';
  const page = MireloCamera;
  const { state, $ } = page;

  /** The actions a button can start, in the settings' order, with their labels. */
  const ACTIONS = /** @type {const} */ ([
    ['capture', '拍照'], ['next', '下一个'], ['previous', '上一个'], ['confirm', '确定'], ['print', '打印'], ['retake', '重拍'],
  ]);
  const labelOf = (/** @type {string} */ action) => ACTIONS.find(([name]) => name === action)?.[1] ?? action;

  /** @typedef {{device: string, code: number, action: string}} Binding */
  /** @typedef {{path: string, name: string, id: string, grabbed: boolean, grabError: string}} Device */
  // A press the stream hands over later than this (a page reconnecting gets what it missed) is
  // stale: the guest has gone or pressed again.
  const STALE_PRESS_MS = 3000;

  /** @type {Binding[]} */
  let bindings = [];
  let learning = false;

  /** @param {unknown} error */
  const report = (error) => page.fail(error, 'triggers');

  /** Why the shutter would not take a photo now; empty when it would. */
  function captureRefusal() {
    // The shutter is off for a finished group too (the live view rests meanwhile): the guest is
    // told which button goes on.
    if (state.frozen) return '本组已完成：按“重拍”拍下一组';
    if (page.reviewing() && state.retakeIndex === null) return '请先确认成片或重拍';
    if (!page.currentSource()) return '相机画面中断，无法拍照';
    if (!state.slots.length) return '请先选择相纸';
    if (!page.canTakePhoto()) return '正在处理，请稍候';
    return '';
  }

  /** A press of one of the page's buttons, when it is there to press. @param {string} id */
  function pressButton(id) {
    const button = /** @type {HTMLButtonElement} */ ($(id));
    if (button.hidden || button.disabled) return false;
    button.click();
    return true;
  }

  /** What a button of the booth does on this page. @param {string} action */
  function act(action) {
    const pressed = { action, taken: false };
    page.emit('trigger', pressed);
    if (pressed.taken) return;
    switch (action) {
      case 'capture': {
        // A press during the countdown is the guest pressing again, not a second photo.
        if (state.countdownUntil) return;
        const refusal = captureRefusal();
        if (refusal) {
          page.notice(refusal);
          return;
        }
        page.actions.requestCapture();
        return;
      }
      case 'confirm':
        if (!pressButton('confirmCapture')) page.notice('现在没有可确认的照片');
        return;
      case 'print':
        if (!pressButton('printCurrent')) page.notice('现在没有可打印的照片');
        return;
      case 'retake':
        if (!pressButton('retake')) page.notice('现在无法重拍');
        return;
      default:
        // 下一个 and 上一个 move through the paper picker while it is shown.
    }
  }

  // ---- Settings ---------------------------------------------------------------------------

  /** @param {string} tag @param {string} text @param {string} [className] */
  function element(tag, text, className) {
    const node = document.createElement(tag);
    node.textContent = text;
    if (className) node.className = className;
    return node;
  }

  /** @param {{devices: Device[], bindings: Binding[], mapError: string, keys: {id: string, created: number}[]}} reply */
  function showSettings(reply) {
    bindings = reply.bindings;
    const devices = $('triggerDevices');
    devices.replaceChildren(...reply.devices.map((device) => {
      const row = element('li', '');
      row.append(element('span', `${device.name || device.id}`));
      const claimed = bindings.some((binding) => binding.device === device.id || binding.device === device.name);
      if (device.grabError) row.append(element('span', device.grabError, 'trouble'));
      else row.append(element('span', device.grabbed ? '已独占' : claimed ? '' : '未使用', 'note'));
      return row;
    }));
    const list = $('triggerBindings');
    list.replaceChildren(...bindings.map((binding, index) => {
      const row = element('li', '');
      row.append(element('span', `${labelOf(binding.action)} · ${binding.device} · 按键 ${binding.code}`));
      const remove = /** @type {HTMLButtonElement} */ (element('button', '删除', 'small ghost'));
      remove.type = 'button';
      remove.addEventListener('click', () => {
        save(bindings.filter((_, at) => at !== index)).catch(report);
      });
      row.append(remove);
      return row;
    }));
    $('triggerKeys').replaceChildren(...reply.keys.map((key) => {
      const row = element('li', '');
      row.append(element('span', `触发密钥 ${key.id} · ${new Date(key.created * 1000).toLocaleString()}`));
      const revoke = /** @type {HTMLButtonElement} */ (element('button', '撤销', 'small ghost'));
      revoke.type = 'button';
      revoke.addEventListener('click', () => {
        Mirelo.request('/api/triggers/keys/revoke', { body: { id: key.id } }).then(showSettings).catch(report);
      });
      row.append(revoke);
      return row;
    }));
    if (reply.mapError) page.putText('triggerStatus', '按键设置文件无法读取，请重新设置');
  }

  /** A new key, shown this once: the service keeps only its hash. */
  async function makeKey() {
    /** @type {{id: string, key: string}} */
    const made = await Mirelo.request('/api/triggers/keys', { method: 'POST' });
    page.putText('triggerKeyText', made.key);
    page.setHidden('triggerKeyShown', false);
    await refresh();
  }

  async function refresh() {
    showSettings(await Mirelo.request('/api/triggers'));
  }

  /** @param {Binding[]} next */
  async function save(next) {
    showSettings(await Mirelo.request('/api/triggers', { body: { bindings: next } }));
  }

  async function learn() {
    if (learning) return;
    learning = true;
    const button = /** @type {HTMLButtonElement} */ ($('learnTrigger'));
    button.disabled = true;
    page.putText('triggerStatus', '请按下要使用的按键…');
    try {
      /** @type {{device: string, name: string, code: number}} */
      const key = await Mirelo.request('/api/triggers/learn', { method: 'POST' });
      const action = /** @type {HTMLSelectElement} */ ($('triggerAction')).value;
      // One action a key: learning a key again gives it the new action.
      const kept = bindings.filter((binding) => !(binding.device === key.device && binding.code === key.code));
      await save([...kept, { device: key.device, code: key.code, action }]);
      page.putText('triggerStatus', `${key.name || key.device} 的按键 ${key.code}：${labelOf(action)}`);
    } catch (error) {
      page.putText('triggerStatus', page.messageOf(error));
    } finally {
      learning = false;
      button.disabled = false;
    }
  }

  function wire() {
    const select = /** @type {HTMLSelectElement} */ ($('triggerAction'));
    select.replaceChildren(...ACTIONS.map(([value, label]) => {
      const option = /** @type {HTMLOptionElement} */ (element('option', label));
      option.value = value;
      return option;
    }));
    $('learnTrigger').addEventListener('click', () => { learn(); });
    $('makeTriggerKey').addEventListener('click', () => { makeKey().catch(report); });
    $('triggerSettings').addEventListener('toggle', () => {
      const open = /** @type {HTMLDetailsElement} */ ($('triggerSettings')).open;
      // A key shown once is not left on the screen.
      if (!open) {
        page.putText('triggerKeyText', '');
        page.setHidden('triggerKeyShown', true);
      }
      if (open) refresh().catch(report);
    });
    Mirelo.news.on('trigger', (/** @type {{action: string, at: number}} */ data) => {
      if (Math.abs(Date.now() - Number(data.at)) > STALE_PRESS_MS) return;
      try {
        act(String(data.action));
      } catch (error) {
        report(error);
      }
    });
  }

  page.feature('triggers', { wire });
})();
