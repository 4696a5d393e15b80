// The cloud routes: local upload status and the relay to the cloud API.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { SIMULATOR_PORT, makeJPEG, putPhoto, startWithSimulator, waitFor } from '../support.mjs';

let simulator;
let service;
const small = makeJPEG(64, 48);

before(async () => {
  ({ simulator, service } = await startWithSimulator());
  putPhoto(service.dir, 'e1-a.jpg', small, { event: 'e1' });
  putPhoto(service.dir, 'e1-b.jpg', small, { event: 'e1' });
  putPhoto(service.dir, 'loose.jpg', small);
  putPhoto(service.dir, 'not-a-photo.png', small);
});
after(async () => {
  await service?.remove();
  await simulator?.stop();
});
beforeEach(async () => {
  await service.post('/api/account/logout', {});
  await simulator.reset();
});

async function signIn() {
  assert.equal((await service.login()).status, 200);
  // Let the sync run that follows a sign-in finish, so it does not mix with what a test counts.
  await waitFor(async () => (await simulator.requests('/cloud/v1/album')).length > 0, 'the first sync run');
  await waitFor(async () => !(await service.get('/api/cloud/sync-status')).json.running, 'the first sync run to end');
}

describe('signed out', () => {
  test('sync-status counts local photos, scoped by the event parameter', async () => {
    const cases = [
      { query: '', total: 3 },
      { query: '?event=', total: 1 },
      { query: '?event=e1', total: 2 },
      { query: '?event=other', total: 0 },
    ];
    for (const c of cases) {
      const reply = await service.get('/api/cloud/sync-status' + c.query);
      assert.equal(reply.status, 200, c.query);
      assert.deepEqual(Object.keys(reply.json), ['checked', 'excluded', 'failed', 'issue', 'loggedIn', 'running', 'synced', 'total', 'waiting']);
      assert.deepEqual(reply.json, {
        checked: false, excluded: 0, failed: 0, issue: '未登录，照片已保存在本机', loggedIn: false, running: false,
        synced: 0, total: c.total, waiting: c.total,
      }, c.query);
    }
    const bad = await service.get('/api/cloud/sync-status?event=a.b');
    assert.equal(bad.status, 400);
    assert.deepEqual(bad.json, { error: '活动编号无效' });
  });

  test('every other route asks for a sign-in, even unknown ones', async () => {
    for (const [method, route] of [['GET', '/api/cloud/album'], ['POST', '/api/cloud/sync-retry'], ['GET', '/api/cloud/nothing']]) {
      const reply = await service.request(method, route, { body: method === 'POST' ? '{}' : undefined });
      assert.equal(reply.status, 401, route);
      assert.deepEqual(reply.json, { error: '请先在首页登录 Norvane 工作台' });
    }
    assert.deepEqual(await simulator.requests('/cloud'), []);
  });
});

describe('signed in', () => {
  beforeEach(signIn);

  test('local checks refuse without asking the cloud', async () => {
    const longest = 'x'.repeat(256);
    const cases = [
      { method: 'GET', route: '/api/cloud/image?id=..%2Fstate.json', status: 400, error: '照片编号无效' },
      { method: 'GET', route: '/api/cloud/preview?id=a%2Fb.jpg', status: 400, error: '照片编号无效' },
      { method: 'GET', route: '/api/cloud/image?id=..jpg', status: 400, error: '照片编号无效' },
      { method: 'GET', route: '/api/cloud/image', status: 400, error: '照片编号无效' },
      { method: 'POST', route: '/api/cloud/share', body: 'nope', status: 400, error: '请求数据无效' },
      { method: 'POST', route: '/api/cloud/delete', body: JSON.stringify({ ids: ['x'.repeat(8200)] }), status: 400, error: '请求数据无效' },
      { method: 'POST', route: '/api/cloud/live-share', body: { event: 'e1', adminPassword: longest + 'x' }, status: 400, error: '活动或管理员密码无效' },
      { method: 'POST', route: '/api/cloud/live-share', body: { event: 'e1', adminPassword: '' }, status: 400, error: '活动或管理员密码无效' },
      { method: 'POST', route: '/api/cloud/live-share', body: { event: 'a.b', adminPassword: 'pw' }, status: 400, error: '活动或管理员密码无效' },
      { method: 'POST', route: '/api/cloud/live-share', body: { event: 'e1', adminPassword: 5 }, status: 400, error: '活动或管理员密码无效' },
      { method: 'GET', route: '/api/cloud/catalog', status: 404, error: '云相册接口不存在' },
      { method: 'GET', route: '/api/cloud/share', status: 404, error: '云相册接口不存在' },
    ];
    const before = (await simulator.requests('/cloud')).length;
    for (const c of cases) {
      const reply = await service.request(c.method, c.route, { body: c.body });
      assert.equal(reply.status, c.status, c.route);
      assert.deepEqual(reply.json, { error: c.error }, c.route);
    }
    assert.equal((await simulator.requests('/cloud')).length, before);
  });

  test('live-share relays the password with the account name; 256 bytes is the limit', async () => {
    const password = 'p'.repeat(256);
    await simulator.configure({ adminPassword: password });
    const reply = await service.post('/api/cloud/live-share', { adminPassword: password, event: 'e1', extra: 1 });
    assert.equal(reply.status, 200);
    assert.equal(reply.json.live, true);
    assert.match(reply.json.url, /^https:\/\/127\.0\.0\.1\/mirelo-client\/cloud\/s\/[A-Za-z0-9_-]{28,65}\/$/);
    const [sent] = await simulator.requests('/cloud/v1/live-share');
    assert.equal(sent.body, JSON.stringify({ adminPassword: password, event: 'e1', username: 'demo' }));
    assert.equal(sent.headers.origin, simulator.origin);
    assert.equal(sent.headers['content-type'], 'application/json');
  });

  test('cloud answers come back with their status, or the route own error', async () => {
    const cases = [
      { rule: { status: 404, json: { error: '照片不存在' } }, status: 404, body: { error: '照片不存在' } },
      { rule: { status: 507, json: { error: 'full' }, contentType: 'application/json; charset=utf-8' }, status: 507, body: { error: 'full' } },
      { rule: { status: 200, body: '<html></html>', contentType: 'text/html' }, status: 503, body: { error: '云相册服务暂时不可用，本地照片仍保留' } },
      { rule: { status: 401, json: {} }, status: 401, body: { error: '登录已过期，请回首页重新登录' } },
      { rule: { status: 302, redirect: `https://127.0.0.1:${SIMULATOR_PORT}/elsewhere` }, status: 503, body: { error: '云相册服务暂时不可用，本地照片仍保留' } },
      { rule: { drop: true }, status: 503, body: { error: '云相册连接失败，本地照片仍保留' } },
    ];
    for (const c of cases) {
      await simulator.call('POST', '/rules/clear');
      await simulator.rules({ path: '/cloud/v1/image', ...c.rule });
      const reply = await service.get('/api/cloud/image?id=e1-a.jpg');
      assert.equal(reply.status, c.status, JSON.stringify(c.rule));
      assert.deepEqual(reply.json, c.body, JSON.stringify(c.rule));
      if (c.status === 404) assert.equal(reply.headers['cache-control'], 'no-store');
    }
    // A 401 from the cloud album leaves the sign-in as it was.
    assert.equal((await service.get('/api/account/state')).json.loggedIn, true);
    assert.deepEqual((await simulator.requests('/elsewhere')), []);
  });

  test('album, image, share, delete and revoke relay the cloud album', async () => {
    await service.post('/api/cloud/sync-retry', {});
    await waitFor(async () => (await simulator.album()).photos.length === 3, 'the photos to be uploaded');

    const album = await service.get('/api/cloud/album');
    assert.equal(album.status, 200);
    assert.deepEqual(album.json.photos.map((p) => p.id).sort(), ['e1-a.jpg', 'e1-b.jpg', 'loose.jpg']);
    const image = await service.get('/api/cloud/image?id=e1-a.jpg');
    assert.equal(image.headers['content-type'], 'image/jpeg');
    assert.deepEqual(image.bytes, small);
    assert.equal((await simulator.requests('/cloud/v1/image')).at(-1).rawQuery, 'id=e1-a.jpg');

    const share = await service.post('/api/cloud/share', { photo: 'e1-a.jpg', copy: false });
    assert.equal(share.status, 200);
    const token = new URL(share.json.url).pathname.split('/').filter(Boolean).at(-1);
    assert.deepEqual((await service.post('/api/cloud/revoke', { token })).json, { revoked: true });
    const body = '{"ids":["e1-b.jpg","nope.jpg"]}';
    assert.deepEqual((await service.post('/api/cloud/delete', body)).json, { deleted: 1 });
    assert.equal((await simulator.requests('/cloud/v1/delete'))[0].body, body);
  });

  test('share with copy uploads first; a refused upload is passed back and asks for no link', async () => {
    const before = (await simulator.requests('/cloud/v1/upload')).length;
    await simulator.rules({ path: '/cloud/v1/upload', query: { id: 'loose.jpg' }, status: 413, json: { error: '照片过大' }, times: 1 });
    const refused = await service.post('/api/cloud/share', { photo: 'loose.jpg', copy: true });
    assert.equal(refused.status, 413);
    assert.deepEqual(refused.json, { error: '照片过大' });
    assert.deepEqual(await simulator.requests('/cloud/v1/share'), []);

    const shared = await service.post('/api/cloud/share', { photo: 'loose.jpg', copy: true });
    assert.equal(shared.status, 200);
    assert.equal(shared.json.count, 1);
    assert.deepEqual((await simulator.requests('/cloud/v1/upload')).slice(before).map((r) => r.query.id), ['loose.jpg', 'loose.jpg']);

    fs.rmSync(path.join(service.dir, 'history', 'gone.jpg'), { force: true });
    const missing = await service.post('/api/cloud/share', { photo: 'gone.jpg', copy: true });
    assert.equal(missing.status, 503);
    assert.deepEqual(missing.json, { error: '照片尚未同步，请检查连接或稍后重试' });
  });

  test('a relay is abandoned when the page stops waiting', async () => {
    await simulator.rules({ path: '/cloud/v1/preview', delayMs: 20_000 });
    const controller = new AbortController();
    const pending = service.get('/api/cloud/preview?id=e1-a.jpg', { signal: controller.signal }).catch(() => 'aborted');
    await waitFor(async () => (await simulator.requests('/cloud/v1/preview')).length === 1, 'the relayed request');
    controller.abort();
    assert.equal(await pending, 'aborted');
    await waitFor(async () => (await simulator.requests('/cloud/v1/preview'))[0].aborted, 'the relay to be abandoned', 10_000);
  });
});
