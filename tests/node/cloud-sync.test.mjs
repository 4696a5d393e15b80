// Cloud album sync runs against the workbench simulator.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { Service, Simulator, jpegClaiming, jpegSize, makeJPEG, putPhoto, sleep, waitFor } from '../support.mjs';

let simulator;
let service;
const small = makeJPEG(64, 48);

before(async () => {
  simulator = await Simulator.start();
});
after(async () => {
  await service?.remove();
  await simulator?.stop();
});

const status = async () => (await service.get('/api/cloud/sync-status')).json;
const uploads = async () => (await simulator.requests('/cloud/v1/upload')).map((r) => r.query.id);
const catalogs = async () => (await simulator.requests('/cloud/v1/catalog')).length;

// Triggers a run and waits for it to end. The catalog is a run's first request and `running`
// stays true from before it until the run ends.
async function syncRun(trigger = () => service.post('/api/cloud/sync-retry', {})) {
  const before = await catalogs();
  const reply = await trigger();
  await waitFor(async () => (await catalogs()) > before, 'a sync run to start');
  await waitFor(async () => !(await status()).running, 'the sync run to end');
  return reply;
}

// A fresh service for every test: its first periodic run comes a minute after it starts, well
// after the test has counted the runs it started itself.
beforeEach(async () => {
  await service?.remove();
  await simulator.reset();
  service = await Service.start({ simulator });
  const login = await syncRun(() => service.login());
  assert.equal(login.status, 200);
});

describe('sync runs', () => {
  test('thirty new photos go up 24 then 6, in name order, thumbnail first', async () => {
    const names = Array.from({ length: 30 }, (_, i) => `p${String(i).padStart(2, '0')}.jpg`);
    const large = makeJPEG(960, 640, 3);
    const taken = new Date('2025-03-09T06:30:05Z');
    for (const name of [...names].reverse()) putPhoto(service.dir, name, name === 'p00.jpg' ? large : small);
    putPhoto(service.dir, 'p00.jpg', large, { event: 'gala', mtime: taken });
    fs.mkdirSync(path.join(service.dir, 'history', 'folder.jpg'));

    await syncRun();
    assert.deepEqual(await uploads(), names.slice(0, 24));
    const firstRun = await status();
    assert.equal(firstRun.synced, 24);
    assert.equal(firstRun.waiting, 6);

    const [first] = await simulator.requests('/cloud/v1/upload');
    assert.equal(first.rawQuery, 'event=gala&id=p00.jpg&taken=2025-03-09T06%3A30%3A05Z');
    assert.equal(first.headers.origin, simulator.origin);
    assert.equal(first.headers['content-type'], 'application/octet-stream');
    const stored = (await simulator.album()).photos.find((p) => p.id === 'p00.jpg');
    assert.equal(Number(first.headers['x-mirelo-thumb-bytes']), stored.thumbBytes);
    assert.equal(stored.photoSHA256, crypto.createHash('sha256').update(large).digest('hex'));
    const thumb = jpegSize(Buffer.from(stored.thumb, 'base64'));
    assert.deepEqual([thumb.width, thumb.height], [480, 320]);

    await syncRun();
    assert.deepEqual(await uploads(), names);
    const secondRun = await status();
    assert.deepEqual({ ...secondRun, running: false }, {
      checked: true, excluded: 0, failed: 0, issue: '', loggedIn: true, running: false, synced: 30, total: 30, waiting: 0,
    });
  });

  test('a saved photo starts a run that uploads it with its event', async () => {
    const capture = crypto.randomBytes(16).toString('hex');
    const saved = await service.post(`/api/history/save?capture=${capture}&event=gala`, small,
      { headers: { 'Content-Type': 'image/jpeg' } });
    assert.equal(saved.status, 200);
    await waitFor(async () => (await simulator.album()).photos.some((p) => p.id === `${capture}.jpg`), 'the upload');
    const [upload] = await simulator.requests('/cloud/v1/upload');
    assert.equal(upload.query.event, 'gala');
  });

  test('a trigger during a run neither starts a second run nor waits for it', async () => {
    putPhoto(service.dir, 'a.jpg', small);
    await simulator.rules({ path: '/cloud/v1/catalog', delayMs: 3000, times: 1 });
    const before = await catalogs();
    assert.equal((await service.post('/api/cloud/sync-retry', {})).status, 202);
    await waitFor(async () => (await catalogs()) > before, 'the slow catalog request');
    for (const trigger of [() => service.post('/api/cloud/sync-retry', {}), () => service.get('/api/cloud/album')]) {
      const reply = await trigger();
      assert.ok(reply.status === 202 || reply.status === 200);
      const [catalog] = (await simulator.requests('/cloud/v1/catalog')).slice(before);
      assert.equal(catalog.done, false, 'the trigger answered while the run was still waiting');
    }
    await waitFor(async () => (await uploads()).length === 1 && !(await status()).running, 'the run to end');
    assert.equal(await catalogs(), before + 1);
  });

  test('every upload outcome: acknowledged, excluded, refused, too many pixels, storage full', async () => {
    putPhoto(service.dir, 'a.jpg', small);
    putPhoto(service.dir, 'b.jpg', small);
    putPhoto(service.dir, 'c.jpg', small);
    putPhoto(service.dir, 'd.jpg', jpegClaiming(6000, 5000));
    putPhoto(service.dir, 'e.jpg', small);
    putPhoto(service.dir, 'f.jpg', small);
    await simulator.rules([
      { path: '/cloud/v1/upload', query: { id: 'b.jpg' }, status: 200, json: { Stored: true, Deleted: true } },
      { path: '/cloud/v1/upload', query: { id: 'c.jpg' }, status: 413, json: { error: 'too large' }, times: 1 },
      { path: '/cloud/v1/upload', query: { id: 'e.jpg' }, status: 507, json: { error: 'full' }, times: 1 },
    ]);
    await syncRun();
    assert.deepEqual(await uploads(), ['a.jpg', 'b.jpg', 'c.jpg', 'e.jpg']);
    assert.deepEqual(await status(), {
      checked: true, excluded: 1, failed: 3, issue: '云端存储已满，本机照片仍保留', loggedIn: true, running: false,
      synced: 1, total: 6, waiting: 1,
    });

    // The cloud that acknowledged b as deleted lists it in its catalog from now on. The next run
    // tries the refused photos again, never the excluded one or the one it cannot read.
    await simulator.seedAlbum([{ id: 'b.jpg', deleted: true }]);
    await syncRun();
    assert.deepEqual(await uploads(), ['a.jpg', 'b.jpg', 'c.jpg', 'e.jpg', 'c.jpg', 'e.jpg', 'f.jpg']);
    const after = await status();
    assert.equal(after.issue, '个别照片格式或大小不符合云端要求，本机仍保留');
    assert.deepEqual([after.synced, after.excluded, after.failed, after.waiting], [4, 1, 1, 0]);
  });

  test('catalog and album failures end the run with the matching problem', async () => {
    putPhoto(service.dir, 'a.jpg', small);
    const cases = [
      { rule: { path: '/cloud/v1/catalog', status: 401, json: {} }, issue: '登录已失效或云端权限不可用，请在首页重新登录' },
      { rule: { path: '/cloud/v1/album', status: 403, json: {} }, issue: '登录已失效或云端权限不可用，请在首页重新登录' },
      { rule: { path: '/cloud/v1/catalog', status: 507, json: {} }, issue: '云端存储已满，本机照片仍保留' },
      { rule: { path: '/cloud/v1/album', status: 500, json: {} }, issue: '云相册暂时不可用，请检查网络后重试' },
      { rule: { path: '/cloud/v1/catalog', status: 200, json: { ids: 'a.jpg' } }, issue: '云相册暂时不可用，请检查网络后重试' },
      { rule: { path: '/cloud/v1/album', drop: true }, issue: '云相册暂时不可用，请检查网络后重试' },
      { rule: { path: '/cloud/v1/upload', status: 200, json: { stored: false, deleted: false } }, issue: '云相册暂时不可用，请检查网络后重试' },
    ];
    for (const c of cases) {
      await simulator.call('POST', '/rules/clear');
      await simulator.rules(c.rule);
      await syncRun();
      const state = await status();
      assert.equal(state.issue, c.issue, JSON.stringify(c.rule));
      assert.equal(state.synced, 0);
      // A 401 from the cloud does not sign the operator out.
      assert.equal(state.loggedIn, true);
    }
    assert.deepEqual((await simulator.album()).photos, []);
    assert.equal((await service.get('/api/account/state')).json.loggedIn, true);
  });

  test('signing out during a run ends it before the next photo', async () => {
    for (const name of ['q0.jpg', 'q1.jpg', 'q2.jpg', 'q3.jpg']) putPhoto(service.dir, name, small);
    await simulator.rules({ path: '/cloud/v1/upload', query: { id: 'q1.jpg' }, delayMs: 1500 });
    await service.post('/api/cloud/sync-retry', {});
    await waitFor(async () => (await uploads()).includes('q1.jpg'), 'the slow upload');
    assert.equal((await service.post('/api/account/logout', {})).status, 200);
    await waitFor(async () => (await simulator.requests('/cloud/v1/upload')).every((r) => r.done), 'the slow upload to end');
    // Nothing can show that the run has ended while signed out; give a next upload time to appear.
    await sleep(1500);
    assert.deepEqual(await uploads(), ['q0.jpg', 'q1.jpg']);
  });
});

describe('backend mode', () => {
  test('never sends anything to the cloud album', async () => {
    // The client service, signed out, sends nothing either; only the backend is signed in.
    await service.post('/api/account/logout', {});
    const backend = await Service.start({ backend: true, simulator });
    try {
      putPhoto(backend.dir, 'a.jpg', small);
      assert.equal((await backend.login()).status, 200);
      assert.equal((await backend.post('/api/cloud/sync-retry', {})).status, 202);
      await sleep(1000);
      assert.equal(await catalogs(), 1, 'only the client service ever asked for the catalog');
      assert.deepEqual(await uploads(), []);
    } finally {
      await backend.remove();
    }
  });
});
