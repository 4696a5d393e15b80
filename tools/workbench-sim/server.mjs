#!/usr/bin/env node
// Workbench simulator: a small HTTPS stand-in for the makers' cloud workbench and its cloud album,
// for tests and for running the booth end to end on one machine.
//
//   node tools/workbench-sim/server.mjs [--port 18443] [--control-port 0] [--dir DIR]
//        [--user demo] [--password demo] [--wait-port SECONDS]
//
// At start it makes a throw-away CA and a server certificate for 127.0.0.1 with the openssl
// command line, writes the CA to DIR/ca.pem (clients trust it through SSL_CERT_FILE) and prints
// one JSON line on standard output: {"origin", "control", "caFile"}.
//
// The control server (plain HTTP on loopback) lets tests steer it:
//   GET  /requests          every request received, oldest first
//   POST /reset             forget requests, rules, sessions and the album; default data again
//   POST /rules             append rules (an object or a list), see matchRule below
//   POST /rules/clear       forget the rules
//   POST /config            replace parts of the data: accounts, adminPassword, listing, assets
//   GET  /album             the cloud album as stored (ids, events, sizes, deleted flags)
//   POST /album             seed the album: {photos: [{id, event, taken, deleted}]}
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { framePNG } from './png.mjs';

const BASE = '/mirelo-client';
const CLOUD = `${BASE}/cloud/v1/`;
// Largest request body the simulator reads; an upload is at most 32 MiB plus its thumbnail.
const MAX_BODY = 64 * 1024 * 1024;
// What the simulated cloud refuses as too large, like a real album would.
const MAX_PHOTO = 32 * 1024 * 1024;

function parseArguments(argv) {
  const options = { port: 18443, controlPort: 0, dir: '', user: 'demo', password: 'demo', waitPort: 0 };
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i];
    const value = argv[i + 1];
    switch (name) {
      case '--port': options.port = Number(value); i++; break;
      case '--control-port': options.controlPort = Number(value); i++; break;
      case '--dir': options.dir = value; i++; break;
      case '--user': options.user = value; i++; break;
      case '--password': options.password = value; i++; break;
      case '--wait-port': options.waitPort = Number(value); i++; break;
      default:
        process.stderr.write(`workbench-sim: unknown argument ${name}\n`);
        process.exit(2);
    }
  }
  return options;
}

function makeCertificates(dir) {
  const run = (args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  const curve = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run(['req', '-x509', ...curve, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '7',
    '-subj', '/CN=Workbench simulator CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run(['req', ...curve, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1']);
  fs.writeFileSync(path.join(dir, 'server.ext'),
    'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' +
    'keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n');
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.pem', '-days', '7', '-extfile', 'server.ext']);
  return {
    caFile: path.join(dir, 'ca.pem'),
    key: fs.readFileSync(path.join(dir, 'server.key')),
    cert: fs.readFileSync(path.join(dir, 'server.pem')),
  };
}

// ---- Data ---------------------------------------------------------------------------------------

function defaultData(options) {
  const frame = (color) => ({ contentType: 'image/png', bytes: framePNG({ color }) });
  return {
    accounts: [{ username: options.user, password: options.password }],
    adminPassword: options.password,
    listing: {
      leads: [
        {
          id: 'spring-gala', name: '春季晚会', date: '2025-03-09', status: 'confirmed', archived: false,
          customerToken: 'gala token',
          fulfillment: { images: [{ src: 'frame-a.png', label: '横版相纸' }, { src: 'frame-b.png', label: '竖版相纸' }] },
        },
        {
          id: 'autumn-fair', name: '秋季市集', date: '2024-10-01', status: 'done', archived: true,
          customerToken: 'fair-token', fulfillment: { images: [] },
        },
      ],
      templates: [
        { id: 'classic', name: '经典', variants: [{ src: '/files/classic-red.png', label: '红' }, { src: '/files/classic-blue.png', label: '蓝' }] },
      ],
    },
    // Order designs by "token|src", template designs by their path below /pb.
    assets: {
      'gala token|frame-a.png': frame([200, 40, 90]),
      'gala token|frame-b.png': frame([40, 90, 200]),
    },
    templateAssets: {
      '/files/classic-red.png': frame([220, 30, 30]),
      '/files/classic-blue.png': frame([30, 30, 220]),
    },
  };
}

function decodeAsset(given) {
  if (given.bytes) return given;
  let bytes;
  if (given.base64 !== undefined) bytes = Buffer.from(given.base64, 'base64');
  else if (given.text !== undefined) bytes = Buffer.from(given.text);
  else if (given.png) bytes = framePNG(given.png);
  else if (given.size !== undefined) {
    // A PNG signature followed by filler: enough for content sniffing, exact in length.
    bytes = Buffer.alloc(given.size, 0);
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]).copy(bytes);
  } else bytes = Buffer.alloc(0);
  return { contentType: given.contentType ?? 'image/png', bytes };
}

// ---- The simulator ---------------------------------------------------------------------------------

class Simulator {
  constructor(options) {
    this.options = options;
    this.origin = '';
    this.reset();
  }

  reset() {
    this.data = defaultData(this.options);
    this.requests = [];
    this.rules = [];
    this.sessions = new Map(); // cookie value → username
    this.photos = new Map(); // id → {id, event, taken, thumb, photo, deleted}
    this.links = new Map(); // token → {photos, live, event}
  }

  configure(changes) {
    for (const key of ['accounts', 'adminPassword', 'listing']) if (key in changes) this.data[key] = changes[key];
    for (const key of ['assets', 'templateAssets']) {
      if (!(key in changes)) continue;
      for (const [name, given] of Object.entries(changes[key])) {
        if (given === null) delete this.data[key][name];
        else this.data[key][name] = decodeAsset(given);
      }
    }
  }

  // A rule answers matching requests its own way: {method, path | pathPrefix, query, times,
  // status, json, body, contentType, headers, delayMs, redirect, drop, reset}. `path` is relative
  // to /mirelo-client. Without status, redirect or drop a rule only delays the normal answer.
  matchRule(method, relative, query) {
    for (const rule of this.rules) {
      if (rule.times !== undefined && rule.times <= 0) continue;
      if (rule.method && rule.method !== method) continue;
      if (rule.path !== undefined && rule.path !== relative) continue;
      if (rule.pathPrefix !== undefined && !relative.startsWith(rule.pathPrefix)) continue;
      if (rule.query && Object.entries(rule.query).some(([k, v]) => query[k] !== v)) continue;
      if (rule.times !== undefined) rule.times--;
      return rule;
    }
    return null;
  }

  sessionUser(request) {
    const cookies = request.headers.cookie ?? '';
    for (const part of cookies.split(';')) {
      const [name, value] = part.trim().split('=');
      if (name === 'wb_session' && this.sessions.has(value)) return this.sessions.get(value);
    }
    return null;
  }

  shareURL(token) {
    // Share links name the workbench host without a port, as a real deployment's would.
    return `https://${new URL(this.origin).hostname}${BASE}/cloud/s/${token}/`;
  }

  albumPhotos() {
    return [...this.photos.values()].filter((p) => !p.deleted && p.photo);
  }

  quotas() {
    const events = new Map();
    for (const photo of this.albumPhotos()) {
      const used = events.get(photo.event) ?? 0;
      events.set(photo.event, used + photo.photo.length);
    }
    const total = 2 * 1024 * 1024 * 1024;
    return [...events.entries()].map(([event, used]) => ({
      ...(event ? { event } : {}), used, total, remaining: Math.max(0, total - used),
    }));
  }

  async handle(request, response, body, record) {
    const url = new URL(request.url, 'https://sim');
    const query = Object.fromEntries(url.searchParams);
    const method = request.method;
    if (!url.pathname.startsWith(BASE + '/')) return send(response, 404, { error: 'not found' });
    const relative = url.pathname.slice(BASE.length);

    const rule = this.matchRule(method, relative, query);
    if (rule) {
      record.rule = true;
      if (rule.delayMs) await new Promise((resolve) => setTimeout(resolve, rule.delayMs));
      if (rule.drop) {
        request.socket.destroy();
        return;
      }
      if (rule.redirect) {
        response.writeHead(rule.status ?? 302, { Location: rule.redirect, 'Content-Type': 'text/plain' });
        return response.end('moved');
      }
      if (rule.status !== undefined) {
        const headers = { ...(rule.headers ?? {}) };
        let payload = rule.body ?? '';
        if (rule.json !== undefined) payload = JSON.stringify(rule.json);
        headers['Content-Type'] = rule.contentType ?? (rule.json !== undefined ? 'application/json; charset=utf-8' : 'text/plain');
        if (rule.base64 !== undefined) payload = Buffer.from(rule.base64, 'base64');
        response.writeHead(rule.status, headers);
        return response.end(payload);
      }
    }

    if (method === 'POST' && relative === '/api/login') return this.login(request, response, body);
    if (relative.startsWith('/cloud/s/') && method === 'GET') return this.sharePage(relative, response);

    const user = this.sessionUser(request);
    if (!user) return send(response, 401, { error: '未登录' });

    if (method === 'GET' && relative === '/pb/api/admin') return send(response, 200, this.data.listing);
    if (method === 'GET' && relative === '/pb/api/customer/asset') {
      const asset = this.data.assets[`${query.token}|${query.src}`];
      return asset ? sendBytes(response, 200, asset.contentType, asset.bytes) : send(response, 404, { error: '素材不存在' });
    }
    if (method === 'GET' && relative.startsWith('/pb/')) {
      const asset = this.data.templateAssets[relative.slice(3) + url.search];
      return asset ? sendBytes(response, 200, asset.contentType, asset.bytes) : send(response, 404, { error: '素材不存在' });
    }
    if (url.pathname.startsWith(CLOUD)) return this.cloud(method, url.pathname.slice(CLOUD.length), query, request, response, body, user);
    return send(response, 404, { error: 'not found' });
  }

  login(request, response, body) {
    let credentials = null;
    try {
      credentials = JSON.parse(body.toString('utf8'));
    } catch {
      return send(response, 400, { error: '请求无效' });
    }
    const jsonType = (request.headers['content-type'] ?? '').startsWith('application/json');
    const account = this.data.accounts.find((a) => a.username === credentials?.username && a.password === credentials?.password);
    if (!jsonType || request.headers.origin !== this.origin || !account) return send(response, 401, { error: '账号或密码错误' });
    const session = crypto.randomBytes(18).toString('base64url');
    this.sessions.set(session, account.username);
    response.setHeader('Set-Cookie', `wb_session=${session}; Path=${BASE}; HttpOnly; Secure; SameSite=Lax`);
    return send(response, 200, { ok: true });
  }

  cloud(method, rest, query, request, response, body, user) {
    const isPost = method === 'POST';
    if (isPost && request.headers.origin !== this.origin) return send(response, 403, { error: '来源无效' });
    if (method === 'GET' && rest === 'catalog') return send(response, 200, { ids: [...this.photos.keys()] });
    if (method === 'GET' && rest === 'album') {
      const photos = this.albumPhotos().map(({ id, event, taken }) => ({ id, event, taken }));
      return send(response, 200, { photos, liveShare: true, quotas: this.quotas(), downloadLimit: 2 * 1024 * 1024 * 1024 });
    }
    if (isPost && rest === 'upload') return this.upload(query, request, response, body);
    if (method === 'GET' && (rest === 'image' || rest === 'preview')) {
      const photo = this.photos.get(query.id);
      if (!photo || photo.deleted || !photo.photo) return send(response, 404, { error: '照片不存在' });
      return sendBytes(response, 200, 'image/jpeg', rest === 'image' ? photo.photo : photo.thumb);
    }
    if (!isPost || !['share', 'live-share', 'delete', 'revoke'].includes(rest)) return send(response, 404, { error: 'not found' });
    if (!(request.headers['content-type'] ?? '').startsWith('application/json')) return send(response, 415, { error: '请求格式无效' });
    let input;
    try {
      input = JSON.parse(body.toString('utf8'));
    } catch {
      return send(response, 400, { error: '请求数据无效' });
    }
    const expires = Math.floor(Date.now() / 1000) + 7 * 24 * 3600;
    const token = () => crypto.randomBytes(24).toString('base64url');
    if (rest === 'share') {
      const photo = this.photos.get(input.photo);
      if (!photo || photo.deleted || !photo.photo) return send(response, 404, { error: '照片尚未上传' });
      const link = token();
      this.links.set(link, { photos: [photo.id], live: false });
      const quota = this.quotas().find((q) => (q.event ?? '') === photo.event);
      return send(response, 200, { url: this.shareURL(link), expires, count: 1, live: false, accessCode: '', quota });
    }
    if (rest === 'live-share') {
      if (input.username !== user || input.adminPassword !== this.data.adminPassword) return send(response, 403, { error: '管理员密码错误' });
      const photos = this.albumPhotos().filter((p) => p.event === input.event).map((p) => p.id);
      const link = token();
      this.links.set(link, { photos, live: true, event: input.event });
      const accessCode = String(crypto.randomInt(100000, 1000000));
      return send(response, 200, {
        url: this.shareURL(link), expires, count: photos.length, live: true, accessCode,
        quotas: this.quotas().filter((q) => q.event === input.event),
      });
    }
    if (rest === 'delete') {
      let deleted = 0;
      for (const id of Array.isArray(input.ids) ? input.ids : []) {
        const photo = this.photos.get(id);
        if (photo && !photo.deleted) {
          photo.deleted = true;
          deleted++;
        }
      }
      return send(response, 200, { deleted });
    }
    if (!this.links.delete(input.token)) return send(response, 404, { error: '链接不存在' });
    return send(response, 200, { revoked: true });
  }

  upload(query, request, response, body) {
    const thumbText = request.headers['x-mirelo-thumb-bytes'] ?? '';
    const thumbBytes = /^[0-9]+$/.test(thumbText) ? Number(thumbText) : -1;
    if (request.headers['content-type'] !== 'application/octet-stream') return send(response, 415, { error: '上传格式无效' });
    if (!/^[A-Za-z0-9_-]{1,80}\.jpg$/.test(query.id ?? '')) return send(response, 400, { error: '照片编号无效' });
    if (thumbBytes <= 0 || thumbBytes >= body.length) return send(response, 400, { error: '缩略图长度无效' });
    const thumb = body.subarray(0, thumbBytes);
    const photo = body.subarray(thumbBytes);
    if (!isJPEG(thumb) || !isJPEG(photo)) return send(response, 400, { error: '不是 JPEG 照片' });
    if (photo.length > MAX_PHOTO) return send(response, 413, { error: '照片过大' });
    const known = this.photos.get(query.id);
    if (known?.deleted) return send(response, 200, { stored: false, deleted: true });
    this.photos.set(query.id, {
      id: query.id, event: query.event ?? '', taken: query.taken ?? '', thumb: Buffer.from(thumb), photo: Buffer.from(photo), deleted: false,
    });
    return send(response, 200, { stored: true, deleted: false });
  }

  sharePage(relative, response) {
    const token = relative.slice('/cloud/s/'.length).replace(/\/$/, '');
    const link = this.links.get(token);
    if (!link) return send(response, 404, { error: '链接不存在或已撤销' });
    const items = link.photos.map((id) => `<li>${id}</li>`).join('');
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(`<!doctype html><meta charset="utf-8"><title>云相册分享</title><ul>${items}</ul>`);
  }
}

// A complete JPEG: starts with SOI and ends with EOI.
function isJPEG(bytes) {
  return bytes.length >= 4 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff &&
    bytes[bytes.length - 2] === 0xff && bytes[bytes.length - 1] === 0xd9;
}

function send(response, status, value) {
  sendBytes(response, status, 'application/json; charset=utf-8', Buffer.from(JSON.stringify(value)));
}

function sendBytes(response, status, contentType, bytes) {
  response.writeHead(status, { 'Content-Type': contentType, 'Content-Length': bytes.length });
  response.end(bytes);
}

function readBody(request, limit) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let size = 0;
    request.on('data', (part) => {
      size += part.length;
      if (size > limit) {
        reject(new Error('body too large'));
        request.destroy();
        return;
      }
      parts.push(part);
    });
    request.on('end', () => resolve(Buffer.concat(parts)));
    request.on('error', reject);
  });
}

// Small, text-like bodies are kept with the record so tests can read what was sent.
function bodyText(request, body) {
  const type = request.headers['content-type'] ?? '';
  if (body.length > 65536 || !(type.startsWith('application/json') || type.startsWith('text/'))) return undefined;
  return body.toString('utf8');
}

async function controlHandler(simulator, request, response) {
  const url = new URL(request.url, 'http://control');
  try {
    const body = await readBody(request, MAX_BODY);
    const input = body.length ? JSON.parse(body.toString('utf8')) : {};
    if (request.method === 'GET' && url.pathname === '/requests') return send(response, 200, simulator.requests);
    if (request.method === 'POST' && url.pathname === '/reset') {
      simulator.reset();
      return send(response, 200, { ok: true });
    }
    if (request.method === 'POST' && url.pathname === '/rules/clear') {
      simulator.rules = [];
      return send(response, 200, { ok: true });
    }
    if (request.method === 'POST' && url.pathname === '/rules') {
      simulator.rules.push(...(Array.isArray(input) ? input : [input]));
      return send(response, 200, { ok: true });
    }
    if (request.method === 'POST' && url.pathname === '/config') {
      simulator.configure(input);
      return send(response, 200, { ok: true });
    }
    if (request.method === 'GET' && url.pathname === '/album') {
      const photos = [...simulator.photos.values()].map((p) => ({
        id: p.id, event: p.event, taken: p.taken, deleted: p.deleted,
        thumbBytes: p.thumb?.length ?? 0, photoBytes: p.photo?.length ?? 0,
        photoSHA256: p.photo ? crypto.createHash('sha256').update(p.photo).digest('hex') : '',
        thumb: p.thumb ? p.thumb.toString('base64') : '',
      }));
      return send(response, 200, { photos, links: simulator.links.size });
    }
    if (request.method === 'POST' && url.pathname === '/album') {
      for (const p of input.photos ?? []) {
        simulator.photos.set(p.id, {
          id: p.id, event: p.event ?? '', taken: p.taken ?? '', deleted: !!p.deleted,
          thumb: Buffer.from([0xff, 0xd8, 0xff, 0xd9]), photo: p.deleted ? null : Buffer.from([0xff, 0xd8, 0xff, 0xd9]),
        });
      }
      return send(response, 200, { ok: true });
    }
    return send(response, 404, { error: 'unknown control request' });
  } catch (error) {
    return send(response, 400, { error: String(error.message ?? error) });
  }
}

function listenWithRetry(server, port, host, waitSeconds) {
  const giveUp = Date.now() + waitSeconds * 1000;
  return new Promise((resolve, reject) => {
    const attempt = () => {
      const onError = (error) => {
        if (error.code === 'EADDRINUSE' && Date.now() < giveUp) setTimeout(attempt, 200);
        else reject(error);
      };
      server.once('error', onError);
      server.listen(port, host, () => {
        server.off('error', onError);
        resolve();
      });
    };
    attempt();
  });
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  const dir = options.dir || fs.mkdtempSync(path.join(os.tmpdir(), 'workbench-sim-'));
  fs.mkdirSync(dir, { recursive: true });
  const certificates = makeCertificates(dir);
  const simulator = new Simulator(options);

  const server = https.createServer({ key: certificates.key, cert: certificates.cert }, async (request, response) => {
    const url = new URL(request.url, 'https://sim');
    const record = {
      method: request.method, path: url.pathname, rawQuery: url.search.slice(1), query: Object.fromEntries(url.searchParams),
      headers: request.headers,
      time: Date.now(), done: false,
    };
    simulator.requests.push(record);
    let body;
    try {
      body = await readBody(request, MAX_BODY);
    } catch {
      record.done = true;
      record.status = 413;
      if (!response.headersSent && !request.socket.destroyed) send(response, 413, { error: '请求过大' });
      return;
    }
    record.bodyLength = body.length;
    record.body = bodyText(request, body);
    response.on('finish', () => { record.done = true; record.status = response.statusCode; });
    // A client that goes away before the answer is complete aborted the exchange.
    response.on('close', () => {
      if (!response.writableFinished) record.aborted = true;
      record.done = true;
    });
    try {
      await simulator.handle(request, response, body, record);
    } catch (error) {
      if (!response.headersSent) send(response, 500, { error: String(error) });
    }
  });
  // Answers may be slow on purpose; only the client's own limits apply.
  server.requestTimeout = 0;
  server.headersTimeout = 60_000;
  await listenWithRetry(server, options.port, '127.0.0.1', options.waitPort);
  simulator.origin = `https://127.0.0.1:${server.address().port}`;

  const control = http.createServer((request, response) => controlHandler(simulator, request, response));
  await listenWithRetry(control, options.controlPort, '127.0.0.1', 0);

  process.stdout.write(JSON.stringify({
    origin: simulator.origin, control: `http://127.0.0.1:${control.address().port}`, caFile: certificates.caFile,
  }) + '\n');
  process.stderr.write(`workbench-sim: ${simulator.origin}${BASE} (account ${options.user}); trust with SSL_CERT_FILE=${certificates.caFile}\n`);
  const stop = () => {
    server.close();
    control.close();
    if (!options.dir) fs.rmSync(dir, { recursive: true, force: true });
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((error) => {
  process.stderr.write(`workbench-sim: ${error.stack ?? error}\n`);
  process.exit(1);
});
