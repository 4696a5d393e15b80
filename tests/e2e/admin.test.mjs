// The backend's admin page in chromium against a real backend build.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { collectPageErrors, pageSuite, screenshot, Service } from '../support.mjs';

// Two different 1 × 1 PNG images.
const pngA = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
const pngB = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==', 'base64');
const png = (name, buffer) => ({ name, mimeType: 'image/png', buffer });

const { service, browser } = await pageSuite({ backend: true });
const syncKey = readFileSync(path.join(service.dataDir, 'token'), 'utf8');

/** The backend's list as booths download it. */
async function published() {
  const answer = await fetch(`${service.origin}/api/published`, { headers: { Authorization: `Bearer ${syncKey}` } });
  assert.equal(answer.status, 200);
  return answer.json();
}

async function openAdmin() {
  const context = await browser.newContext();
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: service.origin });
  const page = await context.newPage();
  const errors = collectPageErrors(page);
  const publishes = [];
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/api/publish') publishes.push(request);
  });
  await page.goto(service.origin + '/');
  await page.waitForFunction(() => document.getElementById('token').textContent !== '');
  return { page, errors, publishes, close: () => context.close() };
}

function statusIs(page, text) {
  return page.waitForFunction((expected) => document.getElementById('status').textContent === expected, text);
}

test('publish with two files, list the row, edit and re-publish without files', async () => {
  const { page, errors, close } = await openAdmin();
  assert.equal(await page.title(), 'Mirelo · 活动后台');
  assert.equal(await page.textContent('#events'), '暂无活动。');
  assert.equal(await page.textContent('#url'), service.origin);
  assert.equal(await page.textContent('#token'), syncKey);
  await page.click('#copy');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), syncKey);
  assert.equal(await page.isVisible('#cancel'), false);

  await page.fill('#name', '品牌周年庆');
  await page.fill('#date', '2025-03-09');
  await page.setInputFiles('#files', [png('开场.png', pngA), png('合影.PNG', pngB)]);
  await page.click('#publish');
  await statusIs(page, '已发布。桌面端下次同步将收到最新版本。');

  let [event] = await published();
  assert.equal(event.name, '品牌周年庆');
  assert.equal(event.date, '2025-03-09');
  assert.deepEqual(event.papers.map((paper) => paper.name), ['开场', '合影']);
  assert.deepEqual(event.papers.map((paper) => paper.data),
    [`data:image/png;base64,${pngA.toString('base64')}`, `data:image/png;base64,${pngB.toString('base64')}`]);
  // The form is cleared for the next event.
  assert.equal(await page.inputValue('#name'), '');
  assert.equal(await page.evaluate(() => document.getElementById('files').files.length), 0);

  const rows = page.locator('#events .event');
  assert.equal(await rows.count(), 1);
  assert.equal(await rows.locator('strong').textContent(), '品牌周年庆');
  assert.equal(await rows.locator('p').textContent(), `2025-03-09 · 2 张相纸 · ${event.version}`);
  const shoot = rows.locator('a.btn.primary');
  assert.equal(await shoot.textContent(), '网页拍摄');
  assert.equal(await shoot.getAttribute('href'), `/camera?event=${encodeURIComponent(event.id)}`);
  await screenshot(page, 'admin-published');

  await rows.locator('button', { hasText: '编辑' }).click();
  assert.equal(await page.inputValue('#name'), '品牌周年庆');
  assert.equal(await page.inputValue('#date'), '2025-03-09');
  assert.equal(await page.isVisible('#cancel'), true);
  assert.equal(await page.textContent('#publish'), '发布新版本');
  assert.equal(await page.textContent('#status'), '未重新选择文件时保留现有相纸。');
  await screenshot(page, 'admin-editing');

  await page.fill('#name', '品牌周年庆（第二版）');
  await page.fill('#date', '');
  await page.click('#publish');
  await statusIs(page, '已发布。桌面端下次同步将收到最新版本。');
  const papers = event.papers;
  [event] = await published();
  assert.equal(event.name, '品牌周年庆（第二版）');
  assert.equal(event.date, '');
  assert.deepEqual(event.papers, papers);
  assert.equal(await rows.count(), 1);
  assert.match(await rows.locator('p').textContent(), /^日期未设置 · 2 张相纸 · /);
  assert.equal(await page.textContent('#publish'), '发布活动');
  assert.equal(await page.isVisible('#cancel'), false);

  // Editing again and choosing files replaces the papers; cancelling leaves the form empty.
  await rows.locator('button', { hasText: '编辑' }).click();
  await page.setInputFiles('#files', [png('only.png', pngB)]);
  await page.click('#publish');
  await statusIs(page, '已发布。桌面端下次同步将收到最新版本。');
  [event] = await published();
  assert.deepEqual(event.papers.map((paper) => paper.name), ['only']);
  await rows.locator('button', { hasText: '编辑' }).click();
  await page.click('#cancel');
  assert.equal(await page.inputValue('#name'), '');
  assert.equal(await page.textContent('#publish'), '发布活动');
  assert.deepEqual(errors, []);
  await close();
});

test('sixteen files are refused without a request; an empty name shows the service error', async () => {
  const { page, errors, publishes, close } = await openAdmin();
  const before = await published();

  await page.fill('#name', '太多相纸');
  await page.setInputFiles('#files', Array.from({ length: 16 }, (_, i) => png(`p${i}.png`, pngA)));
  await page.click('#publish');
  await statusIs(page, '每次最多15张，总大小不超过30MB');
  assert.equal(publishes.length, 0);
  assert.equal(await page.isEnabled('#publish'), true);

  await page.fill('#name', '');
  await page.fill('#date', '2025-05-01');
  await page.setInputFiles('#files', [png('a.png', pngA)]);
  await page.click('#publish');
  await statusIs(page, '活动信息无效');
  assert.equal(publishes.length, 1);
  // The inputs stay for the operator to correct.
  assert.equal(await page.inputValue('#date'), '2025-05-01');
  assert.equal(await page.evaluate(() => document.getElementById('files').files.length), 1);
  assert.equal(await page.isEnabled('#publish'), true);
  assert.deepEqual(await published(), before);
  await screenshot(page, 'admin-refused');
  assert.deepEqual(errors, []);
  await close();
});

test('the fleet view: booths that need someone first, coloured by how long they have been silent', async () => {
  // Three booths heard from now, 2 and 5 minutes ago: the backend reads their arrival times from
  // its fleet file at start, so no test waits for time to pass.
  const dataDir = mkdtempSync(path.join(os.tmpdir(), 'mirelo-fleet-'));
  const booth = (id, name, silentMinutes, extra = {}) => ({
    arrived: Date.now() - silentMinutes * 60_000,
    report: {
      boothId: id, name, version: '1.0.0', event: 'ev-1',
      camera: { state: 'running', reason: '' }, printer: { state: 'unknown', reason: '', paperLeft: -1 },
      backlog: { count: 0, bytes: 0 }, photosToday: 3, printedToday: -1, freeDisk: 1e9, lastError: '', ...extra,
    },
  });
  writeFileSync(path.join(dataDir, 'fleet.json'), JSON.stringify([
    booth('fresh', '入口', 0, { backlog: { count: 2, bytes: 8 * 1024 * 1024 } }),
    booth('quiet', '舞台', 2),
    booth('gone', '后厅', 5),
  ]));
  const backend = await Service.start({ backend: true, dataDir });
  const context = await browser.newContext({ viewport: { width: 390, height: 844 } });
  try {
    const page = await context.newPage();
    const errors = collectPageErrors(page);
    await page.goto(backend.origin + '/');
    await page.waitForSelector('#booths tr');
    const rows = await page.$$eval('#booths tr', (trs) => trs.map((tr) => ({
      booth: tr.dataset.booth,
      name: tr.children[0].textContent,
      seen: getComputedStyle(tr.querySelector('.seen')).backgroundColor,
      backlog: tr.children[6].textContent,
    })));
    assert.deepEqual(rows.map((row) => [row.booth, row.name]), [['gone', '后厅'], ['quiet', '舞台'], ['fresh', '入口']]);
    assert.deepEqual(rows.map((row) => row.seen), ['rgb(198, 40, 40)', 'rgb(255, 232, 168)', 'rgba(0, 0, 0, 0)']);
    assert.equal(rows[2].backlog, '2 张 · 8.0 MB');
    // On a phone each booth is a card, no wider than the screen.
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
    await screenshot(page, 'admin-fleet');
    const fleet = await (await fetch(`${backend.origin}/api/fleet`)).json();
    assert.deepEqual(fleet.booths.map((entry) => entry.status), ['red', 'amber', 'ok']);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await backend.remove();
  }
});
