// The cloud album on the shooting page, against the real service and the workbench simulator:
// the upload status, the cloud album in the gallery with its quota and deletion in batches, and
// the share dialogs with a scripted desktop shell for the QR code and the clipboard.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PNG } from 'pngjs';
import {
  eventually, galaState, makeJPEG, openPage, pageSuite, putPhoto, screenshot, settleShell,
  shellMessages,
} from '../support.mjs';

const state = galaState();
const LOCAL = 6;

/** A QR-like picture as the shell draws one: 8 pixels a module inside a white border of 4 modules. */
function qrPNG() {
  const modules = 29;
  const side = (modules + 8) * 8;
  const png = new PNG({ width: side, height: side });
  png.data.fill(255);
  const finder = (x, y) => {
    for (const [cx, cy] of [[0, 0], [modules - 7, 0], [0, modules - 7]]) {
      const dx = x - cx;
      const dy = y - cy;
      if (dx >= 0 && dx < 7 && dy >= 0 && dy < 7) return dx === 0 || dx === 6 || dy === 0 || dy === 6 || (dx >= 2 && dx <= 4 && dy >= 2 && dy <= 4);
    }
    return null;
  };
  for (let y = 0; y < modules; y++) {
    for (let x = 0; x < modules; x++) {
      const fixed = finder(x, y);
      const dark = fixed ?? ((x * 7 + y * 13 + x * y) % 5 < 2);
      if (!dark) continue;
      for (let py = 0; py < 8; py++) {
        for (let px = 0; px < 8; px++) {
          const at = (((y + 4) * 8 + py) * side + (x + 4) * 8 + px) * 4;
          png.data[at] = png.data[at + 1] = png.data[at + 2] = 20;
        }
      }
    }
  }
  return PNG.sync.write(png).toString('base64');
}

const { simulator, service, browser } = await pageSuite({
  state,
  simulator: true,
  seed(service) {
    const start = Date.parse('2025-03-09T10:00:00Z') / 1000;
    for (let i = 0; i < LOCAL; i++) {
      putPhoto(service.dataDir, `gala-${i}.jpg`, makeJPEG(360, 240, i), { event: 'gala', mtime: start + i * 60 });
    }
    putPhoto(service.dataDir, 'solo-0.jpg', makeJPEG(360, 240, 7), { mtime: start });
  },
  routes: ['/api/preferences', '/api/cloud/sync-status'],
});

const text = (page, selector) => page.locator(selector).innerText();
const footer = (page) => text(page, '#syncStatus');

async function openEvent(shell, expectErrors) {
  const opened = await openPage(browser, service, '/camera?event=gala', { shell, expectErrors });
  await eventually(async () => /个窗口/.test(await text(opened.page, '#slotInfo')), 'paper selected');
  return opened;
}

test('the upload status follows the service through sign-in, uploads, a slow run and a full cloud', async () => {
  const { context, page, errors } = await openEvent({});
  const cases = [
    {
      what: 'signed out', footer: '云同步 · 未登录',
      title: `本机 ${LOCAL} 张 · 等待 ${LOCAL} 张 · 未登录，照片已保存在本机`,
    },
    {
      what: 'signed in and uploaded', footer: `云 ${LOCAL}/${LOCAL}`, title: `已同步 ${LOCAL}/${LOCAL} 张`,
      act: async () => assert.equal((await service.login()).status, 200),
    },
    {
      what: 'a run in progress', footer: '云同步中…',
      act: async () => {
        await simulator.rules({ method: 'GET', path: '/cloud/v1/catalog', delayMs: 8000, times: 1 });
        assert.equal((await service.post('/api/cloud/sync-retry', {})).status, 202);
      },
    },
    {
      what: 'the cloud is full', footer: '云同步 · 需处理',
      title: `已同步 ${LOCAL}/${LOCAL} 张 · 云端存储已满，本机照片仍保留`,
      act: async () => {
        // Twice: opening the cloud album below starts one more run.
        await simulator.rules({ method: 'GET', path: '/cloud/v1/catalog', status: 507, json: { error: 'full' }, times: 2 });
        await eventually(async () => !(await service.getJSON('/api/cloud/sync-status')).body.running, 'slow run over', 20_000);
        assert.equal((await service.post('/api/cloud/sync-retry', {})).status, 202);
      },
    },
  ];
  for (const c of cases) {
    await c.act?.();
    await eventually(async () => (await footer(page)) === c.footer, `${c.what}: ${c.footer}`, 25_000);
    if (c.title) assert.equal(await page.locator('#syncStatus').getAttribute('title'), c.title, c.what);
  }
  // The gallery's panel says the same and offers the retry, which clears the problem.
  await page.locator('#syncStatus').click();
  await eventually(async () => (await page.locator('#cloudAlbumTab').getAttribute('aria-pressed')) === 'true', 'cloud album shown');
  await eventually(async () => (await text(page, '#cloudSyncSummary')).includes('云端存储已满'), 'panel summary');
  await page.locator('#retryCloudSync').click();
  await eventually(async () => (await text(page, '#cloudSyncSummary')) === `已同步 ${LOCAL}/${LOCAL} 张`, 'after retry', 20_000);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the cloud album: scope, quota, and deleting 200 copies in batches of 80', async () => {
  assert.equal((await service.login()).status, 200);
  await eventually(async () => (await service.getJSON('/api/cloud/sync-status')).body.synced === LOCAL + 1, 'all uploaded', 30_000);
  // Cards of copies deleted meanwhile may still ask for their previews.
  const { context, page, errors, dialogs } = await openEvent({}, [/ 404 .*\(\/api\/cloud\/preview\?/]);
  await page.locator('#openHistory').click();
  await page.locator('#cloudAlbumTab').click();
  await eventually(async () => (await text(page, '#historyTotal')) === `${LOCAL} 张`, 'cloud rows of the event');
  assert.equal(await text(page, '#albumHint'), '测试版已开通 · 登录后自动备份，删除只影响云端');
  assert.match(await text(page, '#albumQuota'), /^本场原图下载：已用 [\d.]+ MB \/ 2 GB · 剩余 [\d.]+ GB$/);
  assert.equal(await page.locator('#liveShareAlbum').isEnabled(), true);
  assert.equal(await page.locator('#liveShareHint').isHidden(), true);
  await eventually(() => page.locator('#historyGrid img').first().evaluate((img) => img.complete && img.naturalWidth > 0), 'cloud thumbnails');
  await screenshot(page, 'history-gallery-cloud');

  // Every photo, in two quotas: the event's and the one without event.
  await page.locator('#historyScope').selectOption('all');
  assert.equal(await text(page, '#historyTotal'), `${LOCAL + 1} 张`);
  assert.equal(await page.locator('#liveShareAlbum').isHidden(), true);
  assert.match(await text(page, '#albumQuota'), /^每场独立计算下载额度 · 2 场/);
  await page.locator('#albumQuota summary').click();
  assert.deepEqual((await page.locator('#albumQuota .quotaLine span').allTextContents()).map((line) => line.split('原图')[0]).sort(), ['春季晚会', '独立拍摄']);

  // 200 copies of the event: three delete requests, 80, 80 and 40.
  await simulator.seedAlbum(Array.from({ length: 200 - LOCAL }, (_, i) => ({ id: `seeded-${i}.jpg`, event: 'gala', taken: '2025-03-09T09:00:00Z' })));
  await page.locator('#historyScope').selectOption('event');
  await page.locator('#refreshCloud').click();
  await eventually(async () => (await text(page, '#historyTotal')) === '200 张', '200 cloud rows');
  await page.locator('#selectAllHistory').click();
  assert.equal(await text(page, '#historySelectedCount'), '已选择 200 张');
  await page.locator('#deleteCloudSelection').click();
  await eventually(async () => (await text(page, '#notice')) === '已删除 200 张云端副本。本地照片仍保留。', 'deleted');
  assert.equal(dialogs.messages.at(-1), '删除 200 张云端副本？已分享的链接将不再显示这些照片，本地原照保留。');
  const batches = (await simulator.requests('/cloud/v1/delete')).map((r) => JSON.parse(r.body).ids.length);
  assert.deepEqual(batches, [80, 80, 40]);
  await eventually(async () => (await text(page, '#historyGrid')) === '这个范围还没有已同步的照片。', 'empty album');
  assert.equal(await text(page, '#historySelectedCount'), '已选择 0 张');
  assert.deepEqual(errors, []);
  await context.close();
});

test('share dialogs: QR through the shell, late answers after closing, copy, revoke and the live album', async () => {
  // A fresh cloud: the local photos are uploaded again after signing in.
  await simulator.reset();
  assert.equal((await service.login()).status, 200);
  await eventually(async () => (await service.getJSON('/api/cloud/sync-status')).body.synced === LOCAL + 1, 'uploaded again', 30_000);
  const png = qrPNG();
  const { context, page, errors, dialogs } = await openEvent({
    shareQRCode: [{ hold: true }, { reply: { png } }, { error: '分享链接无效' }, { reply: { png } }],
    copyShareURL: { reply: { ok: true } },
  }, [/ 403 .*\(\/api\/cloud\/live-share\)$/]);
  const spinning = () => page.locator('.qrFrame').evaluate((frame) => getComputedStyle(frame, '::after').content !== 'none');
  await page.locator('#openHistory').click();
  await page.locator('#cloudAlbumTab').click();
  await eventually(async () => (await page.locator('#historyGrid .historyCard').count()) === LOCAL, 'cloud cards');
  const first = await page.locator('#historyGrid .historyCard').first().getAttribute('data-id');
  await page.locator('#historyGrid .photoOpen').first().click();
  assert.equal(await page.locator('#deleteCloudPhoto').isVisible(), true);
  assert.match(await text(page, '#viewerCaption'), /^云端副本 · /);

  // Closed while the QR code is being made: the late answer leaves it closed.
  await page.locator('#shareHistoryPhoto').click();
  await eventually(async () => (await shellMessages(page, 'shareQRCode')).length === 1, 'QR asked');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#shareDialog').isHidden(), true);
  await settleShell(page, 'shareQRCode', { reply: { png } });
  await page.waitForTimeout(200);
  assert.equal(await page.locator('#shareDialog').isHidden(), true);
  assert.equal(await page.locator('#viewer').isVisible(), true, 'Escape closed only the share dialog');

  await page.locator('#shareHistoryPhoto').click();
  await eventually(async () => /^持码者可查看本次分享的 1 张照片 · \d{4}\/\d{1,2}\/\d{1,2} 到期$/.test(await text(page, '#shareStatus')), 'share ready');
  const shares = (await simulator.requests('/cloud/v1/share')).map((r) => JSON.parse(r.body));
  assert.deepEqual(shares.at(-1), { photo: first, copy: false });
  const url = (await shellMessages(page, 'shareQRCode')).at(-1).url;
  assert.match(url, /^https:\/\/127\.0\.0\.1\/mirelo-client\/cloud\/s\/[A-Za-z0-9_-]+\/$/);
  assert.equal(await page.locator('#shareAccess').isHidden(), true);
  assert.match(await text(page, '#shareQuota'), /^本场原图下载：/);
  await eventually(() => page.locator('#shareQR').evaluate((img) => img.complete && img.naturalWidth === 296), 'QR drawn');
  await screenshot(page, 'share-dialog');

  await page.locator('#copyShare').click();
  await eventually(async () => (await text(page, '#notice')) === '已复制分享链接', 'copied');
  assert.deepEqual((await shellMessages(page, 'copyShareURL')).at(-1), { action: 'copyShareURL', url });
  await page.locator('#revokeShare').click();
  await eventually(async () => (await text(page, '#notice')) === '分享链接已撤销', 'revoked');
  assert.equal(dialogs.messages.at(-1), '撤销此链接？已经下载的照片无法收回。');
  const revoked = (await simulator.requests('/cloud/v1/revoke')).map((r) => JSON.parse(r.body));
  assert.deepEqual(revoked, [{ token: url.split('/').at(-2) }]);
  assert.equal(await page.locator('#shareDialog').isHidden(), true);

  // The shell refuses the link: the dialog says so and stops turning.
  await page.locator('#shareHistoryPhoto').click();
  await eventually(async () => (await text(page, '#shareStatus')) === '分享链接无效', 'link refused');
  assert.equal(await page.locator('#shareQR').isHidden(), true);
  assert.equal(await spinning(), false, 'the spinner stops on a refusal');
  await page.locator('#closeShare').click();

  // The organiser's live album: a reply without protection is refused, then a protected one.
  await page.keyboard.press('Escape');
  const cases = [
    {
      what: 'reply without live', rule: { method: 'POST', path: '/cloud/v1/live-share', status: 200, times: 1, json: { url, expires: 1900000000, count: 6, accessCode: '' } },
      status: /^服务器未返回受保护的主办方相册$/, code: null,
    },
    { what: 'wrong password', password: 'nope', status: /^管理员密码错误$/, code: null },
    { what: 'protected album', status: new RegExp(`^当前已同步 ${LOCAL} 张 · 后续同步的照片自动加入 · .+ 到期$`), code: /^\d{6}$/ },
  ];
  for (const c of cases) {
    if (c.rule) await simulator.rules(c.rule);
    await page.locator('#liveShareAlbum').click();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'adminProof');
    await page.locator('#adminProof').fill(c.password ?? 'demo');
    await page.locator('#verifyLive').click();
    assert.equal(await page.locator('#liveAuth').isHidden(), true);
    assert.equal(await page.locator('#adminProof').inputValue(), '', 'the password is not kept');
    await eventually(async () => c.status.test(await text(page, '#shareStatus')), c.what);
    assert.equal(await page.locator('#shareAccess').isVisible(), Boolean(c.code), c.what);
    assert.equal(await spinning(), false, `${c.what}: the spinner stops`);
    if (c.code) assert.match(await text(page, '#shareAccessCode'), c.code);
    if (c.code) await screenshot(page, 'share-dialog-live');
    await page.locator('#closeShare').click();
    assert.equal(await text(page, '#shareAccessCode'), '');
  }
  assert.equal(await page.evaluate(() => document.activeElement.id), 'liveShareAlbum');
  const sent = (await simulator.requests('/cloud/v1/live-share')).map((r) => JSON.parse(r.body));
  assert.deepEqual(sent.at(-1), { adminPassword: 'demo', event: 'gala', username: 'demo' });
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  assert.equal(stored.includes('demo'), false, 'the password is stored nowhere');
  assert.deepEqual(errors, []);
  await context.close();
});

test('without the desktop shell the share dialog says where QR codes work', async () => {
  const { context, page, errors } = await openEvent(undefined, [/^viewer: 此功能请在 Mirelo 客户端中使用 /, / 500 .*\(\/api\/history\/save\?/]);
  // An unsaved result: the dialog opens at once and waits for the save, whose failure it shows.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/api/history/save?*', async (route) => {
    await held;
    await route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: '磁盘已满' }) });
  });
  await page.evaluate(() => {
    const picture = document.createElement('canvas');
    MireloCapture.stage({ shots: [picture], finalImage: picture, frozen: true, captureId: 'ab'.repeat(16), archivePhotoId: '' });
  });
  await page.locator('#shareCurrent').click();
  assert.equal(await page.locator('#shareDialog').isVisible(), true);
  assert.equal(await text(page, '#shareTitle'), '这张照片的下载码');
  assert.equal(await text(page, '#shareStatus'), '正在准备二维码…');
  release();
  await eventually(async () => (await text(page, '#shareStatus')) === '照片尚未保存：磁盘已满', 'save failure in the dialog');
  assert.equal(await page.locator('#shareActions').isHidden(), true);
  await page.locator('#closeShare').click();
  assert.equal(await page.locator('#retryArchive').isVisible(), true, 'the result stays unsaved');
  await page.unroute('**/api/history/save?*');
  await page.evaluate(() => MireloCamera.actions.resetShots());

  await page.locator('#openHistory').click();
  await page.locator('#cloudAlbumTab').click();
  await eventually(async () => (await page.locator('#historyGrid .historyCard').count()) === LOCAL, 'cloud cards');
  await page.locator('#historyGrid .photoOpen').first().click();
  await page.locator('#shareHistoryPhoto').click();
  await eventually(async () => (await text(page, '#shareStatus')) === '此功能请在 Mirelo 客户端中使用', 'refused');
  assert.equal(await page.locator('#shareActions').isVisible(), true, 'the link itself is there');
  await page.locator('#closeShare').click();
  await page.locator('#downloadHistory').click();
  await eventually(async () => (await text(page, '#notice')) === '此功能请在 Mirelo 客户端中使用', 'export refused');
  assert.deepEqual(errors, []);
  await context.close();
});
