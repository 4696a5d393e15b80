// The nginx front of a backend (tools/backend-front), rendered from its templates as an operator
// installs it, with a throw-away certificate, in front of a real backend.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { SOURCE_DIR, Service, makeJPEG, waitFor } from '../support.mjs';

const NAME = 'booth.test';
// Requests from this address may open the admin page; the test's others come from 127.0.0.1.
const ADMIN = '127.0.0.2';

let work;
let backend;
let nginx;
let port;
let origin;
let ca;

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port: free } = server.address();
      server.close(() => resolve(free));
    });
  });
}

function render(template, values) {
  let text = fs.readFileSync(path.join(SOURCE_DIR, 'tools/backend-front', template), 'utf8');
  for (const [name, value] of Object.entries(values)) text = text.replaceAll(`@${name}@`, value);
  assert.doesNotMatch(text, /@[A-Z_]+@/, `${template}: a placeholder is left`);
  return text;
}

// One HTTPS exchange with the front. `servername`: the name sent in TLS; `host`: the Host header.
function request(method, route, { body, headers = {}, from = '127.0.0.1', servername = NAME, host } = {}) {
  return new Promise((resolve, reject) => {
    const outgoing = https.request({
      host: '127.0.0.1', port, method, path: route, servername, ca, localAddress: from, agent: false,
      headers: { Host: host ?? `${NAME}:${port}`, ...(body !== undefined ? { 'Content-Length': Buffer.byteLength(body) } : {}), ...headers },
    }, (response) => {
      const parts = [];
      response.on('data', (part) => parts.push(part));
      response.on('end', () => {
        const text = Buffer.concat(parts).toString('utf8');
        let json;
        try { json = JSON.parse(text); } catch { json = undefined; }
        resolve({ status: response.statusCode, text, json });
      });
    });
    outgoing.on('error', reject);
    outgoing.end(body);
  });
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-front-'));
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '1',
    '-subj', `/CN=${NAME}`, '-addext', `subjectAltName=DNS:${NAME}`,
    '-keyout', path.join(work, 'key.pem'), '-out', path.join(work, 'cert.pem')], { stdio: 'ignore' });
  ca = fs.readFileSync(path.join(work, 'cert.pem'));

  backend = await Service.start({ backend: true });
  port = await freePort();
  origin = `https://${NAME}:${port}`;
  const listen = `127.0.0.1:${port}`;
  fs.writeFileSync(path.join(work, 'front.conf'), render('mirelo-backend.conf.template', {
    SERVER_NAME: NAME, PUBLIC_ORIGIN: origin, LISTEN: listen, CERTIFICATE: path.join(work, 'cert.pem'),
    CERTIFICATE_KEY: path.join(work, 'key.pem'), BACKEND_PORT: String(backend.port), ADMIN_ALLOW: ADMIN,
    BACKEND_NODES: `server 127.0.0.1:${backend.port};`,
  }));
  fs.writeFileSync(path.join(work, 'default.conf'), render('mirelo-front-default.conf.template', { LISTEN: listen }));
  fs.mkdirSync(path.join(work, 'temp'));
  fs.writeFileSync(path.join(work, 'nginx.conf'), `
${process.getuid?.() === 0 ? 'user root;' : ''}
worker_processes 1;
pid ${work}/nginx.pid;
error_log ${work}/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path ${work}/temp; proxy_temp_path ${work}/temp; fastcgi_temp_path ${work}/temp;
  uwsgi_temp_path ${work}/temp; scgi_temp_path ${work}/temp;
  include ${work}/front.conf;
  include ${work}/default.conf;
}
`);
  nginx = spawn('nginx', ['-p', work, '-e', path.join(work, 'error.log'), '-c', path.join(work, 'nginx.conf'), '-g', 'daemon off;'],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  nginx.stderr.on('data', (part) => { errors += part; });
  let last;
  await waitFor(async () => {
    if (nginx.exitCode !== null) throw new Error(`nginx exited ${nginx.exitCode}: ${errors}`);
    try {
      last = await request('GET', '/api/ready', { from: ADMIN });
      return last.status === 204;
    } catch (error) {
      last = error;
      return false;
    }
  }, 'the front to answer', 20_000).catch((error) => {
    throw new Error(`${error.message}: ${last?.message ?? last?.status}`);
  });
});

after(async () => {
  if (nginx && nginx.exitCode === null) {
    const ended = new Promise((resolve) => nginx.once('exit', resolve));
    nginx.kill('SIGQUIT');
    await ended;
  }
  await backend?.remove();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

describe('the backend front', () => {
  test('serves only its own name', async () => {
    // Its name in TLS, another in the request: closed without an answer.
    await assert.rejects(request('GET', '/', { from: ADMIN, host: 'evil.example' }), /socket hang up|ECONNRESET/);
    await assert.rejects(request('GET', '/api/published', { host: 'evil.example', headers: { Authorization: `Bearer ${backend.token}` } }),
      /socket hang up|ECONNRESET/);
    // Another name in TLS: no handshake at all.
    await assert.rejects(request('GET', '/', { from: ADMIN, servername: 'evil.example', host: 'evil.example' }));
    assert.equal((await request('GET', '/', { from: ADMIN })).status, 200);
  });

  test('keeps the administrator\'s routes to the allowed address', async () => {
    for (const route of ['/', '/api/state', '/assets/ui.js']) {
      assert.equal((await request('GET', route)).status, 403, route);
    }
    const publish = await request('POST', '/api/publish', {
      body: JSON.stringify({ id: 'e1', name: '婚礼', date: '2025-03-09', papers: [] }),
      headers: { Origin: origin, 'X-Mirelo-Token': backend.token, 'Content-Type': 'application/json' },
    });
    assert.equal(publish.status, 403);
    const page = await request('GET', '/', { from: ADMIN });
    assert.equal(page.status, 200);
    assert.ok(page.text.includes(backend.token));
  });

  test('publishes only from its configured origin', async () => {
    const publish = (headers, host) => request('POST', '/api/publish', {
      from: ADMIN,
      host,
      body: JSON.stringify({ id: 'e1', name: '婚礼', date: '2025-03-09', papers: [] }),
      headers: { 'X-Mirelo-Token': backend.token, 'Content-Type': 'application/json', ...headers },
    });
    for (const foreign of ['https://evil.example', `https://evil.example:${port}`, `http://${NAME}:${port}`, 'null']) {
      const refused = await publish({ Origin: foreign });
      assert.equal(refused.status, 403, foreign);
      assert.deepEqual(refused.json, { error: '无效请求' });
    }
    // An Origin that merely repeats the request's own Host is not the front's origin.
    const echoed = await publish({ Origin: `https://${NAME}` }, NAME);
    assert.equal(echoed.status, 403);
    await assert.rejects(publish({ Origin: 'https://evil.example' }, 'evil.example'), /socket hang up|ECONNRESET/);
    assert.equal((await publish({})).status, 403);
    const published = await publish({ Origin: origin });
    assert.equal(published.status, 200, published.text);
    assert.equal(published.json.id, 'e1');
  });

  test('lets booths sync through it with the sync key', async () => {
    const bearer = { Authorization: `Bearer ${backend.token}` };
    assert.equal((await request('GET', '/api/published')).status, 401);
    const published = await request('GET', '/api/published', { headers: bearer });
    assert.equal(published.status, 200);
    assert.ok(Array.isArray(published.json));
    await waitFor(async () => (await request('GET', '/api/published', { headers: bearer })).json.some((e) => e.id === 'e1'),
      'the published event');
    const photo = makeJPEG(32, 24);
    const upload = await request('POST', '/api/upload/e1_front.jpg', { body: photo, headers: { ...bearer, 'Content-Type': 'image/jpeg' } });
    assert.equal(upload.status, 200, upload.text);
    assert.deepEqual(upload.json, { id: 'e1_front.jpg' });
    assert.deepEqual(fs.readFileSync(path.join(backend.dir, 'photos', 'e1_front.jpg')), photo);
  });

  test('passes guests\' share pages to everyone, bounded by the address it saw', async () => {
    const bearer = { Authorization: `Bearer ${backend.token}`, 'Content-Type': 'application/json' };
    assert.equal((await request('POST', '/api/share-tokens', { body: '{"event":"e1","count":2}' })).status, 401);
    const issued = await request('POST', '/api/share-tokens', { body: '{"event":"e1","count":2}', headers: bearer });
    assert.equal(issued.status, 200, issued.text);
    const [token] = issued.json.tokens;
    const waiting = await request('GET', `/s/${token}`);
    assert.equal(waiting.status, 200);
    assert.match(waiting.text, /照片正在上传，请稍候/);
    const photo = makeJPEG(40, 30);
    const upload = await request('POST', '/api/upload/e1_shared.jpg',
      { body: photo, headers: { ...bearer, 'Content-Type': 'image/jpeg', 'X-Share-Token': token } });
    assert.equal(upload.status, 200, upload.text);
    const part = await request('GET', `/s/${token}/photo`, { headers: { Range: 'bytes=0-3' } });
    assert.equal(part.status, 206);
    // A guest's own X-Real-IP is replaced with the address the front saw: the bound holds.
    let refused = 0;
    for (let i = 0; i < 140 && !refused; i++) {
      const answer = await request('GET', `/s/${token}`, { headers: { 'X-Real-IP': `192.0.2.${i % 250}` } });
      if (answer.status === 429) refused++;
    }
    assert.equal(refused, 1);
  });
});
