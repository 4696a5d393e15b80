// The look panels of the shooting page: grade sliders stored as capture preferences, filters
// (presets, built-in film LUTs, imported .cube files) and the beauty retouch's face requests.
// The live picture is a known test picture set into the page's state, as a USB frame would be.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { OUTPUT_DIR, eventually, openPage, pageSuite, screenshot, sleep } from '../support.mjs';

const MireloLooks = createRequire(import.meta.url)('../../service/web/looks.js');
const PORTRAIT = '/usr/lib/python3/dist-packages/imageio/resources/images/astronaut.png';
const COLOUR = [200, 150, 120];

const { service, browser } = await pageSuite({ routes: ['/api/preferences', '/assets/luts/portra-160.png'] });

/** Waits for the paper, then shows a picture (one colour, or an image address) as the live frame. */
async function showPicture(page, picture = COLOUR) {
  await page.waitForFunction(() => document.getElementById('slotInfo').textContent.includes('个窗口'));
  await page.evaluate(async (picture) => {
    const canvas = document.createElement('canvas');
    const context = canvas.getContext('2d');
    if (typeof picture === 'string') {
      const image = new Image();
      image.src = picture;
      await image.decode();
      canvas.width = image.naturalWidth;
      canvas.height = image.naturalHeight;
      context.drawImage(image, 0, 0);
    } else {
      canvas.width = 400;
      canvas.height = 300;
      context.fillStyle = `rgb(${picture.join(',')})`;
      context.fillRect(0, 0, 400, 300);
    }
    document.getElementById('welcome').hidden = true;
    MireloCapture.stage({ liveImage: canvas, sourceMode: 'usb', connected: true, usbActive: false });
    MireloCamera.render();
  }, picture);
}

/** The preview's pixel at the centre of the paper (inside its window). */
const centre = (page) => page.evaluate(() => {
  const preview = document.getElementById('preview');
  MireloCamera.render();
  const [r, g, b] = preview.getContext('2d').getImageData(preview.width / 2, preview.height / 2, 1, 1).data;
  return [r, g, b];
});

/** What a built-in LUT makes of a colour at a strength, graded in the page the same way. */
const expectedLUT = (page, asset, colour, strength = 1) => page.evaluate(async ({ asset, colour, strength }) => {
  const lut = await MireloLUT.loadHald(`/assets/luts/${asset}.png`);
  const data = new Uint8ClampedArray([...colour, 255]);
  MireloLUT.apply(data, lut, strength);
  return [...data.slice(0, 3)];
}, { asset, colour, strength });

const near = (actual, expected, what) => {
  assert.ok(actual.every((value, i) => Math.abs(value - expected[i]) <= 1), `${what}: ${actual} is not ${expected}`);
};

/** The preview's centre comes near `expected` once a table chosen has loaded. */
async function nearSoon(page, expected, what) {
  const close = (actual) => actual.every((value, i) => Math.abs(value - expected[i]) <= 1);
  await eventually(async () => close(await centre(page)), what).catch(() => {});
  near(await centre(page), expected, what);
}

async function choose(page, category, id) {
  if (await page.locator('#filterBody').isHidden()) await page.click('#toggleFilters');
  await page.click(`.filterCategory[data-category="${category}"]`);
  await page.click(`.filterChoice[data-filter="${id}"]`);
}

const pressed = (page) => page.locator('.filterChoice[aria-pressed="true"]').getAttribute('data-filter');

test('a built-in filter grades the live preview; only the newest of two quick selections stays', async () => {
  const { context, page, errors } = await openPage(browser, service, '/standalone');
  await showPicture(page);
  near(await centre(page), COLOUR, 'ungraded');

  for (const [category, id] of [['mono', 'tri-x-400'], ['portrait', 'portra-160']]) {
    await choose(page, category, id);
    const expected = await expectedLUT(page, id, COLOUR);
    await eventually(async () => (await pressed(page)) === id, `${id} pressed`);
    near(await centre(page), expected, id);
  }
  const mono = await expectedLUT(page, 'tri-x-400', COLOUR);
  assert.ok(mono[0] === mono[1] && mono[1] === mono[2], 'the black-and-white film has no colour');
  assert.equal(await page.locator('#lutStrengthValue').innerText(), '100%');

  // The first selection's table arrives late; the second must stay active all the same.
  await page.route('**/assets/luts/kodachrome-64.png', async (route) => {
    await sleep(900);
    await route.continue();
  });
  for (const [second, preset] of [['cinema', 'cinema'], ['ektachrome-100', 'original']]) {
    await choose(page, 'film', 'kodachrome-64');
    await page.click(`.filterChoice[data-filter="${second}"]`);
    await sleep(1500);
    assert.equal(await pressed(page), second);
    const state = await page.evaluate(() => ({
      filter: MireloCapture.state.filter,
      preset: MireloCapture.state.look,
      status: document.getElementById('lutStatus').textContent,
      stored: JSON.parse(localStorage.getItem('mirelo-lut-selection')).id,
    }));
    const lut = second === 'cinema' ? null : second;
    assert.deepEqual(state, { filter: lut, preset, status: '', stored: lut ?? '' }, `kodachrome then ${second}`);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('an imported .cube and the LUT strength survive a reload; the preset strength is separate', async () => {
  const { context, page, errors, dialogs } = await openPage(browser, service, '/standalone');
  await showPicture(page);
  await page.click('#toggleFilters');
  await page.click('.filterCategory[data-category="custom"]');
  assert.equal(await page.locator('#customEmpty').isVisible(), true);

  // Inverts every channel; with a 1D file and a wrongly named file in the same import.
  const invert = ['TITLE "invert"', 'LUT_3D_SIZE 2'];
  for (let b = 0; b < 2; b++) for (let g = 0; g < 2; g++) for (let r = 0; r < 2; r++) invert.push(`${1 - r} ${1 - g} ${1 - b} # entry`);
  await page.setInputFiles('#lutFileInput', [
    { name: 'invert.CUBE', mimeType: 'text/plain', buffer: Buffer.from(invert.join('\n')) },
    { name: 'curve.cube', mimeType: 'text/plain', buffer: Buffer.from('LUT_1D_SIZE 2\n0 0 0\n1 1 1\n') },
    { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('LUT_3D_SIZE 2\n') },
  ]);
  await eventually(async () => (await page.locator('#lutStatus').innerText()).startsWith('已导入'), 'import finished');
  assert.equal(await page.locator('#lutStatus').innerText(),
    '已导入 1 款 LUT。curve.cube：请选择纯 3D .cube（不含 1D 曲线）。notes.txt：请选择 24 MB 以内的 .cube 文件');
  const inverted = COLOUR.map((value) => 255 - value);
  near(await centre(page), inverted, 'imported LUT');
  assert.equal(await page.locator('.filterChoice[aria-pressed="true"]').innerText(), 'invert');
  assert.equal(await page.locator('#removeLUT').isVisible(), true);

  // LUT strength 40 (slider), then a reload.
  await page.locator('#lutStrength').fill('40');
  const blend = COLOUR.map((value, i) => 0.6 * value + 0.4 * inverted[i]);
  near(await centre(page), blend, 'imported LUT at 40%');
  await page.reload();
  await showPicture(page);
  await page.click('#toggleFilters');
  await eventually(async () => (await page.locator('.filterChoice[aria-pressed="true"]').count()) === 1, 'restored');
  assert.equal(await page.locator('.filterCategory[aria-pressed="true"]').getAttribute('data-category'), 'custom');
  assert.equal(await page.locator('.filterChoice[aria-pressed="true"]').innerText(), 'invert');
  assert.equal(await page.locator('#lutStrengthValue').innerText(), '40%');
  await nearSoon(page, blend, 'after the reload');

  // A preset keeps its own strength; − and + step by 5 and stop at the ends.
  await choose(page, 'regular', 'sun');
  assert.equal(await page.locator('#lutStrengthValue').innerText(), '100%');
  assert.equal(await page.locator('#lutStrengthUp').isDisabled(), true);
  await page.click('#lutStrengthDown');
  assert.equal(await page.locator('#lutStrengthValue').innerText(), '95%');
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('mirelo-look'))).presetStrength, 95);

  // Removal asks, and falls back to the original picture.
  await page.click('.filterCategory[data-category="custom"]');
  await page.click('.filterChoice >> nth=0');
  await nearSoon(page, blend, 'imported LUT selected again');
  await page.click('#removeLUT');
  await eventually(async () => (await page.locator('#customEmpty').isVisible()), 'library empty');
  assert.deepEqual(dialogs.messages, ['从本机 LUT 库移除「invert」？']);
  assert.equal(await page.evaluate(() => MireloCapture.state.look), 'original');
  near(await centre(page), COLOUR, 'after the removal');
  await page.reload();
  await page.click('#toggleFilters');
  await page.click('.filterCategory[data-category="custom"]');
  assert.equal(await page.locator('#customEmpty').isVisible(), true);
  assert.deepEqual(errors, []);
  await context.close();
});

test('grade sliders are the capture preferences: revision counted up, 180 ms debounce, sent on page hide', async () => {
  await service.post('/api/preferences', { exposure: 0.5, temperature: -20, tint: 10, revision: 7 });
  const { context, page, errors } = await openPage(browser, service, '/standalone');
  const posts = [];
  page.on('request', (request) => {
    if (request.method() === 'POST' && request.url().endsWith('/api/preferences')) posts.push(request.postDataJSON());
  });
  await showPicture(page);
  assert.equal(await page.locator('#exposureValue').innerText(), '0.50');
  assert.equal(await page.locator('#temperatureValue').innerText(), '-20');
  const graded = { data: new Uint8ClampedArray([...COLOUR, 255]), width: 1, height: 1 };
  MireloLooks.apply(graded, { preset: 'original' }, { exposure: 0.5, temperature: -0.2, tint: 0.1 });
  near(await centre(page), [...graded.data.slice(0, 3)], 'stored grade');

  // Five quick slider moves are one save, 180 ms after the last.
  await page.click('#toggleGrade');
  await page.evaluate(async () => {
    const slider = document.getElementById('exposure');
    for (const value of ['0.6', '0.7', '0.8', '0.9', '1']) {
      slider.value = value;
      slider.dispatchEvent(new Event('input', { bubbles: true }));
      await new Promise((resolve) => setTimeout(resolve, 40));
    }
  });
  assert.equal(await page.locator('#exposureValue').innerText(), '1.00');
  await sleep(700);
  assert.deepEqual(posts, [{ exposure: 1, temperature: -20, tint: 10, revision: 8 }]);

  // A button saves at once.
  await page.click('#gradeBody .stepButton[data-for="temperature"][data-step="1"]');
  await eventually(async () => posts.length === 2, 'second save');
  assert.deepEqual(posts[1], { exposure: 1, temperature: -15, tint: 10, revision: 9 });
  await eventually(async () => (await service.getJSON('/api/preferences')).body.revision === 9, 'stored');

  // A move just before leaving is not lost: the page-hide request carries it.
  await page.evaluate(() => {
    const slider = document.getElementById('tint');
    slider.value = '-40';
    slider.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await page.goto('about:blank');
  await eventually(async () => (await service.getJSON('/api/preferences')).body.tint === -40, 'page-hide save');
  assert.deepEqual((await service.getJSON('/api/preferences')).body, { exposure: 1, temperature: -15, tint: -40, revision: 10 });
  assert.deepEqual(errors, []);
  await context.close();
  await service.post('/api/preferences', { exposure: 0, temperature: 0, tint: 0, revision: 11 });
});

test('the grade covers the whole pixels of the placed picture only, not the white band around it', async () => {
  const { context, page, errors } = await openPage(browser, service, '/standalone');
  await showPicture(page);
  // A 10 × 4 white layer graded at −1 stop; the rows and columns that came out darker.
  const cases = [
    { placed: { x: 2.5, y: 0.5, w: 5, h: 3 }, mirrored: false, columns: [3, 6], rows: [1, 2] },
    { placed: { x: 1.5, y: 0.5, w: 5, h: 3 }, mirrored: true, columns: [4, 7], rows: [1, 2] },
    { placed: { x: 2, y: 0, w: 6, h: 4 }, mirrored: false, columns: [2, 7], rows: [0, 3] },
    { placed: { x: -0.5, y: -1, w: 12, h: 6 }, mirrored: false, columns: [0, 9], rows: [0, 3] },
    { placed: { x: 3.2, y: 1.2, w: 0.6, h: 2 }, mirrored: false, columns: null, rows: null },
  ];
  for (const c of cases) {
    const graded = await page.evaluate(({ placed, mirrored }) => {
      const { state, actions } = MireloCamera;
      const before = { mirrored: state.mirrored, preferences: state.preferences };
      Object.assign(state, { mirrored, preferences: { ...state.preferences, exposure: -1 } });
      const canvas = document.createElement('canvas');
      canvas.width = 10;
      canvas.height = 4;
      const context = canvas.getContext('2d', { willReadFrequently: true });
      context.fillStyle = '#fff';
      context.fillRect(0, 0, 10, 4);
      MireloComposer.grade(context, placed, 10, 4, [], actions.gradeSettings(), state.mirrored);
      Object.assign(state, before);
      const data = context.getImageData(0, 0, 10, 4).data;
      const dark = (x, y) => data[(y * 10 + x) * 4] < 250;
      const columns = [...Array(10).keys()].filter((x) => [0, 1, 2, 3].some((y) => dark(x, y)));
      const rows = [0, 1, 2, 3].filter((y) => [...Array(10).keys()].some((x) => dark(x, y)));
      return { columns: columns.length ? [columns[0], columns.at(-1)] : null, rows: rows.length ? [rows[0], rows.at(-1)] : null };
    }, c);
    assert.deepEqual(graded, { columns: c.columns, rows: c.rows }, JSON.stringify(c.placed) + (c.mirrored ? ' mirrored' : ''));
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test('beauty at 0 sends no face request; turned on, the live picture is analysed at most every 380 ms', async () => {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await context.addInitScript(() => {
    window.shellMessages = [];
    const postMessage = async (message) => {
      window.shellMessages.push(message);
      if (message.action !== 'faceLandmarks') return {};
      // window.faceDelay: ms before the answer; a shell that never answers when Infinity.
      if (window.faceDelay === Infinity) return new Promise(() => {});
      await new Promise((resolve) => setTimeout(resolve, window.faceDelay || 0));
      return [{ face: { x: 0.05, y: 0.05, w: 0.9, h: 0.9 }, protect: [] }];
    };
    window.webkit = { messageHandlers: { permissions: { postMessage } } };
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(`${service.origin}/standalone`);
  await showPicture(page);
  const faceRequests = () => page.evaluate(() => window.shellMessages.filter((m) => m.action === 'faceLandmarks').length);

  await sleep(1500);
  assert.equal(await faceRequests(), 0, 'no request while the retouch is off');
  const plain = await centre(page);

  await page.click('#toggleBeauty');
  await page.click('#naturalBeauty');
  assert.equal(await page.locator('#beauty-smoothValue').innerText(), '36');
  await eventually(async () => (await faceRequests()) > 0, 'a face request');
  const started = Date.now();
  const first = await faceRequests();
  await sleep(2000);
  const perSecond = ((await faceRequests()) - first) / ((Date.now() - started) / 1000);
  assert.ok(perSecond <= 1000 / 380 + 0.5, `${perSecond} requests a second`);
  const jpeg = await page.evaluate(() => window.shellMessages.find((m) => m.action === 'faceLandmarks').jpeg);
  assert.equal(Buffer.from(jpeg, 'base64').subarray(0, 2).toString('hex'), 'ffd8');
  // A live result serves 750 ms, so a slow repaint may find none for a moment.
  await eventually(async () => {
    const retouched = await centre(page);
    return retouched[0] > plain[0] && retouched[1] > plain[1];
  }, 'the live picture retouched on the faces found');

  await page.click('#resetBeauty');
  await sleep(500);
  const stopped = await faceRequests();
  await sleep(1200);
  assert.equal(await faceRequests(), stopped, 'no request after the retouch is off again');
  near(await centre(page), plain, 'unretouched again');

  // Confirmation waits for each shot's own analysis: one request a shot, however often it is
  // drawn; a shell that does not answer counts as no face after 2.2 s.
  await page.click('#naturalBeauty');
  const waits = await page.evaluate(async () => {
    const shot = (colour) => {
      const canvas = document.createElement('canvas');
      canvas.width = 200;
      canvas.height = 150;
      canvas.getContext('2d').fillStyle = colour;
      canvas.getContext('2d').fillRect(0, 0, 200, 150);
      return canvas;
    };
    const { state, actions } = MireloCamera;
    const out = [actions.beautyOn()];
    for (const delay of [600, Infinity]) {
      window.faceDelay = delay;
      const picture = shot('#c89678');
      state.shots = [picture];
      const before = window.shellMessages.length;
      const started = performance.now();
      const early = actions.facesFor(picture, false).length;
      await actions.facesSettled();
      out.push({
        early, waited: performance.now() - started, faces: actions.facesFor(picture, false).length,
        requests: window.shellMessages.slice(before).filter((m) => m.action === 'faceLandmarks' && m.jpeg).length,
      });
    }
    state.shots = [];
    return out;
  });
  assert.equal(waits.shift(), true, 'the retouch is on');
  assert.deepEqual(waits.map(({ early, faces, requests }) => ({ early, faces, requests })),
    [{ early: 0, faces: 1, requests: 1 }, { early: 0, faces: 0, requests: 1 }]);
  assert.ok(waits[0].waited >= 550, `waited ${waits[0].waited} ms for the answer`);
  assert.ok(waits[1].waited >= 2150, `waited ${waits[1].waited} ms for a silent shell`);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the same portrait under every built-in filter (contact sheet and the open panel)', async () => {
  const { context, page, errors } = await openPage(browser, service, '/standalone');
  const portrait = fs.existsSync(PORTRAIT) ? `data:image/png;base64,${fs.readFileSync(PORTRAIT).toString('base64')}` : COLOUR;
  await showPicture(page, portrait);
  await page.evaluate(() => {
    // Only the sheet's own renders, so the loaded machine grades each look once.
    MireloCapture.stage({ working: true });
    window.sheet = document.createElement('canvas');
    window.sheet.width = 4 * 400;
    window.sheet.height = 3 * 300;
  });
  const filters = [['regular', 'original'], ['portrait', 'portra-160'], ['portrait', 'pro-400h'], ['portrait', 'astia-100f'],
    ['film', 'film-warm'], ['film', 'film-night'], ['film', 'film-silver'], ['film', 'kodachrome-64'],
    ['film', 'ektachrome-100'], ['mono', 'hp5-400'], ['mono', 'tri-x-400']];
  for (const [index, [category, id]] of filters.entries()) {
    await choose(page, category, id);
    await eventually(async () => (await page.evaluate(() => MireloCapture.state.filter ?? MireloCapture.state.look)) === id, id);
    await page.evaluate(({ index, name }) => {
      const preview = document.getElementById('preview');
      MireloCamera.render();
      const context = window.sheet.getContext('2d');
      const x = (index % 4) * 400;
      const y = Math.floor(index / 4) * 300;
      context.fillStyle = '#fff';
      context.fillRect(x, y, 400, 300);
      context.drawImage(preview, x + 8, y + 8, 384, 256);
      context.fillStyle = '#141219';
      context.font = '15px sans-serif';
      context.fillText(name, x + 10, y + 288);
    }, { index, name: await page.locator(`.filterChoice[data-filter="${id}"]`).getAttribute('title') });
  }
  await page.evaluate(() => MireloCapture.stage({ working: false }));
  await choose(page, 'film', 'film-warm');
  await screenshot(page, 'looks-filter-panel');
  await page.click('#toggleBeauty');
  await screenshot(page, 'looks-beauty-panel');
  await page.click('#toggleGrade');
  await screenshot(page, 'looks-grade-panel');
  const sheet = await page.evaluate(() => window.sheet.toDataURL('image/png').split(',')[1]);
  fs.mkdirSync(OUTPUT_DIR, { recursive: true });
  fs.writeFileSync(path.join(OUTPUT_DIR, 'looks-built-in-filters.png'), Buffer.from(sheet, 'base64'));
  assert.deepEqual(errors, []);
  await context.close();
});
