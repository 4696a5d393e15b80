// Guest links on the shooting page, against a real booth linked to a real backend: the QR code is
// on the result before the save answers, it reads back as the photo's link, and the backend's
// share page on a phone-sized screen shows the photo once the booth has synced.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  OUTPUT_DIR, Service, connectVideoDevice, eventually, fakeCameraArgs, pageSuite, openPage, paperPNG, pngDataURL, screenshot, y4mVideo,
} from '../support.mjs';

const videoDir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-guest-'));
after(() => fs.rmSync(videoDir, { recursive: true, force: true }));
const file = path.join(videoDir, 'colours.y4m');
fs.writeFileSync(file, y4mVideo(640, 480, [{ left: [200, 60, 40], right: [40, 90, 200] }], 1));

const backend = await Service.start({ backend: true });
after(() => backend.remove());
const published = await backend.post('/api/publish', {
  name: '春日婚礼', papers: [{ name: '单窗', data: pngDataURL(paperPNG(400, 300, [{ x: 20, y: 20, w: 360, h: 260 }])) }],
});
assert.equal(published.status, 200, published.text);
const event = published.json.id;

const { service, browser } = await pageSuite({ browserArgs: fakeCameraArgs(file), routes: ['/api/preferences'] });
const linked = await service.post('/api/sync', { server: backend.origin, token: backend.token });
assert.equal(linked.status, 200, linked.text);

const text = (page, selector) => page.locator(selector).innerText();

/** Connects the fake video device once the paper is ready; the shutter is then live. */
async function connectVideo(page) {
  await connectVideoDevice(page);
  await eventually(async () => page.locator('#shutter').isEnabled(), 'ready to shoot');
}

/** What zbarimg reads in a PNG file. */
function scan(png) {
  return execFileSync('zbarimg', ['--quiet', '--raw', png], { encoding: 'utf8' }).trim();
}

test('the result shows its guest link before the save answers, and the link opens the photo on a phone', async () => {
  const { context, page, errors } = await openPage(browser, service, `/camera?event=${event}`,
    { storage: { 'mirelo.resultGuestLink': '1' } });
  await connectVideo(page);

  // Every save is held: the QR code must not wait for it.
  const held = [];
  await page.route('**/api/history/save?*', (route) => { held.push(route); });
  await page.locator('#shutter').click();
  await page.locator('#resultLink').waitFor({ state: 'visible' });
  await eventually(() => page.locator('#resultLinkQR').evaluate((img) => img.complete && img.naturalWidth > 0), 'QR drawn');
  assert.ok(held.length <= 1, 'the save has not answered');
  const url = await page.locator('#resultLinkQR').getAttribute('data-url');
  const token = url.split('/').at(-1);
  assert.equal(url, `${backend.origin}/s/${token}`);
  assert.match(token, /^[a-z2-7]{26}$/);
  fs.mkdirSync(OUTPUT_DIR, { recursive: true });
  const shot = path.join(OUTPUT_DIR, 'guest-link-qr.png');
  await page.locator('#resultLinkQR').screenshot({ path: shot });
  assert.equal(scan(shot), url, 'the code on screen reads back as the link');
  await screenshot(page, 'guest-link-result');
  // The result's own button shows the same link in the share dialog, also before the save answers.
  await page.locator('#guestLinkCurrent').click();
  await page.locator('#shareDialog').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#shareQR').getAttribute('data-url'), url);
  await eventually(() => page.locator('#shareQR').evaluate((img) => img.complete && img.naturalWidth > 0), 'dialog QR drawn');
  await page.locator('#closeShare').click();

  // Before the photo has landed the guest is asked to wait.
  const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const guest = await phone.newPage();
  await guest.goto(url);
  assert.equal(await guest.locator('#message').innerText(), '照片正在上传，请稍候');

  // The save goes through with the token; the next sync brings the photo to the backend.
  await eventually(() => held.length === 1, 'the save sent');
  assert.equal(new URL(held[0].request().url()).searchParams.get('share'), token);
  await held[0].continue();
  await page.unroute('**/api/history/save?*');
  await eventually(async () => (await page.evaluate(() => MireloCapture.state.archivePhotoId)) !== '', 'saved');
  const id = await page.evaluate(() => MireloCapture.state.archivePhotoId);
  assert.equal(fs.readFileSync(path.join(service.dataDir, 'history', `${id}.share`), 'utf8'), token);
  const synced = await service.post('/api/sync', {});
  assert.equal(synced.json?.uploaded, 1, synced.text);

  // The page looks again by itself and then shows the photo, byte for byte the booth's.
  await eventually(async () => (await guest.locator('#media img').count()) === 1, 'the photo on the share page', 30_000);
  await eventually(() => guest.locator('#media img').evaluate((img) => img.complete && img.naturalWidth > 0), 'photo decoded');
  assert.equal(await guest.locator('#save').isVisible(), true);
  assert.equal(await guest.locator('h1').innerText(), '春日婚礼');
  const served = await guest.evaluate(async (media) => [...new Uint8Array(await (await fetch(media)).arrayBuffer())],
    `/s/${token}/photo`);
  assert.deepEqual(Buffer.from(served), fs.readFileSync(path.join(service.dataDir, 'history', id)));
  await screenshot(guest, 'guest-link-share-page');
  await phone.close();

  // The booth's viewer says what became of the link once the next sync has asked.
  assert.equal((await service.post('/api/sync', {})).status, 200);
  await page.locator('#openHistory').click();
  await page.locator('#historyGallery').waitFor({ state: 'visible' });
  await page.locator('#historyGrid .photoOpen').first().click();
  await eventually(async () => (await text(page, '#viewerShare')) === '访客链接 · 已上传 · 已打开 1 次', 'the link\'s state');

  // The admin page lists the event's links with their views, and revokes one.
  const admin = await openPage(browser, backend, '/');
  await admin.page.locator('.event', { hasText: '春日婚礼' }).getByRole('button', { name: '访客链接' }).click();
  const row = admin.page.locator('.shares tr', { hasText: '.jpg' });
  await eventually(async () => (await row.count()) === 1 && (await row.locator('td').nth(2).innerText()) === '1', 'the link with its views');
  await screenshot(admin.page, 'guest-link-admin');
  await row.getByRole('button', { name: '撤销' }).click();
  await eventually(async () => (await row.getByRole('button').innerText()) === '已撤销', 'revoked');
  const revoked = await backend.get(`/s/${token}`);
  assert.match(revoked.text, /链接已失效/);
  assert.deepEqual(admin.errors, []);
  await admin.context.close();
  assert.deepEqual(errors, []);
  await context.close();
});

test('without a backend the link names the booth\'s own address, with the code that joins its Wi-Fi', async () => {
  const paper = pngDataURL(paperPNG(400, 300, [{ x: 20, y: 20, w: 360, h: 260 }]));
  const booth = await Service.start({
    state: { events: [{ id: 'party', name: '派对', date: '', papers: [{ id: 'p', name: '单窗', data: paper, version: 'v' }], version: 'v' }],
      config: { server: '', token: '' }, synced: '' },
  });
  try {
    const { context, page, errors } = await openPage(browser, booth, '/camera?event=party',
      { storage: { 'mirelo.resultGuestLink': '1' } });
    // The operator turns the booth's share page on for its hotspot address.
    await page.locator('#settingsToggle').click();
    await page.locator('#guestLinkSettings summary').click();
    await page.locator('#localShareAddress').evaluate((select) => {
      select.append(new Option('127.0.0.2', '127.0.0.2'));
      select.value = '127.0.0.2';
    });
    const port = String(20000 + Math.floor(Math.random() * 20000));
    await page.locator('#localShareOn').check();
    await page.locator('#localSharePort').fill(port);
    await page.locator('#localShareSsid').fill('Mirelo 展位');
    await page.locator('#localSharePassword').fill('guest;2025');
    await page.locator('#saveLocalShare').click();
    await eventually(async () => (await text(page, '#localShareStatus')) === `正在 127.0.0.2:${port} 分享`, 'sharing on');
    await page.locator('#closeSettings').click();

    await connectVideo(page);
    // This paper's photos carry their code in a corner.
    await page.locator('#settingsToggle').click();
    await page.locator('#printGuestLink').check();
    await page.locator('#closeSettings').click();
    await page.locator('#shutter').click();
    await page.locator('#resultWifiQR').waitFor({ state: 'visible' });
    for (const id of ['resultLinkQR', 'resultWifiQR']) {
      await eventually(() => page.locator(`#${id}`).evaluate((img) => img.complete && img.naturalWidth > 0), `${id} drawn`);
    }
    const shots = {};
    for (const id of ['resultLinkQR', 'resultWifiQR']) {
      shots[id] = path.join(OUTPUT_DIR, `guest-link-${id}.png`);
      await page.locator(`#${id}`).screenshot({ path: shots[id] });
    }
    const link = scan(shots.resultLinkQR);
    assert.match(link, new RegExp(`^http://127\\.0\\.0\\.2:${port}/s/[a-z2-7]{26}$`));
    assert.equal(scan(shots.resultWifiQR), 'WIFI:T:WPA;S:Mirelo 展位;P:guest\\;2025;;');
    await screenshot(page, 'guest-link-booth-result');
    // The saved photo, as it prints, reads back as the same link.
    await eventually(async () => (await page.evaluate(() => MireloCapture.state.archivePhotoId)) !== '', 'saved');
    const id = await page.evaluate(() => MireloCapture.state.archivePhotoId);
    const printed = path.join(OUTPUT_DIR, 'guest-link-printed.jpg');
    fs.copyFileSync(path.join(booth.dataDir, 'history', id), printed);
    assert.equal(scan(printed), link, 'the code in the photo\'s corner');

    // On the booth's network the guest's phone opens the photo from the booth itself.
    const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    const guest = await phone.newPage();
    await guest.goto(link);
    await eventually(async () => (await guest.locator('#media img').count()) === 1, 'the photo from the booth', 30_000);
    await phone.close();
    assert.deepEqual(errors, []);
    await context.close();
  } finally {
    await booth.remove();
  }
});
