// The photo history on the shooting page: the history button, the gallery with its scope,
// selection and drawing in steps of 100, export through a scripted desktop shell, and the viewer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  eventually, galaState, makeJPEG, openPage, pageSuite, putPhoto, screenshot, shellMessages,
} from '../support.mjs';

const state = galaState();

// 250 photos, newest first by name: photo-249 is the newest; the three newest belong to the event.
const TOTAL = 250;
const name = (i) => `photo-${String(i).padStart(3, '0')}.jpg`;

const { service, browser } = await pageSuite({
  state,
  seed(service) {
    const pictures = [0, 1, 2, 3, 4].map((seed) => makeJPEG(96, 64, seed));
    const start = Date.parse('2025-03-09T10:00:00Z') / 1000;
    for (let i = 0; i < TOTAL; i++) {
      putPhoto(service.dataDir, name(i), pictures[i % 5], { event: i >= TOTAL - 3 ? 'gala' : undefined, mtime: start + i * 60 });
    }
  },
  routes: ['/api/preferences', '/api/history', `/api/history/preview/${name(0)}`],
});

const text = (page, selector) => page.locator(selector).innerText();
const cards = (page) => page.locator('#historyGrid .historyCard');
const scopeOptions = (page) => page.locator('#historyScope option').allTextContents();
/** The gallery shows once the history is read. */
async function openGallery(page) {
  await page.locator('#openHistory').click();
  await page.locator('#historyGallery').waitFor({ state: 'visible' });
}

async function openShooting(pathname, shell, expectErrors) {
  const opened = await openPage(browser, service, pathname, { shell, expectErrors });
  await eventually(async () => /个窗口/.test(await text(opened.page, '#slotInfo')), 'paper selected');
  return opened;
}

test('standalone: every photo counts, "全部照片" is the only scope, 100 cards at a time', async () => {
  const exportReplies = [
    { reply: { exported: 247, skipped: 2, failures: ['photo-001.jpg：历史照片不存在或读取失败'] } },
    { reply: { cancelled: true } },
    { error: '请选择需要导出的照片，单次最多20000张' },
  ];
  const { context, page, errors } = await openShooting('/standalone', { exportPhotos: exportReplies });
  await eventually(async () => (await text(page, '#historyCount')) === String(TOTAL), 'history count');
  assert.match(await page.locator('#latestHistoryPreview').getAttribute('src'), new RegExp(`${name(TOTAL - 1)}$`));

  await openGallery(page);
  assert.deepEqual(await scopeOptions(page), ['全部照片']);
  assert.equal(await text(page, '#historyTotal'), `${TOTAL} 张`);
  for (const drawn of [100, 200, 250]) {
    assert.equal(await cards(page).count(), drawn);
    assert.equal(await page.locator('#moreHistory').isVisible(), drawn < TOTAL);
    if (drawn < TOTAL) await page.locator('#moreHistory').click();
  }
  assert.equal(await cards(page).nth(249).locator('.photoOpen').getAttribute('aria-label'), '查看第 250 张照片');
  await eventually(() => page.locator('#historyGrid img').first().evaluate((img) => img.complete && img.naturalWidth > 0), 'thumbnails load');
  await page.locator('#historyScroll').evaluate((element) => { element.scrollTop = 0; });
  await screenshot(page, 'history-gallery-local');

  // Export the whole list (all 250, not only the drawn cards), as the shell answers each way.
  const outcomes = [
    { status: '已导出 247 张，已存在 2 张；失败 1 张。', notice: 'photo-001.jpg：历史照片不存在或读取失败' },
    { status: '已取消导出，原照片仍保留。' },
    { status: '请选择需要导出的照片，单次最多20000张' },
  ];
  for (const outcome of outcomes) {
    await page.locator('#exportAll').click();
    await eventually(async () => (await text(page, '#historyExportStatus')) === outcome.status, outcome.status);
    assert.equal(await page.locator('#exportAll').isEnabled(), true);
    if (outcome.notice) assert.equal(await text(page, '#notice'), outcome.notice);
  }
  const sent = await shellMessages(page, 'exportPhotos');
  assert.equal(sent.length, 3);
  assert.equal(sent[0].photoIds.length, TOTAL);
  assert.equal(sent[0].cloud, false);
  assert.equal(sent[0].photoIds[0], name(TOTAL - 1));

  // Selection: ticked cards, select all rows, export of the selection only.
  await cards(page).nth(0).locator('input').check();
  await cards(page).nth(4).locator('input').check();
  assert.equal(await text(page, '#historySelectedCount'), '已选择 2 张');
  await page.evaluate(() => { mireloShell.script.exportPhotos = { reply: { exported: 2, skipped: 0, failures: [] } }; });
  await page.locator('#exportSelected').click();
  await eventually(async () => (await text(page, '#historyExportStatus')) === '已导出 2 张，已存在 0 张。', 'selection exported');
  assert.deepEqual((await shellMessages(page, 'exportPhotos')).at(-1).photoIds, [name(249), name(245)]);
  await page.locator('#selectAllHistory').click();
  assert.equal(await text(page, '#historySelectedCount'), `已选择 ${TOTAL} 张`);
  await page.locator('#selectAllHistory').click();
  assert.equal(await text(page, '#historySelectedCount'), '已选择 0 张');
  assert.equal(await page.locator('#exportSelected').isDisabled(), true);

  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#historyGallery').isHidden(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'openHistory');
  assert.deepEqual(errors, []);
  await context.close();
});

test('event mode: the button counts the event\'s photos; switching album or scope clears the selection', async () => {
  // Signed out, the cloud album answers 401.
  const { context, page, errors } = await openShooting('/camera?event=gala', {}, [/ 401 .*\(\/api\/cloud\/album\)$/]);
  await eventually(async () => (await text(page, '#historyCount')) === '3', 'event count');
  await openGallery(page);
  assert.deepEqual(await scopeOptions(page), ['当前活动', '全部照片']);
  assert.equal(await page.locator('#historyScope').inputValue(), 'event');
  assert.equal(await text(page, '#historyTotal'), '3 张');

  const switches = [
    { what: 'scope to all', act: () => page.locator('#historyScope').selectOption('all'), total: `${TOTAL} 张` },
    { what: 'cloud album', act: () => page.locator('#cloudAlbumTab').click(), total: null },
    { what: 'local album', act: () => page.locator('#localAlbumTab').click(), total: '3 张' },
    { what: 'scope to event', act: () => page.locator('#historyScope').selectOption('event'), total: '3 张' },
  ];
  for (const s of switches) {
    await page.locator('#localAlbumTab').click();
    await page.locator('#historyScope').selectOption(s.what === 'scope to event' ? 'all' : 'event');
    await cards(page).nth(0).locator('input').check();
    await cards(page).nth(1).locator('input').check();
    assert.equal(await text(page, '#historySelectedCount'), '已选择 2 张', s.what);
    await s.act();
    assert.equal(await text(page, '#historySelectedCount'), '已选择 0 张', s.what);
    if (s.total) assert.equal(await text(page, '#historyTotal'), s.total, s.what);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('the viewer walks its own list, which stays fixed while a photo is saved', async () => {
  const { context, page, errors } = await openShooting('/standalone', {
    printOptions: { reply: { available: true, printer: 'Canon', media: ['A6'] } },
    exportPhotos: { reply: { exported: 1, skipped: 0, failures: [] } },
  });
  await eventually(async () => Number(await text(page, '#historyCount')) >= TOTAL, 'history count');
  const before = Number(await text(page, '#historyCount'));
  await page.locator('#openHistory').click();
  const origin = cards(page).nth(1).locator('.photoOpen');
  await origin.click();
  assert.equal(await text(page, '#viewerIndex'), `2 / ${before}`);
  assert.match(await text(page, '#viewerCaption'), /^本地照片 · 2025\/3\/9/);
  assert.equal(await page.locator('#deleteCloudPhoto').isHidden(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'closeViewer');

  // A new photo arrives while the viewer is open: the gallery grows, the viewer's list does not.
  const saved = await service.request('POST', '/api/history/save?capture=' + 'ab'.repeat(16), {
    body: makeJPEG(96, 64, 9), headers: { 'Content-Type': 'image/jpeg' },
  });
  assert.equal(saved.status, 200);
  await page.evaluate((id) => MireloCamera.emit('photo-saved', { id }), saved.json.id);
  await eventually(async () => (await text(page, '#historyTotal')) === `${before + 1} 张`, 'gallery refreshed');
  assert.equal(await text(page, '#viewerIndex'), `2 / ${before}`);

  const steps = [
    { key: 'ArrowLeft', index: `1 / ${before}`, photo: name(TOTAL - 1) },
    { key: 'ArrowLeft', index: `1 / ${before}`, photo: name(TOTAL - 1) },
    { key: 'ArrowRight', index: `2 / ${before}`, photo: name(TOTAL - 2) },
    { key: 'ArrowRight', index: `3 / ${before}`, photo: name(TOTAL - 3) },
  ];
  for (const step of steps) {
    await page.keyboard.press(step.key);
    assert.equal(await text(page, '#viewerIndex'), step.index);
    assert.match(await page.locator('#historyImage').getAttribute('src'), new RegExp(`/api/history/image/${step.photo}$`));
  }
  assert.equal(await page.locator('#viewerNext').isEnabled(), true);

  // The viewer's tools act on the photo shown; the print dialog takes the arrow keys away.
  await page.locator('#downloadHistory').click();
  await eventually(async () => (await text(page, '#notice')) === '已导出 1 张，已存在 0 张。', 'exported');
  assert.deepEqual((await shellMessages(page, 'exportPhotos')).at(-1), { action: 'exportPhotos', photoIds: [name(TOTAL - 3)], cloud: false });
  await page.locator('#printHistoryPhoto').click();
  await eventually(async () => (await text(page, '#printQueueName')) === '打印机：Canon', 'print dialog');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await text(page, '#viewerIndex'), `3 / ${before}`);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#printDialog').isHidden(), true);
  assert.equal(await page.locator('#viewer').isVisible(), true);
  // "隐藏" takes the photo off the wall's slideshow and says so in the gallery; pressed again it
  // puts it back.
  const hiddenInListing = async () => (await service.getJSON('/api/history')).body.find((row) => row.id === name(TOTAL - 3)).hidden;
  const hideButton = page.locator('#hideHistoryPhoto .uiLabel');
  await page.locator('#hideHistoryPhoto').click();
  await eventually(async () => (await hideButton.innerText()) === '取消隐藏', 'hidden');
  assert.equal(await hiddenInListing(), true);
  await eventually(() => page.locator(`#historyGrid .historyCard.offWall[data-id="${name(TOTAL - 3)}"]`).count(), 'the card says so');
  await page.locator('#hideHistoryPhoto').click();
  await eventually(async () => (await hideButton.innerText()) === '隐藏', 'shown again');
  assert.equal(await hiddenInListing(), undefined);
  await screenshot(page, 'history-viewer');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#viewer').isHidden(), true);
  // The gallery was redrawn for the new photo, so the card that opened the viewer is gone.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'backHistory');
  assert.deepEqual(errors, []);
  await context.close();
});
