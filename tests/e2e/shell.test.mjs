// The real desktop shell under Xvfb with its real service, driven through WebKitWebDriver: start-up
// with the splash, the script bridge and its sender checks, foreign content, quitting.
import { test, before, after } from 'node:test';
import { execFileSync } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {
  base, listening, processesOf, savePng, screenshot, serviceBinary, shellBinary, shellPort, sleep,
  startDriver, waitFor,
} from './shell-harness.mjs';

const serviceEnv = `MIRELO_PORT=${shellPort}`;
let driver;
let session;
let foreign;
const foreignHits = [];

// The splash's gradient around the window's centre (the window sits at the screen's top left).
function showsSplash(image) {
  const [red, green, blue] = image.pixel(590, 410);
  return blue > 180 && red < 150 && green < 100 && red > 40;
}

// Watches the screen while a shell starts; `frame` resolves with the first picture of the splash.
function watchSplash() {
  let watching = true;
  const frame = (async () => {
    const giveUp = Date.now() + 60000;
    while (watching && Date.now() < giveUp) {
      const image = await screenshot(driver.display).catch(() => null);
      if (image && showsSplash(image)) return image;
      await sleep(100);
    }
    return null;
  })();
  return { frame, stop() { watching = false; } };
}

// The window's frame (a few points at its left edge) follows the window's appearance.
const frameIsDark = (image) => image.pixel(2, 400).reduce((sum, c) => sum + c, 0) / 3 < 128;

before(async () => {
  assert.ok(fs.existsSync(shellBinary), `${shellBinary} is built`);
  assert.equal(await listening(shellPort), false,
    `port ${shellPort} is free for the shell's service (another shell running? configure -DMIRELO_SHELL_PORT)`);
  foreign = http.createServer((request, response) => {
    foreignHits.push(request.url);
    response.end('<p>foreign</p>');
  });
  await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
  driver = await startDriver();
});

after(async () => {
  if (session) await session.end().catch(() => {});
  await driver?.stop();
  foreign?.close();
});

test('starts its service, shows the splash, loads the home page and reveals it on homeReady', async () => {
  // Watch the screen while WebDriver starts the shell: the splash shows before any page does.
  const watcher = watchSplash();
  const started = Date.now();
  session = await driver.startShell();
  const sessionSeconds = (Date.now() - started) / 1000;
  await waitFor(() => session.url().then((url) => url === base), 'the home page in the web view');
  const splash = await watcher.frame;
  assert.ok(splash, 'the splash on screen');
  savePng(splash, 'shell-splash.png');
  assert.equal(frameIsDark(splash), false, 'a first start opens light');
  // White logo above the centre, the faint track below it.
  let white = 0;
  for (let x = 450; x < 730; x += 2) for (let y = 340; y < 408; y += 2) if (splash.pixel(x, y).every((c) => c > 240)) white++;
  assert.ok(white > 50, `the white logo is drawn (${white} white samples)`);

  assert.equal(processesOf(serviceBinary, serviceEnv).length, 1, 'one service runs for the shell');
  const log = path.join(driver.home, 'state', 'Mirelo', 'client-desktop.log');
  await waitFor(() => fs.existsSync(log) && fs.readFileSync(log, 'utf8').includes(`Mirelo client http://127.0.0.1:${shellPort}`),
    "the service's start-up line in client-desktop.log");

  // The real home page sends homeReady itself and defines MireloEntry; the placeholder does
  // neither, so the test stands in for it.
  const realHome = await session.run('return typeof window.MireloEntry?.reveal === "function"');
  if (!realHome) {
    await session.run('window.MireloEntry = { reveal() { window.revealedByShell = (window.revealedByShell || 0) + 1; } };');
    const first = await session.post({ action: 'homeReady' });
    assert.deepEqual(first, { value: { reveal: false } },
      `the splash still shows when the page says ready (session start took ${sessionSeconds} s of the 16 s start-up)`);
  }
  await waitFor(async () => (await session.post({ action: 'homeReady' })).value?.reveal === true, 'the splash to go');
  if (realHome) {
    assert.ok(await session.run('return document.querySelector(".reveal-entry") !== null'), 'the home page revealed itself');
  } else {
    await waitFor(() => session.run('return window.revealedByShell !== undefined'), 'window.MireloEntry.reveal() called');
    assert.equal(await session.run('return window.revealedByShell'), 1, 'revealed once');
  }
  // The page's entry animation takes 0.55 s; the web view's own picture is the one to look at.
  await sleep(1500);
  await session.saveScreenshot('shell-home.png');
});

test('answers the permission actions and refuses bad ones', async () => {
  const cases = [
    [{ action: 'fullscreenStatus' }, { value: { fullscreen: false } }],
    [{ action: 'status' }, { value: { allowed: true, camera: '已允许' } }],
    [{ action: 'request' }, { value: { allowed: true, camera: '已允许' } }],
    [{ action: 'appearance', dark: 'true' }, { error: '显示模式无效' }],
    [{ action: 'appearance' }, { error: '显示模式无效' }],
    [{ action: 'launchRockets' }, { error: '不支持的权限操作' }],
    [{ dark: true }, { error: '不允许的来源' }],
    ['status', { error: '不允许的来源' }],
  ];
  for (const [message, expected] of cases) {
    assert.deepEqual(await session.post(message), expected, JSON.stringify(message));
  }
  assert.equal(await session.run('return matchMedia("(prefers-color-scheme: dark)").matches'), false);
  assert.deepEqual(await session.post({ action: 'appearance', dark: true }), { value: { ok: true } });
  assert.match(fs.readFileSync(path.join(driver.home, 'config', 'Mirelo', 'desktop.ini'), 'utf8'), /^mirelo\.nightMode=true$/m);
  assert.equal(await session.run('return matchMedia("(prefers-color-scheme: dark)").matches'), true, 'the window turned dark');
});

test('refuses sub-frames, never loads foreign content and stays on 127.0.0.1', async () => {
  const foreignPort = foreign.address().port;
  // The service's pages may not be framed at all (X-Frame-Options), so same-origin frames are the
  // ones a page makes itself: srcdoc, about:blank and blob: documents.
  await session.run(`
    const blob = URL.createObjectURL(new Blob(["<p>blob frame</p>"], { type: "text/html" }));
    const frames = [["srcdoc", "srcdoc", "<p>frame</p>"], ["blank", "data-blank", ""], ["blob", "src", blob],
      ...arguments[0]];
    for (const [id, attribute, value] of frames) {
      const frame = document.createElement("iframe");
      frame.id = id;
      frame.setAttribute(attribute, value);
      document.body.append(frame);
    }`, [['foreign', 'src', `http://127.0.0.1:${foreignPort}/frame`],
    ['foreign-name', 'src', `http://localhost:${foreignPort}/frame`], ['localhost', 'src', `http://localhost:${shellPort}/`]]);
  await waitFor(() => session.run(`return ["srcdoc", "blob"].every((id) =>
      document.getElementById(id).contentDocument?.body?.textContent.includes("frame"))`), 'the same-origin frames');

  // Messages posted from inside each same-origin frame, and through a frame's window from the page.
  for (const index of [0, 1, 2]) {
    await session.frame(index);
    assert.deepEqual(await session.post({ action: 'status' }), { error: '不允许的来源' }, `frame ${index}`);
    await session.frame(null);
  }
  assert.deepEqual(await session.run(`
    return document.getElementById("blank").contentWindow.webkit.messageHandlers.permissions
      .postMessage({ action: "status" }).then(() => "answered", (error) => error.message);`), '不允许的来源');
  assert.deepEqual(await session.post({ action: 'status' }), { value: { allowed: true, camera: '已允许' } }, 'the page itself');

  await sleep(1500);
  assert.deepEqual(foreignHits, [], 'no request reached the foreign server');
  for (const id of ['foreign', 'foreign-name', 'localhost']) {
    assert.equal(await session.run(`try { return document.getElementById("${id}").contentWindow.location.href; } catch { return "cross-origin"; }`),
      'about:blank', `${id} frame stayed empty`);
  }

  // The page itself opened as localhost instead of 127.0.0.1: the navigation is dropped.
  await session.run(`location.href = "http://localhost:${shellPort}/";`);
  await sleep(1500);
  assert.equal(await session.url(), base);
  assert.deepEqual(await session.post({ action: 'fullscreenStatus' }), { value: { fullscreen: false } });
});

test('a control\'s title shows beside it on one line, and goes with the page', async () => {
  const pointer = (...args) => execFileSync('xdotool', args.map(String), { env: { ...process.env, DISPLAY: driver.display } });
  // The pages keep the dark window the test before chose (the next start opens dark).
  await session.run('localStorage.setItem("mirelo-window-theme", "dark"); location.href = arguments[0];', new URL('/standalone', base).href);
  await waitFor(() => session.run('return location.pathname === "/standalone" && document.readyState === "complete" && Boolean(document.getElementById("shellTip"))'),
    'the shooting page');
  // Where the page lies on the screen: a move in its middle tells.
  await session.run('window.seen = null; addEventListener("pointermove", (event) => { window.seen ??= [event.clientX, event.clientY]; });');
  pointer('mousemove', 700, 500);
  pointer('mousemove_relative', '--', 1, 0);
  const [x, y] = await waitFor(() => session.run('return window.seen'), 'the pointer in the page');
  const origin = { x: 701 - x, y: 500 - y };
  const back = await session.run('const box = document.getElementById("backButton").getBoundingClientRect(); return [box.x + box.width / 2, box.y + box.height / 2];');
  pointer('mousemove', Math.round(back[0] + origin.x), Math.round(back[1] + origin.y));
  pointer('mousemove_relative', '--', 1, 0);
  const tip = await waitFor(() => session.run(`const tip = document.getElementById("shellTip");
    if (!tip.matches(":popover-open")) return null;
    const box = tip.getBoundingClientRect();
    return { text: tip.textContent, width: box.width, height: box.height, lineHeight: parseFloat(getComputedStyle(tip).lineHeight),
      top: box.top, buttonBottom: document.getElementById("backButton").getBoundingClientRect().bottom };`), 'the tooltip');
  await session.saveScreenshot('shell-tooltip.png');
  assert.equal(tip.text, '返回');
  assert.ok(tip.height < 2 * tip.lineHeight, `one line: ${JSON.stringify(tip)}`);
  assert.ok(tip.width > tip.height, `not a column of characters: ${JSON.stringify(tip)}`);
  assert.ok(tip.top >= tip.buttonBottom, 'below the button');
  // The title stays for whoever reads it (tests, assistive tools).
  assert.equal(await session.run('return document.getElementById("backButton").title'), '返回');

  // Pressed, the control takes its tip away, and the next page has none.
  pointer('click', 1);
  await waitFor(() => session.run('return location.pathname === "/" && document.readyState === "complete"'), 'the home page');
  await sleep(1000);
  assert.equal(await session.run('return document.getElementById("shellTip")?.matches(":popover-open") ?? false'), false);
});

test('quitting terminates the service; the next start opens dark', async () => {
  const [service] = processesOf(serviceBinary, serviceEnv);
  assert.ok(service, 'the service runs');
  await session.end();
  session = null;
  await waitFor(() => processesOf(serviceBinary, serviceEnv).length === 0 && processesOf(fs.realpathSync(shellBinary)).length === 0,
    'the shell and its service to end');
  assert.equal(await listening(shellPort), false);

  // The window opens dark before any page can tell it its theme.
  const watcher = watchSplash();
  session = await driver.startShell();
  const splash = await watcher.frame;
  assert.ok(splash, 'the splash on screen');
  savePng(splash, 'shell-splash-dark.png');
  assert.equal(frameIsDark(splash), true, 'the next start opens dark');
  await session.end();
  session = null;
  await waitFor(() => processesOf(serviceBinary, serviceEnv).length === 0, 'the service to end');
});
