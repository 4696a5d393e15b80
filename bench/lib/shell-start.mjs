// Cold start of the shell (a fresh user folder every run) under Xvfb, timed from the screen: the
// splash appears, its bar passes the "home page loaded" mark, then the home page shows its card
// (the splash gone and the page revealed). Each round starts the shell and a bare GTK 4 +
// WebKitGTK window loading a local page (bench-bare-window), in turns so that neither always goes
// first; what is printed is the median of 7 rounds, and the median of each round's ratio of the
// shell to the bare window. Three ways to draw: as shipped (GSK_RENDERER unset: the shell picks
// its renderer, the bare window takes GTK's default), cairo, and GL, both sides alike. Also the
// peak resident memory of the shell with its web processes (the service not counted), read once
// from their high-water marks after the reveal, so that no process scan slows the timed polls.
// Goals: the splash within 0.4 × the bare window, the home page revealed within 1.3 ×.
// bench/55-shell.sh runs it pinned to two cores (taskset -c 0,1), as the figures are quoted.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const { startXvfb, screenshot, shellBinary, serviceBinary, listening, shellPort, sleep, removeShellHome } =
  await import('../../tests/e2e/shell-harness.mjs');

const { BUILD_DIR: buildDir } = await import('../../tests/support.mjs');
const runs = Number(process.env.MIRELO_BENCH_RUNS || 7);
const bareBinary = path.join(buildDir, 'bench', 'bench-bare-window');
// The splash of a 1180 × 820 window at the screen's top left: the track spans x 495–685 at y 448–452.
const trackLeft = 495, trackWidth = 190, trackY = 450;

function splashState(image) {
  const end = image.pixel(trackLeft + trackWidth - 2, trackY);
  const purple = ([r, g, b]) => b > 150 && r < 200 && g < 170 && b > r && r > g;
  const white = ([r, g, b]) => r > 235 && g > 235 && b > 235;
  if (!purple(end) && !white(end)) return { shown: false };
  if (!purple(image.pixel(590, 300))) return { shown: false };
  let bar = 0;
  while (bar < trackWidth && white(image.pixel(trackLeft + bar, trackY))) bar++;
  return { shown: true, progress: bar / trackWidth };
}

function descendants(root) {
  const children = new Map();
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(pid));
    } catch { /* gone */ }
  }
  const all = [];
  const visit = (pid) => { all.push(pid); for (const child of children.get(pid) || []) visit(child); };
  visit(root);
  return all;
}

function peakKilobytes(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/exe`) === serviceBinary) continue;
      const hwm = fs.readFileSync(`/proc/${pid}/status`, 'latin1').match(/^VmHWM:\s+(\d+) kB/m);
      if (hwm) total += Number(hwm[1]);
    } catch { /* gone */ }
  }
  return total;
}

async function once(display, renderer) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-bench-shell-'));
  const env = {
    ...process.env, DISPLAY: display, HOME: home, NO_AT_BRIDGE: '1',
    XDG_CONFIG_HOME: path.join(home, 'config'), XDG_STATE_HOME: path.join(home, 'state'),
    XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache'),
  };
  if (renderer) env.GSK_RENDERER = renderer; else delete env.GSK_RENDERER;
  // The single-instance lock then lives in the run's own folder.
  delete env.XDG_RUNTIME_DIR;
  const started = performance.now();
  const shell = spawn(shellBinary, [], { env, stdio: 'ignore' });
  let seen = false, splash = null, loaded = null, revealed = null, peak = 0;
  while (performance.now() - started < 20000) {
    const image = await screenshot(display).catch(() => null);
    const now = (performance.now() - started) / 1000;
    if (!image) continue;
    const state = splashState(image);
    if (state.shown) {
      if (!seen) splash = now;
      seen = true;
      if (loaded === null && state.progress >= 0.9) loaded = now;
    } else if (seen) {
      revealed = now;
      break;
    }
    // A home page that never says it is ready keeps the splash: stop a while after it loaded.
    if (loaded !== null && now - loaded > 3) break;
  }
  await sleep(300);
  // VmHWM is each process's own peak, so one reading at the end covers the whole start.
  peak = peakKilobytes(descendants(shell.pid));
  shell.kill('SIGTERM');
  await new Promise((resolve) => (shell.exitCode !== null ? resolve() : shell.once('exit', resolve)));
  await removeShellHome(home);
  return { splash, loaded, revealed, peak };
}

// The bare window's page fills it with one colour; it counts as shown once the window's centre has it.
const barePage = path.join(os.tmpdir(), `mirelo-bench-bare-${process.pid}.html`);
fs.writeFileSync(barePage, '<!doctype html><html><body style="margin:0;background:rgb(20,200,90)"><p>bare</p></body></html>');

async function bare(display, renderer) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-bench-bare-'));
  const env = {
    ...process.env, DISPLAY: display, HOME: home, NO_AT_BRIDGE: '1',
    XDG_CONFIG_HOME: path.join(home, 'config'), XDG_STATE_HOME: path.join(home, 'state'),
    XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache'),
  };
  if (renderer) env.GSK_RENDERER = renderer; else delete env.GSK_RENDERER;
  const started = performance.now();
  const window = spawn(bareBinary, [barePage], { env, stdio: 'ignore' });
  let shown = null;
  while (performance.now() - started < 20000) {
    const image = await screenshot(display).catch(() => null);
    if (!image) continue;
    const [r, g, b] = image.pixel(590, 410);
    if (r < 40 && g > 180 && b > 70 && b < 110) {
      shown = (performance.now() - started) / 1000;
      break;
    }
  }
  window.kill('SIGTERM');
  await new Promise((resolve) => (window.exitCode !== null ? resolve() : window.once('exit', resolve)));
  await removeShellHome(home);
  return shown;
}

const median = (values) => {
  const sorted = values.filter((v) => v !== null).sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : null;
};

if (await listening(shellPort)) {
  console.log(`port ${shellPort} is taken; no shell benchmark`);
  process.exit(0);
}
const xvfb = await startXvfb();
try {
  for (const renderer of [undefined, 'cairo', 'gl']) {
    const results = [];
    const bareResults = [];
    for (let i = 0; i < runs; i++) {
      if (i % 2 === 0) {
        results.push(await once(xvfb.display, renderer));
        bareResults.push(await bare(xvfb.display, renderer));
      } else {
        bareResults.push(await bare(xvfb.display, renderer));
        results.push(await once(xvfb.display, renderer));
      }
    }
    if (process.env.MIRELO_BENCH_VERBOSE) console.log(results, bareResults);
    const name = renderer ? `GSK_RENDERER=${renderer}` : 'as shipped (GSK_RENDERER unset)';
    const splash = median(results.map((r) => r.splash));
    const loaded = median(results.map((r) => r.loaded));
    const revealed = median(results.map((r) => r.revealed));
    const bareShown = median(bareResults);
    const peak = Math.max(...results.map((r) => r.peak));
    const ratioOf = (key) => median(results.map((r, i) => (r[key] === null || !bareResults[i] ? null : r[key] / bareResults[i])));
    const seconds = (value) => (value === null ? 'never' : `${value.toFixed(2)} s`);
    const ratio = (value, goal) => (value === null ? '' : `, ${value.toFixed(2)} × the bare window (goal ≤ ${goal} ×)`);
    console.log(`shell cold start, ${name}, ${runs} rounds, medians:`);
    console.log(`  bare GTK 4 + WebKitGTK window, local page shown: ${seconds(bareShown)}`);
    console.log(`  splash visible: ${seconds(splash)}${ratio(ratioOf('splash'), 0.4)}`);
    console.log(`  home page loaded (bar at 0.93): ${loaded === null ? 'not seen before the reveal' : seconds(loaded)}`);
    console.log(`  home page revealed (its card shown): ${revealed === null
      ? 'not seen within 20 s' : `${seconds(revealed)}${ratio(ratioOf('revealed'), 1.3)}`}`);
    console.log(`  peak RSS, shell and web processes: ${(peak / 1024).toFixed(0)} MiB`);
  }
} finally {
  await xvfb.stop();
  fs.rmSync(barePage, { force: true });
}
