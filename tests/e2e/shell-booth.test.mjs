// The shell as guests meet it at a booth: real pointer clicks (XTest, through xdotool) on the top
// strip of the pages, with the shell logging under automation which widget each press landed on;
// a service that is killed and comes back; kiosk mode.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  base, listening, processesOf, serviceBinary, shellBinary, shellPort, savePng, screenshot, startDriver, waitFor,
} from './shell-harness.mjs';
import { eventually, galaState } from '../support.mjs';

// The band at the window's top left that the window's own buttons may use.
const band = { width: 82, height: 34 };

let driver;
let session;

before(async () => {
  assert.ok(fs.existsSync(shellBinary), `${shellBinary} is built`);
  assert.equal(await listening(shellPort), false, `port ${shellPort} is free for the shell's service`);
  driver = await startDriver();
  // One event, so that its shooting page opens.
  fs.mkdirSync(driver.dataDir, { recursive: true });
  fs.writeFileSync(path.join(driver.dataDir, 'state.json'), JSON.stringify(galaState()), { mode: 0o600 });
});

const shootingPage = '/camera?event=gala';

after(async () => {
  await endShell();
  await driver?.stop();
});

async function endShell() {
  if (session) await session.end().catch(() => {});
  session = null;
  origin = null;
  // The next shell's readiness probe must not be answered by this one's service on its way out:
  // its home page would then find nobody there and the start fail with an alert.
  await waitFor(async () => !(await listening(shellPort)), 'the service to let go of its port', 20_000);
}

// The presses the shell logged, in order: {x, y, target}.
function presses() {
  return [...driver.log.matchAll(/^mirelo: press (-?\d+),(-?\d+) on ([a-z -]+)$/gm)]
    .map(([, x, y, target]) => ({ x: Number(x), y: Number(y), target }));
}

// Where the window's own point 0,0 is on the screen (the window sits near its top left).
let origin = null;

function xdotool(...args) {
  execFileSync('xdotool', args.map(String), { env: { ...process.env, DISPLAY: driver.display } });
}

// One real click at a point of the window; resolves with the press the shell saw (in window
// points) and the page control that got it, if any.
async function click(x, y) {
  if (!origin) {
    // A harmless press in the middle of the page tells where the window is.
    const seen = presses().length;
    xdotool('mousemove', 600, 500, 'click', 1);
    await waitFor(() => presses().length > seen, 'the first press');
    const first = presses()[seen];
    origin = { x: 600 - first.x, y: 500 - first.y };
  }
  const seen = presses().length;
  await session.run('window.hits = [];');
  xdotool('mousemove', x + origin.x, y + origin.y, 'click', 1);
  await waitFor(() => presses().length > seen, `the shell to see the press at ${x},${y}`);
  const press = presses()[seen];
  const hits = await waitFor(async () => {
    const found = await session.run('return window.hits');
    return press.target !== 'page' || found.length > 0 ? found : null;
  }, `the page to see the press at ${x},${y}`);
  return { ...press, control: hits[0] ?? null };
}

// Loads `path`, waits until its script has run, and makes every click on it land harmlessly: the
// page records the control it hit and does nothing else.
async function open(path, ready) {
  await session.run(`location.href = arguments[0];`, new URL(path, base).href);
  await eventually(() => session.run(`return location.pathname + location.search === arguments[0] && document.readyState === "complete" && (${ready})`, path),
    `${path} to load`);
  await session.run(`
    window.hits = [];
    document.addEventListener("pointerdown", (event) => {
      window.hits.push(event.target.closest("a, button")?.id || event.target.closest("a, button")?.textContent.trim() || "");
    }, true);
    document.addEventListener("click", (event) => { event.preventDefault(); event.stopImmediatePropagation(); }, true);`);
}

// The page's visible controls that reach into the top strip, with their boxes in window points.
function topControls() {
  return session.run(`return [...document.querySelectorAll("a, button")]
    .filter((control) => control.getClientRects().length > 0 && getComputedStyle(control).visibility === "visible"
      && control.getBoundingClientRect().top < 86)
    .map((control) => { const box = control.getBoundingClientRect();
      return { name: control.id || control.textContent.trim(), left: box.left, top: box.top, right: box.right, bottom: box.bottom }; })`);
}

async function checkTopStrip(path, ready, fixed, minimum) {
  await open(path, ready);
  const controls = await topControls();
  assert.ok(controls.length >= minimum, `${path} has controls in the top strip: ${JSON.stringify(controls)}`);
  const rows = [];
  // Every control's top edge, as far left and right as its rounded corners allow, and its centre
  // land on the control itself.
  for (const box of controls) {
    const corner = Math.min(box.bottom - box.top, box.right - box.left) / 2;
    for (const [x, y] of [[box.left + corner, box.top + 2], [box.right - corner - 1, box.top + 2], [(box.left + box.right) / 2, (box.top + box.bottom) / 2]]) {
      rows.push({ x: Math.round(x), y: Math.round(y), expect: 'page', control: box.name });
    }
  }
  rows.push(...fixed);
  for (const row of rows) {
    const press = await click(row.x, row.y);
    const where = `${path} at ${row.x},${row.y}: ${JSON.stringify(press)}`;
    if (press.target.startsWith('window-button')) {
      assert.ok(press.x < band.width && press.y < band.height, `a window button outside its band, ${where}`);
    }
    assert.ok(press.target.startsWith(row.expect), `expected ${row.expect}, ${where}`);
    if (row.control) assert.equal(press.control, row.control, where);
  }
}

test('the top strip: page controls, window buttons only in their band, the drag area elsewhere', async () => {
  await endShell();
  session = await driver.startShell();
  await waitFor(() => session.url().then((url) => url === base), 'the home page');
  // The close button is left out: it would end the shell. Without a window manager minimising and
  // maximising change nothing.
  const buttons = [
    { x: 42, y: 17, expect: 'window-button minimize' },
    { x: 67, y: 17, expect: 'window-button maximize' },
    { x: 300, y: 10, expect: 'drag' },
    { x: 82, y: 10, expect: 'drag' },
    { x: 84, y: 30, expect: 'drag' },
  ];
  // The home page keeps the strip below the title band; the shooting page's header is dragged
  // between its controls.
  await checkTopStrip('/', 'document.querySelector(".reveal-entry") !== null',
    [...buttons, { x: 40, y: 50, expect: 'page' }, { x: 300, y: 60, expect: 'page' }], 0);
  await checkTopStrip(shootingPage, 'window.MireloUI !== undefined', [...buttons, { x: 300, y: 60, expect: 'drag' }], 2);
  await endShell();
});

test('a killed service comes back by itself and the shooting page answers again; six kills in a row name the log', async () => {
  const serviceEnv = `MIRELO_PORT=${shellPort}`;
  const log = path.join(driver.home, 'state', 'Mirelo', 'client-desktop.log');
  // A second start keeps the first one's log.
  for (let start = 0; start < 2; start++) {
    await endShell();
    session = await driver.startShell();
    await waitFor(() => session.url().then((url) => url === base), 'the home page');
  }
  assert.match(fs.readFileSync(`${log}.1`, 'utf8'), /Mirelo client http/, 'the previous log is kept as client-desktop.log.1');
  const previous = fs.readFileSync(`${log}.1`, 'utf8');

  await open(shootingPage, 'window.MireloUI !== undefined');
  await session.run('window.beforeKill = true;');
  const kill = async () => {
    const [pid] = await waitFor(async () => {
      const found = processesOf(serviceBinary, serviceEnv);
      return found.length === 1 && await listening(shellPort) ? found : null;
    }, 'one listening service');
    process.kill(pid, 'SIGKILL');
    await waitFor(() => !processesOf(serviceBinary, serviceEnv).includes(pid), 'the killed service to go');
  };
  await kill();
  await eventually(() => session.run(`return location.pathname === "/camera" && window.beforeKill === undefined && document.readyState === "complete"
      && fetch("/api/ready").then((answer) => answer.status, () => 0)`).then((status) => status === 204),
  'the shooting page, reloaded, to answer again', 5000);

  // Five tries within two minutes: the sixth end in a row is the last.
  for (let i = 0; i < 5; i++) await kill();
  const alert = await waitFor(() => /^mirelo: alert: (.*)$/m.exec(driver.log)?.[1], 'the alert');
  assert.ok(alert.includes(log), `the alert names the log: ${alert}`);
  assert.equal(fs.readFileSync(`${log}.1`, 'utf8'), previous, 'the previous log is untouched');
  const lines = fs.readFileSync(log, 'utf8');
  assert.equal(lines.match(/^---- Mirelo: the service ended \(signal 9\)/gm)?.length, 6, 'every end is in the log');
  assert.equal(processesOf(serviceBinary, serviceEnv).length, 0, 'no service is started after the last try');
  await endShell();
});

test('a booth starts where the operator left it: the dashboard when offline was chosen, in kiosk mode the last event\'s shooting page with its paper', async () => {
  const state = galaState();
  state.events[0].papers.push({ ...state.events[0].papers[0], id: 'p2', name: '第二张相纸' });
  fs.writeFileSync(path.join(driver.dataDir, 'state.json'), JSON.stringify(state), { mode: 0o600 });
  const settings = path.join(driver.home, 'config', 'Mirelo', 'desktop.ini');
  const pressedPaper = () => session.run('return document.querySelector("#papers .paper[aria-pressed=\\"true\\"]")?.title ?? null');

  await endShell();
  session = await driver.startShell();
  await waitFor(() => session.run('return document.querySelector(".reveal-entry") !== null && !document.getElementById("entryCard").inert'), 'the sign-in card');
  await session.run('document.getElementById("useOffline").click();');
  await waitFor(() => session.run('return !document.getElementById("dashboardScroll").hidden'), 'the dashboard');
  await waitFor(() => /offlineEntry=true/.test(fs.readFileSync(settings, 'utf8')), 'the choice in desktop.ini');
  await session.run('location.href = arguments[0];', new URL(shootingPage, base).href);
  await waitFor(() => session.run('return location.pathname === "/camera" && document.querySelectorAll("#papers .paper").length === 2 && MireloCapture.state.working === false').catch(() => false), 'the tray');
  await waitFor(async () => await pressedPaper() === '单窗相纸', 'the first paper shown');
  await session.run('document.querySelector(\'#papers .paper[title="第二张相纸"]\').click();');
  await waitFor(async () => await pressedPaper() === '第二张相纸', 'the second paper chosen');
  await waitFor(() => /lastEvent=gala/.test(fs.readFileSync(settings, 'utf8')) && /lastPaper=p2/.test(fs.readFileSync(settings, 'utf8')), 'the paper in desktop.ini');

  // A start in a window opens the dashboard, not the sign-in card.
  await endShell();
  session = await driver.startShell();
  await waitFor(() => session.url().then((url) => url === base), 'the home page');
  await waitFor(() => session.run('return !document.getElementById("dashboardScroll").hidden'), 'the dashboard again');
  assert.equal(await session.run('return document.getElementById("entryScreen").hidden'), true);

  await endShell();
  const logFrom = driver.log.length;
  session = await driver.startShell(['--kiosk']);
  await waitFor(() => driver.log.slice(logFrom).includes('mirelo: splash removed'), 'the splash to go');
  const opened = new URL(await session.url());
  assert.equal(opened.pathname, '/camera');
  assert.deepEqual([opened.searchParams.get('event'), opened.searchParams.get('paper')], ['gala', 'p2']);
  await waitFor(async () => await pressedPaper() === '第二张相纸', 'the shell\'s paper shown');
  assert.doesNotMatch(driver.log.slice(logFrom), /mirelo: alert/);
  await endShell();
  fs.writeFileSync(path.join(driver.dataDir, 'state.json'), JSON.stringify(galaState()), { mode: 0o600 });
});

test('kiosk mode: the shooting page edge to edge for guests, without the operator\'s controls; leaving takes the operator\'s PIN', async () => {
  await endShell();
  const settings = path.join(driver.home, 'config', 'Mirelo', 'desktop.ini');
  fs.rmSync(settings, { force: true });
  let logFrom = driver.log.length;
  const log = () => driver.log.slice(logFrom);
  const count = (text) => log().split(text).length - 1;
  const keys = (...names) => xdotool('key', '--delay', 60, ...names);

  // No event shot yet, no PIN: the kiosk opens the home page and asks for a PIN first.
  session = await driver.startShell(['--kiosk']);
  await waitFor(() => log().includes('mirelo: pin: 设置管理员 PIN'), 'the question for a new PIN');
  xdotool('type', '--delay', 60, '12');
  keys('Return');
  await waitFor(() => /^mirelo: pin: PIN 须为 4 到 12 位数字$/m.test(log()) || null, 'a short PIN refused');
  xdotool('type', '--delay', 60, '2468');
  keys('Return');
  await waitFor(() => log().includes('mirelo: pin: set'), 'the PIN set').catch((error) => {
    throw new Error(`${error.message}; the shell said:\n${log().slice(-3000)}`);
  });
  const stored = fs.readFileSync(settings, 'utf8');
  assert.match(stored, /pinHash=pbkdf2-sha256\$\d+\$[0-9a-f]{32}\$[0-9a-f]{64}$/m);
  assert.doesNotMatch(stored, /2468/);
  await waitFor(() => log().includes('mirelo: splash removed'), 'the splash to go');
  assert.equal(await session.url(), base);
  assert.deepEqual(await session.post({ action: 'fullscreenStatus' }), { value: { fullscreen: true } });
  // Without a session manager GTK cannot hold the inhibitor; then the request and its refusal show.
  assert.match(log(), /^mirelo: kiosk: idle and suspend (inhibited \(cookie [1-9]\d*\)|inhibit requested, refused by the session)$/m);

  // The first page of a window may close it by script; a kiosk refuses.
  await session.run('window.close();');
  await waitFor(() => log().includes('mirelo: kiosk: window.close() refused'), 'the refusal');
  assert.equal(await session.url(), base, 'the window is still there');

  // Full screen is the page edge to edge, also where no window manager sizes the window: no
  // window button is drawn or hit where the band was, and no frame is left around the page.
  await open(shootingPage, 'window.MireloUI !== undefined');
  await waitFor(() => session.run('return document.documentElement.classList.contains("isFullscreen")'), 'the page in full screen');
  await waitFor(() => session.run('return innerWidth === screen.width && innerHeight === screen.height'), 'the page as large as the screen');
  const { width, height } = await session.run('return { width: screen.width, height: screen.height }');
  for (const [x, y] of [[0, 0], [12, 12], [42, 17], [67, 17], [80, 30], [width - 1, 0], [0, height - 1], [width - 1, height - 1], [width / 2, height - 3]]) {
    const press = await click(x, y);
    assert.equal(press.target, 'page', `full screen at ${x},${y}: ${JSON.stringify(press)}`);
  }
  assert.deepEqual(origin, { x: 0, y: 0 }, 'the window at the screen\'s corner');
  // Text outside fields cannot be selected; fields still can.
  assert.deepEqual(await session.run(`return [getComputedStyle(document.getElementById("activityName")).webkitUserSelect,
    getComputedStyle(document.querySelector("input, textarea")).webkitUserSelect]`).then(([text, field]) => [text, field === 'none']),
  ['none', false]);

  // A guest has the shutter and nothing of the operator's, nor a way off the page.
  const shown = (ids) => session.run('return arguments[0].filter((id) => document.getElementById(id)?.getClientRects().length > 0)', ids);
  assert.deepEqual(await shown(['backButton', 'homeButton', 'settingsToggle', 'captureAccount', 'import', 'importActivity',
    'openPrintQueue', 'fullscreen', 'openHistory', 'save', 'printerStatus', 'animationControl', 'stopMotionControl']), []);
  assert.deepEqual(await shown(['shutter']), ['shutter']);
  savePng(await screenshot(driver.display), 'shell-kiosk-guest.png');
  // The page knows the screen is the guests' from the kiosk's style sheet: a lost camera is said in
  // the frame, and without one the guests are told to call for staff.
  assert.equal(await session.run('return MireloCamera.guestScreen()'), true);
  await session.run('MireloCapture.stage({ connected: false, liveImage: null, usbLink: "lost" });');
  assert.equal(await session.run('return document.getElementById("stageWords").textContent'), '相机重新连接中，请稍候');
  await session.run('MireloCapture.stage({ usbLink: "" });');
  assert.deepEqual(await shown(['prepareTemplate', 'message']), []);
  // Printing is the operator's to allow: not for guests unless 允许访客打印 is on.
  const printing = () => session.run('const button = document.getElementById("printCurrent"); button.hidden = false; const display = getComputedStyle(button).display; button.hidden = true; return display !== "none";');
  assert.equal(await printing(), false, 'printing for guests while not allowed');
  await session.run('location.href = "/?account=login";');
  await waitFor(() => log().includes('mirelo: kiosk: leaving the shooting page refused'), 'leaving refused');
  assert.equal(await session.url(), new URL(shootingPage, base).href);

  // Every way out asks for the PIN; Tab then Enter does not close the booth.
  const ways = [
    ['Ctrl+Q', () => keys('ctrl+q')],
    ['Alt+F4', () => keys('alt+F4')],
    ['a long press on the top edge', async () => {
      const asked = count('mirelo: pin: 请输入管理员 PIN');
      xdotool('mousemove', 300, 8, 'mousedown', 1);
      await waitFor(() => count('mirelo: pin: 请输入管理员 PIN') > asked, 'the long press to ask');
      xdotool('mouseup', 1);
    }],
  ];
  for (const [way, press] of ways) {
    const asked = count('mirelo: pin: 请输入管理员 PIN');
    const cancelled = count('mirelo: pin: cancelled');
    xdotool('mousemove', 600, 500);
    await press();
    await waitFor(() => count('mirelo: pin: 请输入管理员 PIN') > asked, `${way}: the question`);
    // The question says what closing would cut short, as the page tells it.
    assert.match(log(), /^mirelo: pin: 请输入管理员 PIN 当前没有进行中的倒计时、打印或上传。$/m, way);
    keys('Tab', 'Return');
    keys('Escape');
    await waitFor(() => count('mirelo: pin: cancelled') > cancelled, `${way}: the question closed`);
    assert.equal(processesOf(fs.realpathSync(shellBinary), `HOME=${driver.home}`).length, 1, `${way}: the shell still runs`);
    assert.doesNotMatch(log(), /mirelo: pin: accepted/, way);
  }

  // Five wrong PINs lock the question; then even the right one is refused.
  keys('ctrl+q');
  await waitFor(() => count('mirelo: pin: 请输入管理员 PIN') > ways.length, 'the question');
  for (let i = 1; i <= 6; i++) {
    const refused = count('mirelo: pin: PIN 错误') + count('mirelo: pin: 已锁定，请一分钟后再试');
    xdotool('type', '--delay', 60, i === 6 ? '2468' : '1111');
    keys('Return');
    await waitFor(() => count('mirelo: pin: PIN 错误') + count('mirelo: pin: 已锁定，请一分钟后再试') > refused, `answer ${i}`);
  }
  assert.equal(count('mirelo: pin: PIN 错误'), 4);
  assert.equal(count('mirelo: pin: 已锁定，请一分钟后再试'), 2);
  assert.doesNotMatch(log(), /mirelo: pin: accepted/);
  keys('Escape');
  await waitFor(() => count('mirelo: pin: cancelled') > ways.length, 'the question closed');

  // A new start (the lock is over with it): the right PIN closes the booth.
  await endShell();
  fs.appendFileSync(settings, 'mirelo.guestPrinting=true\n');
  logFrom = driver.log.length;
  session = await driver.startShell(['--kiosk']);
  await waitFor(() => log().includes('mirelo: splash removed'), 'the splash to go');
  assert.equal(new URL(await session.url()).pathname, '/camera', 'the last event\'s shooting page');
  assert.doesNotMatch(log(), /设置管理员 PIN/, 'a PIN is set');
  assert.equal(await printing(), true, 'printing for guests once allowed');
  xdotool('mousemove', 600, 500);
  keys('ctrl+q');
  await waitFor(() => log().includes('mirelo: pin: 请输入管理员 PIN'), 'the question');
  xdotool('type', '--delay', 60, '2468');
  keys('Return');
  await waitFor(() => log().includes('mirelo: pin: accepted'), 'the PIN accepted');
  await waitFor(() => processesOf(fs.realpathSync(shellBinary), `HOME=${driver.home}`).length === 0, 'the shell to quit');
  session = null;
  origin = null;
});
