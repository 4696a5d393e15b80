// The device check before an event: a dialog that asks the service for one line per device
// (camera, printer, storage, cloud, clock) and shows each with its colour, the reason and what
// to do. Any button marked data-device-check opens it, on the home page and the shooting page.
(() => {
  'use strict';

  /** @typedef {{key: string, level: string, text: string, action: string, detail?: string, resumable?: boolean}} CheckLine */

  const NAMES = /** @type {Record<string, string>} */ ({ camera: '相机', printer: '打印机', storage: '存储', cloud: '云端', clock: '时钟' });

  /** @type {HTMLDialogElement | null} */
  let dialog = null;

  /** @param {string} tag @param {string} className @param {string} [text] */
  function element(tag, className, text) {
    const made = document.createElement(tag);
    if (className) made.className = className;
    if (text !== undefined) made.textContent = text;
    return made;
  }

  function build() {
    const made = /** @type {HTMLDialogElement} */ (element('dialog', 'deviceCheck'));
    made.id = 'deviceCheck';
    made.setAttribute('aria-labelledby', 'deviceCheckTitle');
    const head = element('div', 'deviceCheckHead');
    const title = element('h2', '', '设备检查');
    title.id = 'deviceCheckTitle';
    const again = element('button', 'small', '重新检查');
    again.id = 'deviceCheckAgain';
    again.setAttribute('type', 'button');
    again.addEventListener('click', () => { run(); });
    const close = element('button', 'small ghost', '关闭');
    close.id = 'deviceCheckClose';
    close.setAttribute('type', 'button');
    close.addEventListener('click', () => made.close());
    head.append(title, again, close);
    const list = element('ul', 'deviceCheckLines');
    list.id = 'deviceCheckLines';
    const status = element('p', 'deviceCheckStatus');
    status.id = 'deviceCheckStatus';
    status.setAttribute('role', 'status');
    made.append(head, status, list);
    document.body.append(made);
    return made;
  }

  /** @param {CheckLine} line */
  function lineElement(line) {
    const item = element('li', 'deviceCheckLine');
    item.dataset.key = line.key;
    item.dataset.level = line.level;
    item.append(element('i', 'dot'), element('strong', '', NAMES[line.key] ?? line.key), element('span', 'checkText', line.text));
    if (line.action) item.append(element('span', 'checkAction', line.action));
    // The device's own words, for whoever fixes it: apart from ours, as the device wrote them.
    if (line.detail) item.append(element('code', 'checkDetail', line.detail));
    // Only the shell can resume a queue: the system's printing is its business.
    if (line.resumable && Mirelo.inShell) {
      const resume = element('button', 'small', '已处理，继续打印');
      resume.id = 'deviceCheckResume';
      resume.setAttribute('type', 'button');
      resume.addEventListener('click', async () => {
        resume.setAttribute('disabled', '');
        try {
          await Mirelo.shell({ action: 'resumePrinter' });
        } catch (error) {
          const status = /** @type {HTMLElement | null} */ (dialog?.querySelector('#deviceCheckStatus') ?? null);
          if (status) status.textContent = Mirelo.messageOf(error);
          resume.removeAttribute('disabled');
          return;
        }
        run();
      });
      item.append(resume);
    }
    return item;
  }

  /** The queue the booth prints to, as the shell knows it; empty means the system's default. */
  async function boothPrinter() {
    if (!Mirelo.inShell) return '';
    try {
      const reply = await Mirelo.shell({ action: 'printerStatus' });
      return reply && typeof reply.printer === 'string' ? reply.printer : '';
    } catch {
      return '';
    }
  }

  async function run() {
    if (!dialog) return;
    const list = /** @type {HTMLElement} */ (dialog.querySelector('#deviceCheckLines'));
    const status = /** @type {HTMLElement} */ (dialog.querySelector('#deviceCheckStatus'));
    status.textContent = '正在检查…';
    try {
      const printer = await boothPrinter();
      const query = printer ? `?printer=${encodeURIComponent(printer)}` : '';
      /** @type {{lines: CheckLine[]}} */
      const answer = await Mirelo.request(`/api/device-check${query}`, { cache: 'no-store' });
      list.replaceChildren(...answer.lines.map(lineElement));
      const red = answer.lines.filter((line) => line.level === 'red').length;
      status.textContent = red ? `${red} 项需要处理` : '检查完成';
    } catch (error) {
      status.textContent = Mirelo.messageOf(error);
    }
  }

  function open() {
    dialog ??= build();
    if (!dialog.open) dialog.showModal();
    run();
  }

  document.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target.closest('[data-device-check]') : null;
    if (target) open();
  });
})();
