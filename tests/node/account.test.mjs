// The workbench account against the workbench simulator: sign-in, listing, preview, import.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { Service, eventually, startWithSimulator } from '../support.mjs';

const LOGIN_FAILED = '登录失败，请检查原工作台账号密码或稍后重试';
const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');
const refID = (text) => sha256(Buffer.from(text)).slice(0, 24);

let simulator;
let service;

before(async () => {
  ({ simulator, service } = await startWithSimulator());
});
after(async () => {
  await service?.remove();
  await simulator?.stop();
});
beforeEach(async () => {
  await service.post('/api/account/logout', {});
  await simulator.reset();
});

function readState() {
  return JSON.parse(fs.readFileSync(path.join(service.dir, 'state.json'), 'utf8'));
}

describe('sign-in', () => {
  test('signs in, sends exactly the credentials with the workbench origin and lists orders and designs', async () => {
    await simulator.configure({
      listing: {
        Leads: [
          { ID: 'gala', Name: '晚会', Date: '2025-03-09', Status: 'open', Archived: true, CustomerToken: 'a b&c/d',
            Fulfillment: { Images: [{ Src: 'x y/&.png', Label: '相纸一' }] } },
          { id: 'empty', name: '空', fulfillment: null },
        ],
        templates: [{
          id: 't', name: '经典', variants: [
            { src: '//elsewhere/x.png', label: 'A' }, { src: 'files/b.png', label: 'B' },
            { src: '/files/../c.png', label: 'C' }, { src: '/files/a.png', label: 'D' },
          ],
        }],
      },
    });
    const reply = await service.login();
    assert.equal(reply.status, 200);
    const assetSrc = '/pb/api/customer/asset?token=a+b%26c%2Fd&src=x+y%2F%26.png';
    assert.deepEqual(reply.json, {
      customer: 'Norvane',
      designs: [{ id: refID('/pb/files/a.png'), name: '经典 · D' }],
      orders: [
        { id: 'gala', name: '晚会', date: '2025-03-09', status: 'open', archived: true, designs: [{ id: refID(assetSrc), name: '相纸一' }] },
        { id: 'empty', name: '空', date: '', status: '', archived: false, designs: [] },
      ],
      user: 'demo',
    });
    assert.deepEqual(Object.keys(reply.json), ['customer', 'designs', 'orders', 'user']);

    const [login] = await simulator.requests('/api/login');
    assert.equal(login.body, '{"password":"demo","username":"demo"}');
    assert.equal(login.headers.origin, simulator.origin);
    assert.equal(login.headers['content-type'], 'application/json');

    const state = await service.get('/api/account/state');
    assert.deepEqual(Object.keys(state.json), ['customer', 'designs', 'loggedIn', 'orders', 'user']);
    assert.equal(state.json.loggedIn, true);
  });

  test('refused or unreachable logins keep an earlier sign-in', async () => {
    assert.equal((await service.login()).status, 200);
    const cases = [
      { name: 'wrong password', password: 'nope', rules: [], status: 401, error: LOGIN_FAILED },
      { name: 'redirect is not followed', rules: [{ path: '/api/login', status: 302, redirect: '/mirelo-client/api/elsewhere' }], status: 302, error: LOGIN_FAILED },
      { name: 'server error', rules: [{ path: '/api/login', status: 500, json: {} }], status: 500, error: LOGIN_FAILED },
      { name: 'no answer', rules: [{ path: '/api/login', drop: true }], status: 503, error: '无法连接工作台，请检查网络' },
    ];
    for (const c of cases) {
      await simulator.call('POST', '/reset');
      // The reset forgot the simulator's sessions; sign in again, then fail a second login.
      assert.equal((await service.login()).status, 200, c.name);
      await simulator.rules(c.rules);
      const reply = await service.login('demo', c.password ?? 'demo');
      assert.equal(reply.status, c.status, c.name);
      assert.deepEqual(reply.json, { error: c.error }, c.name);
      const state = await service.get('/api/account/state');
      assert.equal(state.json.loggedIn, true, c.name);
      assert.equal(state.json.user, 'demo', c.name);
      assert.equal((await simulator.requests('/api/elsewhere')).length, 0, c.name);
      // The earlier client still works: its cookie is still accepted.
      assert.equal((await service.post('/api/account/refresh', {})).status, 200, c.name);
    }
  });

  test('a listing that does not decode fails the sign-in', async () => {
    const listings = [
      { leads: 'none' },
      { leads: [{ id: 7 }] },
      { leads: [{ archived: 'yes' }] },
      { templates: [{ variants: [{ src: ['/a.png'] }] }] },
      [1, 2],
    ];
    for (const listing of listings) {
      await simulator.configure({ listing });
      const reply = await service.login();
      assert.equal(reply.status, 503, JSON.stringify(listing));
      assert.deepEqual(reply.json, { error: '工作台数据格式无效' });
      assert.equal((await service.get('/api/account/state')).json.loggedIn, false);
    }
  });

  test('bad login bodies, unknown routes', async () => {
    for (const body of ['', 'not json', '{"username": 1, "password": "x"}']) {
      const reply = await service.post('/api/account/login', body);
      assert.equal(reply.status, 400, body);
      assert.deepEqual(reply.json, { error: '请输入账号密码' });
    }
    assert.equal((await simulator.requests('/api/login')).length, 0);
    const wrongMethod = await service.get('/api/account/login');
    assert.equal(wrongMethod.status, 404);
    assert.deepEqual(wrongMethod.json, { error: '接口不存在' });
  });

  test('a 401 on refresh signs out but keeps the lists; logout forgets them', async () => {
    assert.equal((await service.login()).status, 200);
    await simulator.rules({ path: '/pb/api/admin', status: 401, json: {} });
    const refresh = await service.post('/api/account/refresh', {});
    assert.equal(refresh.status, 503);
    assert.deepEqual(refresh.json, { error: '登录已过期，请重新登录' });
    const state = (await service.get('/api/account/state')).json;
    assert.equal(state.loggedIn, false);
    assert.equal(state.user, 'demo');
    assert.equal(state.orders.length, 2);
    const again = await service.post('/api/account/refresh', {});
    assert.deepEqual(again.json, { error: '请先登录 Norvane 工作台' });

    assert.deepEqual((await service.post('/api/account/logout', {})).json, { ok: true });
    const cleared = (await service.get('/api/account/state')).json;
    assert.deepEqual(cleared, { customer: 'Norvane', designs: null, loggedIn: false, orders: null, user: '' });
  });
});

describe('designs', () => {
  test('preview passes the template image through; unknown designs are 404', async () => {
    const login = await service.login();
    const red = login.json.designs.find((d) => d.name === '经典 · 红');
    const preview = await service.get(`/api/account/preview?id=${red.id}`);
    assert.equal(preview.status, 200);
    assert.equal(preview.headers['content-type'], 'image/png');
    assert.equal(preview.bytes.subarray(1, 4).toString(), 'PNG');
    assert.deepEqual((await service.get('/api/account/preview?id=nope')).json, { error: '设计不存在' });
    // Order designs are not previews.
    const orderDesign = login.json.orders[0].designs[0];
    assert.equal((await service.get(`/api/account/preview?id=${orderDesign.id}`)).status, 404);
  });

  test('import twice: one event, changed images get a new version, local papers stay', async () => {
    await service.login();
    const first = await service.post('/api/account/import', { orderId: 'spring-gala' });
    assert.equal(first.status, 200);
    assert.equal(first.json.id, 'spring-gala');
    assert.equal(first.json.name, '春季晚会');
    assert.equal(first.json.papers.length, 2);
    const [a, b] = first.json.papers;
    assert.match(a.data, /^data:image\/png;base64,/);
    assert.equal(a.version, sha256(Buffer.from(a.data.split(',')[1], 'base64')));

    // A paper added to the event locally, as the paper routes would store it.
    await service.stop();
    const state = readState();
    state.events[0].papers.push({ id: 'local', name: '本地', data: 'data:image/png;base64,iVBORw0KGgo=', version: 'v1' });
    fs.writeFileSync(path.join(service.dir, 'state.json'), JSON.stringify(state));
    service = await Service.start({ dataDir: service.dir, simulator });
    await service.login();

    await simulator.configure({ assets: { 'gala token|frame-b.png': { png: { color: [1, 2, 3] } } } });
    const second = await service.post('/api/account/import', { orderId: 'spring-gala' });
    assert.equal(second.status, 200);
    const papers = second.json.papers;
    assert.deepEqual(papers.map((p) => p.id), [a.id, b.id, 'local']);
    assert.equal(papers[0].version, a.version);
    assert.notEqual(papers[1].version, b.version);
    const stored = readState();
    assert.equal(stored.events.length, 1);
    assert.deepEqual(stored.events[0].papers.map((p) => p.version), papers.map((p) => p.version));

    // A template design is fetched alone and merged into the same event.
    const template = (await service.get('/api/account/state')).json.designs[1];
    const before = (await simulator.requests('/pb')).length;
    const third = await service.post('/api/account/import', { orderId: 'spring-gala', designId: template.id });
    assert.equal(third.status, 200);
    assert.deepEqual(third.json.papers.map((p) => p.id), [a.id, b.id, 'local', template.id]);
    assert.equal(third.json.papers[3].name, '经典 · 蓝');
    assert.equal((await simulator.requests('/pb')).length, before + 1);
  });

  test('import failures store nothing', async () => {
    const signedOut = await service.post('/api/account/import', { orderId: 'spring-gala' });
    assert.equal(signedOut.status, 401);
    assert.deepEqual(signedOut.json, { error: '请先登录' });
    await service.login();
    const exact = 16 * 1024 * 1024;
    const cases = [
      { body: 'nope', status: 400, error: '选择订单失败' },
      { body: { orderId: 'missing' }, status: 404, error: '订单不存在' },
      { body: { orderId: 'spring-gala', designId: 'missing' }, status: 404, error: '相纸不存在' },
      { asset: { size: exact + 1 }, status: 503, error: '单张相纸超过16MB' },
      { asset: { text: 'hello', contentType: 'text/plain' }, status: 503, error: '相纸不是可识别的 PNG/WebP/JPEG：text/plain' },
      { asset: { size: exact }, status: 200 },
    ];
    for (const c of cases) {
      if (c.asset) await simulator.configure({ assets: { 'gala token|frame-b.png': c.asset } });
      const before = fs.existsSync(path.join(service.dir, 'state.json')) ? readState() : null;
      const reply = await service.post('/api/account/import', c.body ?? { orderId: 'spring-gala' });
      assert.equal(reply.status, c.status, JSON.stringify(c.body ?? c.asset));
      if (c.error) {
        assert.deepEqual(reply.json, { error: c.error });
        const now = fs.existsSync(path.join(service.dir, 'state.json')) ? readState() : null;
        assert.deepEqual(now, before);
      }
    }
  });
});

describe('a sign-in kept across restarts', () => {
  const PASSWORD = 'kept-pass-7731';
  const sessionFile = (dir) => path.join(dir, 'workbench-session.json');
  /** Every file of the data folder, as bytes. */
  function filesOf(dir) {
    return fs.readdirSync(dir, { recursive: true }).map((name) => path.join(dir, name))
      .filter((file) => fs.statSync(file).isFile()).map((file) => ({ file, bytes: fs.readFileSync(file) }));
  }
  async function crash(booth) {
    const exited = new Promise((resolve) => booth.child.once('exit', resolve));
    booth.child.kill('SIGKILL');
    await exited;
  }
  const signedIn = async (booth) => (await booth.get('/api/account/state')).json;

  test('a crashed service comes back signed in with the same session; sign-out and an expired session end it', async () => {
    await simulator.configure({ accounts: [{ username: 'operator', password: PASSWORD }] });
    let booth = await Service.start({ simulator });
    const dir = booth.dir;
    try {
      assert.equal((await booth.login('operator', PASSWORD)).status, 200);
      assert.equal(fs.statSync(sessionFile(dir)).mode & 0o777, 0o600);
      for (const { file, bytes } of filesOf(dir)) assert.ok(!bytes.includes(PASSWORD), `the password is in ${file}`);

      await crash(booth);
      booth = await Service.start({ simulator, dataDir: dir });
      await eventually(async () => {
        const state = await signedIn(booth);
        assert.equal(state.loggedIn, true);
        assert.equal(state.user, 'operator');
        assert.ok(Array.isArray(state.orders), 'listed again in the background');
        return true;
      }, 'the sign-in taken up after the restart');
      assert.equal((await simulator.requests('/api/login')).length, 1, 'no new sign-in');
      const cookies = new Set((await simulator.requests('/pb/api/admin')).map((request) => request.headers.cookie));
      assert.equal(cookies.size, 1, 'the listing after the restart carries the first session');

      // Signing out forgets it: the next start is signed out.
      await booth.post('/api/account/logout', {});
      assert.ok(!fs.existsSync(sessionFile(dir)));
      await booth.stop();
      booth = await Service.start({ simulator, dataDir: dir });
      assert.equal((await signedIn(booth)).loggedIn, false);

      // A session the workbench no longer knows asks for the password again, as any 401 does.
      assert.equal((await booth.login('operator', PASSWORD)).status, 200);
      await crash(booth);
      await simulator.rules({ path: '/pb/api/admin', status: 401, json: {} });
      booth = await Service.start({ simulator, dataDir: dir });
      await eventually(async () => !fs.existsSync(sessionFile(dir)), 'the expired session dropped');
      assert.equal((await signedIn(booth)).loggedIn, false);
    } finally {
      await booth.remove();
    }
  });
});
