// Printing on the shooting page, against a scripted desktop shell: the printer list and status,
// the print dialog's options per queue, submission once per opening, and the job list; the
// printer's troubles, resuming it, and the paper ledger the service keeps.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, openPage, pageSuite, screenshot, shellMessages, sleep } from '../support.mjs';

const { service, browser } = await pageSuite({ routes: ['/api/preferences', '/api/history', '/api/printer/paper?printer=Canon'] });

const text = (page, selector) => page.locator(selector).innerText();
const optionTexts = (page, selector) => page.locator(`${selector} option`).allTextContents();
const printers = { reply: { printers: ['Canon', 'Epson'], selected: 'Canon', available: true } };

async function openShooting(shell, storage, expectErrors) {
  const opened = await openPage(browser, service, '/standalone', { shell, storage, expectErrors });
  await eventually(async () => /个窗口/.test(await text(opened.page, '#slotInfo')), 'paper selected');
  return opened;
}

test('the printer list, the default printer\'s status and choosing another', async () => {
  const { context, page, errors } = await openShooting({ printers }, undefined, [/^printer: 该打印机已不可用，请重新选择 /]);
  const cases = [
    {
      reply: printers, options: ['选择默认打印机', 'Canon', 'Epson'], value: 'Canon',
      footer: '打印机：Canon', pill: '就绪', missing: false,
    },
    {
      reply: { reply: { printers: ['Epson'], selected: 'Gone', available: false } },
      options: ['选择默认打印机', 'Epson', 'Gone（不可用）'], value: 'Gone', footer: '默认打印机不可用', pill: '不可用', missing: true,
    },
    {
      reply: { reply: { printers: ['Epson'], selected: '', available: false } },
      options: ['选择默认打印机', 'Epson'], value: '', footer: '未选择默认打印机', pill: '未设置', missing: true,
    },
    { reply: { error: '系统打印服务不可用' }, options: ['无法读取打印机'], value: '', footer: '未选择默认打印机', pill: '未设置', missing: true },
  ];
  for (const c of cases) {
    await page.evaluate((reply) => { mireloShell.script.printers = reply; }, c.reply);
    await page.evaluate(() => {
      MireloUI.settings(true);
      document.getElementById('printerSettings').open = true;
    });
    await page.locator('#refreshPrinters').click();
    await eventually(async () => (await text(page, '#printerStatus')) === c.footer &&
      (await optionTexts(page, '#printerSelect')).join('|') === c.options.join('|'), c.footer);
    assert.equal(await page.locator('#printerSelect').inputValue(), c.value, c.footer);
    assert.equal(await text(page, '#readyPrinter .pillState'), c.pill, c.footer);
    assert.equal(await page.locator('#printerStatus').evaluate((b) => b.classList.contains('missing')), c.missing, c.footer);
  }

  // Choosing a printer remembers it; a refused choice reloads the list.
  await page.evaluate((reply) => { mireloShell.script.printers = reply; }, printers);
  await page.locator('#refreshPrinters').click();
  await eventually(async () => (await text(page, '#printerStatus')) === '打印机：Canon', 'list back');
  await page.evaluate(() => { mireloShell.script.setPrinter = [{ reply: { selected: 'Epson' } }, { error: '该打印机已不可用，请重新选择' }]; });
  await page.locator('#printerSelect').selectOption('Epson');
  await eventually(async () => (await text(page, '#notice')) === '已记住默认打印机：Epson', 'remembered');
  assert.equal(await text(page, '#printerStatus'), '打印机：Epson');
  const asked = (await shellMessages(page, 'printers')).length;
  await page.locator('#printerSelect').selectOption('Canon');
  await eventually(async () => (await text(page, '#notice')) === '该打印机已不可用，请重新选择', 'refused');
  await eventually(async () => (await shellMessages(page, 'printers')).length === asked + 1, 'list reloaded');
  assert.deepEqual((await shellMessages(page, 'setPrinter')).map((m) => m.name), ['Epson', 'Canon']);
  assert.equal(await page.locator('#printerSelect').isDisabled(), false);
  assert.deepEqual(errors, []);
  await context.close();
});

const openDialog = (page, id = 'photo-1.jpg', cloud = false) =>
  page.evaluate(([photo, isCloud]) => MireloCamera.actions.openPrintDialog(photo, isCloud), [id, cloud]);

test('the print dialog brings back each queue\'s options; a photo prints once per opening', async () => {
  const preferences = {
    Canon: { media: 'A6', scaling: 'fill', copies: 3 },
    Epson: { media: 'Postcard', scaling: 'fill', copies: 2 },
  };
  // The submitted job is asked about while the dialog is open: its row reads the same either way.
  const printJobStatus = { reply: { state: 'printing', message: '系统报告正在打印' } };
  const { context, page, errors } = await openShooting({ printers, printJobStatus }, { 'mirelo-print-preferences': JSON.stringify(preferences) });
  const cases = [
    { queue: 'Canon', media: ['A4', 'A6'], expect: { media: 'A6', scaling: 'fill', copies: '3' } },
    // The saved paper is no longer offered: printer default and the whole picture.
    { queue: 'Epson', media: ['A4'], expect: { media: '', scaling: 'fit', copies: '2' } },
    { queue: 'Mitsubishi', media: [], expect: { media: '', scaling: 'fit', copies: '1' } },
  ];
  for (const c of cases) {
    await page.evaluate((reply) => { mireloShell.script.printOptions = { reply }; }, { available: true, printer: c.queue, media: c.media });
    await openDialog(page);
    assert.equal(await text(page, '#printQueueName'), `打印机：${c.queue}`);
    assert.deepEqual(await optionTexts(page, '#printMedia'), ['随打印机默认', ...c.media]);
    assert.deepEqual({
      media: await page.locator('#printMedia').inputValue(),
      scaling: await page.locator('#printScaling').inputValue(),
      copies: await text(page, '#printCopies'),
    }, c.expect, c.queue);
    assert.equal(await page.locator('#submitPrint').isEnabled(), true, c.queue);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#printDialog').isHidden(), true);
  }

  // No usable printer: no target, nothing to submit.
  await page.evaluate(() => { mireloShell.script.printOptions = { reply: { available: false, printer: '', media: [] } }; });
  await openDialog(page);
  assert.equal(await text(page, '#printQueueName'), '请在拍摄设置中选择可用的默认打印机');
  assert.equal(await page.locator('#submitPrint').isDisabled(), true);
  await page.locator('#closePrintDialog').click();

  // Options unreadable: the dialog says so in its own status line and offers to read them again;
  // a usable default printer meanwhile prints with its own paper.
  const setPrinters = async (reply, footer) => {
    await page.evaluate((script) => {
      mireloShell.script.printers = script;
      MireloUI.settings(true);
      document.getElementById('printerSettings').open = true;
    }, reply);
    await page.locator('#refreshPrinters').click();
    await eventually(async () => (await text(page, '#printerStatus')) === footer, footer);
    await page.evaluate(() => MireloUI.settings(false));
  };
  const failures = [
    {
      name: 'usable default printer', printers, footer: '打印机：Canon', queue: '打印机：Canon', media: ['随打印机默认'],
      status: '未能读取纸张选项（打印服务暂时无响应），可按打印机默认纸张打印，或重新读取。',
      options: { media: '', scaling: 'fit', copies: '3' }, submit: true,
    },
    {
      name: 'no usable printer', printers: { reply: { printers: ['Canon'], selected: '', available: false } }, footer: '未选择默认打印机',
      queue: '无法读取打印机', status: '未能读取打印机：打印服务暂时无响应', submit: false,
    },
  ];
  for (const c of failures) {
    await setPrinters(c.printers, c.footer);
    await page.evaluate(() => { mireloShell.script.printOptions = { error: '打印服务暂时无响应' }; });
    const refusal = await page.evaluate(() => MireloCamera.actions.openPrintDialog('photo-1.jpg', false).then(() => '', (error) => error.message));
    assert.equal(refusal, '打印服务暂时无响应', c.name);
    assert.deepEqual({
      queue: await text(page, '#printQueueName'),
      status: await text(page, '#printDialogStatus'),
      submit: await page.locator('#submitPrint').isEnabled(),
      retry: await page.locator('#retryPrintOptions').isVisible(),
    }, { queue: c.queue, status: c.status, submit: c.submit, retry: true }, c.name);
    if (c.options) {
      assert.deepEqual(await optionTexts(page, '#printMedia'), c.media, c.name);
      assert.deepEqual({
        media: await page.locator('#printMedia').inputValue(),
        scaling: await page.locator('#printScaling').inputValue(),
        copies: await text(page, '#printCopies'),
      }, c.options, c.name);
    }
    // Read again, now answered.
    await page.evaluate(() => { mireloShell.script.printOptions = { reply: { available: true, printer: 'Canon', media: ['A4', 'A6'] } }; });
    await page.locator('#retryPrintOptions').click();
    await eventually(async () => (await text(page, '#printQueueName')) === '打印机：Canon' &&
      (await page.locator('#submitPrint').isEnabled()), `${c.name}: read again`);
    assert.equal(await page.locator('#printMedia').inputValue(), 'A6', c.name);
    assert.equal(await text(page, '#printDialogStatus'), '', c.name);
    assert.equal(await page.locator('#retryPrintOptions').isHidden(), true, c.name);
    await page.locator('#closePrintDialog').click();
  }
  await setPrinters(printers, '打印机：Canon');

  // Canon again: fill without paper is refused on the page, then one submission of 4 copies.
  await page.evaluate(() => { mireloShell.script.printOptions = { reply: { available: true, printer: 'Canon', media: ['A4', 'A6'] } }; });
  await page.evaluate(() => { mireloShell.script.printPhoto = [{ error: '打印机不支持所选纸张，请重新选择' }, { reply: { jobID: 'Canon-41', printer: 'Canon', job: 'request id is Canon-41 (1 file(s))' } }]; });
  await openDialog(page, 'photo-2.jpg', true);
  await page.locator('#printMedia').selectOption('');
  await page.locator('#printScaling').selectOption('fill');
  await page.locator('#submitPrint').click();
  assert.equal(await text(page, '#printDialogStatus'), '铺满裁边前请选择纸张尺寸。');
  assert.deepEqual(await shellMessages(page, 'printPhoto'), []);
  await page.locator('#printMedia').selectOption('A6');
  // The stepper stays within 1…10.
  for (let i = 0; i < 12; i++) await page.locator('#printPlus').click({ force: true });
  assert.equal(await text(page, '#printCopies'), '10');
  assert.equal(await page.locator('#printPlus').isDisabled(), true);
  for (let i = 0; i < 6; i++) await page.locator('#printMinus').click();
  await page.locator('#submitPrint').click();
  await eventually(async () => (await text(page, '#printDialogStatus')) === '打印机不支持所选纸张，请重新选择', 'failure shown');
  assert.equal(await page.locator('#submitPrint').isEnabled(), true, 'a failed submission may be tried again');
  await page.locator('#submitPrint').click();
  await eventually(async () => (await text(page, '#printDialogStatus')) === '已提交 4 份。若要加印，请返回后重新打开打印。', 'submitted');
  assert.deepEqual((await shellMessages(page, 'printPhoto')).at(-1), {
    action: 'printPhoto', photoId: 'photo-2.jpg', cloud: true, media: 'A6', scaling: 'fill', copies: 4,
  });
  assert.equal(await page.locator('#submitPrint').isDisabled(), true, 'once per opening');
  assert.equal(await page.locator('#printPlus').isEnabled(), true);
  await page.locator('#submitPrint').click({ force: true });
  assert.equal((await shellMessages(page, 'printPhoto')).length, 2);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('mirelo-print-preferences'))).Canon,
    { media: 'A6', scaling: 'fill', copies: 4 });
  // The job's state after its id may already be what the first status poll said.
  assert.match(await text(page, '#printJobs'), /^4 份 · Canon-41 · /);
  await screenshot(page, 'print-dialog');
  await page.locator('#closePrintDialog').click();
  await openDialog(page, 'photo-2.jpg', true);
  assert.equal(await page.locator('#submitPrint').isEnabled(), true, 'opened again');
  assert.equal(await text(page, '#printCopies'), '4');
  assert.deepEqual(errors, []);
  await context.close();
});

test('at most 8 jobs, also across a reload; jobs are followed until they end', async () => {
  const old = Array.from({ length: 8 }, (_, i) => ({ id: `Canon-${i + 1}`, printer: 'Canon', copies: 1, state: 'ended', message: '已离开系统队列，请核对出纸' }));
  const shell = {
    printers,
    printOptions: { reply: { available: true, printer: 'Canon', media: [] } },
    printPhoto: { reply: { jobID: 'Canon-9', printer: 'Canon' } },
    printJobStatus: [{ reply: { state: 'printing', message: '系统报告正在打印' } }, { reply: { state: 'ended', message: '已离开系统队列，请核对出纸' } }],
  };
  const { context, page, errors } = await openShooting(shell, { 'mirelo-print-jobs': JSON.stringify(old) });
  assert.equal(await page.locator('#openPrintQueue').isVisible(), true);
  await openDialog(page);
  await page.locator('#submitPrint').click();
  await eventually(async () => (await page.locator('#printJobs li').count()) === 8 &&
    (await page.locator('#printJobs li').first().innerText()).startsWith('1 份 · Canon-9 · '), 'newest first');
  await page.locator('#closePrintDialog').click();
  // Only the open job is asked about, until it has ended; then the polling stops.
  await eventually(async () => (await page.locator('#printJobs li').first().textContent()) === '1 份 · Canon-9 · 已离开系统队列，请核对出纸', 'job ended', 20_000);
  const asked = await shellMessages(page, 'printJobStatus');
  assert.deepEqual(asked.map((m) => [m.printer, m.jobID]), [['Canon', 'Canon-9'], ['Canon', 'Canon-9']]);
  await sleep(5000);
  assert.equal((await shellMessages(page, 'printJobStatus')).length, 2, 'no polling without open jobs');

  await page.reload();
  await eventually(async () => (await text(page, '#slotInfo')).includes('个窗口'), 'reloaded');
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('mirelo-print-jobs')));
  assert.deepEqual(stored.map((job) => job.id), ['Canon-9', ...old.slice(0, 7).map((job) => job.id)]);
  await page.locator('#openPrintQueue').click();
  assert.equal(await text(page, '#printQueueName'), '查看最近提交的打印任务');
  assert.equal(await page.locator('#printOptions').isHidden(), true);
  assert.equal(await page.locator('#submitPrint').isHidden(), true);
  assert.equal(await page.locator('#printJobs li').count(), 8);
  assert.deepEqual(errors, []);
  await context.close();
});

test('without the desktop shell: no printers, and export and share codes say where they work', async () => {
  const { context, page, errors } = await openShooting();
  await eventually(async () => (await optionTexts(page, '#printerSelect')).join() === '无法读取打印机', 'printer list');
  assert.equal(await text(page, '#printerStatus'), '未选择默认打印机');
  const refusals = await page.evaluate(async () => {
    const outcome = (promise) => promise.then(() => 'done', (error) => error.message);
    return [
      await outcome(MireloCamera.actions.exportPhotoIDs(['a.jpg'], null, false)),
      await outcome(Mirelo.shell({ action: 'shareQRCode', url: 'https://example.invalid/' })),
      await outcome(MireloCamera.actions.openPrintDialog('a.jpg', false)),
    ];
  });
  assert.deepEqual(refusals, Array(3).fill('此功能请在 Mirelo 客户端中使用'));
  assert.equal(await text(page, '#printDialogStatus'), '未能读取打印机：此功能请在 Mirelo 客户端中使用');
  assert.equal(await page.locator('#retryPrintOptions').isVisible(), true);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the printer\'s troubles and resuming it; the paper ledger counts down and refuses at zero; a photo in the queue is not printed twice', async () => {
  const stopped = { available: true, printer: 'Canon', state: 'stopped', stopped: true, ready: false, accepting: true,
    text: '缺纸、已暂停', message: 'out of paper', troubles: ['缺纸', '已暂停'] };
  const fine = { available: true, printer: 'Canon', state: 'idle', stopped: false, ready: true, accepting: true, text: '', troubles: [] };
  const shell = {
    printers,
    printOptions: { reply: { available: true, printer: 'Canon', media: ['A6'] } },
    printerStatus: { reply: stopped },
    resumePrinter: { reply: fine },
    printPhoto: [{ reply: { jobID: 'Canon-51', printer: 'Canon' } }, { reply: { jobID: 'Canon-52', printer: 'Canon' } }],
    printJobStatus: { reply: { state: 'error', message: '缺纸、已暂停', jobState: 'pending' } },
  };
  const { context, page, errors } = await openShooting(shell);
  await eventually(async () => (await text(page, '#printerStatus')) === '打印机：Canon · 缺纸、已暂停', 'trouble in the footer');
  assert.equal(await page.locator('#printerStatus').evaluate((b) => b.classList.contains('trouble')), true);

  // The operator loads a pack of 36.
  const load = async (count, preset) => {
    await page.evaluate(() => {
      MireloUI.settings(true);
      document.getElementById('printerSettings').open = true;
    });
    if (preset) await page.locator('#paperPreset').selectOption(String(count));
    else await page.locator('#paperLoad').fill(String(count));
    await page.locator('#loadPaper').click();
    await eventually(async () => (await text(page, '#notice')) === `已记录装入 ${count} 张相纸`, `loaded ${count}`);
    await page.evaluate(() => MireloUI.settings(false));
  };
  assert.deepEqual(await optionTexts(page, '#paperPreset'), ['常用规格', '36 张', '54 张', '108 张', '400 张', '700 张']);
  await load(36, true);
  assert.equal(await text(page, '#printerStatus'), '打印机：Canon · 缺纸、已暂停 · 相纸剩余 36 张');

  // The dialog shows the trouble and resumes the queue.
  await openDialog(page, 'photo-1.jpg');
  assert.equal(await text(page, '#printPrinterState'), '打印机状态：缺纸、已暂停');
  assert.equal(await page.locator('#resumePrinter').innerText(), '已处理，继续打印');
  await page.evaluate((reply) => { mireloShell.script.printerStatus = { reply }; }, fine);
  await page.locator('#resumePrinter').click();
  await eventually(async () => (await text(page, '#printDialogStatus')) === '打印机已恢复，排队的照片将继续打印。', 'resumed');
  assert.equal(await page.locator('#resumePrinter').isHidden(), true);
  assert.equal(await page.locator('#printPrinterState').isHidden(), true);
  assert.equal((await shellMessages(page, 'resumePrinter')).length, 1);

  // Three copies count down to 33.
  await page.locator('#printPlus').click();
  await page.locator('#printPlus').click();
  await page.locator('#submitPrint').click();
  await eventually(async () => (await text(page, '#printDialogStatus')) === '已提交 3 份。若要加印，请返回后重新打开打印。', 'submitted');
  await eventually(async () => (await text(page, '#printerStatus')) === '打印机：Canon · 相纸剩余 33 张', 'counted down');
  const ledger = await (await fetch(`${service.origin}/api/printer/paper?printer=Canon`)).json();
  assert.deepEqual([ledger.loaded, ledger.left], [36, 33]);

  // The same photo on the same paper again while its job waits: no second job.
  await page.locator('#closePrintDialog').click();
  await openDialog(page, 'photo-1.jpg');
  await page.locator('#submitPrint').click();
  assert.equal(await text(page, '#printDialogStatus'), '这张照片正在打印');
  assert.equal((await shellMessages(page, 'printPhoto')).length, 1);
  await page.locator('#closePrintDialog').click();

  // Three left, three printed: none left, and the next print asks for a refill.
  await load(3, false);
  await openDialog(page, 'photo-2.jpg');
  await page.locator('#submitPrint').click();
  await eventually(async () => (await text(page, '#printDialogStatus')).startsWith('已提交 3 份'), 'last three');
  await eventually(async () => (await text(page, '#printerStatus')) === '打印机：Canon · 请补充相纸后在 设置 → 打印 中重置计数', 'empty');
  await page.locator('#closePrintDialog').click();
  await openDialog(page, 'photo-3.jpg');
  await page.locator('#submitPrint').click();
  await eventually(async () => (await text(page, '#printDialogStatus')) === '请补充相纸后在 设置 → 打印 中重置计数', 'refused');
  assert.equal((await shellMessages(page, 'printPhoto')).length, 2);
  assert.equal(await page.locator('#submitPrint').isEnabled(), true, 'after a refill it may be tried again');
  // A guest (the kiosk's style sheet says the screen is theirs) is not told to do the operator's work.
  await page.addStyleTag({ content: ':root { --mirelo-screen: guest; }' });
  await page.locator('#submitPrint').click();
  await eventually(async () => (await text(page, '#printDialogStatus')) === '相纸用完了，请联系工作人员', 'the guest\'s words');
  assert.equal((await shellMessages(page, 'printPhoto')).length, 2);
  assert.deepEqual(errors, []);
  await context.close();
});
