// The pages reach the browser as the gate serves them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { BUILD_DIR, SOURCE_DIR, collectPageErrors, pageSuite } from '../support.mjs';

const webDir = path.join(SOURCE_DIR, 'service', 'web');

const { service, browser } = await pageSuite();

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

test('a script put into a page does not run: its policy refuses it', async () => {
  const page = await browser.newPage();
  const errors = collectPageErrors(page);
  for (const pathname of ['/', '/standalone']) {
    await page.goto(service.origin + pathname);
    // As an injection would: a script element with inline text, added through the DOM.
    const outcome = await page.evaluate(() => new Promise((resolve) => {
      document.addEventListener('securitypolicyviolation',
        (event) => resolve({ ran: false, directive: event.effectiveDirective, blocked: event.blockedURI }), { once: true });
      window.addEventListener('injected', () => resolve({ ran: true }), { once: true });
      const script = document.createElement('script');
      script.textContent = "window.dispatchEvent(new Event('injected'));";
      document.body.append(script);
    }));
    assert.deepEqual(outcome, { ran: false, directive: 'script-src-elem', blocked: 'inline' }, pathname);
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('the USB reference page is built in and served at no address', async () => {
  const page = readFileSync(path.join(webDir, 'usb-reference.html'));
  assert.ok(page.includes('__DEMO_MODE__'));
  const program = readFileSync(path.join(BUILD_DIR, 'service', 'Mirelo-Service'));
  assert.ok(program.includes(page), 'the page bytes are in the program');
  // The program's own bytes need not hold the name whole (at -O3 a short string constant may be
  // built from immediates); the generated table of built-in files does.
  const table = readFileSync(path.join(BUILD_DIR, 'service', 'pages_data.cc'), 'utf8');
  assert.ok(table.includes('{"web/usb-reference.html", '), 'the page is listed among the built-in pages');
  for (const pathname of ['/usb-reference.html', '/usb-reference', '/web/usb-reference.html', '/assets/usb-reference.html']) {
    const { status, body } = await service.getJSON(pathname);
    assert.equal(status, 404, pathname);
    assert.equal(body?.error, '未找到', pathname);
  }
});
