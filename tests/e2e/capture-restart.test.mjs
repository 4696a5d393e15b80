// The shooting page when the service dies in the middle of a group: the service is killed after
// two of four USB stills and started again on its port and data folder, as the desktop shell does,
// and the page is reloaded for the new token. The group's shots come back, once, and the finished
// photo holds all four.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { eventually, openPage, pageSuite, paperPNG, pictureColours, screenshot, storedCount } from '../support.mjs';

// The fake camera counts its card's files across the service's restarts in this state file.
const cameraState = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-camera-state-'));
after(() => fs.rmSync(cameraState, { recursive: true, force: true }));
const { service, browser } = await pageSuite({ camera: true, env: { FAKE_CAMERA_STATE: path.join(cameraState, 'state') } });

const text = (page, selector) => page.locator(selector).innerText();
const RESTORED = '已恢复上一组照片';
// Four windows of the stills' ratio (3:2), so each holds its whole still, on a square paper (a
// landscape one with two rows of two would be taken for the same two shots twice).
const windows = [[40, 40], [660, 40], [40, 460], [660, 460]].map(([x, y]) => ({ x, y, w: 600, h: 400 }));
// Points of a picture as fractions of it, in four columns left and right of the digit in its
// middle. Each still's gradient is shifted by its own amount and wraps round at one column, where
// the photo's scaled-down copy blurs it: the points of one column may differ.
const fractions = [0.08, 0.22, 0.78, 0.92].flatMap((x) => [[x, 0.15], [x, 0.85]]);
// The stills of camera processes one id apart differ by 8 levels of red: a closer match is the same still.
const near = (a, b) => a.every((value, i) => Math.abs(value - b[i]) <= 5);
/** Whether two lists of colours at `fractions` agree but for one column at the most. */
const alike = (a, b) => a.filter((colour, i) => !near(colour, b[i])).length <= 2;

// The stills are 3000 × 2000; a shot is drawn at that size, restored or not.
const inShot = fractions.map(([fx, fy]) => [fx * 3000, fy * 2000]);
const inWindow = (box) => fractions.map(([fx, fy]) => [box.x + fx * box.w, box.y + fy * box.h]);

/** The shots the page keeps in the browser for its group. */
const keptShots = (page) => storedCount(page, 'mirelo-group', 'shots');

/** Takes the next USB still once the page is live and waiting for shot `next` of four. */
async function shoot(page, next) {
  await eventually(async () => (await text(page, '#progress')) === `第 ${next} / 4 张` && await page.locator('#shutter').isEnabled(), `ready for shot ${next}`, 60_000);
  await page.locator('#shutter').click();
  await eventually(async () => (await page.evaluate(() => MireloCapture.state.shots)) === next, `shot ${next}`, 60_000);
}

test('a service killed mid-group: after the reload the group\'s shots come back, once, and the photo holds all four', async () => {
  // The page of the killed service loses its requests until it is reloaded; a camera that has
  // just started again has no frame yet.
  const { context, page, errors, dialogs } = await openPage(browser, service, '/standalone?connect=usb', {
    storage: { 'mirelo-capture-delay': '0' },
    // The killed service cuts the news stream short, as it cuts every request under way.
    expectErrors: [/ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|ERR_CONNECTION_RESET|ERR_INCOMPLETE_CHUNKED_ENCODING|Failed to fetch/,
      / 503 .*\(\/api\/usb\/frame\)$/],
  });
  try {
    await eventually(async () => (await text(page, '#slotInfo')).includes('个窗口'), 'paper ready');
    await page.setInputFiles('#paperFiles', { name: 'four.png', mimeType: 'image/png', buffer: paperPNG(1300, 1300, windows) });
    await eventually(async () => (await text(page, '#slotInfo')) === '4 个窗口 · 4 次拍摄', 'four windows');

    await shoot(page, 1);
    await shoot(page, 2);
    const before = [await pictureColours(page, 0, inShot), await pictureColours(page, 1, inShot)];
    const filesBefore = await page.evaluate(() => [...MireloCapture.state.shotFiles]);
    assert.equal(filesBefore.filter(Boolean).length, 2);
    await eventually(async () => (await keptShots(page)) === 2, 'both shots kept in the browser');

    await service.restart('SIGKILL');
    await page.reload();
    await eventually(async () => (await text(page, '#notice')) === RESTORED, 'the restored group announced', 60_000);
    assert.equal(await page.evaluate(() => MireloCapture.state.shots), 2);
    assert.deepEqual(await page.evaluate(() => MireloCapture.state.shotFiles), filesBefore);
    await eventually(async () => (await text(page, '#progress')) === '第 3 / 4 张', 'going on with shot 3', 60_000);
    await screenshot(page, 'capture-restart-restored');
    for (const index of [0, 1]) {
      const now = await pictureColours(page, index, inShot);
      assert.ok(alike(now, before[index]), `shot ${index + 1} as it was taken (${now} vs ${before[index]})`);
    }

    await shoot(page, 3);
    await shoot(page, 4);
    await eventually(async () => (await text(page, '#progress')) === '请确认成片', 'review');
    const after = [await pictureColours(page, 2, inShot), await pictureColours(page, 3, inShot)];
    await page.locator('#confirmCapture').click();
    await eventually(async () => (await text(page, '#progress')) === '已保存', 'saved', 60_000);
    const { id, files } = await page.evaluate(() => ({ id: MireloCapture.state.archivePhotoId, files: MireloCapture.state.shotFiles }));
    // Each window of the photo holds its shot: the first two from before the restart.
    const expected = [...before, ...after];
    for (const [index, box] of windows.entries()) {
      const seen = await pictureColours(page, `/api/history/image/${id}`, inWindow(box));
      assert.ok(alike(seen, expected[index]), `window ${index + 1} holds shot ${index + 1} (${seen} vs ${expected[index]})`);
    }
    const originals = fs.readFileSync(path.join(service.dataDir, 'history', `${id}.camera`), 'utf8').trim().split('\n');
    assert.deepEqual(originals, files);
    assert.deepEqual(originals.slice(0, 2), filesBefore);
    assert.equal(new Set(originals).size, 4, 'four stills');
    await eventually(async () => (await keptShots(page)) === 0, 'the shots let go once the photo is safe');

    // A reload after the group ended brings nothing back; nor does one after a discarded group.
    for (const discard of [false, true]) {
      if (discard) {
        await shoot(page, 1);
        await eventually(async () => (await keptShots(page)) === 1, 'the new group\'s shot kept');
        await page.locator('#retake').click();
        await eventually(async () => (await page.evaluate(() => MireloCapture.state.shots)) === 0, 'group discarded');
        assert.deepEqual(dialogs.messages, ['重拍本组会放弃当前未保存的拍摄，继续吗？']);
        await eventually(async () => (await keptShots(page)) === 0, 'the discarded shots let go');
      }
      await page.reload();
      await eventually(async () => (await text(page, '#progress')) === '第 1 / 4 张', `live after the reload${discard ? ' (discarded)' : ''}`, 60_000);
      assert.equal(await page.evaluate(() => MireloCapture.state.shots), 0);
      assert.notEqual(await text(page, '#notice'), RESTORED);
    }
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
