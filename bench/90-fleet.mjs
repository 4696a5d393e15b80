// A fleet against one backend: 50 simulated booths, each sending an 8 MiB photo every 20 s and a
// health report every 30 s (their starts spread over the first period), while a probe asks for
// /api/published every 200 ms. The published event carries three papers of a real size (1800 ×
// 1200 PNGs with artwork, a 6 × 4 in print at 300 dpi), so that /api/published answers what a
// booth reads. Run once with the photos in the local folder and once in an S3 bucket (a one-node
// Ceph gateway started by tests/s3/ceph-s3.sh), and once with the state in PostgreSQL (a throw-away
// cluster made here with initdb). The photo rate is the load offered (booths ÷ 20
// s), not a capacity: what is measured is whether every photo was taken and how long each
// upload took (p50, p99), the backend's processor time a photo, the p99 of /api/published, the
// backend's peak RSS, and the bucket's figures as ratios of the folder's. The cores printed are
// those this process may run on (taskset -c 0,1 gives two). MIRELO_BENCH_SECONDS sets each run's
// length (30 s), MIRELO_BENCH_BOOTHS the fleet (50).
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.MIRELO_BUILD_DIR ??= path.join(root, process.env.MIRELO_BUILD || 'build-release');
const { Service, sleep, pngDataURL } = await import('../tests/support.mjs');
const { PNG } = await import('pngjs');
const { grain } = await import('./lib/grain.mjs');
const { allowedCores, cpuSeconds, memoryKiB, percentile, runBooth, send, startPostgres } = await import('./lib/fleet.mjs');

const seconds = Number(process.env.MIRELO_BENCH_SECONDS || 30);
const booths = Number(process.env.MIRELO_BENCH_BOOTHS || 50);
const photoEvery = 20_000;
const reportEvery = 30_000;
const photo = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), randomBytes(8 * 1024 * 1024 - 4)]);
const launcher = path.join(root, 'tests/s3/ceph-s3.sh');

/** A paper with artwork: soft colour fields, a grain that keeps PNG from packing it to nothing, and `windows` left clear. */
function artworkPaper(width, height, windows, seed) {
  const png = new PNG({ width, height });
  const noise = grain(seed, 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = (y * width + x) * 4;
      png.data[at] = Math.max(0, Math.min(255, 120 + 100 * Math.sin((x + seed * 97) / 210) + noise()));
      png.data[at + 1] = Math.max(0, Math.min(255, 90 + 80 * Math.cos((y - seed * 31) / 160) + noise()));
      png.data[at + 2] = Math.max(0, Math.min(255, 150 + 90 * Math.sin((x + y) / 300) + noise()));
      png.data[at + 3] = 255;
    }
  }
  for (const r of windows) {
    for (let y = r.y; y < r.y + r.h; y++) for (let x = r.x; x < r.x + r.w; x++) png.data[(y * width + x) * 4 + 3] = 0;
  }
  return PNG.sync.write(png);
}

const papers = [
  { name: '单张', windows: [{ x: 90, y: 90, w: 1620, h: 1020 }] },
  { name: '双格', windows: [{ x: 80, y: 100, w: 800, h: 1000 }, { x: 920, y: 100, w: 800, h: 1000 }] },
  { name: '四格', windows: [0, 1].flatMap((row) => [0, 1].map((column) => ({ x: 80 + column * 840, y: 70 + row * 560, w: 800, h: 500 }))) },
].map(({ name, windows }, index) => ({ name, data: pngDataURL(artworkPaper(1800, 1200, windows, index + 1)) }));
const publishBody = { id: 'bench', name: '春季晚会', date: '2025-03-09', papers };
const publishBytes = Buffer.byteLength(JSON.stringify(publishBody));

async function run(label, env) {
  const backend = await Service.start({ backend: true, env });
  // The sync key is the admin page's token, wherever the backend keeps it (a file, or the database).
  const key = backend.token;
  const bearer = { Authorization: `Bearer ${key}` };
  const published = await backend.request('POST', '/api/publish', { body: publishBody });
  if (published.status !== 200) throw new Error(`publish: ${published.status}`);
  const cpuBefore = cpuSeconds(backend.child.pid);

  const end = Date.now() + seconds * 1000;
  let accepted = 0;
  let refused = 0;
  let peak = 0;
  let publishedBytes = 0;
  const latencies = [];
  const uploads = [];
  const booth = (index) => runBooth({ id: `booth-${index}`, target: backend, bearer, end, photo,
    firstReport: Date.now() + (reportEvery * index) / booths, reportEvery,
    firstPhoto: Date.now() + (photoEvery * index) / booths, photoEvery,
    onUpload: (ms, status) => {
      uploads.push(ms);
      if (status === 200) ++accepted;
      else ++refused;
    },
  });
  const probe = async () => {
    while (Date.now() < end) {
      const began = process.hrtime.bigint();
      publishedBytes = (await send(backend.port, backend.host, 'GET', '/api/published', bearer)).bytes.length;
      latencies.push(Number(process.hrtime.bigint() - began) / 1e6);
      peak = Math.max(peak, memoryKiB(backend.child.pid));
      await sleep(200);
    }
  };
  const began = Date.now();
  await Promise.all([probe(), ...Array.from({ length: booths }, (_, i) => booth(i))]);
  const elapsed = (Date.now() - began) / 1000;
  const cpu = cpuSeconds(backend.child.pid) - cpuBefore;
  await backend.remove();
  latencies.sort((a, b) => a - b);
  uploads.sort((a, b) => a - b);
  const figures = {
    p99: percentile(latencies, 0.99),
    uploadP50: percentile(uploads, 0.5),
    uploadP99: percentile(uploads, 0.99),
    cpuPerPhoto: accepted ? (1000 * cpu) / accepted : 0,
    rssMiB: peak / 1024,
  };
  console.log(`${label}: ${accepted} of ${accepted + refused} photos taken (${refused} refused) in ${elapsed.toFixed(1)} s ` +
    `at the ${(booths * 1000 / photoEvery).toFixed(2)} photos/s offered; upload p50 ${figures.uploadP50.toFixed(0)} ms, ` +
    `p99 ${figures.uploadP99.toFixed(0)} ms; backend CPU ${figures.cpuPerPhoto.toFixed(0)} ms a photo (reports and probes ` +
    `included); /api/published (${(publishedBytes / 1048576).toFixed(1)} MiB) p99 ${figures.p99.toFixed(1)} ms over ` +
    `${latencies.length} probes; backend peak RSS ${figures.rssMiB.toFixed(0)} MiB`);
  return figures;
}

const cores = allowedCores();
console.log(`${booths} booths, an 8 MiB photo each every ${photoEvery / 1000} s (${(booths * 1000 / photoEvery).toFixed(2)} ` +
  `photos/s offered) and a report every ${reportEvery / 1000} s; the event published with ${papers.length} papers ` +
  `(${(publishBytes / 1048576).toFixed(1)} MiB); ${seconds} s a run, on ${cores.count} cores (CPUs ${cores.list})`);
const local = await run('local folder', {});

const postgres = await startPostgres();
try {
  const database = await run('state in PostgreSQL', { MIRELO_DATABASE_URL: postgres.url });
  console.log(`PostgreSQL / files: upload p99 ×${(database.uploadP99 / local.uploadP99).toFixed(2)}, ` +
    `CPU a photo ×${(database.cpuPerPhoto / local.cpuPerPhoto).toFixed(2)}, /api/published p99 ×${(database.p99 / local.p99).toFixed(2)}, ` +
    `RSS ×${(database.rssMiB / local.rssMiB).toFixed(2)}`);
} finally {
  await postgres.stop();
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-s3-'));
fs.rmSync(dir, { recursive: true });
let gateway;
try {
  gateway = execFileSync('bash', [launcher, 'start', dir], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
} catch (error) {
  console.log(`object store: skipped, the S3 gateway did not start (exit ${error.status})`);
  process.exit(0);
}
try {
  const env = Object.fromEntries(gateway.trim().split('\n').map((line) => line.split(/=(.*)/s).slice(0, 2)));
  env.MIRELO_PHOTO_STORE = 's3';
  env.MIRELO_S3_BUCKET = 'bench';
  execFileSync('curl', ['-s', '-f', '-X', 'PUT', '--aws-sigv4', 'aws:amz:default:s3',
    '--user', `${env.MIRELO_S3_ACCESS_KEY}:${env.MIRELO_S3_SECRET_KEY}`, '-H', 'x-amz-content-sha256: UNSIGNED-PAYLOAD',
    `${env.MIRELO_S3_ENDPOINT}/bench`]);
  const bucket = await run('object store', env);
  console.log(`object store / local folder: upload p99 ×${(bucket.uploadP99 / local.uploadP99).toFixed(2)}, ` +
    `CPU a photo ×${(bucket.cpuPerPhoto / local.cpuPerPhoto).toFixed(2)}, /api/published p99 ×${(bucket.p99 / local.p99).toFixed(2)}, ` +
    `RSS ×${(bucket.rssMiB / local.rssMiB).toFixed(2)}`);
} finally {
  execFileSync('bash', [launcher, 'stop', dir]);
}
