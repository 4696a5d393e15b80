// The shooting page in event mode: papers come from the event on the service and imports go
// back to it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, metaToken, openPage, pageSuite, paperPNG, pngDataURL } from '../support.mjs';

const twoWindows = pngDataURL(paperPNG(600, 400, [{ x: 30, y: 30, w: 250, h: 340 }, { x: 320, y: 30, w: 250, h: 340 }]));
const oneWindow = pngDataURL(paperPNG(300, 400, [{ x: 20, y: 20, w: 260, h: 300 }], [233, 219, 198]));
const state = {
  events: [
    {
      id: 'e1', name: '春季发布会', date: '2025-04-01',
      papers: [
        { id: 'p1', name: '双窗相纸', data: twoWindows, version: 'v1' },
        { id: 'p-broken', name: '坏相纸', data: 'data:image/png;base64,AAAA', version: 'v1' },
      ],
      version: '2025-04-01T00:00:00Z',
    },
    {
      id: 'e2', name: '婚礼', date: '',
      papers: [{ id: 'w1', name: '婚礼相纸', data: oneWindow, version: 'v1' }],
      version: '2025-04-01T00:00:00Z',
    },
  ],
  config: { server: '', token: '' },
  synced: '',
};

const { service, browser } = await pageSuite({ state, routes: ['/api/preferences', '/api/papers?event=e1', '/api/account/state'] });

const text = (page, selector) => page.locator(selector).innerText();
const trayNames = (page) => page.locator('#papers .paper').evaluateAll((buttons) => buttons.map((b) => b.title));
const selectedName = (page) => page.locator('#papers .paper[aria-pressed="true"]').getAttribute('title');
const storedPapers = async (eventId) => (await service.getJSON(`/api/papers?event=${eventId}`)).body.papers;

async function settled(page, expected) {
  await eventually(async () => {
    const info = await text(page, '#slotInfo');
    return (expected ? info === expected : /个窗口|未识别/.test(info)) && info;
  }, `slot info ${expected || ''}`);
}

test('/camera and /standalone serve the same document', async () => {
  const camera = await (await fetch(`${service.origin}/camera?event=e1`)).text();
  const standalone = await (await fetch(`${service.origin}/standalone`)).text();
  assert.equal(camera, standalone);
  assert.match(metaToken(camera), /^[0-9a-f]{32}$/);
  assert.equal(metaToken(camera), service.token);
});

test('event mode loads the event\'s papers and adds the landscape duplex paper once', async () => {
  const { context, page, errors } = await openPage(browser, service, '/camera?event=e1');
  await settled(page, '2 个窗口 · 2 次拍摄');
  assert.equal(await page.title(), 'Mirelo · 春季发布会');
  assert.equal(await text(page, '#activityName'), '春季发布会');
  assert.deepEqual(await trayNames(page), ['双窗相纸']);
  assert.equal(await text(page, '#notice'), '相纸读取失败：坏相纸');
  assert.equal(await page.evaluate(() => MireloCapture.state.event), '春季发布会');

  const duplex = page.locator('#addLandscapeDuplex');
  assert.ok(await duplex.isVisible());
  await duplex.click();
  await eventually(async () => (await text(page, '#notice')) === '已为当前活动加入横版上下双联相纸', 'duplex notice');
  await settled(page, '6 个窗口 · 3 次拍摄');
  assert.equal(await selectedName(page), '横版上下双联');
  assert.ok(await duplex.isHidden());
  const stored = await storedPapers('e1');
  assert.deepEqual(stored.map((p) => [p.id, p.name]), [['p1', '双窗相纸'], ['p-broken', '坏相纸'], ['builtin-landscape-duplex', '横版上下双联']]);

  await page.reload();
  await settled(page, '6 个窗口 · 3 次拍摄');
  assert.deepEqual(await trayNames(page), ['双窗相纸', '横版上下双联']);
  assert.ok(await duplex.isHidden(), 'hidden once the event has the paper');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a PNG imported in event mode is stored with the event', async () => {
  const { context, page, errors } = await openPage(browser, service, '/camera?event=e2');
  await settled(page, '1 个窗口 · 1 次拍摄');
  const frame = paperPNG(500, 300, [{ x: 40, y: 40, w: 200, h: 200 }, { x: 260, y: 40, w: 200, h: 200 }]);
  await page.setInputFiles('#paperFiles', { name: '合影.png', mimeType: 'image/png', buffer: frame });
  await eventually(async () => (await selectedName(page)) === '合影', 'imported paper selected');
  await settled(page, '2 个窗口 · 2 次拍摄');
  const stored = await storedPapers('e2');
  assert.deepEqual(stored.map((p) => p.name), ['婚礼相纸', '合影']);
  assert.match(stored[1].id, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  assert.equal(Buffer.from(stored[1].data.split(',')[1], 'base64').compare(frame), 0, 'the file\'s own bytes');

  await page.reload();
  await settled(page, '2 个窗口 · 2 次拍摄');
  assert.deepEqual(await trayNames(page), ['婚礼相纸', '合影']);
  assert.equal(await selectedName(page), '合影');
  assert.deepEqual(errors, []);
  await context.close();
});

test('papers of another event are imported into this one', async () => {
  const { context, page, errors } = await openPage(browser, service, '/camera?event=e1');
  await settled(page);
  await page.locator('#importActivity').click();
  const row = page.locator('#activityList .activityRow').filter({ hasText: '婚礼' });
  await eventually(() => row.count(), 'importer row');
  assert.match(await row.innerText(), /日期未设置 · \d+ 张已下载相纸/);
  assert.equal(await page.locator('#activityList .activityRow').filter({ hasText: '春季发布会' }).count(), 0, 'the current event is not offered');
  await row.locator('button').click();
  await eventually(async () => /^已导入 \d+ 张活动相纸$/.test(await text(page, '#notice')), 'import notice');
  assert.ok(await page.locator('#activityImporter').isHidden());
  assert.equal(await selectedName(page), '婚礼相纸');
  assert.ok((await storedPapers('e1')).some((p) => p.id === 'w1'));
  assert.deepEqual(errors, []);
  await context.close();
});
