// The crash test: the client service killed with SIGKILL at random moments while it writes, then
// restarted and checked. Prints its counts; exits 1 when any of them but the kills is not zero.
//
//   node tools/torture/torture.mjs RUNS
//
// Each run sends at once a paper addition, a 2 MiB photo save and a preferences write, kills the
// service 0-50 ms later and starts it again on the same data folder, then checks: state.json
// parses, every acknowledged write is there, every history photo is byte-identical to what was
// sent and has its .event file, and the restart's clean-up left no .pending-* file. The same loop
// then runs on a full tmpfs, where every write must fail with 500 and change nothing (said and
// passed over where mounting is not allowed). Last, one start is timed with 300 stale temporary
// files in the data folder.
import { spawn, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { BUILD_DIR, makeJPEG, metaToken, sleep } from '../../tests/support.mjs';

const PROGRAM = path.join(BUILD_DIR, 'service', 'Mirelo-Service');
const FOLDERS = ['', 'history', 'history-previews', 'outbox', 'photos'];
const PNG = 'data:image/png;base64,' + Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000' +
  '1f15c4890000000d4944415478da63f8cfc0f01f0005000201a0f5e1a90000000049454e44ae426082', 'hex').toString('base64');
const SEED_STATE = '{"events":[{"id":"e1","name":"婚礼","date":"2025-03-09","papers":[],"version":"v"}],' +
  '"config":{"server":"","token":""},"synced":""}';
const PHOTO_HEAD = makeJPEG(64, 48);
const PHOTO_SIZE = 2 * 1024 * 1024;

const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// ---- The service --------------------------------------------------------------------------------

function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function exchange(port, method, route, { body, headers = {} } = {}) {
  return new Promise((resolve) => {
    const outgoing = http.request({
      host: '127.0.0.1', port, method, path: route, agent: false,
      headers: { Host: `127.0.0.1:${port}`, ...(body !== undefined ? { 'Content-Length': Buffer.byteLength(body) } : {}), ...headers },
    }, (response) => {
      const parts = [];
      response.on('data', (part) => parts.push(part));
      response.on('end', () => resolve({ status: response.statusCode, text: Buffer.concat(parts).toString('utf8') }));
      response.on('error', () => resolve({ status: 0 }));
    });
    outgoing.on('error', () => resolve({ status: 0 }));
    outgoing.end(body);
  });
}

class Service {
  // Starts the service on `dir` and waits for its first 204; `startMs` is how long that took.
  static async start(dir) {
    const port = await freePort();
    const began = process.hrtime.bigint();
    const child = spawn(PROGRAM, [], {
      stdio: ['ignore', 'ignore', 'pipe'],
      env: { ...process.env, MIRELO_DATA: dir, MIRELO_PORT: String(port), MIRELO_NO_OPEN: '1' },
    });
    const service = new Service(child, port);
    child.stderr.on('data', (part) => { service.log += part; });
    for (;;) {
      if (child.exitCode !== null || child.signalCode !== null) throw new Error(`the service ended at start: ${service.log}`);
      if ((await exchange(port, 'GET', '/api/ready')).status === 204) break;
      await sleep(2);
    }
    service.startMs = Number(process.hrtime.bigint() - began) / 1e6;
    const page = await exchange(port, 'GET', '/standalone');
    service.token = metaToken(page.text);
    return service;
  }

  constructor(child, port) {
    this.child = child;
    this.port = port;
    this.log = '';
    this.exited = new Promise((resolve) => child.once('exit', resolve));
  }

  // How many stale temporary files its start-up removed.
  removed() {
    const match = /removed (\d+) temporary files/.exec(this.log);
    return match ? Number(match[1]) : 0;
  }

  post(route, body) {
    return exchange(this.port, 'POST', route, {
      body,
      headers: { Origin: `http://127.0.0.1:${this.port}`, 'X-Mirelo-Token': this.token, 'Content-Type': 'application/json' },
    });
  }

  async kill() {
    this.child.kill('SIGKILL');
    await this.exited;
  }
}

// ---- The writes of one run ------------------------------------------------------------------------

function writesOf(run) {
  const capture = crypto.randomBytes(16).toString('hex');
  const photo = Buffer.concat([PHOTO_HEAD, crypto.randomBytes(PHOTO_SIZE - PHOTO_HEAD.length)]);
  const preferences = { exposure: Math.round((Math.random() * 4 - 2) * 100) / 100, temperature: run % 201 - 100,
    tint: (run * 7) % 201 - 100, revision: run + 1 };
  return {
    paper: `p${run}`,
    capture,
    photo,
    preferences,
    send: (service) => Promise.all([
      service.post('/api/events/add-papers', JSON.stringify({ sourceEventId: '', targetEventId: 'e1',
        papers: [{ id: `p${run}`, name: '相纸', data: PNG, version: String(run) }] })),
      service.post(`/api/history/save?capture=${capture}&event=e1`, photo),
      service.post('/api/preferences', JSON.stringify(preferences)),
    ]),
  };
}

function pendingFiles(dir) {
  const found = [];
  for (const folder of FOLDERS) {
    let names = [];
    try { names = fs.readdirSync(path.join(dir, folder)); } catch { continue; }
    for (const name of names) if (name.startsWith('.pending-')) found.push(path.join(folder, name));
  }
  return found;
}

const counts = () => ({
  runs: 0, kills: 0, answered: { paper: 0, photo: 0, preferences: 0 }, refused: 0, others: {}, removedAtRestart: 0,
  failedRestarts: 0, unreadableState: 0, lostWrites: 0, changedPhotos: 0, photosWithoutEvent: 0,
  wrongPreferences: 0, leftTemporaries: 0, acceptedOnFullDisk: 0, changedOnFullDisk: 0,
});

// ---- The loop on a working disk ----------------------------------------------------------------------

async function crashLoop(dir, runs) {
  const c = counts();
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dir, 'state.json'), SEED_STATE);
  const sent = new Map();  // capture → SHA-256 of the bytes sent
  const papers = new Set();  // acknowledged
  const photos = new Set();  // acknowledged
  let acknowledgedRevision = 0;
  const revisions = new Map();  // revision → record sent
  let service = await Service.start(dir);
  try {
    for (let run = 0; run < runs; run++) {
      c.runs++;
      const writes = writesOf(run);
      sent.set(writes.capture, sha(writes.photo));
      revisions.set(writes.preferences.revision, writes.preferences);
      const answers = writes.send(service);
      await sleep(Math.random() * 50);
      await service.kill();
      c.kills++;
      const [paper, photo, preferences] = await answers;
      if (paper.status === 200) { c.answered.paper++; papers.add(writes.paper); }
      if (photo.status === 200) { c.answered.photo++; photos.add(writes.capture); }
      if (preferences.status === 200) { c.answered.preferences++; acknowledgedRevision = writes.preferences.revision; }
      for (const answer of [paper, photo, preferences]) {
        if (answer.status !== 200 && answer.status !== 0) c.others[answer.status] = (c.others[answer.status] ?? 0) + 1;
      }

      try {
        service = await Service.start(dir);
      } catch (error) {
        c.failedRestarts++;
        console.error(`run ${run}: ${error.message}`);
        break;
      }
      c.removedAtRestart += service.removed();
      check(dir, c, { sent, papers, photos, acknowledgedRevision, revisions });
    }
  } finally {
    await service.kill();
  }
  return c;
}

function check(dir, c, { sent, papers, photos, acknowledgedRevision, revisions }) {
  let state;
  try {
    state = JSON.parse(fs.readFileSync(path.join(dir, 'state.json'), 'utf8'));
  } catch {
    c.unreadableState++;
  }
  if (state) {
    const stored = new Set((state.events.find((e) => e.id === 'e1')?.papers ?? []).map((p) => p.id));
    for (const paper of papers) if (!stored.has(paper)) c.lostWrites++;
  }
  const history = path.join(dir, 'history');
  for (const capture of photos) if (!fs.existsSync(path.join(history, capture + '.jpg'))) c.lostWrites++;
  for (const name of fs.existsSync(history) ? fs.readdirSync(history) : []) {
    if (!name.endsWith('.jpg')) continue;
    const capture = name.slice(0, -4);
    if (sha(fs.readFileSync(path.join(history, name))) !== sent.get(capture)) c.changedPhotos++;
    let event = '';
    try { event = fs.readFileSync(path.join(history, name + '.event'), 'utf8'); } catch { /* counted below */ }
    if (event !== 'e1') c.photosWithoutEvent++;
  }
  let preferences = null;
  try { preferences = JSON.parse(fs.readFileSync(path.join(dir, 'capture-preferences.json'), 'utf8')); } catch { /* none yet */ }
  if (acknowledgedRevision > 0 && !preferences) c.lostWrites++;
  if (preferences) {
    if (preferences.revision < acknowledgedRevision) c.lostWrites++;
    if (JSON.stringify(preferences) !== JSON.stringify(revisions.get(preferences.revision))) c.wrongPreferences++;
  }
  c.leftTemporaries += pendingFiles(dir).length;
}

// ---- The loop on a full disk ----------------------------------------------------------------------

function snapshot(dir) {
  const files = {};
  for (const folder of FOLDERS) {
    let names = [];
    try { names = fs.readdirSync(path.join(dir, folder)); } catch { continue; }
    for (const name of names) {
      const file = path.join(dir, folder, name);
      try {
        if (name !== 'filler' && fs.statSync(file).isFile()) files[path.join(folder, name)] = sha(fs.readFileSync(file));
      } catch (error) {
        if (error.code !== 'ENOENT') throw error;  // removed while read: it is not kept
      }
    }
  }
  return JSON.stringify(files);
}

async function fullDiskLoop(parent, runs) {
  const c = counts();
  const dir = path.join(parent, 'full');
  fs.mkdirSync(dir);
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=16m,mode=0700', 'tmpfs', dir], { stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (error) {
    // Without the right to mount (not root, or a container without it) there is no full disk to try.
    c.unmounted = String(error.stderr || error.message).trim();
    return c;
  }
  let service;
  try {
    fs.writeFileSync(path.join(dir, 'state.json'), SEED_STATE);
    fs.writeFileSync(path.join(dir, 'capture-preferences.json'), '{"exposure":0.5,"temperature":1,"tint":2,"revision":1}');
    for (const folder of FOLDERS) fs.mkdirSync(path.join(dir, folder), { recursive: true, mode: 0o700 });
    // Every byte taken, down to the last page.
    const filler = fs.openSync(path.join(dir, 'filler'), 'w');
    for (const size of [1 << 20, 4096, 1]) {
      const block = Buffer.alloc(size);
      try { for (;;) fs.writeSync(filler, block); } catch { /* full at this block size */ }
    }
    fs.closeSync(filler);
    const before = snapshot(dir);
    service = await Service.start(dir);
    for (let run = 0; run < runs; run++) {
      c.runs++;
      const writes = writesOf(run + 1000);
      const answers = writes.send(service);
      await sleep(Math.random() * 50);
      await service.kill();
      c.kills++;
      for (const answer of await answers) {
        if (answer.status === 200) c.acceptedOnFullDisk++;
        else if (answer.status === 500) c.refused++;
        else if (answer.status !== 0) c.others[answer.status] = (c.others[answer.status] ?? 0) + 1;
      }
      try {
        service = await Service.start(dir);
      } catch (error) {
        c.failedRestarts++;
        service = null;
        console.error(`full disk, run ${run}: ${error.message}`);
        break;
      }
      c.removedAtRestart += service.removed();
      let pending = pendingFiles(dir);
      let changed = snapshot(dir) !== before;
      if (changed || pending.length) {
        // A write the new service itself tries on the full disk makes a temporary file and removes
        // it when refused; what counts is what is still there once it has settled.
        await sleep(1000);
        const seen = pending;
        pending = pendingFiles(dir);
        changed = snapshot(dir) !== before;
        if (!changed && !pending.length) console.log(`full disk, run ${run}: gone a second after the restart: ${seen.map((f) => path.relative(dir, f)).join(', ') || 'a changed file'}`);
      }
      if (changed) c.changedOnFullDisk++;
      c.leftTemporaries += pending.length;
    }
  } finally {
    await service?.kill();
    execFileSync('umount', [dir]);
    fs.rmdirSync(dir);
  }
  return c;
}

// ---- Start-up with stale temporary files -----------------------------------------------------------

async function staleStart(parent) {
  const dir = path.join(parent, 'stale');
  for (const folder of FOLDERS) fs.mkdirSync(path.join(dir, folder), { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dir, 'state.json'), SEED_STATE);
  const clean = await Service.start(dir);
  await clean.kill();
  // The kill may itself interrupt a write of the first start's own: that file is stale too.
  const interrupted = pendingFiles(dir).length;
  const chunk = crypto.randomBytes(1 << 20);
  for (let i = 0; i < 300; i++) {
    const folder = ['', 'history', 'history', 'outbox', 'photos'][i % 5];
    fs.writeFileSync(path.join(dir, folder, `.pending-${1000000 + i}`), chunk);
  }
  execFileSync('sync');
  const stale = await Service.start(dir);
  await stale.kill();
  const again = await Service.start(dir);
  await again.kill();
  return { withStale: stale.startMs, removed: stale.removed(), expected: 300 + interrupted, left: pendingFiles(dir).length,
    without: again.startMs };
}

const describe = (statuses) => Object.entries(statuses).map(([status, n]) => `${status} × ${n}`).join(', ') || 'none';

// ---- Main ------------------------------------------------------------------------------------------

const runs = Number(process.argv[2] ?? 50);
if (!Number.isInteger(runs) || runs < 1) {
  console.error('usage: torture.mjs RUNS');
  process.exit(2);
}
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-torture-'));
let failures = 0;
try {
  const started = Date.now();
  const crash = await crashLoop(path.join(work, 'data'), runs);
  const bad = crash.failedRestarts + crash.unreadableState + crash.lostWrites + crash.changedPhotos +
    crash.photosWithoutEvent + crash.wrongPreferences + crash.leftTemporaries;
  failures += bad;
  console.log(`torture: ${crash.runs} runs, ${crash.kills} kills with SIGKILL 0-50 ms after the writes were sent ` +
    `(${((Date.now() - started) / 1000).toFixed(1)} s)`);
  console.log(`  acknowledged before the kill: ${crash.answered.paper} paper additions, ${crash.answered.photo} photo saves, ` +
    `${crash.answered.preferences} preference writes; other answers: ${describe(crash.others)}`);
  console.log(`  temporary files removed by the restarts: ${crash.removedAtRestart}`);
  console.log(`  failed restarts ${crash.failedRestarts}, unreadable state.json ${crash.unreadableState}, ` +
    `lost acknowledged writes ${crash.lostWrites}, photos not as sent ${crash.changedPhotos}, ` +
    `photos without .event ${crash.photosWithoutEvent}, preferences not as sent ${crash.wrongPreferences}, ` +
    `.pending-* left after a restart ${crash.leftTemporaries}`);

  const full = await fullDiskLoop(work, runs);
  const fullBad = full.failedRestarts + full.acceptedOnFullDisk + full.changedOnFullDisk + full.leftTemporaries;
  failures += fullBad;
  if (full.unmounted !== undefined) console.log(`torture on a full tmpfs: not run, the tmpfs could not be mounted (${full.unmounted})`);
  else {
    console.log(`torture on a full tmpfs: ${full.runs} runs, ${full.kills} kills; writes refused with 500: ${full.refused}, ` +
      `other answers: ${describe(full.others)}; ` +
      `temporary files removed by the restarts: ${full.removedAtRestart}`);
    console.log(`  failed restarts ${full.failedRestarts}, writes accepted ${full.acceptedOnFullDisk}, ` +
      `runs that changed a file ${full.changedOnFullDisk}, .pending-* left after a restart ${full.leftTemporaries}`);
  }

  const stale = await staleStart(work);
  if (stale.removed !== stale.expected || stale.left !== 0) failures++;
  console.log(`start-up with 300 stale temporary files of 1 MiB: ${stale.withStale.toFixed(0)} ms to the first 204 ` +
    `(removed ${stale.removed}, left ${stale.left}); without them ${stale.without.toFixed(0)} ms`);
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
console.log(failures === 0 ? 'torture: all checks held' : `torture: ${failures} failures`);
process.exit(failures === 0 ? 0 : 1);
