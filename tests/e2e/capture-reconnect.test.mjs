// The shooting page with a USB camera that goes away and comes back: the service's supervisor
// finds it again and the page returns to live view without a click, keeping its shots.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { eventually, openPage, pageSuite, screenshot } from '../support.mjs';

const controlFolder = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-camera-control-'));
const control = path.join(controlFolder, 'control');
fs.writeFileSync(control, '');
// No print scheduler answers at that address: the printer line says so.
const { service, browser } = await pageSuite({ camera: true, env: { FAKE_CAMERA_CONTROL: control, CUPS_SERVER: '127.0.0.1:1' } });

const text = (page, selector) => page.locator(selector).innerText();
const pill = (page) => text(page, '#readyCamera .pillState');

test('device check from the shooting page settings: one line per device', async () => {
  const { context, page, errors } = await openPage(browser, service, '/standalone');
  try {
    await page.evaluate(() => window.MireloUI?.settings(true));
    await page.locator('#deviceSettings summary').click();
    await page.locator('#deviceCheckOpen').click();
    await eventually(async () => (await page.locator('#deviceCheckLines li').count()) === 5, 'five lines', 30_000);
    const lines = await page.locator('#deviceCheckLines li').evaluateAll((items) =>
      items.map((item) => [item.getAttribute('data-key'), item.getAttribute('data-level')]));
    assert.deepEqual(lines.map(([key]) => key), ['camera', 'printer', 'storage', 'cloud', 'clock']);
    assert.deepEqual(lines[1], ['printer', 'red']);
    assert.match(await text(page, '#deviceCheckLines [data-key="printer"]'), /未选择默认打印机/);
    await screenshot(page, 'device-check');
    await page.locator('#deviceCheckClose').click();
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('USB: unplugged, the pill shows the loss, the camera returns, frames and a capture without a click', async () => {
  const { context, page, errors } = await openPage(browser, service, '/standalone?connect=usb',
    { storage: { 'mirelo-capture-delay': '0' },
      expectErrors: [/ 503 .*\(\/api\/usb\/frame\)$/, / 50\d .*\(\/api\/usb\/still\)$/, /^USB still: 相机未能对焦，请再拍一次 /] });
  try {
    await eventually(async () => (await text(page, '#progress')) === '第 1 / 1 张' && (await pill(page)) === '就绪', 'live');
    let clicks = 0;
    await page.exposeFunction('countClick', () => { clicks += 1; });
    await page.evaluate(() => {
      for (const id of ['reconnect', 'usbConnect']) document.getElementById(id).addEventListener('click', () => window.countClick());
    });

    // The guests' screen, as the kiosk's style sheet makes it.
    await page.addStyleTag({ content: ':root { --mirelo-screen: guest; }' });
    fs.writeFileSync(control, 'FAKE_CAMERA_UNPLUG_MS=4000\n');
    await eventually(async () => (await pill(page)) === '已断开 · 重新连接中', 'the pill shows the loss', 30_000);
    // Where the guest looks: the frame says to wait, and the pill is amber, not the grey of no camera.
    assert.equal(await text(page, '#stageWords'), '相机重新连接中，请稍候');
    assert.ok(await page.locator('#workspace #stageWords').isVisible());
    assert.equal(await page.locator('#readyCamera').evaluate((pill) => pill.classList.contains('isWaiting')), true);
    const reason = await page.locator('#readyCamera').getAttribute('title');
    assert.ok(reason, 'the pill carries the reason');
    assert.equal(await text(page, '#cameraStatus'), reason);
    assert.ok(await page.locator('#shutter').isDisabled());
    await screenshot(page, 'capture-reconnect-lost');

    await eventually(async () => (await pill(page)) === '就绪', 'live again', 60_000);
    await eventually(async () => (await text(page, '#notice')) === '相机已重新连接', 'the notice');
    assert.ok(await page.locator('#stageWords').isHidden(), 'the frame is clear again');
    assert.equal(await page.locator('#readyCamera').evaluate((pill) => pill.classList.contains('isWaiting')), false);
    assert.equal(clicks, 0, 'no click brought it back');
    assert.ok(await page.locator('#welcome').isHidden());
    assert.equal(await page.evaluate(() => MireloCapture.state.usbActive), true);

    // A still the camera cannot focus (twice: the service tries once more itself) is said in the
    // frame above the shutter; the next press clears it.
    fs.writeFileSync(control, 'FAKE_CAMERA_FOCUS_FAIL=2\n');
    await eventually(async () => (await text(page, '#progress')) === '第 1 / 1 张', 'ready to shoot');
    await page.locator('#shutter').click();
    await eventually(async () => (await text(page, '#stageWords')) === '相机未能对焦，请再拍一次', 'the focus failure in the frame', 60_000);
    assert.ok(await page.locator('#stageWords').isVisible());
    await screenshot(page, 'capture-reconnect-no-focus');
    fs.writeFileSync(control, '');

    // A capture that works: the camera's still becomes the shot.
    await eventually(async () => (await text(page, '#progress')) === '第 1 / 1 张', 'ready to shoot');
    await page.locator('#shutter').click();
    await eventually(async () => page.locator('#stageWords').isHidden(), 'the failure gone with the next try');
    await eventually(async () => (await page.evaluate(() => MireloCapture.state.shots)) === 1, 'a shot', 60_000);
    assert.deepEqual(await page.evaluate(() => MireloCapture.size(0)), { width: 3000, height: 2000 });
    await screenshot(page, 'capture-reconnect-shot');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    fs.rmSync(controlFolder, { recursive: true, force: true });
  }
});
