// The booth's buttons on the shooting page: the service reads a fake foot switch (a pipe in the
// folder the test program reads instead of /dev/input) and tells each press on the news stream;
// the page learns the key in its settings and acts on a press whatever has the focus.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { FakeInputDevice, KEY_B, KEY_ENTER, KEY_RIGHT } from '../input-device.mjs';
import { Service, eventually, launchBrowser, openPage, screenshot, sleep } from '../support.mjs';

const inputs = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-inputs-'));
const folder = path.join(inputs, 'input');
fs.mkdirSync(folder);
const service = await Service.start({ camera: true, program: 'Mirelo-Service-sim', env: { MIRELO_TEST_INPUT_FOLDER: folder } });
const browser = await launchBrowser();
const foot = new FakeInputDevice(folder, 'event-foot');
const button = new FakeInputDevice(folder, 'event-button');
after(async () => {
  foot.unplug();
  button.unplug();
  await browser.close();
  await service.remove();
  fs.rmSync(inputs, { recursive: true, force: true });
});

const text = (page, selector) => page.locator(selector).innerText();

test('a learnt foot switch starts the countdown while a field has the focus, and says why it cannot', async () => {
  const { context, page, errors } = await openPage(browser, service, '/standalone', { storage: { 'mirelo-capture-delay': '3' } });
  try {
    // Learnt in the settings: the action chosen, then a press of the key.
    await page.locator('#settingsToggle').click();
    await page.locator('#triggerSettings > summary').click();
    await eventually(async () => (await text(page, '#triggerDevices')).includes('event-foot'), 'the device listed');
    await page.locator('#triggerAction').selectOption('capture');
    await page.locator('#learnTrigger').click();
    await eventually(async () => (await text(page, '#triggerStatus')) === '请按下要使用的按键…', 'listening');
    foot.press(KEY_B);
    await eventually(async () => (await text(page, '#triggerBindings')).includes('拍照 · event-foot · 按键 48'), 'the key learnt');
    const stored = JSON.parse(fs.readFileSync(path.join(service.dataDir, 'triggers.json'), 'utf8'));
    assert.deepEqual(stored, { version: 1, bindings: [{ device: 'event-foot', code: KEY_B, action: 'capture' }] });
    await screenshot(page, 'camera-triggers-settings');
    await page.locator('#closeSettings').click();

    // No camera yet: the press is refused, with the reason.
    foot.press(KEY_B);
    await eventually(async () => (await text(page, '#notice')) === '相机画面中断，无法拍照', 'the refusal');
    assert.ok(await page.locator('#shotCountdown').isHidden());

    await page.locator('#usbConnect').click();
    await eventually(async () => (await text(page, '#progress')) === '第 1 / 1 张', 'ready to shoot', 60_000);
    // A field of the settings has the focus: the space bar belongs to it, the foot switch does not.
    await page.locator('#settingsToggle').click();
    await page.locator('#printerSettings > summary').click();
    await page.locator('#paperLoad').fill('36');
    await page.keyboard.press('Space');
    assert.ok(await page.locator('#shotCountdown').isHidden(), 'the space bar in a field takes no photo');
    // A press just as a held frame expires is refused; the guest presses again.
    await eventually(async () => {
      if (await page.locator('#shotCountdown').isVisible()) return true;
      foot.press(KEY_B);
      await sleep(300);
      return page.locator('#shotCountdown').isVisible();
    }, 'the countdown', 60_000);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'paperLoad', 'the field kept the focus');
    await eventually(async () => ['尚未保存', '正在保存…', '已保存'].includes(await text(page, '#progress')), 'the photo', 60_000);
    // The group is finished: the shutter is off, and the guest is told what goes on.
    foot.press(KEY_B);
    await eventually(async () => (await text(page, '#notice')) === '本组已完成：按“重拍”拍下一组', 'the finished group');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a remote with a trigger key starts the countdown once; without the key nothing starts', async () => {
  const { context, page, errors } = await openPage(browser, service, '/standalone?connect=usb',
    { storage: { 'mirelo-capture-delay': '3' } });
  try {
    await eventually(async () => (await text(page, '#progress')) === '第 1 / 1 张', 'ready to shoot', 60_000);
    await page.locator('#settingsToggle').click();
    await page.locator('#triggerSettings > summary').click();
    await page.locator('#makeTriggerKey').click();
    await eventually(async () => /^[0-9a-f]{32}$/.test(await text(page, '#triggerKeyText')), 'the key shown');
    const key = await text(page, '#triggerKeyText');
    await eventually(async () => (await text(page, '#triggerKeys')).includes('触发密钥'), 'the key listed');
    await page.locator('#closeSettings').click();
    await page.evaluate(() => {
      window.countdownsStarted = 0;
      const overlay = document.getElementById('shotCountdown');
      new MutationObserver(() => { if (!overlay.hidden) window.countdownsStarted += 1; })
        .observe(overlay, { attributes: true, attributeFilter: ['hidden'] });
    });
    const press = (headers) => service.request('POST', '/api/trigger', { body: { action: 'capture' }, headers });
    // Neither nothing nor the page's own token (which this request carries) opens the trigger.
    assert.equal((await press({ Origin: '', 'X-Mirelo-Token': '' })).status, 401);
    assert.equal((await press({})).status, 401);
    await sleep(500);
    assert.equal(await page.evaluate(() => window.countdownsStarted), 0);

    await eventually(async () => {
      if (await page.locator('#shotCountdown').isVisible()) return true;
      assert.equal((await press({ Authorization: `Bearer ${key}` })).status, 202);
      await sleep(1200);
      return page.locator('#shotCountdown').isVisible();
    }, 'the countdown', 60_000);
    await eventually(async () => ['尚未保存', '正在保存…', '已保存'].includes(await text(page, '#progress')), 'the photo', 60_000);
    assert.equal(await page.evaluate(() => window.countdownsStarted), 1);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

// The guest's paper picker, turned on by the operator in a window (kiosk mode turns it on itself).
const pickerStorage = { 'mirelo-capture-delay': '3', 'mirelo-guest-picker:standalone': JSON.stringify({ on: true, papers: null }) };
const pickerOpen = (page) => page.evaluate(() => document.getElementById('paperPicker').open);
const selectedPaper = (page) => page.evaluate(() => document.querySelector('#papers .paper[aria-pressed="true"]')?.dataset.id);

async function mapPickerButtons() {
  const bindings = [
    { device: 'event-foot', code: KEY_B, action: 'capture' },
    { device: 'event-button', code: KEY_RIGHT, action: 'next' },
    { device: 'event-button', code: KEY_ENTER, action: 'confirm' },
  ];
  assert.equal((await service.post('/api/triggers', { bindings })).status, 200);
}

test('the picker before a group: two presses, → and OK, choose the paper and start the countdown', async () => {
  await mapPickerButtons();
  const { context, page, errors } = await openPage(browser, service, '/standalone?connect=usb', { storage: pickerStorage });
  try {
    await eventually(() => pickerOpen(page), 'the picker shown before the group', 60_000);
    assert.deepEqual(await page.locator('#pickerChoices .pickerChoice').allInnerTexts(),
      ['白色单图\n1 张', '三图示例\n3 张', '横版上下双联\n3 张']);
    assert.equal(await selectedPaper(page), 'builtin-white');
    await screenshot(page, 'camera-triggers-picker');
    button.press(KEY_RIGHT);
    await eventually(async () => (await page.locator('.pickerChoice[aria-current="true"]').innerText()).startsWith('三图示例'), 'moved on');
    button.press(KEY_ENTER);
    await eventually(async () => !(await pickerOpen(page)), 'the picker closed');
    await eventually(async () => (await selectedPaper(page)) === 'builtin-three', 'the paper chosen');
    // A press refused as a held frame expires is pressed again with the shutter's button.
    await eventually(async () => {
      if (await page.locator('#shotCountdown').isVisible()) return true;
      if (await page.evaluate(() => MireloCapture.state.shots) > 0) return true;
      foot.press(KEY_B);
      await sleep(1200);
      return page.locator('#shotCountdown').isVisible();
    }, 'the countdown', 60_000);
    assert.equal(await pickerOpen(page), false, 'no picker again within the group');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the picker offers the event\'s chosen papers; left alone for 20 s it keeps the booth\'s paper and starts nothing', async () => {
  const restricted = { ...pickerStorage,
    'mirelo-guest-picker:standalone': JSON.stringify({ on: true, papers: ['builtin-white', 'builtin-three'] }) };
  const { context, page, errors } = await openPage(browser, service, '/standalone?connect=usb', { storage: restricted });
  try {
    await eventually(() => pickerOpen(page), 'the picker shown', 60_000);
    assert.deepEqual(await page.locator('#pickerChoices .pickerChoice').allInnerTexts(), ['白色单图\n1 张', '三图示例\n3 张']);
    button.press(KEY_RIGHT);  // looked at, not chosen
    await eventually(async () => (await page.locator('.pickerChoice[aria-current="true"]').innerText()).startsWith('三图示例'), 'moved on');
    await eventually(async () => !(await pickerOpen(page)), 'the picker closed by the time-out', 40_000);
    assert.equal(await selectedPaper(page), 'builtin-white');
    assert.ok(await page.locator('#shotCountdown').isHidden(), 'no countdown without a guest');
    assert.equal(await page.evaluate(() => MireloCapture.state.shots), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
