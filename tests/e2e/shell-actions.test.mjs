// The shell's device actions as its pages call them: one real shell under Xvfb, driven through
// WebKitWebDriver, printing on a private cupsd, exporting into a folder the test names, drawing
// share QR codes and finding faces, every reply crossing the real script bridge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { PNG } from 'pngjs';
import { CupsServer } from '../cups.mjs';
import { BUILD_DIR, SIMULATOR_PORT, makeJPEG, putPhoto } from '../support.mjs';
import { base, listening, shellBinary, shellPort, startDriver, waitFor } from './shell-harness.mjs';

const photoName = '20260101-120000-ab.jpg';
const photo = makeJPEG(900, 600);
// A real portrait shipped by Debian (python3-imageio): one frontal face.
const portrait = '/usr/lib/python3/dist-packages/imageio/resources/images/astronaut.png';

let cups;
let exportFolder;
let driver;
let session;

// The workbench host this build shares links on.
const workbenchOrigin = (() => {
  const cache = fs.readFileSync(path.join(BUILD_DIR, 'CMakeCache.txt'), 'utf8');
  return /^MIRELO_WORKBENCH_ORIGIN:STRING=(.*)$/m.exec(cache)[1];
})();

/** Each link of `cases` ([url, valid]) is a square QR code that reads back to it, or is refused. */
async function drawsShareCodes(cases) {
  for (const [url, valid] of cases) {
    const reply = await session.post({ action: 'shareQRCode', url });
    if (!valid) {
      assert.deepEqual(reply, { error: '分享链接无效' }, url);
      continue;
    }
    assert.ok(reply.value?.png, `${url}: ${JSON.stringify(reply)}`);
    const png = Buffer.from(reply.value.png, 'base64');
    const image = PNG.sync.read(png);
    assert.equal(image.width, image.height, url);
    assert.equal(image.width % 8, 0, url);
    assert.equal(execFileSync('zbarimg', ['--raw', '-q', '-'], { input: png, encoding: 'utf8', stdio: 'pipe' }).trim(), url);
  }
}

function jpegOf(pngFile) {
  const { width, height, data } = PNG.sync.read(fs.readFileSync(pngFile));
  const pixels = Buffer.alloc(width * height * 3);
  for (let i = 0; i < width * height; i++) data.copy(pixels, i * 3, i * 4, i * 4 + 3);
  return execFileSync('cjpeg', ['-quality', '85'], { input: Buffer.concat([Buffer.from(`P6\n${width} ${height}\n255\n`), pixels]) });
}

before(async () => {
  assert.ok(fs.existsSync(shellBinary), `${shellBinary} is built`);
  assert.equal(await listening(shellPort), false,
    `port ${shellPort} is free for the shell's service (another shell running? configure -DMIRELO_SHELL_PORT)`);
  cups = await CupsServer.start();
  cups.addQueue('booth');
  cups.addQueue('paused');
  cups.pause('paused', 'paper out');
  exportFolder = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-export-'));
  driver = await startDriver({ env: { ...cups.env, MIRELO_EXPORT_FOLDER: exportFolder } });
  putPhoto(driver.dataDir, photoName, photo);
  session = await driver.startShell();
  await waitFor(() => session.url().then((url) => url === base), 'the home page in the web view');
});

after(async () => {
  if (session) await session.end().catch(() => {});
  await driver?.stop();
  await cups?.stop();
  if (exportFolder) fs.rmSync(exportFolder, { recursive: true, force: true });
});

test('prints a history photo on the scheduler the shell was started with and follows the job', async () => {
  assert.deepEqual(await session.post({ action: 'printers' }),
    { value: { available: false, printers: ['booth', 'paused'], selected: '' } });
  assert.deepEqual(await session.post({ action: 'setPrinter', name: 'booth' }), { value: { selected: 'booth' } });
  assert.match(fs.readFileSync(path.join(driver.home, 'config', 'Mirelo', 'desktop.ini'), 'utf8'), /^mirelo\.defaultPrinter=booth$/m);
  const options = await session.post({ action: 'printOptions' });
  assert.equal(options.value?.available, true, JSON.stringify(options));
  assert.ok(options.value.media.includes('4x6'), JSON.stringify(options.value.media));

  const printed = await session.post({ action: 'printPhoto', photoId: photoName, copies: 2, media: '4x6', scaling: 'fill' });
  assert.equal(printed.value?.printer, 'booth', JSON.stringify(printed));
  const { jobID } = printed.value;
  assert.match(jobID, /^booth-\d+$/);
  assert.ok(printed.value.job.includes(jobID), printed.value.job);
  assert.ok(cups.tool('lpstat', ['-W', 'all', '-o', 'booth']).includes(jobID), 'the scheduler knows the job');

  let status;
  await waitFor(async () => {
    status = await session.post({ action: 'printJobStatus', printer: 'booth', jobID });
    assert.ok(['queued', 'printing', 'ended'].includes(status.value?.state), JSON.stringify(status));
    return status.value.state === 'ended';
  }, 'the job to end', 30_000, 200);
  assert.deepEqual(status, { value: { jobState: 'completed', message: '已打印', state: 'ended' } });
  // Two copies of a 4 × 6 in page came out of the queue.
  const pages = cups.printedPages('booth');
  assert.equal(pages.length, 2);
  for (const page of pages) assert.deepEqual(page.points, [288, 432]);

  // A paused queue holds the job and says so; a bad request never reaches the scheduler.
  assert.deepEqual(await session.post({ action: 'setPrinter', name: 'paused' }), { value: { selected: 'paused' } });
  const held = await session.post({ action: 'printPhoto', photoId: photoName, copies: 1 });
  assert.match(held.value?.jobID ?? '', /^paused-\d+$/, JSON.stringify(held));
  assert.deepEqual(await session.post({ action: 'printJobStatus', printer: 'paused', jobID: held.value.jobID }),
    { value: { jobState: 'pending', message: '已暂停', state: 'error' } });
  const refused = [
    [{ photoId: '../x.jpg', copies: 1 }, '照片编号无效'],
    [{ photoId: photoName, copies: 11 }, '打印份数必须为 1–10 份'],
    [{ photoId: 'missing.jpg', copies: 1 }, '历史照片不存在或读取失败'],
  ];
  for (const [fields, error] of refused) {
    assert.deepEqual(await session.post({ action: 'printPhoto', ...fields }), { error }, JSON.stringify(fields));
  }
  assert.equal(cups.tool('lpstat', ['-W', 'all', '-o']).trim().split('\n').length, 2, 'two jobs in all');
});

test('exports into the folder named for automation, never over an existing file', async () => {
  const exported = path.join(exportFolder, `Mirelo-${photoName}`);
  assert.deepEqual(await session.post({ action: 'exportPhotos', photoIds: [photoName, 'missing.jpg'] }),
    { value: { exported: 1, failures: ['missing.jpg：历史照片不存在或读取失败'], skipped: 0 } });
  assert.deepEqual(fs.readFileSync(exported), photo);
  assert.deepEqual(await session.post({ action: 'exportPhotos', photoIds: [photoName] }),
    { value: { exported: 0, failures: [], skipped: 1 } });
  assert.deepEqual(fs.readdirSync(exportFolder), [`Mirelo-${photoName}`], 'no temporary file left');
  assert.deepEqual(await session.post({ action: 'exportPhotos', photoIds: ['a.png'] }),
    { error: '请选择需要导出的照片，单次最多20000张' });
});

test('draws share links as QR codes that read back to the exact link', async () => {
  const share = `${workbenchOrigin}/mirelo-client/cloud/s/`;
  const host = new URL(workbenchOrigin).host;
  const cases = [
    [`${share}${'q'.repeat(28)}/`, true],
    [`${share}Zz09_-${'k'.repeat(59)}/`, true],
    [`${share}${'q'.repeat(27)}/`, false],
    [`${share}${'q'.repeat(28)}`, false],
    [`${share.replace('https:', 'http:')}${'q'.repeat(28)}/`, false],
    [`${share.replace(host, `${host}:443`)}${'q'.repeat(28)}/`, false],
    [`https://example.org/mirelo-client/cloud/s/${'q'.repeat(28)}/`, false],
  ];
  await drawsShareCodes(cases);
});

test('finds the one face of a real portrait and its features inside it', async () => {
  const reply = await session.post({ action: 'faceLandmarks', jpeg: jpegOf(portrait).toString('base64') });
  assert.equal(reply.value?.length, 1, JSON.stringify(reply));
  const [{ face, protect }] = reply.value;
  // The astronaut's face lies in the upper middle of the picture.
  assert.ok(face.x > 0.25 && face.x + face.w < 0.75 && face.y + face.h < 0.6, JSON.stringify(face));
  assert.equal(protect.length, 6, 'eyes, brows, lips and nose');
  for (const box of protect) {
    assert.ok(box.x >= face.x && box.y >= face.y && box.x + box.w <= face.x + face.w && box.y + box.h <= face.y + face.h,
      `${JSON.stringify(box)} inside ${JSON.stringify(face)}`);
  }
  const others = [
    [Buffer.from('not a picture').toString('base64'), { value: [] }],
    ['not base64!', { error: '人脸检测画面无效' }],
    ['A'.repeat(700_004), { error: '人脸检测画面无效' }],
  ];
  for (const [jpeg, expected] of others) {
    assert.deepEqual(await session.post({ action: 'faceLandmarks', jpeg }), expected, jpeg.slice(0, 20));
  }
});

test('the shell built for the workbench simulator draws the simulator\'s share links and no others', {
  skip: process.env.MIRELO_SHELL_BINARY ? 'an installed shell has no simulator-bound twin' : false,
}, async () => {
  // One shell at a time holds the shell's port: this one ends the other first.
  await session?.end();
  session = null;
  await driver?.stop();
  driver = null;
  const simShell = path.join(path.dirname(shellBinary), 'Mirelo-sim');
  assert.ok(fs.existsSync(simShell), `${simShell} is built`);
  driver = await startDriver({ shell: simShell });
  session = await driver.startShell();
  await waitFor(() => session.url().then((url) => url === base), 'the home page in the web view');
  // The simulator's links name its host without the port, as the workbench's carry none.
  const token = 'S1m'.repeat(10);
  const cases = [
    [`https://127.0.0.1/mirelo-client/cloud/s/${token}/`, true],
    [`https://127.0.0.1:${SIMULATOR_PORT}/mirelo-client/cloud/s/${token}/`, false],
    [`${workbenchOrigin}/mirelo-client/cloud/s/${token}/`, false],
  ];
  await drawsShareCodes(cases);
});
