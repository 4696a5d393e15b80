// The shooting page's features: each source file of camera.js keeps to its own scope and plugs in
// through the MireloCamera registry; what happens between features arrives as mirelo:* events.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { SOURCE_DIR, eventually, openPage, pageSuite } from '../support.mjs';

const featuresDir = path.join(SOURCE_DIR, 'service/web/camera');

const { service, browser } = await pageSuite({ routes: ['/api/preferences'] });

test('order.txt lists every feature once, between core.js and start.js, each in a scope of its own', () => {
  const order = fs.readFileSync(path.join(featuresDir, 'order.txt'), 'utf8').split('\n')
    .map((line) => line.trim()).filter((line) => line && !line.startsWith('#'));
  const files = fs.readdirSync(featuresDir).filter((name) => name.endsWith('.js')).sort();
  assert.deepEqual([...order].sort(), files, 'every file listed once, nothing else');
  assert.equal(order[0], 'core.js');
  assert.equal(order.at(-1), 'start.js');
  for (const name of order.slice(1)) {
    // Comment lines may lead; then one arrow function that is called at once, and nothing after.
    const code = fs.readFileSync(path.join(featuresDir, name), 'utf8').replace(/^(\/\/.*\n)+/, '').trim();
    assert.ok(code.startsWith("(() => {\n  'use strict';\n"), `${name} opens its own scope`);
    assert.ok(code.endsWith('\n})();'), `${name} closes its scope and ends the statement`);
  }
});

test('camera.js adds no global but the page contract\'s and its namespace', async () => {
  const context = await browser.newContext();
  await context.addInitScript(() => {
    window.namesBefore = Object.getOwnPropertyNames(window);
  });
  const page = await context.newPage();
  await page.goto(`${service.origin}/standalone`);
  await page.waitForFunction(() => document.getElementById('slotInfo').textContent.includes('个窗口'));
  const added = await page.evaluate(() => Object.getOwnPropertyNames(window)
    .filter((name) => !window.namesBefore.includes(name) && name !== 'namesBefore'));
  assert.deepEqual(added.filter((name) => !/^Mirelo[A-Z]/.test(name)), [], 'window properties');
  assert.ok(added.includes('MireloCapture'));
  assert.equal(await page.evaluate(() => typeof MireloCamera), 'object');
  assert.equal(await page.evaluate(() => Object.isFrozen(MireloCamera) && Object.isSealed(MireloCamera.state)), true);
  await context.close();
});

test('the registry refuses what would never run, and features hear of papers and shots', async () => {
  const { context, page, errors } = await openPage(browser, service, '/standalone');
  await eventually(async () => (await page.locator('#slotInfo').innerText()).includes('个窗口'), 'paper selected');
  const refusals = await page.evaluate(() => {
    const attempt = (step) => {
      try {
        step();
        return 'accepted';
      } catch (error) {
        return error.message;
      }
    };
    return [
      attempt(() => MireloCamera.feature('late', {})),
      attempt(() => MireloCamera.provide({ openNothing() {} })),
    ];
  });
  assert.equal(refusals[0], 'feature late registered after the page started');
  assert.equal(refusals[1], 'no page command openNothing');

  await page.evaluate(() => {
    window.heard = [];
    for (const name of ['paper-chosen', 'shots-discarded', 'shot-taken', 'camera-stopped']) {
      document.addEventListener(`mirelo:${name}`, (event) => {
        window.heard.push([name, event.detail.paper?.name ?? event.detail.index ?? null]);
      });
    }
  });
  await page.locator('#papers .paper[title="三图示例"]').click();
  await eventually(async () => (await page.locator('#slotInfo').innerText()) === '3 个窗口 · 3 次拍摄', 'slots found');
  // A live picture, as the camera feature would hold one, then the shutter twice.
  await page.evaluate(() => {
    const picture = document.createElement('canvas');
    picture.width = 64;
    picture.height = 48;
    MireloCapture.stage({ connected: true, sourceMode: 'usb', liveImage: picture });
  });
  await page.locator('#shutter').click();
  await page.locator('#shutter').click();
  assert.equal(await page.locator('#progress').innerText(), '第 3 / 3 张');
  await page.evaluate(() => MireloUI.settings(true));
  await page.locator('#deviceSettings summary').click();
  await page.locator('#changeCamera').click();
  assert.deepEqual(await page.evaluate(() => window.heard), [
    ['paper-chosen', '三图示例'], ['shots-discarded', null], ['shot-taken', 0], ['shot-taken', 1], ['camera-stopped', null],
  ]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('in the shell\'s window no control of the page, a dialog or an overlay lies under the window\'s buttons', async () => {
  const band = { width: 82, height: 34 };
  const { context, page, errors } = await openPage(browser, service, '/standalone', { shell: {}, viewport: { width: 1180, height: 820 } });
  await eventually(() => page.evaluate(() => document.documentElement.classList.contains('nativeWindow') && window.MireloCapture !== undefined), 'the page in the shell');
  // Every sheet shown in turn, the settings panel, and the page itself.
  const overlays = await page.evaluate(() => [...document.querySelectorAll('dialog')].map((dialog) => dialog.id));
  assert.ok(overlays.includes('viewer') && overlays.includes('historyGallery'), JSON.stringify(overlays));
  for (const overlay of ['', 'settings', ...overlays]) {
    const under = await page.evaluate(({ overlay, band }) => {
      const dialog = overlay && overlay !== 'settings' ? document.getElementById(overlay) : null;
      if (dialog) {
        // Whatever the sheet shows while it is open: its hidden rows too.
        for (const hidden of dialog.querySelectorAll('[hidden]')) hidden.hidden = false;
        dialog.showModal();
      }
      if (overlay === 'settings') window.MireloUI.settings(true);
      const scope = dialog || document;
      const found = [...scope.querySelectorAll('a, button, input, select, textarea, summary, [tabindex]')]
        .filter((control) => control.getClientRects().length > 0 && getComputedStyle(control).visibility === 'visible')
        .filter((control) => { const box = control.getBoundingClientRect(); return box.left < band.width && box.top < band.height && box.right > 0 && box.bottom > 0; })
        .map((control) => control.id || control.textContent.trim());
      if (dialog) dialog.close();
      if (overlay === 'settings') window.MireloUI.settings(false);
      return found;
    }, { overlay, band });
    assert.deepEqual(under, [], `${overlay || 'the page'}: controls under the window's buttons`);
  }
  assert.deepEqual(errors, []);
  await context.close();
});
