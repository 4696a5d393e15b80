// The shooting page with a video device: chromium's fake capture device plays a video whose
// frames are two-coloured (left half, right half), a new pair every half second, so every shot
// can be told apart in the saved photo: which window holds which shot, and which way round.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { addCanvasPixels, connectVideoDevice, eventually, fakeCameraArgs, jpegSize, makeJPEG, openPage, pageSuite, paperPNG, screenshot, storedCount, y4mVideo } from '../support.mjs';

const pairs = [
  [[220, 30, 30], [30, 30, 220]], [[30, 200, 40], [230, 220, 40]], [[240, 130, 20], [20, 180, 200]],
  [[150, 40, 200], [40, 90, 40]], [[30, 30, 30], [230, 120, 170]], [[200, 200, 200], [120, 40, 10]],
  [[20, 120, 160], [210, 60, 120]], [[120, 120, 20], [60, 60, 160]],
].map(([left, right]) => ({ left, right }));

const videoDir = fs.mkdtempSync(path.join(os.tmpdir(), 'mirelo-video-'));
after(() => fs.rmSync(videoDir, { recursive: true, force: true }));
const file = path.join(videoDir, 'pairs.y4m');
fs.writeFileSync(file, y4mVideo(640, 480, pairs, 2));
const { service, browser } = await pageSuite({ browserArgs: fakeCameraArgs(file), routes: ['/api/preferences', '/api/history'] });

const text = (page, selector) => page.locator(selector).innerText();
const distance = (a, b) => Math.max(...a.map((value, i) => Math.abs(value - b[i])));
const near = (a, b, tolerance = 16) => distance(a, b) <= tolerance;

/** Left and right colour of the live video, or of shot `index`, sampled at a quarter in from each side. */
const halves = (page, index) => page.evaluate((index) => {
  const video = document.getElementById('video');
  const picture = index === null ? video : MireloCapture.picture(index);
  const { width, height } = index === null ? { width: video.videoWidth, height: video.videoHeight } : MireloCapture.size(index);
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext('2d');
  context.drawImage(picture, 0, 0);
  const at = (x) => [...context.getImageData(Math.floor(x), Math.floor(height / 2), 1, 1).data.slice(0, 3)];
  return [at(width / 4), at(width * 3 / 4)];
}, index);

/** Presses the shutter once the live picture differs from every colour in `taken`. */
async function shootNew(page, taken) {
  await eventually(async () => {
    const [left] = await halves(page, null);
    return taken.every((other) => distance(left, other[0]) > 40);
  }, 'a new picture', 20_000);
  const before = await page.evaluate(() => MireloCapture.state.shots);
  await page.locator('#shutter').click();
  return before;
}

/** RGB of the saved photo at paper pixels. */
const savedColours = (page, id, points) => page.evaluate(async ({ id, points }) => {
  const picture = await createImageBitmap(await (await fetch(`/api/history/image/${id}`)).blob());
  const canvas = document.createElement('canvas');
  canvas.width = picture.width;
  canvas.height = picture.height;
  const context = canvas.getContext('2d');
  context.drawImage(picture, 0, 0);
  return points.map(([x, y]) => [...context.getImageData(Math.floor(x), Math.floor(y), 1, 1).data.slice(0, 3)]);
}, { id, points });

const cases = [
  // Shot 2 of 3 retaken by clicking its window on the preview: only shot 2 changes.
  { name: 'retake of shot 2 by its window', paper: '三图示例', info: '3 个窗口 · 3 次拍摄', retake: { index: 1, by: 'click' } },
  // Two rows of three with the two-up control ticked: three shots, each in two windows.
  { name: 'two-up paper', paper: '横版上下双联', info: '6 个窗口 · 3 次拍摄' },
  // Mirrored after the shots were taken, and fitted whole: the halves swap, a white band appears.
  { name: 'mirror and contain, retake of shot 3 by choice', paper: '三图示例', info: '3 个窗口 · 3 次拍摄', mirror: true, fit: 'contain', retake: { index: 2, by: 'choice' } },
];

test('video device: shots, retake, two-up, mirror and contain end in the saved photo', async () => {
  const { context, page, errors } = await openPage(browser, service, '/standalone');
  await eventually(async () => (await text(page, '#slotInfo')).includes('个窗口'), 'paper ready');
  await page.locator('.otherSources summary').click();
  await page.locator('#scan').click();
  await eventually(async () => (await text(page, '#message')) === '检测到 1 个视频设备。佳能数据线请选择 USB 主按钮。', 'device found');
  await page.locator('#uvcConnect').click();
  await eventually(async () => (await page.locator('#cameraStatus').textContent()) === '视频设备 · 已连接', 'video live');
  assert.ok(await page.locator('#welcome').isHidden());

  for (const c of cases) {
    await page.locator(`#papers .paper[title="${c.paper}"]`).click();
    await eventually(async () => (await text(page, '#slotInfo')) === c.info && await page.locator('#shutter').isEnabled(), `${c.name}: paper`);
    if (c.fit) {
      await page.evaluate((fit) => {
        const select = document.getElementById('fitMode');
        select.value = fit;
        select.dispatchEvent(new Event('change'));
      }, c.fit);
    }
    const slots = await page.evaluate(() => MireloCapture.state.slots);
    const count = Math.max(...slots.map((slot) => slot.shotIndex)) + 1;
    const taken = [];
    for (let i = 0; i < count; i++) {
      await shootNew(page, taken);
      await eventually(async () => (await page.evaluate(() => MireloCapture.state.shots)) === i + 1, `${c.name}: shot ${i + 1}`);
      taken.push(await halves(page, i));
    }
    assert.equal(await text(page, '#progress'), '请确认成片', c.name);
    if (c === cases[0]) await screenshot(page, 'capture-video-review');

    if (c.retake) {
      const { index, by } = c.retake;
      if (by === 'click') {
        const slot = slots.find((s) => s.shotIndex === index);
        const box = await page.locator('#preview').boundingBox();
        const paper = await page.evaluate(() => { const { width, height } = MireloCapture.size('paper'); return { w: width, h: height }; });
        await page.mouse.click(box.x + (slot.x + slot.w / 2) / paper.w * box.width, box.y + (slot.y + slot.h / 2) / paper.h * box.height);
      } else {
        await page.locator('#chooseRetake').click();
        await page.locator('#slotChoices button', { hasText: `第 ${index + 1} 张` }).click();
      }
      assert.equal(await text(page, '#progress'), `补拍第 ${index + 1} 张`, `${c.name}: retaking`);
      assert.ok(await page.locator('#cancelRetake').isVisible());
      await shootNew(page, taken);
      await eventually(async () => (await text(page, '#progress')) === '请确认成片', `${c.name}: back to review`);
      const replaced = await halves(page, index);
      assert.ok(distance(replaced[0], taken[index][0]) > 40, `${c.name}: shot ${index + 1} replaced`);
      for (let i = 0; i < count; i++) {
        if (i !== index) assert.deepEqual(await halves(page, i), taken[i], `${c.name}: shot ${i + 1} kept`);
      }
      taken[index] = replaced;
    }
    if (c.mirror) await page.evaluate(() => document.getElementById('mirror').click());

    await page.locator('#confirmCapture').click();
    await eventually(async () => (await text(page, '#progress')) === '已保存', `${c.name}: saved`);
    const id = await page.evaluate(() => MireloCapture.state.archivePhotoId);
    // Each window, a quarter in from each side at mid height, shows its shot's halves; fitted
    // whole, the picture sits centred in a window taller than itself, white above and below.
    const points = slots.flatMap((s) => [[s.x + s.w / 4, s.y + s.h / 2], [s.x + s.w * 3 / 4, s.y + s.h / 2],
      [s.x + s.w / 2, s.y + 12], [s.x + s.w / 2, s.y + s.h - 12]]);
    const seen = await savedColours(page, id, points);
    slots.forEach((slot, i) => {
      const [left, right] = taken[slot.shotIndex];
      const [atLeft, atRight, atTop, atBottom] = seen.slice(i * 4, i * 4 + 4);
      const expected = c.mirror ? [right, left] : [left, right];
      assert.ok(near(atLeft, expected[0]) && near(atRight, expected[1]),
        `${c.name}: window ${i + 1} holds shot ${slot.shotIndex + 1} (${atLeft} ${atRight} vs ${expected.join(' ')})`);
      for (const edge of [atTop, atBottom]) {
        if (c.fit === 'contain') assert.ok(near(edge, [255, 255, 255], 6), `${c.name}: white bands in window ${i + 1} (${edge})`);
        else assert.ok(!near(edge, [255, 255, 255], 30), `${c.name}: window ${i + 1} filled to its edges (${edge})`);
      }
    });
    if (c === cases.at(-1)) await screenshot(page, 'capture-video-saved');
    await page.locator('#retake').click();
    await eventually(async () => (await page.evaluate(() => MireloCapture.state.shots)) === 0, `${c.name}: next group`);
  }
  if (await page.evaluate(() => MireloCapture.state.mirrored)) await page.evaluate(() => document.getElementById('mirror').click());
  assert.deepEqual(errors, []);
  await context.close();
});

test('a slow save: the result shows before the save answers, the next group starts meanwhile, both photos are saved once, in order', async () => {
  const { context, page, errors, dialogs } = await liveThreeWindows();
  const paperSize = await page.evaluate(() => MireloCapture.size('paper'));
  const before = new Set((await service.getJSON('/api/history')).body.map((entry) => entry.id));

  // The service's answers are held until released; each request is noted with its capture id.
  const sent = [];
  const sizes = [];
  const held = [];
  let holding = true;
  await page.route('**/api/history/save?*', async (route) => {
    sent.push(new URL(route.request().url()).searchParams.get('capture'));
    const { width, height } = jpegSize(route.request().postDataBuffer());
    sizes.push({ width, height });
    if (holding) held.push(route);
    else await route.continue();
  });

  const captures = [];
  for (let group = 0; group < 2; group++) {
    const taken = [];
    for (let i = 0; i < 3; i++) {
      await shootNew(page, taken);
      await eventually(async () => (await page.evaluate(() => MireloCapture.state.shots)) === i + 1, `group ${group + 1}: shot ${i + 1}`);
      taken.push(await halves(page, i));
    }
    await page.locator('#confirmCapture').click();
    // The result is shown while the save has not answered; the next group may start at once.
    await eventually(async () => (await text(page, '#progress')) === '正在保存…' &&
      await page.evaluate(() => MireloCapture.state.captureId !== ''), `group ${group + 1}: result shown`);
    const shown = await page.evaluate(() => {
      const { frozen, archivePhotoId, captureId } = MireloCapture.state;
      return { frozen, archivePhotoId, captureId };
    });
    assert.deepEqual({ ...shown, captureId: undefined }, { frozen: true, archivePhotoId: '', captureId: undefined });
    captures.push(shown.captureId);
    // The first save reaches the service and is held there; the second waits behind it.
    if (group === 0) await eventually(async () => held.length === 1, 'the first save sent');
    assert.equal(sent.length, 1, `group ${group + 1}: one save sent`);
    assert.ok(await page.locator('#retake').isEnabled());
    assert.equal(await page.locator('#retake').innerText(), '拍下一组');
    await page.locator('#retake').click();
    await eventually(async () => (await page.evaluate(() => MireloCapture.state.shots)) === 0, `group ${group + 1}: next group`);
  }
  // Starting the next group asked nothing: the photo being saved is not given up.
  assert.deepEqual(dialogs.messages, []);

  holding = false;
  await held[0].continue();
  await eventually(async () => {
    const ids = (await service.getJSON('/api/history')).body.map((entry) => entry.id).filter((id) => !before.has(id));
    return ids.length === 2;
  }, 'both photos saved');
  const ids = (await service.getJSON('/api/history')).body.map((entry) => entry.id).filter((id) => !before.has(id));
  assert.deepEqual(ids.sort(), captures.map((capture) => `${capture}.jpg`).sort());
  assert.deepEqual(sent, captures, 'each saved once, in the order of the groups');
  assert.deepEqual(sizes, [paperSize, paperSize], 'each saved at the paper\'s full size');
  assert.deepEqual(errors, []);
  await context.close();
});

/** Opens the page with the video device live and the three-window paper selected. */
async function liveThreeWindows() {
  const opened = await openPage(browser, service, '/standalone');
  const { page } = opened;
  await connectVideoDevice(page);
  await page.locator('#papers .paper[title="三图示例"]').click();
  await eventually(async () => (await text(page, '#slotInfo')) === '3 个窗口 · 3 次拍摄' && await page.locator('#shutter').isEnabled(), 'paper');
  return opened;
}

test('a page reloaded mid-group takes its shots back as they were taken and goes on with the next', async () => {
  const { context, page, errors } = await liveThreeWindows();
  const taken = [];
  for (let i = 0; i < 2; i++) {
    await shootNew(page, taken);
    await eventually(async () => (await page.evaluate(() => MireloCapture.state.shots)) === i + 1, `shot ${i + 1}`);
    taken.push(await halves(page, i));
  }
  // A copied picture is kept losslessly: the same pixels come back.
  const pixelsOf = (index) => page.evaluate(async (index) => {
    const shot = MireloCapture.picture(index);
    const canvas = document.createElement('canvas');
    canvas.width = shot.width;
    canvas.height = shot.height;
    const context = canvas.getContext('2d');
    context.drawImage(shot, 0, 0);
    const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
    let sum = 0;
    for (let i = 0; i < data.length; i++) sum = (sum * 31 + data[i]) % 1_000_000_007;
    return { width: canvas.width, height: canvas.height, sum };
  }, index);
  const before = [await pixelsOf(0), await pixelsOf(1)];
  await eventually(async () => (await storedCount(page, 'mirelo-group', 'shots')) === 2, 'both shots kept');

  await page.reload();
  await eventually(async () => (await text(page, '#notice')) === '已恢复上一组照片', 'shots restored');
  assert.deepEqual([await pixelsOf(0), await pixelsOf(1)], before);
  await connectVideoDevice(page);
  await eventually(async () => (await text(page, '#progress')) === '第 3 / 3 张', 'the third shot next');
  await shootNew(page, taken);
  await eventually(async () => (await text(page, '#progress')) === '请确认成片', 'review');
  assert.deepEqual([await halves(page, 0), await halves(page, 1)], taken);
  assert.deepEqual(errors, []);
  await context.close();
});

// Each row grades the same three shots (landscape, portrait, wide) on the three-window paper.
const finishCases = [
  { name: 'cover, no look', fit: 'cover' },
  { name: 'contain, no look', fit: 'contain' },
  { name: 'cover, mirrored, preset and tone', fit: 'cover', mirror: true, look: { preset: 'cinema', presetStrength: 70 }, tone: { exposure: 0.3, temperature: 25, tint: -15 } },
  { name: 'contain, preset and tone', fit: 'contain', look: { preset: 'mono-hard', presetStrength: 100 }, tone: { exposure: -0.2, temperature: 0, tint: 10 } },
  { name: 'cover, LUT with film texture at 80 %', fit: 'cover', lut: 'portra-160', texture: { grain: 5.5, halo: 27 }, strength: 80 },
  { name: 'contain, mirrored, black-and-white LUT with grain', fit: 'contain', mirror: true, lut: 'tri-x-400', texture: { grain: 9 }, strength: 100 },
  { name: 'cover, beauty on a found face, preset and LUT', fit: 'cover', look: { preset: 'sun', presetStrength: 60, smooth: 70, bright: 40, flush: 30 }, face: true, lut: 'portra-160', strength: 50 },
  { name: 'contain, mirrored, beauty on a found face', fit: 'contain', mirror: true, look: { smooth: 100, bright: 100, flush: 100 }, face: true },
];

test('the full-size photo made in the worker has the page\'s own pixels (±1) for each fit and look', async () => {
  const { context, page, errors } = await openPage(browser, service, '/standalone');
  await page.locator('#papers .paper[title="三图示例"]').click();
  await eventually(async () => (await text(page, '#slotInfo')) === '3 个窗口 · 3 次拍摄', 'paper');
  await page.evaluate(() => {
    // Shots with gradients and fine stripes, so that any difference in resampling shows.
    const shot = (width, height, seed) => {
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      const context = canvas.getContext('2d');
      const gradient = context.createLinearGradient(0, 0, width, height);
      gradient.addColorStop(0, `hsl(${seed * 120}, 70%, 30%)`);
      gradient.addColorStop(1, `hsl(${seed * 120 + 200}, 60%, 80%)`);
      context.fillStyle = gradient;
      context.fillRect(0, 0, width, height);
      context.fillStyle = '#e8b89a';
      context.beginPath();
      context.ellipse(width / 2, height / 2, width / 5, height / 4, 0, 0, Math.PI * 2);
      context.fill();
      for (let x = 0; x < width; x += 7) {
        context.fillStyle = `rgba(${(x * 13) % 255}, ${(x * 7) % 255}, 90, 0.35)`;
        context.fillRect(x, 0, 2, height);
      }
      return canvas;
    };
    const { state } = MireloCamera;
    state.shots = [shot(640, 480, 0), shot(480, 640, 1), shot(800, 450, 2)];
    state.shotFiles = [];
    MireloCamera.provide({
      facesFor: () => [{ face: { x: 0.3, y: 0.25, w: 0.4, h: 0.5 }, protect: [{ x: 0.38, y: 0.38, w: 0.24, h: 0.06 }] }],
    });
  });
  await addCanvasPixels(page);
  for (const c of finishCases) {
    const result = await page.evaluate(async (c) => {
      const { state, actions } = MireloCamera;
      const select = document.getElementById('fitMode');
      select.value = c.fit;
      state.mirrored = Boolean(c.mirror);
      state.look = { preset: 'original', presetStrength: 100, smooth: 0, bright: 0, flush: 0, ...c.look };
      state.preferences = { ...state.preferences, exposure: 0, temperature: 0, tint: 0, ...c.tone };
      state.filter = c.lut ? { id: c.lut, lut: await MireloLUT.loadHald(`/assets/luts/${c.lut}.png`), texture: c.texture || null } : null;
      state.lutStrength = c.strength ?? 100;
      const pixels = window.canvasPixels;
      const here = pixels((await actions.composeFinished('page')).picture);
      const there = pixels((await actions.composeFinished('worker')).picture);
      let worst = 0;
      let differing = 0;
      for (let i = 0; i < here.length; i++) {
        const difference = Math.abs(here[i] - there[i]);
        if (difference > worst) worst = difference;
        if (difference) differing++;
      }
      // How far the look moved the page's own photo from the ungraded one (0 for no look).
      state.look = { preset: 'original', presetStrength: 100, smooth: 0, bright: 0, flush: 0 };
      state.preferences = { ...state.preferences, exposure: 0, temperature: 0, tint: 0 };
      state.filter = null;
      const plain = pixels((await actions.composeFinished('page')).picture);
      let graded = 0;
      for (let i = 0; i < here.length; i++) graded = Math.max(graded, Math.abs(here[i] - plain[i]));
      return { same: here.length === there.length, worst, differing, graded };
    }, c);
    assert.ok(result.same, `${c.name}: same size`);
    assert.ok(result.worst <= 1, `${c.name}: worker and page differ by ${result.worst} (${result.differing} values)`);
    assert.equal(result.graded > 8, Boolean(c.look || c.lut), `${c.name}: the look shows (${result.graded})`);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('a large paper with looks: no main-thread task over 50 ms from the confirmation to the saved answer', async () => {
  const windows = [0, 1].flatMap((row) => [0, 1, 2].map((column) => ({ x: 150 + column * 1950, y: 250 + row * 1900, w: 1750, h: 1600 })));
  const still = makeJPEG(6000, 4000);
  const { context, page, errors } = await openPage(browser, service, '/standalone');
  await eventually(async () => (await text(page, '#slotInfo')).includes('个窗口'), 'paper ready');
  await page.route('**/test/still.jpg', (route) => route.fulfill({ status: 200, contentType: 'image/jpeg', body: still }));
  await page.setInputFiles('#paperFiles', { name: 'six.png', mimeType: 'image/png', buffer: paperPNG(6000, 4000, windows) });
  await eventually(async () => (await text(page, '#slotInfo')) === '6 个窗口 · 3 次拍摄', 'six windows', 180_000);
  await page.evaluate(async () => {
    const { state } = MireloCamera;
    // Decoded and kept as the page keeps a USB still.
    const bytes = await (await fetch('/test/still.jpg')).blob();
    const picture = await createImageBitmap(bytes);
    state.stills.set(picture, bytes);
    state.look = { preset: 'cinema', presetStrength: 80, smooth: 0, bright: 0, flush: 0 };
    state.filter = { id: 'portra-160', lut: await MireloLUT.loadHald('/assets/luts/portra-160.png'), texture: { grain: 5.5, halo: 27 } };
    state.lutStrength = 100;
    state.shots = [picture, picture, picture];
    state.shotFiles = [];
    document.getElementById('welcome').hidden = true;
    MireloCamera.updateActions();
    MireloCamera.render();
  });
  await eventually(async () => (await text(page, '#progress')) === '请确认成片', 'review');
  await page.evaluate(() => {
    window.longTasks = [];
    new PerformanceObserver((list) => window.longTasks.push(...list.getEntries())).observe({ type: 'longtask' });
    // The press itself composes and shows the result at screen size: that task is not the save's.
    document.getElementById('confirmCapture').addEventListener('click', () => { window.pressedAt = performance.now(); }, { capture: true });
    window.addEventListener('mirelo:photo-saved', () => { window.answeredAt = performance.now(); }, { capture: true });
  });
  await page.locator('#confirmCapture').click();
  await eventually(async () => (await text(page, '#progress')) === '已保存', 'saved', 120_000);
  const saved = await page.evaluate(() => MireloCapture.state.archivePhotoId);
  const bytes = (await service.get(`/api/history/image/${saved}`)).bytes;
  assert.ok(bytes.length > 1_000_000, `a full-size photo was saved (${bytes.length} bytes)`);
  // Before the press the review preview is composed from the shots on each repaint, and after the
  // answer the history is shown afresh: neither is the save's.
  const tasks = await page.evaluate(() => window.longTasks
    .filter((task) => task.startTime > window.pressedAt && task.startTime < window.answeredAt)
    .map((task) => Math.round(task.duration)));
  assert.deepEqual(tasks, [], 'tasks over 50 ms after the press (ms)');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a photo whose save has not answered when the page reloads is saved after the reload, once', async () => {
  const { context, page, errors } = await liveThreeWindows();
  const before = new Set((await service.getJSON('/api/history')).body.map((entry) => entry.id));
  const sent = [];
  let holding = true;
  await page.route('**/api/history/save?*', async (route) => {
    sent.push(new URL(route.request().url()).searchParams.get('capture'));
    // The first answer never comes: the page is reloaded while it waits.
    if (!holding) await route.continue();
  });
  const taken = [];
  for (let i = 0; i < 3; i++) {
    await shootNew(page, taken);
    await eventually(async () => (await page.evaluate(() => MireloCapture.state.shots)) === i + 1, `shot ${i + 1}`);
    taken.push(await halves(page, i));
  }
  await page.locator('#confirmCapture').click();
  await eventually(async () => sent.length === 1, 'the save sent');
  const kept = () => page.evaluate(() => new Promise((resolve) => {
    const request = indexedDB.open('mirelo-unsaved');
    request.onsuccess = () => {
      const db = request.result;
      if (!db.objectStoreNames.contains('photos')) return resolve([]);
      const all = db.transaction('photos').objectStore('photos').getAll();
      all.onsuccess = () => resolve(all.result.map((photo) => ({ capture: photo.capture, size: photo.bytes.size })));
    };
  }));
  await eventually(async () => (await kept()).length === 1, 'the photo kept in the browser');
  const [photo] = await kept();
  assert.equal(photo.capture, sent[0]);
  assert.ok(photo.size > 10_000);

  holding = false;
  await page.reload();
  await eventually(async () => (await service.getJSON('/api/history')).body.some((entry) => !before.has(entry.id)), 'saved after the reload');
  await eventually(async () => (await kept()).length === 0, 'no longer kept once answered');
  const added = (await service.getJSON('/api/history')).body.map((entry) => entry.id).filter((id) => !before.has(id));
  assert.deepEqual(added, [`${sent[0]}.jpg`]);
  assert.deepEqual(sent, [sent[0], sent[0]], 'sent once more, under the same capture id');
  // Another start finds nothing left to send.
  await page.reload();
  await eventually(async () => (await text(page, '#slotInfo')).includes('个窗口'), 'page ready again');
  assert.equal(sent.length, 2);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a video device that cannot be opened is named in the operator\'s words, not the engine\'s', async () => {
  const cases = [
    { what: 'WebKit without a webcam', name: 'OverconstrainedError', message: 'Invalid constraint', said: '没有找到视频设备' },
    { what: 'Chromium without a webcam', name: 'NotFoundError', message: 'Requested device not found', said: '没有找到视频设备' },
    { what: 'held by another program', name: 'NotReadableError', message: 'Could not start video source', said: '视频设备正被其他程序使用，请关闭后重试' },
  ];
  const { context, page, errors } = await openPage(browser, service, '/standalone');
  await eventually(async () => (await text(page, '#slotInfo')).includes('个窗口'), 'paper ready');
  await page.locator('.otherSources summary').click();
  for (const c of cases) {
    await page.evaluate(({ name, message }) => {
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException(message, name));
    }, c);
    await page.locator('#scan').click();
    await eventually(async () => (await text(page, '#message')) === c.said, c.what);
  }
  assert.deepEqual(errors, []);
  await context.close();
});
