// The home page's link to a backend in chromium, against a real backend program: a wrong key is
// refused in plain words and nothing is stored; the right key links the booth, whose state and
// last sync the page then shows, and the key never comes back to the page.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { Service, collectPageErrors, pageSuite } from '../support.mjs';

const { browser } = await pageSuite({ service: false });

const backend = await Service.start({ backend: true });
const client = await Service.start({
  state: {
    events: [{ id: 'local', name: '本机活动', date: '2025-03-09', papers: [], version: '2025-03-01T00:00:00Z' }],
    config: { server: '', token: '' },
    synced: '',
  },
});
after(async () => {
  await client.remove();
  await backend.remove();
});

/** The local day and minute of an RFC 3339 time, as the page writes it. @param {string} text */
function localMinute(text) {
  const time = new Date(text);
  const two = (n) => String(n).padStart(2, '0');
  return `${time.getFullYear()}-${two(time.getMonth() + 1)}-${two(time.getDate())} ${two(time.getHours())}:${two(time.getMinutes())}`;
}

const textIs = (page, id, expected) =>
  page.waitForFunction(([which, text]) => document.getElementById(which)?.textContent === text, [id, expected]);
const rowNames = (page) => page.locator('#orders .order strong').allTextContents();

test('a wrong key is refused with nothing stored; the right key links, and the state and last sync show', async () => {
  assert.equal((await backend.post('/api/publish', { name: '后台活动', date: '2025-03-10', papers: [] })).status, 200);
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 } });
  const page = await context.newPage();
  const errors = collectPageErrors(page);
  try {
    await page.goto(client.origin + '/');
    await page.waitForFunction(() => !document.getElementById('entryCard').inert);
    await page.click('#useOffline');
    await page.waitForSelector('#dashboardScroll:not([hidden])');
    assert.deepEqual(await rowNames(page), ['本机活动']);

    await page.click('#backendLinkOpen');
    await textIs(page, 'backendLinkState', '未连接后台。');
    assert.equal(await page.inputValue('#backendServer'), '');

    // Neither button needs the other; without an address nothing is sent.
    await page.click('#backendConnect');
    await textIs(page, 'backendLinkStatus', '请填写后台地址。');

    await page.fill('#backendServer', backend.origin + '/');
    await page.fill('#backendKey', 'wrong-key');
    await page.click('#backendConnect');
    await textIs(page, 'backendLinkStatus', '同步密钥不正确，后台拒绝了连接（服务器返回 401）');
    assert.equal(await page.isEnabled('#backendConnect'), true);
    assert.deepEqual((await client.getJSON('/api/link')).body, { keySaved: false, pending: 0, server: '', synced: '' });
    assert.equal(await page.textContent('#backendLinkState'), '未连接后台。');

    // A trial with the right key says what the backend holds and still stores nothing.
    await page.fill('#backendKey', backend.token);
    await page.click('#backendTest');
    await textIs(page, 'backendLinkStatus', '连接成功：后台有 1 个活动。点“连接并同步”保存并下载。');
    assert.equal((await client.getJSON('/api/link')).body.server, '');

    await page.click('#backendConnect');
    await textIs(page, 'backendLinkStatus', '已连接后台：下载 1 个活动，上传 0 张照片。');
    const link = (await client.getJSON('/api/link')).body;
    assert.equal(link.server, backend.origin);
    assert.equal(link.keySaved, true);
    assert.match(link.synced, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    await textIs(page, 'backendLinkState', `已连接 ${backend.origin} · 上次同步：${localMinute(link.synced)}`);
    assert.equal(await page.getAttribute('#backendLinkState', 'data-linked'), 'yes');
    // The backend's events replace the local list.
    await page.waitForFunction(() => document.querySelector('#orders .order strong')?.textContent === '后台活动');
    assert.deepEqual(await rowNames(page), ['后台活动']);

    // The key is stored, and nothing on the page holds it any more, also when opened again.
    assert.equal(await page.inputValue('#backendKey'), '');
    await page.click('#backendLinkClose');
    await page.click('#backendLinkOpen');
    await page.waitForFunction((server) => document.getElementById('backendServer').value === server, backend.origin);
    assert.equal(await page.inputValue('#backendKey'), '');
    assert.equal(await page.getAttribute('#backendKey', 'placeholder'), '已保存；留空沿用，输入新密钥即更换');
    assert.equal((await page.content()).includes(backend.token), false);

    // With the stored settings the page syncs again without the key being typed.
    await page.click('#backendConnect');
    await textIs(page, 'backendLinkStatus', '已连接后台：下载 1 个活动，上传 0 张照片。');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
