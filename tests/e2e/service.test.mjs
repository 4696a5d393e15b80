// The pages reach the browser as the gate serves them.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { Service, collectPageErrors, launchBrowser } from '../support.mjs';

let service;
let browser;
before(async () => {
  service = await Service.start();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await service?.remove();
});

test('pages load in chromium with the token written in', async () => {
  const page = await browser.newPage();
  const errors = collectPageErrors(page);
  for (const pathname of ['/', '/standalone']) {
    const answer = await page.goto(service.origin + pathname);
    assert.equal(answer.status(), 200);
    const html = await page.content();
    assert.ok(!html.includes('__TOKEN__'));
    assert.ok(html.includes(service.token));
  }
  assert.deepEqual(errors, []);
  await page.close();
});
