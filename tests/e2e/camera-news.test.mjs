// The shooting page learns from the service's news stream instead of asking: the camera's loss
// and return reach the pill, a stopped print queue reaches the footer, and while the stream is up
// the page sends no camera status request and asks the shell for no printer state.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { CupsServer } from '../cups.mjs';
import { eventually, openPage, pageSuite, screenshot, shellMessages } from '../support.mjs';

const controlFolder = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-camera-control-'));
const control = path.join(controlFolder, 'control');
fs.writeFileSync(control, '');
const cups = await CupsServer.start();
after(async () => {
  await cups.stop();
  fs.rmSync(controlFolder, { recursive: true, force: true });
});
cups.addQueue('Canon');
const { service, browser } = await pageSuite({ camera: true, env: { FAKE_CAMERA_CONTROL: control, ...cups.env } });

const text = (page, selector) => page.locator(selector).innerText();
const pill = (page) => text(page, '#readyCamera .pillState');

test('the camera pill and the printer footer follow the news, with no status requests while it is up', async () => {
  const shell = {
    request: { reply: { allowed: true } },
    printers: { reply: { printers: ['Canon'], selected: 'Canon', available: true } },
  };
  const { context, page, errors } = await openPage(browser, service, '/standalone?connect=usb',
    { shell, storage: { 'mirelo-capture-delay': '0' }, expectErrors: [/ 503 .*\(\/api\/usb\/frame\)$/] });
  try {
    const asked = { status: 0, news: 0 };
    page.on('request', (request) => {
      const { pathname } = new URL(request.url());
      if (pathname === '/api/usb/status') asked.status += 1;
      if (pathname === '/api/news') asked.news += 1;
    });
    await eventually(async () => (await pill(page)) === '就绪', 'live');
    await eventually(async () => (await text(page, '#printerStatus')) === '打印机：Canon', 'the idle queue');
    assert.equal(await page.evaluate(() => Mirelo.news.up), true);

    cups.pause('Canon', 'out of paper');
    await eventually(async () => (await text(page, '#printerStatus')) === '打印机：Canon · 已暂停',
      'the stopped queue in the footer');
    assert.equal(await page.locator('#printerStatus').evaluate((button) => button.classList.contains('trouble')), true);

    fs.writeFileSync(control, 'FAKE_CAMERA_UNPLUG_MS=4000\n');
    await eventually(async () => (await pill(page)) === '已断开 · 重新连接中', 'the pill shows the loss', 30_000);
    await screenshot(page, 'camera-news-lost');
    await eventually(async () => (await pill(page)) === '就绪', 'live again', 60_000);

    assert.equal(await page.evaluate(() => Mirelo.news.up), true, 'the stream stayed up');
    assert.equal(asked.status, 0, 'no camera status request');
    assert.deepEqual(await shellMessages(page, 'printerStatus'), [], 'no printer state asked of the shell');
    // Once at the start and once more when the page named its printer; no reconnecting since.
    assert.ok(asked.news <= 2, `the stream was opened ${asked.news} times`);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('while the news says the camera is away the page asks for no frames, and asks again once it is back', async () => {
  // The camera goes away once per state file: a fresh one lets it go away again.
  fs.rmSync(`${control}.state`, { force: true });
  fs.writeFileSync(control, '');
  const { context, page, errors } = await openPage(browser, service, '/standalone?connect=usb',
    { storage: { 'mirelo-capture-delay': '0' }, expectErrors: [/ 503 .*\(\/api\/usb\/frame\)$/] });
  try {
    let frames = 0;
    page.on('request', (request) => {
      if (new URL(request.url()).pathname === '/api/usb/frame') frames += 1;
    });
    await eventually(async () => (await pill(page)) === '就绪', 'live');

    fs.writeFileSync(control, 'FAKE_CAMERA_UNPLUG_MS=12000\n');
    await eventually(async () => (await pill(page)) === '已断开 · 重新连接中', 'the pill shows the loss', 30_000);
    const lostAt = frames;
    // Polling would ask some thirty times in three seconds; a waiting page asks at most once more,
    // for the request that was under way when the news came.
    await new Promise((resolve) => setTimeout(resolve, 3000));
    assert.ok(frames - lostAt <= 1, `${frames - lostAt} frame requests while the camera was away`);
    assert.equal(await page.evaluate(() => Mirelo.news.up), true);

    await eventually(async () => (await pill(page)) === '就绪', 'live again', 60_000);
    const backAt = frames;
    await eventually(() => frames - backAt >= 5, 'frames again');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
