// The shooting page with a USB camera: the service runs beside the fake camera tool, chromium
// drives the page from connection through countdown, still, composition and saving, and the
// tool's frames are stopped to see the page lose and regain (or give up) the live picture.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { addCanvasPixels, eventually, jpegSize, openPage, pageSuite, pictureColours, screenshot, sleep } from '../support.mjs';

const { service, browser } = await pageSuite({ camera: true, routes: ['/api/preferences', '/api/history'] });

const text = (page, selector) => page.locator(selector).innerText();
const pageState = (page, pick) => page.evaluate(pick);

/** Waits for the camera status line to read `status`. */
const cameraStatus = (page, status) => eventually(async () => (await page.evaluate(() =>
  document.getElementById('cameraStatus').textContent)) === status, `camera status ${status}`);

const near = (a, b, tolerance = 14) => a.every((value, i) => Math.abs(value - b[i]) <= tolerance);

test('USB: connect=usb goes live, a 3 s countdown takes a still, the photo is composed, saved once', async () => {
  const { context, page, errors } = await openPage(browser, service, '/standalone?connect=usb',
    { storage: { 'mirelo-capture-delay': '3' }, expectErrors: [/net::ERR_CONNECTION_RESET \(\/api\/history\/save\?/] });
  await cameraStatus(page, '佳能 USB · 已连接');
  assert.ok(await page.locator('#welcome').isHidden());
  // On a busy machine a frame may expire now and then; the next fresh one brings the picture back.
  await eventually(async () => {
    const live = await pageState(page, () => MireloCapture.size('live'));
    return live && live.width === 960 && live.height === 640;
  }, 'a 960 × 640 live frame');
  await eventually(async () => (await text(page, '#progress')) === '第 1 / 1 张', 'ready to shoot');
  await eventually(async () => (await page.locator('#readyCamera .pillState').innerText()) === '就绪', 'camera ready');
  await screenshot(page, 'capture-usb-live');

  // The first save's answer is lost on its way back; the service has stored the photo by then.
  let lost = 0;
  await page.route('**/api/history/save?*', async (route) => {
    await route.fetch();
    lost += 1;
    await route.abort('connectionreset');
  });
  await page.evaluate(() => {
    window.countdownSeen = [];
    new MutationObserver(() => window.countdownSeen.push(document.getElementById('countdownNumber').textContent))
      .observe(document.getElementById('countdownNumber'), { childList: true, characterData: true, subtree: true });
  });
  // A countdown that a lost frame cancels (as it must) is started again, at most ten times (a machine so
  // busy that a frame takes most of a second to arrive loses the picture now and then).
  for (let attempt = 1; ; attempt++) {
    await page.evaluate(() => { window.countdownSeen = []; });
    // The shutter does nothing while the held frame has just expired; it is pressed again then.
    await eventually(async () => {
      if (await page.locator('#shotCountdown').isVisible()) return true;
      await page.locator('#shutter').click({ timeout: 10_000 });
      await sleep(200);
      return page.locator('#shotCountdown').isVisible();
    }, 'countdown shown', 60_000);
    const progress = await text(page, '#progress');
    if (await page.locator('#shotCountdown').isVisible()) {
      assert.equal(progress, '第 1 张即将拍摄');
      assert.ok(await page.locator('#cancelCountdown').isVisible());
      // The numerals stand over the window being shot, where the guest looks.
      const [overlay, window] = await pageState(page, () => {
        const box = document.getElementById('preview').getBoundingClientRect();
        const paper = MireloCapture.size('paper');
        const slot = MireloCapture.state.slots.find((candidate) => candidate.shotIndex === 0);
        const x = box.width / paper.width;
        const y = box.height / paper.height;
        const shown = document.getElementById('countdownNumber').getBoundingClientRect();
        return [[shown.left + shown.width / 2, shown.top + shown.height / 2],
          [box.left + slot.x * x, box.top + slot.y * y, box.left + (slot.x + slot.w) * x, box.top + (slot.y + slot.h) * y]];
      });
      assert.ok(overlay[0] > window[0] && overlay[0] < window[2] && overlay[1] > window[1] && overlay[1] < window[3],
        `countdown at ${overlay} inside the window ${window}`);
      await screenshot(page, 'capture-usb-countdown');
    }
    await eventually(async () => ['尚未保存', '第 1 / 1 张', 'USB 画面中断'].includes(await text(page, '#progress')), 'the countdown to end', 60_000);
    if (await pageState(page, () => MireloCapture.state.frozen)) break;
    assert.equal(await text(page, '#notice'), '相机画面中断，倒计时已取消');
    assert.ok(attempt < 10, 'the live picture held for a whole countdown');
    await eventually(async () => (await text(page, '#progress')) === '第 1 / 1 张', 'live again');
  }
  await eventually(async () => (await text(page, '#progress')) === '尚未保存', 'the unsaved result', 60_000);
  // (the overlay's number is cleared when the countdown ends)
  assert.deepEqual((await pageState(page, () => window.countdownSeen)).filter(Boolean), ['3', '2', '1']);
  assert.ok(await page.locator('#shotCountdown').isHidden());
  // The camera's still (3000 × 2000), not the 960 × 640 live frame, became the shot.
  assert.deepEqual(await pageState(page, () => MireloCapture.size(0)), { width: 3000, height: 2000 });
  // It was shown from the service's screen copy; the photo below is composed from the still itself.
  assert.deepEqual(await pageState(page, () => [MireloCapture.picture(0).width, MireloCapture.picture(0).height]), [1500, 1000]);
  assert.equal(lost, 1);
  assert.match(await text(page, '#notice'), /^照片尚未保存：/);
  assert.ok(await page.locator('#retryArchive').isVisible());

  await page.unroute('**/api/history/save?*');
  await page.locator('#retryArchive').click();
  await eventually(async () => (await text(page, '#progress')) === '已保存', 'saved');
  assert.equal(await text(page, '#notice'), '照片已保存到拍摄历史。');
  const { captureId, id } = await pageState(page, () => ({ captureId: MireloCapture.state.captureId, id: MireloCapture.state.archivePhotoId }));
  assert.match(captureId, /^[0-9a-f]{32}$/);
  assert.equal(id, `${captureId}.jpg`);
  const history = (await service.getJSON('/api/history')).body;
  assert.deepEqual(history.map((entry) => entry.id), [id], 'one photo, under the capture id');
  // The still's original on the camera's card is named beside the photo.
  assert.match(fs.readFileSync(path.join(service.dataDir, 'history', `${id}.camera`), 'utf8'), /^\/store_00010001\/DCIM\/100CANON\/IMG_\d{4}\.JPG\n$/);
  const photo = await service.get(`/api/history/image/${id}`);
  assert.deepEqual((({ width, height }) => ({ width, height }))(jpegSize(photo.bytes)), { width: 1800, height: 1200 });

  // Composed under the paper: the paper's white margin, and the still in the window's centre.
  const [margin, centre] = await pictureColours(page, `/api/history/image/${id}`, [[20, 20], [55 + 1690 / 2, 55 + 990 / 2]]);
  assert.ok(near(margin, [255, 255, 255], 4), `paper margin ${margin}`);
  const [stillCentre] = await pictureColours(page, 0, [[1500, 1000]]);
  assert.ok(near(centre, stillCentre), `window centre ${centre} vs still ${stillCentre}`);
  // Composed here instead of in the worker, the photo is made from the still too, not the copy.
  await addCanvasPixels(page);
  const { worst, size } = await pageState(page, async () => {
    const pixels = window.canvasPixels;
    const here = (await MireloCamera.actions.composeFinished('page')).picture;
    const there = pixels((await MireloCamera.actions.composeFinished('worker')).picture);
    const mine = pixels(here);
    let most = 0;
    for (let i = 0; i < mine.length; i++) most = Math.max(most, Math.abs(mine[i] - there[i]));
    return { worst: most, size: [here.width, here.height] };
  });
  assert.deepEqual(size, [1800, 1200]);
  assert.ok(worst <= 1, `the page's own composition differs from the worker's by ${worst}`);
  for (const id of ['save', 'printCurrent', 'shareCurrent', 'retake']) assert.ok(await page.locator('#' + id).isVisible(), id);
  assert.ok(await page.locator('#shutter').isHidden());
  assert.equal(await page.locator('#retake').innerText(), '拍下一组');
  // Live view resumes after the still.
  await cameraStatus(page, '佳能 USB · 已连接');
  await screenshot(page, 'capture-usb-saved');
  assert.deepEqual(errors, []);
  await context.close();
});

test('USB: a gap in the frames interrupts the picture and recovers; a long one is found again without a click', async () => {
  const { context, page, errors } = await openPage(browser, service, '/standalone?connect=usb',
    { expectErrors: [/ 503 .*\(\/api\/usb\/frame\)$/] });
  await eventually(async () => (await text(page, '#progress')) === '第 1 / 1 张', 'live');
  const cases = [
    { name: 'short gap', gap: 2500, lost: false },
    // Past the service's stall limit: it ends the stopped tool and starts the camera again.
    { name: 'long gap', gap: 11_000, lost: true },
  ];
  for (const c of cases) {
    const [tool] = service.cameraProcesses().filter((entry) => entry.args.includes('--capture-movie'));
    assert.ok(tool, `${c.name}: the live-view tool runs`);
    await page.evaluate(() => {
      window.clicks = 0;
      for (const id of ['reconnect', 'usbConnect']) document.getElementById(id).addEventListener('click', () => { window.clicks += 1; });
    });
    process.kill(tool.pid, 'SIGSTOP');
    try {
      // Interrupted: the shutter is out of use and the pill says why.
      await eventually(async () => (await text(page, '#progress')) === 'USB 画面中断' &&
        await page.locator('#shutter').isDisabled() &&
        ['待连接', '已断开 · 重新连接中'].includes(await page.locator('#readyCamera .pillState').innerText()), `${c.name}: interruption shown`);
      if (c.lost) {
        await eventually(async () => (await page.locator('#readyCamera .pillState').innerText()) === '已断开 · 重新连接中', `${c.name}: loss shown`, 20_000);
        assert.ok(await page.locator('#welcome').isHidden());
        assert.equal(await pageState(page, () => MireloCapture.state.usbActive), true);
      } else {
        await sleep(c.gap);
      }
    } finally {
      try {
        process.kill(tool.pid, 'SIGCONT');
      } catch { /* ended by the service */ }
    }
    await eventually(async () => (await text(page, '#progress')) === '第 1 / 1 张', `${c.name}: live again`, 60_000);
    assert.equal(await pageState(page, () => window.clicks), 0, `${c.name}: without a click`);
    if (c.lost) assert.equal(await text(page, '#notice'), '相机已重新连接');
  }
  assert.deepEqual(errors, []);
  await context.close();
});

// The service's photo of a group of stills against the page's own composition of it, each
// encoded as JPEG 0.97 and read back alike: papers with whole and cut windows, both fits, the
// looks, a colour table, and a face (whose retouch the page makes: the worker's photo then).
const serviceCases = [
  { name: 'three windows, cover, no look', paper: '三图示例', fit: 'cover' },
  { name: 'three windows, contain, mirrored', paper: '三图示例', fit: 'contain', mirror: true },
  { name: 'three windows, cover, preset and tone', paper: '三图示例', fit: 'cover', look: { preset: 'cinema', presetStrength: 70 }, tone: { exposure: 0.3, temperature: 25, tint: -15 } },
  { name: 'three windows, contain, black-and-white preset', paper: '三图示例', fit: 'contain', look: { preset: 'mono-hard', presetStrength: 100 }, tone: { exposure: -0.2, tint: 10 } },
  { name: 'three windows, cover, mirrored, colour table at 80 %', paper: '三图示例', fit: 'cover', mirror: true, lut: 'portra-160', strength: 80 },
  { name: 'cut windows, cover, preset and colour table', paper: 'cut', fit: 'cover', look: { preset: 'sun', presetStrength: 60 }, lut: 'tri-x-400', strength: 100 },
  { name: 'cut windows, contain', paper: 'cut', fit: 'contain' },
  { name: 'three windows, cover, beauty on a found face', paper: '三图示例', fit: 'cover', look: { smooth: 70, bright: 40, flush: 30 }, face: true, worker: true },
];

test('USB: the service makes the photo of a group of its stills with the page\'s pixels (mean ≤ 1, none off by more than 6)', async () => {
  // The camera without the live view's frames, which a still in progress keeps waiting.
  const { context, page, errors } = await openPage(browser, service, '/standalone');
  await page.evaluate(() => Mirelo.request('/api/usb/start', { method: 'POST' }));
  // A paper of two windows with rounded corners, which cut their layers.
  await page.evaluate(async () => {
    const canvas = document.createElement('canvas');
    canvas.width = 1200;
    canvas.height = 800;
    const context = canvas.getContext('2d');
    context.fillStyle = '#f4efe6';
    context.fillRect(0, 0, 1200, 800);
    context.globalCompositeOperation = 'destination-out';
    for (const x of [60, 640]) {
      context.beginPath();
      context.roundRect(x, 80, 500, 640, 90);
      context.fill();
    }
    window.cutPaper = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
  });
  const cut = await page.evaluate(async () => new Uint8Array(await window.cutPaper.arrayBuffer()));
  let paper = '';
  for (const c of serviceCases) {
    if (c.paper !== paper) {
      if (c.paper === 'cut') {
        await page.setInputFiles('#paperFiles', { name: 'cut.png', mimeType: 'image/png', buffer: Buffer.from(Object.values(cut)) });
        await eventually(async () => (await text(page, '#slotInfo')) === '2 个窗口 · 2 次拍摄', 'cut paper', 60_000);
      } else {
        await page.locator(`#papers .paper[title="${c.paper}"]`).click();
        await eventually(async () => (await text(page, '#slotInfo')) === '3 个窗口 · 3 次拍摄', 'paper');
      }
      paper = c.paper;
      // The group's stills, taken through the service as the shutter takes them.
      await page.evaluate(async (count) => {
        const { state, actions } = MireloCamera;
        state.shots = [];
        for (let i = 0; i < count; i++) {
          const response = await Mirelo.request('/api/usb/still', { method: 'POST', as: 'response', cache: 'no-store' });
          const { picture, bytes } = await actions.receiveStill(response);
          state.stills.set(picture, bytes);
          state.shots.push(picture);
        }
        state.shotFiles = [];
      }, c.paper === 'cut' ? 2 : 3);
    }
    const result = await page.evaluate(async (c) => {
      const { state, actions } = MireloCamera;
      /** @type {HTMLSelectElement} */ (document.getElementById('fitMode')).value = c.fit;
      state.mirrored = Boolean(c.mirror);
      state.look = { preset: 'original', presetStrength: 100, smooth: 0, bright: 0, flush: 0, ...c.look };
      state.preferences = { ...state.preferences, exposure: 0, temperature: 0, tint: 0, ...c.tone };
      state.filter = c.lut ? { id: c.lut, lut: await MireloLUT.loadHald(`/assets/luts/${c.lut}.png`), texture: null } : null;
      state.lutStrength = c.strength ?? 100;
      MireloCamera.provide({
        facesFor: () => (c.face ? [{ face: { x: 0.3, y: 0.25, w: 0.4, h: 0.5 }, protect: [{ x: 0.38, y: 0.38, w: 0.24, h: 0.06 }] }] : []),
      });
      const read = async (blob) => {
        const bitmap = await createImageBitmap(blob);
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const context = canvas.getContext('2d');
        context.drawImage(bitmap, 0, 0);
        return context.getImageData(0, 0, bitmap.width, bitmap.height).data;
      };
      const encoded = (canvas) => new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.97));
      let refused = false;
      let made = null;
      try {
        made = await actions.composeFinished('service');
      } catch {
        refused = true;
        made = await actions.composeFinished('worker');
      }
      const service = await read((await made.jpeg) || await encoded(made.picture));
      const own = /** @type {HTMLCanvasElement} */ ((await actions.composeFinished('page')).picture);
      const mine = await read(await encoded(own));
      let worst = 0;
      let sum = 0;
      let count = 0;
      for (let i = 0; i < mine.length; i++) {
        if ((i & 3) === 3) continue;
        const difference = Math.abs(mine[i] - service[i]);
        worst = Math.max(worst, difference);
        sum += difference;
        count++;
      }
      return { same: mine.length === service.length, refused, worst, mean: sum / count };
    }, c);
    assert.ok(result.same, `${c.name}: same size`);
    assert.equal(result.refused, Boolean(c.worker), `${c.name}: made by ${result.refused ? 'the worker' : 'the service'}`);
    assert.ok(result.mean <= 1 && result.worst <= 6, `${c.name}: mean difference ${result.mean.toFixed(2)}, worst ${result.worst}`);
  }
  assert.deepEqual(errors, []);
  await context.close();
});
