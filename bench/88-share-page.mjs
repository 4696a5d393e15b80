// The guests' share page of a backend under an evening's load: 50 simulated booths each send an
// 8 MiB photo every 20 s with its guest link's token (their starts spread over the first period),
// while 200 guests open links at once, each the page (GET /s/<token>) and then its photo
// (/s/<token>/photo), wave after wave for the run's length. The links open photos already landed:
// one from each booth before the clock starts, then those the booths send. Each guest of each wave
// comes from an address of its own (X-Real-IP, as the front sets it), so the page's bound per
// address is not what is measured; how it treats callers on this machine, which come without the
// header, is shown at the end. The anchor is the same page saved as a file and the same photo,
// served by a throw-away nginx to the same waves while the booths keep sending to the backend.
// Prints the p50/p99 of the page and of the photo, the booths' upload p99, the backend's peak RSS
// and processor use, and the backend's p99 as ratios of nginx's. The whole runs on two processors
// (taskset -c 0,1): the backend, nginx and this process, which plays booths and guests, share
// them; this process's own processor use is printed too, since near one core it, not the server,
// bounds the photos' times. MIRELO_BENCH_SECONDS sets each run's length (30 s).
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { allowedCores, cpuSeconds, percentile, pinToTwoCores, rssKiB } from './lib/process.mjs';

pinToTwoCores();

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.MIRELO_BUILD_DIR ??= path.join(root, process.env.MIRELO_BUILD || 'build-release');
const { Service, freePort, paperPNG, pngDataURL, sleep, waitFor } = await import('../tests/support.mjs');

const seconds = Number(process.env.MIRELO_BENCH_SECONDS || 30);
const booths = 50;
const guests = 200;
const photoEvery = 20_000;
const photo = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), randomBytes(8 * 1024 * 1024 - 4)]);
const event = 'bench';

/** A process and its children (nginx's master and workers). */
function family(pid) {
  let children = '';
  try {
    children = execFileSync('ps', ['-o', 'pid=', '--ppid', String(pid)], { encoding: 'utf8' });
  } catch {
    // ps exits 1 when there is none
  }
  return [pid, ...children.split('\n').map(Number).filter(Boolean)];
}

// One request on a fresh connection; resolves with the status, the answer's size and its time
// to the last byte, or status 0 when the connection failed.
function send(port, method, target, headers, body) {
  const began = process.hrtime.bigint();
  return new Promise((resolve) => {
    const request = http.request({ host: '127.0.0.1', port, method, path: target, agent: false,
      headers: { Host: `127.0.0.1:${port}`, ...(body ? { 'Content-Length': body.length } : {}), ...headers } },
    (response) => {
      let size = 0;
      const parts = [];
      response.on('data', (chunk) => {
        size += chunk.length;
        if (size <= 65536) parts.push(chunk);
      });
      response.on('end', () => resolve({ status: response.statusCode, size, ms: Number(process.hrtime.bigint() - began) / 1e6,
        head: Buffer.concat(parts).toString('utf8') }));
    });
    request.on('error', () => resolve({ status: 0, size: 0, ms: Number(process.hrtime.bigint() - began) / 1e6, head: '' }));
    request.end(body);
  });
}

// A throw-away nginx serving `site` on a free loopback port, one worker a core, as a static
// site is served: sendfile, no access log.
async function startNginx(dir, site, workers) {
  const port = await freePort();
  fs.mkdirSync(path.join(dir, 'temp'), { recursive: true });
  fs.chmodSync(dir, 0o755);
  fs.writeFileSync(path.join(dir, 'nginx.conf'), `
${process.getuid?.() === 0 ? 'user root;' : ''}
worker_processes ${workers};
pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  types { text/html html; image/jpeg jpg; }
  client_body_temp_path ${dir}/temp; proxy_temp_path ${dir}/temp; fastcgi_temp_path ${dir}/temp;
  uwsgi_temp_path ${dir}/temp; scgi_temp_path ${dir}/temp;
  server { listen 127.0.0.1:${port}; root ${site}; }
}
`);
  const child = spawn('nginx', ['-p', dir, '-e', path.join(dir, 'error.log'), '-c', path.join(dir, 'nginx.conf'), '-g', 'daemon off;'],
    { stdio: ['ignore', 'ignore', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (part) => { errors += part; });
  await waitFor(async () => {
    if (child.exitCode !== null) throw new Error(`nginx exited ${child.exitCode}: ${errors}`);
    return (await send(port, 'GET', '/share.html', {})).status === 200;
  }, 'nginx to answer', 20_000);
  return {
    port,
    pid: child.pid,
    async stop() {
      if (child.exitCode !== null) return;
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGQUIT');
      await ended;
    },
  };
}

const cores = allowedCores();
const backend = await Service.start({ backend: true });
const bearer = { Authorization: `Bearer ${backend.token}` };
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-share-bench-'));
let nginx;
try {
  const published = await backend.post('/api/publish', {
    id: event, name: '春季晚会', date: '2025-03-09',
    papers: [{ name: '单窗', data: pngDataURL(paperPNG(1800, 1200, [{ x: 60, y: 60, w: 1680, h: 1080 }])) }],
  });
  if (published.status !== 200) throw new Error(`publish: ${published.status} ${published.text}`);

  // Enough tokens for the photos before the clock and for both runs' booths.
  const perRun = booths * (Math.ceil((seconds * 1000) / photoEvery) + 1);
  const tokens = [];
  while (tokens.length < booths + 2 * perRun) {
    const count = Math.min(500, booths + 2 * perRun - tokens.length);
    const issued = await backend.request('POST', '/api/share-tokens',
      { body: { event, count }, headers: { ...bearer, 'Content-Type': 'application/json' } });
    if (issued.status !== 200) throw new Error(`share tokens: ${issued.status} ${issued.text}`);
    tokens.push(...issued.json.tokens);
  }
  const landed = [];
  let uploadsRefused = 0;
  const upload = async (name) => {
    const token = tokens.pop();
    const answer = await send(backend.port, 'POST', `/api/upload/${event}_${name}.jpg`,
      { ...bearer, 'Content-Type': 'image/jpeg', 'X-Share-Token': token }, photo);
    if (answer.status === 200) landed.push(token);
    else ++uploadsRefused;
    return answer.ms;
  };
  for (let i = 0; i < booths; i++) await upload(`booth-${i}-earlier`);

  // The anchor's site: the page a guest gets for a landed photo, saved as it was sent, and the photo.
  const page = await send(backend.port, 'GET', `/s/${landed[0]}`, {});
  if (page.status !== 200 || !page.head.includes('data-state="ready"')) throw new Error(`share page: ${page.status} ${page.head}`);
  const site = path.join(work, 'site');
  fs.mkdirSync(site);
  fs.writeFileSync(path.join(site, 'share.html'), page.head);
  fs.writeFileSync(path.join(site, 'photo.jpg'), photo);
  fs.chmodSync(site, 0o755);
  nginx = await startNginx(path.join(work, 'nginx'), site, cores.count);

  // One run: the booths send to the backend while the guests' waves go to `target`.
  const run = async (label, target) => {
    const cpuOf = (pids) => pids.reduce((sum, pid) => sum + cpuSeconds(pid), 0);
    const backendCpu = cpuSeconds(backend.child.pid);
    const targetPids = target.pids ?? [];
    const targetCpu = cpuOf(targetPids);
    const ownCpu = process.cpuUsage();
    const end = Date.now() + seconds * 1000;
    const pages = [];
    const photos = [];
    const uploads = [];
    const refused = { page: 0, photo: 0 };
    let peak = 0;
    let targetPeak = 0;
    let waves = 0;
    const booth = async (index) => {
      let next = Date.now() + (photoEvery * index) / booths;
      let shot = 0;
      while (Date.now() < end) {
        if (Date.now() >= next) {
          next += photoEvery;
          uploads.push(await upload(`${label.replace(/\W+/g, '-')}-booth-${index}-${shot++}`));
        }
        await sleep(Math.max(0, Math.min(next, end) - Date.now()));
      }
    };
    const guest = async (wave, index) => {
      const token = landed[Math.floor(Math.random() * landed.length)];
      const from = { 'X-Real-IP': `10.${(wave >> 8) & 255}.${wave & 255}.${index + 1}` };
      const shown = await send(target.port, 'GET', target.page(token), from);
      if (shown.status !== 200) return void ++refused.page;
      pages.push(shown.ms);
      const image = await send(target.port, 'GET', target.photo(token), from);
      if (image.status !== 200 || image.size !== photo.length) return void ++refused.photo;
      photos.push(image.ms);
    };
    const crowd = async () => {
      while (Date.now() < end) {
        await Promise.all(Array.from({ length: guests }, (_, i) => guest(waves, i)));
        ++waves;
      }
    };
    const watch = async () => {
      while (Date.now() < end) {
        peak = Math.max(peak, rssKiB(backend.child.pid));
        if (targetPids.length) targetPeak = Math.max(targetPeak, targetPids.reduce((sum, pid) => sum + rssKiB(pid), 0));
        await sleep(100);
      }
    };
    const began = Date.now();
    await Promise.all([watch(), crowd(), ...Array.from({ length: booths }, (_, i) => booth(i))]);
    const elapsed = (Date.now() - began) / 1000;
    const figures = {
      pageP50: percentile(pages.sort((a, b) => a - b), 0.5),
      pageP99: percentile(pages, 0.99),
      photoP50: percentile(photos.sort((a, b) => a - b), 0.5),
      photoP99: percentile(photos, 0.99),
      uploadP99: percentile(uploads.sort((a, b) => a - b), 0.99),
      backendCpu: (cpuSeconds(backend.child.pid) - backendCpu) / elapsed,
      targetCpu: targetPids.length ? (cpuOf(targetPids) - targetCpu) / elapsed : 0,
      ownCpu: (({ user, system }) => (user + system) / 1e6 / elapsed)(process.cpuUsage(ownCpu)),
      rssMiB: peak / 1024,
      targetRssMiB: targetPeak / 1024,
    };
    console.log(`${label}: ${waves} waves of ${guests} guests in ${elapsed.toFixed(1)} s (${pages.length} pages, ${photos.length} ` +
      `photos; refused ${refused.page} pages, ${refused.photo} photos); page p50 ${figures.pageP50.toFixed(1)} ms, ` +
      `p99 ${figures.pageP99.toFixed(1)} ms; photo p50 ${figures.photoP50.toFixed(0)} ms, p99 ${figures.photoP99.toFixed(0)} ms; ` +
      `${uploads.length} uploads, p99 ${figures.uploadP99.toFixed(0)} ms; backend peak RSS ${figures.rssMiB.toFixed(0)} MiB, ` +
      `CPU ${figures.backendCpu.toFixed(2)} cores` +
      (targetPids.length ? `; nginx peak RSS ${figures.targetRssMiB.toFixed(0)} MiB, CPU ${figures.targetCpu.toFixed(2)} cores` : '') +
      `; booths and guests (this process) CPU ${figures.ownCpu.toFixed(2)} cores`);
    return figures;
  };

  console.log(`${booths} booths, an 8 MiB photo each every ${photoEvery / 1000} s with its link's token; waves of ${guests} ` +
    `guests at once, each the share page (${(page.size / 1024).toFixed(1)} KiB) then its photo; ${seconds} s a run, ` +
    `on ${cores.count} cores (CPUs ${cores.list})`);
  // The anchor first, so that the backend's peak RSS in it is the booths' alone.
  const anchor = await run('nginx, static files', { port: nginx.port, pids: family(nginx.pid), page: () => '/share.html',
    photo: () => '/photo.jpg' });
  const served = await run('backend', { port: backend.port, page: (token) => `/s/${token}`, photo: (token) => `/s/${token}/photo` });
  console.log(`backend / nginx: page p99 ×${(served.pageP99 / anchor.pageP99).toFixed(2)}, photo p99 ` +
    `×${(served.photoP99 / anchor.photoP99).toFixed(2)}`);
  if (uploadsRefused) console.log(`${uploadsRefused} uploads were refused`);

  // Callers on this machine come without X-Real-IP and share one count: a wave of them.
  const answers = await Promise.all(Array.from({ length: guests }, () => send(backend.port, 'GET', `/s/${landed[0]}`, {})));
  const limited = answers.filter((answer) => answer.status === 429).length;
  console.log(`without X-Real-IP: ${limited} of ${guests} pages refused with 429 (all count as one address, ` +
    `bounded to 120 a minute)`);
} finally {
  await nginx?.stop();
  await backend.remove();
  fs.rmSync(work, { recursive: true, force: true });
}
