// The home page in chromium against the service built for the workbench simulator: entry and
// sign-in, the activity list (order, dates, search), starting and backing up activities.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Service, collectDialogs, collectPageErrors, pageSuite, paperPNG, pngDataURL, screenshot } from '../support.mjs';

const paper = pngDataURL(paperPNG(60, 40, [{ x: 5, y: 5, w: 50, h: 30 }]));
/** A stored event; `papers` is how many papers it holds. */
const event = (id, name, date, papers = 0) => ({
  id, name, date, version: '2025-03-01T00:00:00Z',
  papers: Array.from({ length: papers }, (_, i) => ({ id: `p${i}`, name: `相纸${i}`, data: paper, version: 'v1' })),
});
const stateWith = (...events) => ({ events, config: { server: '', token: '' }, synced: '' });

const OFFLINE_STATUS = 'Linux 上相机无需单独授权，由拍摄台直接使用；GNOME 桌面可在“设置 → 隐私 → 相机”中查看。';

const { simulator, browser } = await pageSuite({ simulator: true, service: false });

/** A service of its own (the workbench sign-in lives in the service), bound to the simulator. */
async function service(state) {
  await simulator.reset();
  return Service.start({ simulator, state });
}

/**
 * Opens the home page in a fresh context. `day` fixes the page's clock; `theme` is the stored
 * night-mode choice. Navigations to the shooting page are answered here and recorded.
 */
async function openHome(svc, { pathname = '/', day, theme, viewport = { width: 1280, height: 820 } } = {}) {
  const context = await browser.newContext({ viewport });
  if (theme) await context.addInitScript((value) => localStorage.setItem('mirelo-window-theme', value), theme);
  const page = await context.newPage();
  if (day) await page.clock.setFixedTime(new Date(`${day}T12:00:00`));
  const errors = collectPageErrors(page);
  const dialogs = collectDialogs(page);
  const imports = [];
  page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/api/account/import') imports.push(request.postDataJSON());
  });
  await page.route(/\/camera\?/, (route) => route.fulfill({ contentType: 'text/html', body: '<title>camera</title>' }));
  await page.goto(svc.origin + pathname);
  return { context, page, errors, dialogs, imports };
}

/** Waits until the entry card can be used. */
async function entryRevealed(page) {
  await page.waitForFunction(() => !document.getElementById('entryCard').inert);
}

async function signIn(svc) {
  assert.equal((await svc.login()).status, 200);
}

const rowNames = (page) => page.locator('#orders .order strong').allTextContents();
const statusIs = (page, text) =>
  page.waitForFunction((expected) => document.getElementById('status').textContent === expected, text);

test('activities sort by the distance of their day to today; search matches id, name and date', async () => {
  // Stored in this order, so that a sort that is not stable shows.
  const svc = await service(stateWith(
    event('e-undated', '无日期', ''),
    event('e-0309', '三月九日', '2025-03-09', 1),
    event('e-bad-day', '二月三十日', '2025-02-30'),
    event('NV2025-0042', 'Spring Gala', '2025-03-11', 2),
    event('e-evening', '八日晚场', '2025-03-08T18:00'),
    event('e-suffix', '多余字符', '2025-03-09x'),
    event('e-today', '今天', ' 2025-03-10 '),
    event('e-slash', '斜线日期', '2025/3/12'),
  ));
  try {
    const { page, errors, context } = await openHome(svc, { day: '2025-03-10' });
    await entryRevealed(page);
    await page.click('#useOffline');
    await page.waitForSelector('#dashboardScroll:not([hidden])');
    assert.equal(await page.textContent('#identity'), '离线使用');
    assert.equal(await page.textContent('#counts'), '8 个 · 8 个已下载');
    assert.deepEqual(await rowNames(page),
      ['今天', 'Spring Gala', '三月九日', '斜线日期', '八日晚场', '无日期', '二月三十日', '多余字符']);

    const cases = [
      { query: '0042', names: ['Spring Gala'] },
      { query: 'spring GALA', names: ['Spring Gala'] },
      { query: '  spring  ', names: ['Spring Gala'] },
      { query: '2025/3/', names: ['斜线日期'] },
      { query: '03-09', names: ['三月九日', '多余字符'] },
      { query: 'nothing like it', names: [], empty: '没有匹配的活动。' },
    ];
    for (const { query, names, empty } of cases) {
      await page.fill('#orderSearch', query);
      assert.deepEqual(await rowNames(page), names, query);
      if (empty) assert.equal(await page.textContent('#orders'), empty);
    }
    assert.deepEqual(errors, []);
    await context.close();
  } finally {
    await svc.remove();
  }
});

test('sign-in, refresh, sign-out; a refused password stays on the entry card', async () => {
  const svc = await service(stateWith(event('local-only', '本机活动', '2024-12-01', 1)));
  try {
    for (const theme of ['light', 'dark']) {
      const { page, errors, context } = await openHome(svc, { theme, day: '2025-03-10' });
      await entryRevealed(page);
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'username');
      await screenshot(page, `home-entry-${theme}`);

      await page.fill('#username', 'demo');
      await page.fill('#password', 'wrong');
      await page.click('#loginButton');
      await page.waitForFunction(() => document.getElementById('entryStatus').textContent.startsWith('登录失败'));
      assert.equal(await page.textContent('#entryStatus'), '登录失败，请检查原工作台账号密码或稍后重试');
      assert.equal(await page.isVisible('#entryScreen'), true);
      assert.equal(await page.isEnabled('#loginButton'), true);

      await page.fill('#password', 'demo');
      await page.click('#loginButton');
      await statusIs(page, '已登录，订单和相纸设计已读取。');
      assert.equal(await page.isVisible('#entryScreen'), false);
      assert.equal(await page.inputValue('#password'), '');
      assert.equal(await page.textContent('#identity'), 'Norvane · demo');
      assert.equal(await page.textContent('#accountAction .uiLabel'), '退出登录');
      assert.equal(await page.isVisible('#refresh'), true);
      assert.deepEqual(await rowNames(page), ['春季晚会', '本机活动', '秋季市集']);
      assert.deepEqual(await page.locator('#orders .orderMeta').allTextContents(), [
        '2025-03-09 · 2 张相纸 · 0 张历史照片',
        '2024-12-01 · 1 张已下载相纸 · 0 张历史照片',
        '2024-10-01 · 0 张相纸 · 0 张历史照片 · 已归档',
      ]);
      assert.equal(await page.textContent('#counts'), '3 个 · 1 个已下载');
      await screenshot(page, `home-dashboard-${theme}`);

      await page.click('#refresh');
      await statusIs(page, '订单与设计已更新。');
      assert.equal(await page.textContent('#identity'), 'Norvane · demo');

      await page.click('#accountAction');
      await page.waitForSelector('#entryScreen:not([hidden])');
      assert.equal(await page.isVisible('#dashboardScroll'), false);
      assert.equal((await svc.getJSON('/api/account/state')).body.loggedIn, false);
      assert.deepEqual(errors, []);
      await context.close();
    }
  } finally {
    await svc.remove();
  }
});

test('the offline choice is kept across starts; /?account=login shows the entry and becomes /', async () => {
  const svc = await service(stateWith(event('local-only', '本机活动', '')));
  try {
    const { page, errors, context } = await openHome(svc);
    await entryRevealed(page);
    await page.click('#useOffline');
    assert.deepEqual(await rowNames(page), ['本机活动']);
    assert.equal(await page.textContent('#identity'), '离线使用');
    assert.equal(await page.isVisible('#refresh'), false);

    await page.reload();
    await page.waitForSelector('#dashboardScroll:not([hidden])');
    assert.equal(await page.isVisible('#entryScreen'), false);
    // A new window, as after the booth started again, opens the dashboard too.
    const again = await context.newPage();
    await again.goto(svc.origin + '/');
    await again.waitForSelector('#dashboardScroll:not([hidden])');
    assert.equal(await again.isVisible('#entryScreen'), false);
    await again.close();

    // Leaving through the sign-in link, then choosing offline or signing in, each lands on /.
    for (const leave of ['offline', 'sign-in']) {
      await page.goto(svc.origin + '/?account=login');
      await entryRevealed(page);
      assert.equal(await page.isVisible('#dashboardScroll'), false, leave);
      if (leave === 'offline') {
        await page.click('#useOffline');
      } else {
        await page.fill('#username', 'demo');
        await page.fill('#password', 'demo');
        await page.click('#loginButton');
        await statusIs(page, '已登录，订单和相纸设计已读取。');
      }
      await page.waitForSelector('#dashboardScroll:not([hidden])');
      assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, '/', leave);
    }
    // Signing in forgot the offline choice: signed out, the next load asks again.
    await page.click('#accountAction');
    await page.reload();
    await entryRevealed(page);
    assert.equal(await page.isVisible('#dashboardScroll'), false);
    assert.deepEqual(errors, []);
    await context.close();
  } finally {
    await svc.remove();
  }
});

test('执行该任务 imports what is missing, then opens the shooting page with the USB camera', async () => {
  const cases = [
    { name: 'an order not stored is imported', stored: [], row: '春季晚会', imports: 1 },
    { name: 'a stored order with papers opens at once', stored: [event('spring-gala', '春季晚会', '2025-03-09', 1)], row: '春季晚会', imports: 0 },
    { name: 'a stored order without papers is imported', stored: [event('spring-gala', '春季晚会', '2025-03-09')], row: '春季晚会', imports: 1 },
    { name: 'a local-only event opens at once', stored: [event('mine 1', '本机活动', '2025-03-09')], row: '本机活动', imports: 0, localOnly: true },
    { name: 'a failed import keeps the operator here', stored: [], row: '春季晚会', imports: 1, fails: true },
  ];
  for (const c of cases) {
    const svc = await service(stateWith(...c.stored));
    try {
      if (c.fails) await simulator.rules({ pathPrefix: '/pb/api/customer/asset', status: 500, json: {} });
      await signIn(svc);
      const { page, errors, context, imports } = await openHome(svc);
      await page.waitForSelector('#dashboardScroll:not([hidden])');
      const row = page.locator('#orders .order', { has: page.locator('strong', { hasText: c.row }) });
      assert.equal(await row.locator('.offlineBadge').count(), c.stored.length ? 1 : 0, c.name);
      if (c.localOnly) {
        assert.equal(await row.locator('button', { hasText: '已离线备份' }).isDisabled(), true, c.name);
        assert.equal(await row.locator('button', { hasText: '离线备份' }).count(), 1, c.name);
      }
      await row.locator('button', { hasText: '执行该任务' }).click();
      if (c.fails) {
        await statusIs(page, '工作台返回 500');
        assert.equal(new URL(page.url()).pathname, '/', c.name);
        assert.equal(await row.locator('button', { hasText: '执行该任务' }).isEnabled(), true, c.name);
      } else {
        await page.waitForURL(/\/camera\?/);
        const id = c.stored[0]?.id ?? 'spring-gala';
        assert.equal(new URL(page.url()).search, `?event=${encodeURIComponent(id)}&connect=usb`, c.name);
        const { body } = await svc.getJSON('/api/state?summary=1');
        assert.ok(body.events.some((e) => e.id === id && (c.imports ? e.paperCount === 2 : true)), c.name);
      }
      assert.deepEqual(imports, Array(c.imports).fill({ orderId: 'spring-gala' }), c.name);
      assert.deepEqual(errors, [], c.name);
      await context.close();
    } finally {
      await simulator.call('POST', '/rules/clear');
      await svc.remove();
    }
  }
});

test('离线备份 stores the order and marks it offline', async () => {
  const svc = await service(stateWith());
  try {
    await signIn(svc);
    const { page, errors, context } = await openHome(svc);
    const row = page.locator('#orders .order', { has: page.locator('strong', { hasText: '春季晚会' }) });
    await row.locator('button', { hasText: '离线备份' }).click();
    await statusIs(page, '已备份 春季晚会 · 2 张相纸');
    assert.equal(await row.locator('.offlineBadge').textContent(), '可离线');
    assert.equal(await row.locator('.orderMeta').textContent(), '2025-03-09 · 2 张已下载相纸 · 0 张历史照片');
    assert.equal(await page.textContent('#counts'), '2 个 · 1 个已下载');
    assert.deepEqual(errors, []);
    await context.close();
  } finally {
    await svc.remove();
  }
});

test('a plain browser reveals the card by itself and the permission button points to the settings', async () => {
  const svc = await service(stateWith());
  try {
    const { page, errors, context } = await openHome(svc);
    await entryRevealed(page);
    assert.equal(await page.evaluate(() => document.getElementById('entryScreen').classList.contains('reveal-entry')), true);
    assert.equal(await page.evaluate(() => typeof window.MireloEntry?.reveal), 'function');
    // The logo keeps the page's own size, beside the card and above it in a narrow window.
    for (const width of [1280, 600]) {
      await page.setViewportSize({ width, height: 820 });
      const size = await page.evaluate(() => {
        const box = document.getElementById('entryLogo').getBoundingClientRect();
        return { width: box.width, height: box.height };
      });
      assert.deepEqual(size, { width: 136, height: 43 }, `${width} px window`);
    }
    await page.setViewportSize({ width: 1280, height: 820 });
    await page.click('#useOffline');
    await page.click('#permissions');
    await statusIs(page, OFFLINE_STATUS);
    assert.equal(await page.textContent('#orders'), '还没有活动。登录后可下载活动，也可以直接独立拍摄。');
    assert.deepEqual(errors, []);
    await context.close();
  } finally {
    await svc.remove();
  }
});
