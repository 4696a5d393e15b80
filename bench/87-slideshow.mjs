// The event on the wall. First, from a photo's save to its slide on screen, at the wall's own pace
// (6 s a slide), the photo saved at any moment of the slide before it: goal within 3 s. Then a
// night compressed: a slide a second and a 2400 × 1600 photo saved every two seconds for some
// minutes (MIRELO_BENCH_MINUTES, 5 by default), sampling the page's JS heap after a collection and
// the resident memory of the browser's processes and of the service every 30 s; the growth per
// slide change after the first minute (a fitted slope) is projected to a night of 8 h at 6 s a
// slide. Goal: under 50 MB.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.MIRELO_BUILD_DIR ??= path.join(root, process.env.MIRELO_BUILD || 'build-release');
const { Service, galaState, launchBrowser, makeJPEG, openPage } = await import('../tests/support.mjs');

const minutes = Number(process.env.MIRELO_BENCH_MINUTES || 5);
const latencyRuns = Number(process.env.MIRELO_BENCH_RUNS || 8);
const NIGHT_CHANGES = (8 * 3600) / 6;

const photos = [0, 1, 2, 3, 4, 5].map((seed) => makeJPEG(2400, 1600, seed));
let counter = 0;
const nextCapture = () => (++counter).toString(16).padStart(32, '0');

/** Resident memory of a process, in bytes. */
function rss(pid) {
  try {
    const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((text) => text.startsWith('VmRSS:'));
    return line ? Number(line.split(/\s+/)[1]) * 1024 : 0;
  } catch {
    return 0;
  }
}

/** The process and every process below it. */
function tree(pid) {
  const all = [pid];
  for (let i = 0; i < all.length; i++) {
    let children = '';
    try {
      for (const task of fs.readdirSync(`/proc/${all[i]}/task`))
        children += ` ${fs.readFileSync(`/proc/${all[i]}/task/${task}/children`, 'utf8')}`;
    } catch { /* gone */ }
    for (const child of children.trim().split(/\s+/).filter(Boolean)) all.push(Number(child));
  }
  return all;
}

/** A browser process's part: its --type (renderer, gpu-process, utility…), or browser for the main one. */
const kindOf = (pid) => {
  try {
    return /--type=([a-z-]+)/.exec(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'))?.[1] ?? 'browser';
  } catch {
    return 'gone';
  }
};

const state = galaState();
const service = await Service.start({ state });
const browser = await launchBrowser();

async function save() {
  const capture = nextCapture();
  const started = performance.now();
  const answer = await service.request('POST', `/api/history/save?capture=${capture}&event=gala`, {
    body: photos[counter % photos.length], headers: { 'Content-Type': 'image/jpeg' },
  });
  if (answer.status !== 200) throw new Error(`save: ${answer.status} ${answer.text}`);
  return { id: `${capture}.jpg`, started };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const mb = (bytes) => (bytes / 1048576).toFixed(1);

try {
  // Saved → on the wall, at the wall's pace.
  {
    const { context, page } = await openPage(browser, service, '/slideshow?event=gala', { viewport: { width: 1920, height: 1080 } });
    await save();
    await page.waitForFunction(() => window.MireloSlideshow.shown !== '');
    const delays = [];
    for (let i = 0; i < latencyRuns; i++) {
      // Somewhere within the slide on screen.
      await new Promise((resolve) => setTimeout(resolve, 500 + ((i * 1700) % 5000)));
      const { id, started } = await save();
      await page.waitForFunction((shown) => window.MireloSlideshow.shown === shown, id, { polling: 20, timeout: 15000 });
      delays.push(performance.now() - started);
    }
    console.log(`slideshow: saved → on the wall: median ${median(delays).toFixed(0)} ms, worst ${Math.max(...delays).toFixed(0)} ms (${latencyRuns} photos, goal ≤ 3000 ms)`);
    await context.close();
  }

  // A night compressed.
  {
    const { context, page } = await openPage(browser, service, '/slideshow?event=gala&slide=1', { viewport: { width: 1920, height: 1080 } });
    const cdp = await context.newCDPSession(page);
    await cdp.send('HeapProfiler.enable');
    const sample = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      const { usedSize } = await cdp.send('Runtime.getHeapUsage');
      // The browser's processes are this program's children, as the service is.
      const service_ = new Set(tree(service.child.pid));
      const pids = tree(process.pid).filter((pid) => pid !== process.pid && !service_.has(pid));
      /** @type {Record<string, number>} */
      const parts = {};
      for (const pid of pids) parts[kindOf(pid)] = (parts[kindOf(pid)] || 0) + rss(pid);
      const renderer = Math.max(0, ...pids.filter((pid) => kindOf(pid) === 'renderer').map(rss));
      const total = pids.reduce((sum, pid) => sum + rss(pid), 0);
      const { changes, elements, items } = await page.evaluate(() => {
        const { changes, elements, items } = window.MireloSlideshow;
        return { changes, elements, items };
      });
      return { heap: usedSize, renderer, total, parts, service: rss(service.child.pid), changes, elements, items };
    };
    const saver = setInterval(() => { save().catch((error) => console.error(error.message)); }, 2000);
    const samples = [];
    const end = Date.now() + minutes * 60_000;
    await new Promise((resolve) => setTimeout(resolve, 60_000));
    samples.push(await sample());
    while (Date.now() < end) {
      await new Promise((resolve) => setTimeout(resolve, 30_000));
      samples.push(await sample());
    }
    clearInterval(saver);
    const first = samples[0];
    const last = samples.at(-1);
    const changes = last.changes - first.changes;
    // The least-squares slope over every sample, per change: the GPU process's and the
    // renderer's resident sizes swing by tens of MB between samples, which two ends would take
    // for growth.
    const perChange = (key) => {
      const n = samples.length;
      const mx = samples.reduce((sum, x) => sum + x.changes, 0) / n;
      const my = samples.reduce((sum, x) => sum + x[key], 0) / n;
      const sxx = samples.reduce((sum, x) => sum + (x.changes - mx) ** 2, 0);
      return sxx > 0 ? samples.reduce((sum, x) => sum + (x.changes - mx) * (x[key] - my), 0) / sxx : 0;
    };
    for (const s of samples)
      console.log(`slideshow:   changes ${s.changes}, photos ${s.items}, slide elements ${s.elements}, JS heap ${mb(s.heap)} MB, renderer RSS ${mb(s.renderer)} MB, browser RSS ${mb(s.total)} MB (${Object.entries(s.parts).map(([kind, bytes]) => `${kind} ${mb(bytes)}`).join(', ')}), service RSS ${mb(s.service)} MB`);
    console.log(`slideshow: compressed night: ${changes} changes in ${minutes - 1} min after the first; growth ` +
      `JS heap ${mb(last.heap - first.heap)} MB, renderer ${mb(last.renderer - first.renderer)} MB, browser ${mb(last.total - first.total)} MB, service ${mb(last.service - first.service)} MB`);
    console.log(`slideshow: projected to 8 h (${NIGHT_CHANGES} changes): JS heap ${mb(perChange('heap') * NIGHT_CHANGES)} MB, ` +
      `renderer RSS ${mb(perChange('renderer') * NIGHT_CHANGES)} MB, browser RSS ${mb(perChange('total') * NIGHT_CHANGES)} MB, ` +
      `service RSS ${mb(perChange('service') * NIGHT_CHANGES)} MB (goal < 50 MB)`);
    await context.close();
  }
} finally {
  await browser.close();
  await service.remove();
}
