// The second screen: on an X server with two monitors side by side, the shell opens the current event's
// slideshow full screen on the monitor the booth's window is not on, keeps it there while the
// booth's page reloads, closes it when that monitor goes and brings it back when it returns.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { galaState, putPhoto } from '../support.mjs';
import { base, listening, savePng, screenshot, shellBinary, shellPort, startDriver, waitFor } from './shell-harness.mjs';

let driver;
let session;


/** A plain red JPEG of the right monitor's size, so that the wall is told by its colour. */
function redPhoto() {
  const header = Buffer.from('P6\n1280 900\n255\n');
  const pixels = Buffer.alloc(1280 * 900 * 3);
  for (let at = 0; at < pixels.length; at += 3) pixels[at] = 230;
  return execFileSync('cjpeg', ['-quality', '90'], { input: Buffer.concat([header, pixels]) });
}

before(async () => {
  assert.ok(fs.existsSync(shellBinary), `${shellBinary} is built`);
  assert.equal(await listening(shellPort), false, `port ${shellPort} is free for the shell's service`);
  driver = await startDriver({ twoMonitors: true });
  fs.mkdirSync(driver.dataDir, { recursive: true });
  fs.writeFileSync(path.join(driver.dataDir, 'state.json'), JSON.stringify(galaState()), { mode: 0o600 });
  putPhoto(driver.dataDir, `${'ab'.repeat(16)}.jpg`, redPhoto(), { event: 'gala' });
  // The operator chose the wall before, and last shot the gala.
  const config = path.join(driver.home, 'config', 'Mirelo');
  fs.mkdirSync(config, { recursive: true });
  fs.writeFileSync(path.join(config, 'desktop.ini'), '[Mirelo]\nmirelo.wall=true\nmirelo.lastEvent=gala\nmirelo.offlineEntry=true\n');
});

after(async () => {
  if (session) await session.end().catch(() => {});
  await driver?.stop();
});

const red = ([r, g, b]) => r > 180 && g < 70 && b < 70;
/** Whether the right monitor is covered by the wall's photo: its corners and its middle. */
async function wallShown() {
  const image = await screenshot(driver.display);
  const right = [[1284, 4], [2555, 4], [1284, 895], [2555, 895], [1920, 450]];
  return { image, right: right.every(([x, y]) => red(image.pixel(x, y))), left: red(image.pixel(600, 450)) };
}
const count = (pattern) => (driver.log.match(pattern) || []).length;
const OPENED = /mirelo: wall: on the monitor at 1280,0, 1280x900/g;
const CLOSED = /mirelo: wall: closed/g;

test('the wall opens full screen on the second monitor, outlives the page\'s reload, and follows the monitor out and back', async () => {
  session = await driver.startShell();
  await waitFor(() => count(OPENED) === 1, 'the wall on the right monitor');
  await waitFor(async () => (await wallShown()).right, 'the slideshow over the whole right monitor', 60_000);
  const shown = await wallShown();
  savePng(shown.image, 'shell-wall.png');
  assert.equal(shown.left, false, 'the booth\'s monitor shows the booth');

  // The booth's page reloads; the wall stays as it is.
  await waitFor(() => session.url().then((url) => url.startsWith(base)), 'the booth\'s page');
  await session.run('location.reload();');
  await waitFor(() => session.run('return document.readyState === "complete"').catch(() => false), 'reloaded');
  assert.equal((await wallShown()).right, true, 'the wall after the reload');
  assert.equal(count(OPENED), 1);
  assert.equal(count(CLOSED), 0);

  // Unplugged, it goes; plugged again, it comes back by itself.
  driver.plug(false);
  await waitFor(() => count(CLOSED) === 1, 'the wall closed with its monitor');
  assert.match(driver.log, /mirelo: wall: the menu offers 没有第二块屏幕/);
  await waitFor(async () => !(await wallShown()).right, 'nothing on the right');
  driver.plug(true);
  await waitFor(() => count(OPENED) === 2, 'the wall back on the right monitor');
  await waitFor(async () => (await wallShown()).right, 'the slideshow again', 60_000);
  assert.deepEqual(driver.log.match(/the menu offers \S+( · \S+)?/g),
    ['the menu offers 第二屏幕 · 幻灯片', 'the menu offers 没有第二块屏幕', 'the menu offers 第二屏幕 · 幻灯片']);
  assert.match(fs.readFileSync(path.join(driver.home, 'config', 'Mirelo', 'desktop.ini'), 'utf8'), /^mirelo\.wall=true$/m);
});
