// Framed animations on the shooting page: a boomerang recorded by the service from the fake
// camera's live view, composed into both windows of a paper under the paper, saved as an MP4 with
// its poster, shown on the stage and in the gallery.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { eventually, openPage, pageSuite, paperPNG, pngDataURL, screenshot, sleep } from '../support.mjs';

const PAPER = [200, 40, 90];
const WIDTH = 600, HEIGHT = 400;
const WINDOWS = [{ x: 20, y: 20, w: 260, h: 360 }, { x: 320, y: 20, w: 260, h: 360 }];
const state = {
  events: [{
    id: 'gala', name: '春季晚会', date: '2025-03-09', version: '2025-03-09T00:00:00Z',
    papers: [{ id: 'duo', name: '双窗相纸', data: pngDataURL(paperPNG(WIDTH, HEIGHT, WINDOWS, PAPER)), version: 'v1' }],
  }],
  config: { server: '', token: '' },
  synced: '',
};
// Every run of the camera tool, to count the stills a stop-motion took.
const cameraLog = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-camera-log-')), 'camera.log');
const { service, browser } = await pageSuite({ camera: true, state, routes: ['/api/history'], env: { FAKE_CAMERA_LOG: cameraLog } });
const stills = () => (fs.existsSync(cameraLog) ? fs.readFileSync(cameraLog, 'utf8') : '').split('\n')
  .filter((line) => line.includes('--capture-image-and-download')).length;

/** What ffprobe says of an MP4's video stream. */
function probe(file) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-count_frames', '-select_streams', 'v:0', '-show_entries',
    'stream=codec_name,width,height,nb_read_frames', '-of', 'json', file], { encoding: 'utf8' });
  return JSON.parse(out).streams[0];
}

/** Frame `index` of an MP4 as RGB bytes. */
function frameOf(file, index) {
  return execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-vf', `select=eq(n\\,${index})`, '-frames:v', '1',
    '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 64 * 1024 * 1024 });
}

const pixel = (rgb, x, y) => [...rgb.subarray((y * WIDTH + x) * 3, (y * WIDTH + x) * 3 + 3)];
const distance = (a, b) => Math.max(...a.map((value, i) => Math.abs(value - b[i])));

test('boomerang on a paper with two windows: recorded, framed, saved as MP4, played on the stage and in the gallery', async () => {
  const { context, page, errors } = await openPage(browser, service, '/camera?event=gala&connect=usb', {
    storage: { 'mirelo-capture-delay': '0', 'mirelo-animation:duo': 'boomerang' },
  });
  try {
    await eventually(async () => (await page.locator('#readyCamera .pillState').innerText()) === '就绪', 'camera ready');
    await eventually(async () => (await page.evaluate(() => MireloCapture.state.slots.length)) === 2, 'two windows');
    assert.equal(await page.locator('#animationMode').inputValue(), 'boomerang', 'the paper keeps its mode');
    assert.ok(await page.locator('#animationControl').isVisible());
    // Before the shutter, the live picture fills both windows, as the frames will.
    // (A busy machine may let the held frame expire for a moment: the composition is asked again then.)
    await eventually(async () => {
      const live = await page.evaluate(() => {
        const canvas = MireloCapture.compose();
        const context = /** @type {CanvasRenderingContext2D} */ (canvas.getContext('2d'));
        return [[150, 200], [450, 200]].map(([x, y]) => [...context.getImageData(x, y, 1, 1).data.slice(0, 3)]);
      });
      return live.every((colour) => distance(colour, [231, 231, 225]) > 12 && distance(colour, PAPER) > 30);
    }, 'the live picture in both windows');
    // The shutter does nothing while a held frame has just expired on a busy machine: pressed again then.
    await eventually(async () => {
      if (!(await page.locator('#shutter').isDisabled())) await page.locator('#shutter').click({ timeout: 10_000 });
      await sleep(500);
      return page.evaluate(() => MireloCapture.state.working || MireloCapture.state.frozen) ||
        (await page.locator('#notice').innerText()) === '正在录制动图…';
    }, 'recording started', 60_000);
    await eventually(async () => page.evaluate(() => MireloCapture.state.frozen && MireloCapture.state.archivePhotoId !== ''),
      'the animation saved', 90_000);
    const id = await page.evaluate(() => MireloCapture.state.archivePhotoId);
    assert.match(id, /^[0-9a-f]{32}\.jpg$/);

    const listing = (await service.getJSON('/api/history')).body;
    assert.equal(listing.length, 1);
    assert.equal(listing[0].id, id);
    assert.equal(listing[0].media, id.replace(/\.jpg$/, '.mp4'));
    assert.equal(listing[0].eventId, 'gala');

    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-animation-'));
    const file = path.join(folder, 'boomerang.mp4');
    fs.copyFileSync(path.join(service.dataDir, 'history', listing[0].media), file);
    const stream = probe(file);
    assert.equal(stream.codec_name, 'h264');
    assert.equal(stream.width, WIDTH);
    assert.equal(stream.height, HEIGHT);
    // Three seconds of live view, at most 48 frames of it, forward and back without repeating its ends.
    const frames = Number(stream.nb_read_frames);
    assert.ok(frames >= 20 && frames <= 94 && frames % 2 === 0, `${frames} frames`);

    // The paper's pixels where it is opaque. H.264 keeps colour at half resolution in limited-range
    // YUV and quantises at CRF 23: on flat areas at least 8 px from any edge that stays within 10.
    for (const index of [0, Math.floor(frames / 2), frames - 1]) {
      const rgb = frameOf(file, index);
      assert.equal(rgb.length, WIDTH * HEIGHT * 3);
      for (const [x, y] of [[8, 8], [300, 200], [590, 390], [150, 392], [450, 10]]) {
        assert.ok(distance(pixel(rgb, x, y), PAPER) <= 10, `paper at ${x},${y} of frame ${index}: ${pixel(rgb, x, y)}`);
      }
      // The camera's picture in both windows, the same frame placed alike in each: not the paper,
      // not flat, and window by window the same pixels.
      const inside = [[60, 60], [150, 200], [240, 340], [100, 300]];
      const seen = inside.map(([x, y]) => pixel(rgb, x, y));
      assert.ok(seen.every((colour) => distance(colour, PAPER) > 30), `windows show the camera: ${seen}`);
      assert.ok(seen.some((colour) => distance(colour, seen[0]) > 20), `a picture, not a fill: ${seen}`);
      for (const [x, y] of inside) {
        assert.ok(distance(pixel(rgb, x, y), pixel(rgb, x + 300, y)) <= 12, `both windows alike at ${x},${y}`);
      }
    }
    // The poster is a frame of the animation: the paper's colour where it is opaque.
    const poster = execFileSync('djpeg', ['-pnm', path.join(service.dataDir, 'history', id)]);
    const pnm = poster.subarray(poster.length - WIDTH * HEIGHT * 3);
    assert.ok(distance(pixel(pnm, 300, 200), PAPER) <= 6);

    // The result plays on the stage, muted and looped.
    const stage = page.locator('#animationResult');
    await eventually(() => stage.isVisible(), 'the result shown');
    await eventually(() => stage.evaluate((video) => video.readyState >= 2 && !video.paused), 'the result playing', 30_000);
    assert.deepEqual(await stage.evaluate((video) => [video.muted, video.loop, video.playsInline]), [true, true, true]);
    assert.equal(await page.locator('#progress').innerText(), '已保存');
    await screenshot(page, 'capture-animation-result');

    // The gallery plays it inline too.
    await page.locator('#openHistory').click();
    const card = page.locator('#historyGrid video');
    await eventually(async () => (await card.count()) === 1, 'the card is a video');
    await eventually(() => card.evaluate((video) => video.readyState >= 2 && !video.paused && video.muted && video.loop),
      'the card playing', 30_000);
    await screenshot(page, 'capture-animation-gallery');
    fs.rmSync(folder, { recursive: true, force: true });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('stop-motion: three camera stills one after another, saved as three frames; a failed encode says so and keeps the booth shooting', async () => {
  const { context, page, errors } = await openPage(browser, service, '/camera?event=gala&connect=usb', {
    storage: { 'mirelo-capture-delay': '0', 'mirelo-animation:duo': 'stopmotion', 'mirelo-stop-motion-frames': '3' },
    expectErrors: [/animation: 动图生成失败，请再拍一次/, / 503 .*\(\/api\/history\/save-animation\?/],
  });
  try {
    await eventually(async () => (await page.locator('#readyCamera .pillState').innerText()) === '就绪', 'camera ready');
    assert.ok(await page.locator('#stopMotionControl').isVisible());
    const before = (await service.getJSON('/api/history')).body.length;
    // The first save fails as an encoder that gives up would make it fail.
    let refused = 0;
    await page.route('**/api/history/save-animation?*', async (route) => {
      if (refused++ > 0) return route.continue();
      await route.fulfill({ status: 503, contentType: 'application/json', body: '{"error":"动图生成失败，请再拍一次"}' });
    });
    const shoot = async () => {
      await eventually(async () => {
        if (!(await page.locator('#shutter').isDisabled())) await page.locator('#shutter').click({ timeout: 10_000 });
        await sleep(300);
        return page.locator('#shotCountdown').isVisible();
      }, 'the stop-motion under way', 60_000);
    };
    await shoot();
    await eventually(async () => (await page.locator('#notice').innerText()) === '动图生成失败，请再拍一次', 'the failure said', 60_000);
    assert.equal(await page.evaluate(() => MireloCapture.state.frozen), false);
    assert.equal((await service.getJSON('/api/history')).body.length, before, 'nothing kept');
    await eventually(async () => !(await page.locator('#shutter').isDisabled()), 'the shutter back');

    const taken = stills();
    await shoot();
    await eventually(async () => page.evaluate(() => MireloCapture.state.frozen && MireloCapture.state.archivePhotoId !== ''),
      'the stop-motion saved', 60_000);
    assert.equal(stills() - taken, 3, 'each picture a still of the camera');
    const id = await page.evaluate(() => MireloCapture.state.archivePhotoId);
    const row = (await service.getJSON('/api/history')).body.find((item) => item.id === id);
    assert.ok(row?.media, 'saved as an animation');
    const stream = probe(path.join(service.dataDir, 'history', row.media));
    assert.equal(stream.codec_name, 'h264');
    assert.equal(Number(stream.nb_read_frames), 3);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
