// ---- Printing ---------------------------------------------------------------------------------
// The default printer and its state as the scheduler reports it, the paper left in it, the
// print dialog for one photo, and the last print jobs, followed to their end. The desktop shell
// does the printing and keeps the choice of printer; a plain browser can neither list printers
// nor print. The queue's state and paper come from the service's news, which watches the queue
// the page names; the page asks the shell only while the news stream is down, or when the
// service could not read the queue.
(() => {
  'use strict';
  const page = MireloCamera;
  const { $ } = page;

  const PREFERENCES_KEY = 'mirelo-print-preferences';
  const JOBS_KEY = 'mirelo-print-jobs';
  const MAX_JOBS = 8;
  const POLL_MS = 4500;
  const OPEN_STATES = ['queued', 'printing', 'submitted'];
  // The scheduler's states of a job still waiting or printing, also behind a stopped queue.
  const WAITING_JOBS = ['pending', 'held', 'processing', 'stopped'];
  const STATUS_MS = 5000;
  const PAPER_PRESETS = [36, 54, 108, 400, 700];

  /** @typedef {{media: string, scaling: string, copies: number}} PrintPreferences */
  /** @typedef {{id: string, printer: string, copies: number, state: string, message: string, jobState?: string, photoId?: string, media?: string}} PrintJob */
  /**
   * The default queue as the shell reads it from the scheduler.
   * @typedef {{available?: boolean, ready?: boolean, stopped?: boolean, text?: string, message?: string, printer?: string}} PrinterState
   */
  /**
   * The paper left in the default printer; with the copies asked about, the service's refusal of
   * such a print ("" when it may go).
   * @typedef {{printer: string, loaded: number, left: number, counted: boolean, low: boolean, events: Record<string, number>, refusal?: string}} PaperLedger
   */
  /** A watched queue's state as the service's news tells it, with its paper. @typedef {PrinterState & {paper?: PaperLedger}} PrinterNews */

  let appPrinter = '';
  let printerAvailable = false;
  /** @type {{id: string, cloud: boolean, queue?: string} | null} */
  let printTarget = null;
  let printBusy = false;
  let printReady = false;
  let printCopies = 1;
  let printGeneration = 0;
  /** @type {Record<string, PrintPreferences>} */
  let printPrefs = {};
  /** @type {PrintJob[]} */
  let printJobs = [];
  let refreshingJobs = false;
  /** @type {PrinterState | null} */
  let printerState = null;
  /** @type {PaperLedger | null} */
  let paperLedger = null;
  let resuming = false;
  const dialog = page.modal('printDialog', closePrintDialog);

  /** The operator's word when the counted paper is used up: it names where the count is reset. */
  const PAPER_OUT = '请补充相纸后在 设置 → 打印 中重置计数';
  /** What guests read instead of the operator's instructions. @type {Record<string, string>} */
  const GUEST_WORDS = { [PAPER_OUT]: '相纸用完了，请联系工作人员' };
  /** A text as whoever looks at the screen should read it. @param {string} text */
  const forScreen = (text) => (page.guestScreen() && GUEST_WORDS[text]) || text;

  const select = () => /** @type {HTMLSelectElement} */ ($('printerSelect'));
  const mediaSelect = () => /** @type {HTMLSelectElement} */ ($('printMedia'));
  const scalingSelect = () => /** @type {HTMLSelectElement} */ ($('printScaling'));

  /** A stored JSON value, or `fallback` when absent or unreadable. @param {string} key @param {any} fallback */
  function readJSON(key, fallback) {
    try {
      const value = JSON.parse(page.readStorage(key) || 'null');
      return value ?? fallback;
    } catch {
      return fallback;
    }
  }

  function loadStored() {
    const prefs = readJSON(PREFERENCES_KEY, {});
    printPrefs = prefs && typeof prefs === 'object' && !Array.isArray(prefs) ? prefs : {};
    const jobs = readJSON(JOBS_KEY, []);
    printJobs = Array.isArray(jobs) ? jobs.filter((job) => job && typeof job === 'object').slice(0, MAX_JOBS) : [];
  }

  /** @param {string} name @param {string} [label] @param {boolean} [disabled] */
  function option(name, label = name, disabled = false) {
    const element = document.createElement('option');
    element.value = name;
    element.textContent = label;
    element.disabled = disabled;
    return element;
  }

  // ---- Default printer ----------------------------------------------------------------------
  async function loadPrinters() {
    const list = select();
    try {
      const reply = await Mirelo.shell({ action: 'printers' });
      appPrinter = typeof reply?.selected === 'string' ? reply.selected : '';
      printerAvailable = reply?.available === true;
      const names = Array.isArray(reply?.printers) ? reply.printers.filter((/** @type {unknown} */ name) => typeof name === 'string') : [];
      const options = [option('', '选择默认打印机'), ...names.map((/** @type {string} */ name) => option(name))];
      if (appPrinter && !printerAvailable) options.push(option(appPrinter, `${appPrinter}（不可用）`, true));
      list.replaceChildren(...options);
      list.value = appPrinter;
      list.disabled = false;
    } catch {
      printerAvailable = false;
      list.replaceChildren(option('', '无法读取打印机'));
      list.disabled = true;
    }
    printerState = null;
    showPrinterStatus();
    // The queue's state comes with the news once the service watches it; while the stream is down,
    // the poll asks the shell.
    watchPrinter();
    await loadPaperLedger();
  }

  /** The news watches the default queue while it is usable. */
  function watchPrinter() {
    Mirelo.news.watch({ printer: printerAvailable ? appPrinter : '' });
  }

  /** The queue's state from the shell, unless the news stream tells it. */
  async function askPrinterUnlessTold() {
    if (!Mirelo.news.up) await loadPrinterState();
  }

  /** The default queue's state and paper as the service's news tells them. @param {PrinterNews} news */
  function takePrinterNews(news) {
    if (!news || typeof news !== 'object' || !printerAvailable || news.printer !== appPrinter) return;
    if (news.paper && typeof news.paper === 'object' && news.paper.printer === appPrinter) paperLedger = news.paper;
    if (news.available !== true) {
      // The service could not read the queue; the shell, which prints to it, may.
      loadPrinterState();
      showPrinterStatus();
      return;
    }
    printerState = news;
    showPrinterStatus();
  }

  /** What the paper ledger says for the footer; empty when no paper is counted. */
  function paperText() {
    if (!paperLedger?.counted) return '';
    if (paperLedger.left <= 0) return forScreen(PAPER_OUT);
    return paperLedger.low ? `相纸仅剩 ${paperLedger.left} 张` : `相纸剩余 ${paperLedger.left} 张`;
  }

  function showPrinterStatus() {
    const parts = [`打印机：${appPrinter}`];
    if (printerState?.available === true && printerState.text) parts.push(printerState.text);
    if (printerState?.available === false && printerState.message) parts.push(printerState.message);
    if (paperText()) parts.push(paperText());
    const label = printerAvailable ? parts.join(' · ') : appPrinter ? '默认打印机不可用' : '未选择默认打印机';
    const trouble = printerAvailable && (printerState?.ready === false || printerState?.available === false ||
      Boolean(paperLedger?.counted && paperLedger.low));
    page.putLabel('printerStatus', label);
    $('printerStatus').classList.toggle('missing', !printerAvailable);
    $('printerStatus').classList.toggle('trouble', trouble);
    page.showReadiness('readyPrinter', printerAvailable, appPrinter ? '不可用' : '未设置');
    showDialogPrinter();
    showPaperSettings();
  }

  /** The queue's troubles in the open dialog, with the way to resume a stopped queue. */
  function showDialogPrinter() {
    const text = printerAvailable && printerState?.available === true ? printerState.text || '' : '';
    page.putText('printPrinterState', text ? `打印机状态：${text}` : '');
    page.setHidden('printPrinterState', !text);
    page.setHidden('resumePrinter', !(printerAvailable && printerState?.available === true && printerState.stopped === true));
  }

  /** Asks the shell how the default queue is; the footer and the dialog show it. */
  async function loadPrinterState() {
    if (!printerAvailable || !appPrinter) {
      printerState = null;
      return;
    }
    const printer = appPrinter;
    try {
      const reply = await Mirelo.shell({ action: 'printerStatus' });
      if (printer !== appPrinter) return;
      printerState = reply && typeof reply === 'object' ? reply : null;
    } catch {
      printerState = null;
    }
    showPrinterStatus();
  }

  async function resumePrinter() {
    if (resuming) return;
    resuming = true;
    page.setDisabled('resumePrinter', true);
    try {
      const reply = await Mirelo.shell({ action: 'resumePrinter' });
      printerState = reply && typeof reply === 'object' ? reply : null;
      showStatus(printerState?.stopped ? `打印机仍未恢复：${printerState.text || ''}` : '打印机已恢复，排队的照片将继续打印。');
    } catch (error) {
      showStatus(page.messageOf(error));
    } finally {
      resuming = false;
      page.setDisabled('resumePrinter', false);
      showPrinterStatus();
      refreshPrintJobs();
    }
  }

  // ---- Paper ledger -------------------------------------------------------------------------
  /**
   * Reads what is left in the default printer, and whether a print of `copies` may go; null when
   * it cannot be read. The shell asks the same before it prints and counts the print after.
   * @param {number} [copies]
   */
  async function loadPaperLedger(copies) {
    if (!appPrinter) {
      paperLedger = null;
      return null;
    }
    const printer = appPrinter;
    const asked = copies ? `&copies=${copies}` : '';
    try {
      const reply = await Mirelo.request(`/api/printer/paper?printer=${encodeURIComponent(printer)}${asked}`);
      if (printer !== appPrinter) return null;
      paperLedger = reply && typeof reply === 'object' ? reply : null;
    } catch {
      paperLedger = null;
    }
    showPrinterStatus();
    return paperLedger;
  }

  function showPaperSettings() {
    page.putText('paperLeft', !appPrinter ? '请先选择默认打印机'
      : paperLedger?.counted ? `${appPrinter}：装入 ${paperLedger.loaded} 张，剩余 ${paperLedger.left} 张` : `${appPrinter}：未记录相纸`);
    page.setDisabled('loadPaper', !appPrinter);
    const prints = page.eventMode ? paperLedger?.events?.[page.eventId] ?? 0 : 0;
    page.putText('eventPrints', `本活动已打印 ${prints} 张`);
    page.setHidden('eventPrints', !page.eventMode || !paperLedger);
  }

  /** A refill: the count starts again at what the operator loaded. */
  async function loadPaper() {
    const count = Number(/** @type {HTMLInputElement} */ ($('paperLoad')).value);
    if (!appPrinter) return;
    if (!Number.isInteger(count) || count < 1 || count > 10000) {
      page.notice('请输入装入的相纸张数（1–10000）');
      return;
    }
    page.setDisabled('loadPaper', true);
    try {
      paperLedger = await Mirelo.request('/api/printer/paper', { body: { printer: appPrinter, loaded: count } });
      page.notice(`已记录装入 ${count} 张相纸`);
    } catch (error) {
      page.fail(error, 'paper');
    } finally {
      showPrinterStatus();
    }
  }

  async function choosePrinter() {
    const list = select();
    const name = list.value;
    if (!name) {
      list.value = appPrinter;
      return;
    }
    list.disabled = true;
    try {
      const reply = await Mirelo.shell({ action: 'setPrinter', name });
      appPrinter = typeof reply?.selected === 'string' ? reply.selected : name;
      printerAvailable = true;
      printerState = null;
      paperLedger = null;
      showPrinterStatus();
      page.notice(`已记住默认打印机：${appPrinter}`);
      watchPrinter();
      askPrinterUnlessTold();
      loadPaperLedger();
    } catch (error) {
      page.fail(error, 'printer');
      await loadPrinters();
    } finally {
      list.disabled = false;
    }
  }

  function showPrinterSettings() {
    window.MireloUI?.settings(true);
    /** @type {HTMLDetailsElement} */ ($('printerSettings')).open = true;
    /** @type {HTMLDetailsElement} */ ($('paperSettings')).open = false;
    select().focus();
  }

  // ---- Dialog -------------------------------------------------------------------------------
  /** Shows the number of copies, 1…10, and locks the stepper at its ends. @param {unknown} value */
  function copies(value) {
    const number = Number(value);
    printCopies = Math.min(10, Math.max(1, Number.isInteger(number) ? number : 1));
    page.putText('printCopies', String(printCopies));
    page.setDisabled('printMinus', printBusy || printCopies <= 1);
    page.setDisabled('printPlus', printBusy || printCopies >= 10);
  }

  /** @param {string} text */
  const showStatus = (text) => page.putText('printDialogStatus', forScreen(text));

  /** Opens the dialog for one photo, or with no id for the recent jobs only. @param {string} id @param {boolean} cloud */
  async function openPrintDialog(id, cloud) {
    const generation = ++printGeneration;
    printTarget = id ? { id, cloud: Boolean(cloud) } : null;
    dialog.show();
    showReading();
    showDialogPrinter();
    askPrinterUnlessTold();
    page.setHidden('printOptions', !printTarget);
    page.setHidden('submitPrint', !printTarget);
    copies(printCopies);
    renderPrintJobs();
    $('closePrintDialog').focus();
    if (!printTarget) {
      await refreshPrintJobs();
      return;
    }
    await readPrintOptions(generation);
  }

  /** The dialog while the options are asked for: nothing to submit yet. */
  function showReading() {
    printReady = false;
    page.putText('printQueueName', printTarget ? '正在读取打印机…' : '查看最近提交的打印任务');
    showStatus('');
    page.setHidden('retryPrintOptions', true);
    page.setDisabled('submitPrint', true);
  }

  /**
   * Asks the shell for the default queue's options. A failure is shown in the dialog, which then
   * offers to ask again, and still goes to the caller.
   * @param {number} generation
   */
  async function readPrintOptions(generation) {
    let reply;
    try {
      reply = await Mirelo.shell({ action: 'printOptions' });
    } catch (error) {
      if (generation === printGeneration) showOptionsFailure(page.messageOf(error));
      throw error;
    }
    if (generation !== printGeneration) return;
    if (reply?.available !== true || typeof reply.printer !== 'string' || !reply.printer) {
      page.putText('printQueueName', '请在拍摄设置中选择可用的默认打印机');
      return;
    }
    const media = Array.isArray(reply.media) ? reply.media.filter((/** @type {unknown} */ name) => typeof name === 'string') : [];
    showOptions(reply.printer, media);
  }

  /** Makes the dialog ready for `queue`, with its saved options where they still apply. @param {string} queue @param {string[]} media */
  function showOptions(queue, media) {
    if (!printTarget) return;
    printTarget.queue = queue;
    printReady = true;
    page.putText('printQueueName', `打印机：${queue}`);
    const saved = printPrefs[queue] || null;
    mediaSelect().replaceChildren(option('', '随打印机默认'), ...media.map((name) => option(name)));
    mediaSelect().value = saved && media.includes(saved.media) ? saved.media : '';
    scalingSelect().value = saved?.scaling === 'fill' && mediaSelect().value ? 'fill' : 'fit';
    copies(saved?.copies ?? 1);
    page.setDisabled('submitPrint', false);
  }

  /**
   * The options could not be read: a usable default printer still prints with its own paper; without
   * one there is nothing to submit. @param {string} message
   */
  function showOptionsFailure(message) {
    page.setHidden('retryPrintOptions', false);
    if (printerAvailable && appPrinter) {
      showOptions(appPrinter, []);
      showStatus(`未能读取纸张选项（${message}），可按打印机默认纸张打印，或重新读取。`);
    } else {
      page.putText('printQueueName', '无法读取打印机');
      showStatus(`未能读取打印机：${message}`);
    }
  }

  function retryPrintOptions() {
    if (!printTarget || printBusy) return;
    const generation = ++printGeneration;
    showReading();
    // The failure is in the dialog's status line again.
    readPrintOptions(generation).catch(() => {});
  }

  function closePrintDialog() {
    if (printBusy) return;
    printGeneration++;
    dialog.hide();
  }

  async function submitPrint() {
    if (!printTarget || printBusy || !printReady) return;
    const media = mediaSelect().value;
    const scaling = scalingSelect().value === 'fill' ? 'fill' : 'fit';
    if (scaling === 'fill' && !media) {
      showStatus('铺满裁边前请选择纸张尺寸。');
      return;
    }
    const target = printTarget;
    // The same photo on the same paper is still in the queue: a second press is not a second print.
    if (printJobs.some((job) => job.photoId === target.id && job.media === media && job.state !== 'ended' &&
        (job.state !== 'error' || WAITING_JOBS.includes(job.jobState || '')))) {
      showStatus('这张照片正在打印');
      return;
    }
    printBusy = true;
    page.setDisabled('submitPrint', true);
    copies(printCopies);
    showStatus('正在提交给打印机…');
    try {
      // Known to be refused: the photo is not sent to the shell at all.
      const ledger = await loadPaperLedger(printCopies);
      if (ledger?.refusal) {
        showStatus(ledger.refusal);
        return;
      }
      const reply = await Mirelo.shell({
        action: 'printPhoto',
        photoId: target.id, cloud: target.cloud, media, scaling, copies: printCopies,
      });
      const printer = typeof reply?.printer === 'string' ? reply.printer : target.queue || '';
      printPrefs[target.queue || printer] = { media, scaling, copies: printCopies };
      page.writeStorage(PREFERENCES_KEY, JSON.stringify(printPrefs));
      const jobID = typeof reply?.jobID === 'string' ? reply.jobID : '';
      printJobs = [{
        id: jobID, printer, copies: printCopies, state: 'submitted', message: '已提交', photoId: target.id, media,
      }, ...printJobs].slice(0, MAX_JOBS);
      storeJobs();
      renderPrintJobs();
      printReady = false;
      // Once per opening: reading the options again would make it ready for a second print.
      page.setHidden('retryPrintOptions', true);
      showStatus(`已提交 ${printCopies} 份。若要加印，请返回后重新打开打印。`);
      loadPaperLedger();
      askPrinterUnlessTold();
    } catch (error) {
      showStatus(page.messageOf(error));
    } finally {
      printBusy = false;
      page.setDisabled('submitPrint', !printReady);
      copies(printCopies);
    }
  }

  // ---- Jobs ---------------------------------------------------------------------------------
  function storeJobs() {
    page.writeStorage(JOBS_KEY, JSON.stringify(printJobs.slice(0, MAX_JOBS)));
  }

  function renderPrintJobs() {
    page.setHidden('openPrintQueue', printJobs.length === 0);
    const list = $('printJobs');
    list.replaceChildren(...printJobs.map((job) => {
      const row = document.createElement('li');
      row.className = `printJob state-${String(job.state).replace(/[^a-z]/g, '')}`;
      if (job.jobState) row.classList.add(`job-${String(job.jobState).replace(/[^a-z]/g, '')}`);
      // A reply without a message leaves no dangling separator.
      row.textContent = [`${job.copies} 份`, job.id || job.printer, job.message].filter(Boolean).join(' · ');
      return row;
    }));
    page.setHidden('printJobsBlock', printJobs.length === 0);
  }

  /** Asks the shell about every job still in the system, one after another. */
  async function refreshPrintJobs() {
    if (refreshingJobs) return;
    refreshingJobs = true;
    try {
      for (const job of printJobs) {
        if (!job.id || job.state === 'ended') continue;
        try {
          const reply = await Mirelo.shell({ action: 'printJobStatus', printer: job.printer, jobID: job.id });
          job.state = typeof reply?.state === 'string' ? reply.state : 'error';
          job.message = typeof reply?.message === 'string' ? reply.message : '';
          job.jobState = typeof reply?.jobState === 'string' ? reply.jobState : undefined;
        } catch (error) {
          job.state = 'error';
          job.message = page.messageOf(error);
        }
      }
      storeJobs();
      renderPrintJobs();
    } finally {
      refreshingJobs = false;
    }
  }

  function pollJobs() {
    const open = printJobs.some((job) => OPEN_STATES.includes(job.state) ||
      (job.state === 'error' && WAITING_JOBS.includes(job.jobState || '')));
    if (dialog.open || open) refreshPrintJobs();
  }

  /** While the page is shown and the news stream is down, the default queue's state every few seconds. */
  function pollPrinter() {
    if (!document.hidden && !Mirelo.news.up) loadPrinterState();
  }

  page.provide({ openPrintJobs: () => printJobs.filter((job) => OPEN_STATES.includes(job.state)).length });

  page.feature('print', {
    wire() {
      loadStored();
      Mirelo.news.on('printer', takePrinterNews);
      select().addEventListener('change', choosePrinter);
      $('refreshPrinters').addEventListener('click', () => loadPrinters());
      $('printerStatus').addEventListener('click', showPrinterSettings);
      $('openPrintQueue').addEventListener('click', () => {
        openPrintDialog('', false).catch((error) => page.fail(error, 'print queue'));
      });
      $('closePrintDialog').addEventListener('click', closePrintDialog);
      $('submitPrint').addEventListener('click', submitPrint);
      $('retryPrintOptions').addEventListener('click', retryPrintOptions);
      $('printMinus').addEventListener('click', () => copies(printCopies - 1));
      $('printPlus').addEventListener('click', () => copies(printCopies + 1));
      $('resumePrinter').addEventListener('click', resumePrinter);
      $('loadPaper').addEventListener('click', loadPaper);
      $('paperPreset').addEventListener('change', () => {
        const preset = /** @type {HTMLSelectElement} */ ($('paperPreset')).value;
        if (preset) /** @type {HTMLInputElement} */ ($('paperLoad')).value = preset;
      });
      /** @type {HTMLSelectElement} */ ($('paperPreset')).replaceChildren(option('', '常用规格'),
        ...PAPER_PRESETS.map((count) => option(String(count), `${count} 张`)));
      renderPrintJobs();
    },
    async start() {
      setInterval(pollJobs, POLL_MS);
      setInterval(pollPrinter, STATUS_MS);
      await loadPrinters();
    },
  });
  page.provide({ openPrintDialog });
})();
