// The shooting page in standalone mode, in chromium against the real service.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, openPage, pageSuite, paperPNG, screenshot } from '../support.mjs';

// The page reads the capture preferences before anything else; without them it stops.
const { service, browser } = await pageSuite({ routes: ['/api/preferences'] });

const text = (page, selector) => page.locator(selector).innerText();
const trayNames = (page) => page.locator('#papers .paper').evaluateAll((buttons) => buttons.map((b) => b.title));
const selectedName = (page) => page.locator('#papers .paper[aria-pressed="true"]').getAttribute('title');

/** Waits until the selected paper's slots are known. */
async function settled(page, expected) {
  await eventually(async () => {
    const info = await text(page, '#slotInfo');
    return (expected ? info === expected : /个窗口|未识别/.test(info)) && info;
  }, `slot info ${expected || ''}`);
}

async function openStandalone(options) {
  const opened = await openPage(browser, service, '/standalone', options);
  await settled(opened.page);
  return opened;
}

async function selectPaper(page, name, expectedInfo) {
  await page.locator(`#papers .paper[title="${name}"]`).click();
  await eventually(async () => (await selectedName(page)) === name, `${name} selected`);
  await settled(page, expectedInfo);
}

test('standalone page offers the built-in papers first and detects their windows', async () => {
  const { context, page, errors } = await openStandalone();
  assert.deepEqual(await trayNames(page), ['白色单图', '三图示例', '横版上下双联']);
  assert.equal(await text(page, '#paperCount'), '3');
  assert.equal(await selectedName(page), '白色单图');
  assert.equal(await text(page, '#slotInfo'), '1 个窗口 · 1 次拍摄');
  assert.equal(await text(page, '#readyPaper .pillState'), '就绪');
  assert.equal(await page.title(), 'Mirelo · 拍摄');
  assert.ok(await page.locator('#addLandscapeDuplex').isHidden(), 'the duplex button is for events only');
  assert.deepEqual(await page.evaluate(() => MireloCapture.state.slots), [{ x: 55, y: 55, w: 1690, h: 990, shotIndex: 0 }]);

  const cases = [
    { name: '三图示例', info: '3 个窗口 · 3 次拍摄', shots: [0, 1, 2], duplicate: false },
    // Two rows of three: the two-up layout is ticked, so three shots fill six windows.
    { name: '横版上下双联', info: '6 个窗口 · 3 次拍摄', shots: [0, 1, 2, 0, 1, 2], duplicate: true },
  ];
  for (const c of cases) {
    await selectPaper(page, c.name, c.info);
    const state = await page.evaluate(() => MireloCapture.state);
    assert.deepEqual(state.slots.map((s) => s.shotIndex), c.shots, c.name);
    const control = page.locator('.duplicateControl');
    assert.equal(await control.evaluate((label) => !label.hidden), c.duplicate, c.name);
    if (c.duplicate) {
      assert.equal(await control.textContent(), '上下两排复用同一组照片');
      assert.equal(await control.locator('input').isChecked(), true);
    }
  }

  // The selection is remembered for the next load.
  await page.reload();
  await settled(page, '6 个窗口 · 3 次拍摄');
  assert.equal(await selectedName(page), '横版上下双联');
  assert.deepEqual(errors, []);
  await context.close();
});

test('papers imported on this machine are kept in the browser and come after the built-in ones', async () => {
  const { context, page, errors } = await openStandalone({ expectErrors: [/^paper import: /, /^paper: 检测到超过12个/] });
  const twoWindows = paperPNG(400, 300, [{ x: 20, y: 20, w: 160, h: 200 }, { x: 220, y: 20, w: 160, h: 200 }]);
  await page.setInputFiles('#paperFiles', [
    { name: 'party.frame.png', mimeType: 'image/png', buffer: twoWindows },
    { name: 'broken.png', mimeType: 'image/png', buffer: Buffer.from('not an image') },
  ]);
  await eventually(async () => (await selectedName(page)) === 'party.frame', 'imported paper selected');
  await settled(page, '2 个窗口 · 2 次拍摄');
  assert.ok((await text(page, '#notice')).length > 0, 'the undecodable file is reported');

  // Stored papers with the id of a tray paper are not added twice.
  await page.evaluate(() => new Promise((resolve, reject) => {
    const request = indexedDB.open('mirelo-camera-papers', 1);
    request.onerror = () => reject(request.error);
    request.onsuccess = () => {
      const transaction = request.result.transaction('papers', 'readwrite');
      transaction.objectStore('papers').put({ id: 'builtin-white', name: '另一张白色', blob: new Blob(['x'], { type: 'image/png' }) });
      transaction.oncomplete = () => { request.result.close(); resolve(); };
      transaction.onerror = () => reject(transaction.error);
    };
  }));
  await page.reload();
  await settled(page, '2 个窗口 · 2 次拍摄');
  assert.deepEqual(await trayNames(page), ['白色单图', '三图示例', '横版上下双联', 'party.frame']);
  assert.equal(await selectedName(page), 'party.frame');

  // Thirteen windows: detection fails as a whole, and the paper can still get manual regions.
  // The saved photo of the former paper goes with it, as after any other change of paper.
  await page.evaluate(() => {
    const picture = document.createElement('canvas');
    MireloCapture.stage({ shots: [picture, picture], finalImage: picture, frozen: true, archivePhotoId: 'saved', captureId: 'c'.repeat(32) });
  });
  const thirteen = Array.from({ length: 13 }, (_, i) => ({ x: 10 + (i % 5) * 60, y: 10 + Math.floor(i / 5) * 60, w: 40, h: 40 }));
  await page.setInputFiles('#paperFiles', { name: 'busy.png', mimeType: 'image/png', buffer: paperPNG(320, 200, thirteen) });
  await settled(page, '未识别到封闭窗口，请手动框选');
  assert.equal(await selectedName(page), 'busy');
  assert.equal(await text(page, '#notice'), '检测到超过12个透明区域，请检查相纸或使用更简洁的透明PNG');
  assert.deepEqual(await page.evaluate(() => {
    const { shots, frozen, archivePhotoId } = MireloCapture.state;
    return { shots, frozen, finalImage: MireloCapture.picture('final'), archivePhotoId, shown: ['save', 'printCurrent', 'shareCurrent'].filter((id) => !document.getElementById(id).hidden) };
  }), { shots: 0, frozen: false, finalImage: null, archivePhotoId: '', shown: [] });

  // Remembered, it fails again at the next start-up, which still goes on to the history.
  const history = page.waitForResponse((response) => new URL(response.url()).pathname === '/api/history');
  await page.reload();
  await history;
  await settled(page, '未识别到封闭窗口，请手动框选');
  assert.equal(await selectedName(page), 'busy');
  assert.equal(await text(page, '#notice'), '检测到超过12个透明区域，请检查相纸或使用更简洁的透明PNG');
  assert.equal(await page.evaluate(() => MireloCapture.state.working), false);
  assert.deepEqual(errors, []);
  await context.close();
});

test('changing the group asks first only while unsaved shots exist', async () => {
  const { context, page, errors, dialogs } = await openStandalone();
  const injectShots = (count) => page.evaluate((n) => {
    MireloCapture.stage({ shots: Array.from({ length: n }, () => document.createElement('canvas')), archivePhotoId: '' });
  }, count);

  const cases = [
    { name: 'no shots', shots: 0, answer: true, question: null, changes: true },
    { name: 'unsaved shot, refused', shots: 1, answer: false, question: '更换相纸会放弃当前未保存的拍摄，继续吗？', changes: false },
    { name: 'unsaved shot, allowed', shots: 1, answer: true, question: '更换相纸会放弃当前未保存的拍摄，继续吗？', changes: true },
  ];
  let current = '白色单图';
  for (const c of cases) {
    await injectShots(c.shots);
    dialogs.messages.length = 0;
    dialogs.answers.push(c.answer);
    const target = current === '白色单图' ? '三图示例' : '白色单图';
    await page.locator(`#papers .paper[title="${target}"]`).click();
    if (c.changes) {
      await eventually(async () => (await selectedName(page)) === target, `${c.name}: selection changed`);
      await settled(page);
      current = target;
      assert.equal(await page.evaluate(() => MireloCapture.state.shots), 0, `${c.name}: shots discarded`);
    } else {
      await eventually(() => dialogs.messages.length > 0, `${c.name}: question`);
      assert.equal(await selectedName(page), current, c.name);
      assert.equal(await page.evaluate(() => MireloCapture.state.shots), c.shots, `${c.name}: shots kept`);
    }
    assert.deepEqual(dialogs.messages, c.question ? [c.question] : [], c.name);
    dialogs.answers.length = 0;
  }

  // A saved photo is not asked about; a busy page refuses without asking.
  await page.evaluate(() => MireloCapture.stage({ shots: [document.createElement('canvas')], archivePhotoId: 'saved' }));
  dialogs.messages.length = 0;
  assert.equal(await page.evaluate(() => MireloCamera.canChangeGroup('更换相纸')), true);
  await page.evaluate(() => MireloCapture.stage({ archivePhotoId: '', working: true }));
  assert.equal(await page.evaluate(() => MireloCamera.canChangeGroup('更换相纸')), false);
  assert.deepEqual(dialogs.messages, []);
  await page.evaluate(() => MireloCapture.stage({ working: false }));

  // Leaving the page: a refusal keeps the page and its shots.
  await injectShots(2);
  dialogs.answers.push(false);
  await page.locator('#homeButton').click();
  await eventually(() => dialogs.messages.length > 0, 'leave question');
  assert.deepEqual(dialogs.messages, ['离开拍摄页会放弃当前未保存的拍摄，继续吗？']);
  assert.equal(new URL(page.url()).pathname, '/standalone');
  assert.equal(await page.evaluate(() => MireloCapture.state.shots), 2);
  assert.deepEqual(errors, []);
  await context.close();
});

test('manual regions are drawn on the preview and come back after a reload; clearing too', async () => {
  const { context, page, errors, dialogs } = await openStandalone();
  await page.locator('#prepareTemplate').click();
  await page.locator('#manualButton').click();
  assert.ok(await page.locator('#manualBar').isVisible());
  assert.equal(await text(page, '#progress'), '框选照片区域');
  assert.ok(await page.locator('#captureSettings').isHidden(), 'manual mode closes the settings');

  // Drag across the caption strip below the window (paper pixels 300..900 × 1060..1180).
  const box = await page.locator('#preview').boundingBox();
  const at = (x, y) => [box.x + (x / 1800) * box.width, box.y + (y / 1200) * box.height];
  await page.mouse.move(...at(300, 1060));
  await page.mouse.down();
  await page.mouse.move(...at(600, 1120), { steps: 4 });
  await page.mouse.move(...at(900, 1180), { steps: 4 });
  await page.mouse.up();
  // A drag smaller than 20 pixels is dropped.
  await page.mouse.move(...at(1000, 1100));
  await page.mouse.down();
  await page.mouse.move(...at(1010, 1110));
  await page.mouse.up();
  await page.locator('#finishManual').click();
  await settled(page, '2 个窗口 · 2 次拍摄');
  assert.ok(await page.locator('#captureSettings').isVisible(), 'finishing opens the settings');

  const manualSlot = async () => page.evaluate(() => MireloCapture.state.manualSlots);
  const [drawn] = await manualSlot();
  assert.ok(Math.abs(drawn.x - 300) <= 3 && Math.abs(drawn.y - 1060) <= 3, JSON.stringify(drawn));
  assert.ok(Math.abs(drawn.w - 600) <= 4 && Math.abs(drawn.h - 120) <= 4, JSON.stringify(drawn));
  assert.deepEqual([drawn.over, drawn.shotIndex], [false, 1]);
  await page.locator('#manualRegions select').selectOption('over');
  assert.deepEqual(await page.locator('#manualRegions .regionRow span').first().innerText(), '区域 2');

  await page.reload();
  await settled(page, '2 个窗口 · 2 次拍摄');
  assert.deepEqual(await manualSlot(), [{ ...drawn, over: true }]);

  // Clearing survives a reload; detecting again brings the window back without the region.
  dialogs.answers.push(true);
  await page.evaluate(() => MireloUI.settings(true));
  await page.locator('#layoutOptions summary').click();
  await page.locator('#clearSlots').click();
  await settled(page, '未识别到封闭窗口，请手动框选');
  assert.deepEqual(dialogs.messages, ['清空这张相纸的所有区域？']);
  await page.reload();
  await settled(page, '未识别到封闭窗口，请手动框选');
  assert.ok(await page.locator('#autoTemplate').isVisible() || await page.locator('#autoTemplate').evaluate((b) => !b.hidden));
  await page.evaluate(() => MireloUI.settings(true));
  await page.locator('#autoTemplate').click();
  await settled(page, '1 个窗口 · 1 次拍摄');
  await page.reload();
  await settled(page, '1 个窗口 · 1 次拍摄');
  assert.deepEqual(await manualSlot(), []);
  assert.deepEqual(errors, []);
  await context.close();
});

test('night mode chosen on the shooting page applies on the next load', async () => {
  const { context, page, errors } = await openStandalone();
  const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
  assert.equal(await theme(), 'light');
  assert.equal(await text(page, '#nightMode'), '夜间');
  await page.locator('#nightMode').click();
  assert.equal(await theme(), 'dark');
  assert.equal(await page.locator('#nightMode').getAttribute('aria-pressed'), 'true');
  assert.equal(await page.locator('#nightMode').getAttribute('title'), '切回日间模式');
  await page.reload();
  await settled(page);
  assert.equal(await theme(), 'dark');
  assert.equal(await text(page, '#nightMode'), '日间');
  await screenshot(page, 'standalone-night');
  assert.deepEqual(errors, []);
  await context.close();
});

test('space captures only when no control has the focus; controls keep icon and label', async () => {
  const { context, page, errors } = await openStandalone();
  await page.evaluate(() => {
    window.captureRequests = 0;
    MireloCamera.actions.requestCapture = () => { window.captureRequests += 1; };
  });
  const requests = () => page.evaluate(() => window.captureRequests);

  await page.locator('#switchPaperSide').focus();
  await page.keyboard.press('Space');
  assert.equal(await requests(), 0, 'space on a focused button');
  assert.equal(await page.evaluate(() => document.body.dataset.paperSide), 'right', 'the focused button was pressed instead');
  assert.equal(await text(page, '#switchPaperSide'), '移到左侧');

  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('Space');
  assert.equal(await requests(), 1, 'space with nothing focused');

  await page.evaluate(() => MireloUI.settings(true));
  await page.evaluate(() => document.activeElement.blur());
  await page.keyboard.press('Space');
  assert.equal(await requests(), 1, 'space while the settings panel is open');
  await page.keyboard.press('Escape');
  assert.ok(await page.locator('#captureSettings').isHidden(), 'escape closes the settings');

  // A button added later gets its icon and label span; a rewritten label keeps the icon.
  await page.evaluate(() => {
    const button = document.createElement('button');
    button.id = 'lateButton';
    button.textContent = '删除照片';
    document.body.append(button);
  });
  await eventually(() => page.locator('#lateButton > svg.uiIcon + span.uiLabel').count(), 'late button decorated');
  await page.evaluate(() => MireloCamera.putLabel('retake', '拍下一组'));
  assert.equal(await page.locator('#retake > svg.uiIcon').count(), 1);
  assert.equal(await text(page, '#retake .uiLabel'), '拍下一组');
  assert.equal(await page.locator('#backButton .uiLabel').count(), 0, 'back stays icon-only');
  assert.equal(await page.locator('#papers .paper svg').count(), 0, 'tray papers get no icon');
  assert.deepEqual(errors, []);
  await context.close();
});

test('buttons get their icon by id first, then by their text', async () => {
  const { context, page, errors } = await openStandalone();
  const cases = [
    { id: 'backHistory', text: '返回', icon: 'back' },
    { id: 'viewerNext', text: '下一张', icon: 'forward' },
    { id: 'removeLUT', text: '移除', icon: 'close' },
    { id: 'retake', text: '重拍本组', icon: 'refresh', existing: true },
    { id: 'save', text: '导出照片', icon: 'download', existing: true },
    { id: 'shareCurrent', text: '云端下载', icon: 'qr', existing: true },
    { id: 'printerStatus', text: '未选择默认打印机', icon: 'print', existing: true },
    { id: 'printCurrent', text: '打印', icon: 'print', existing: true },
    { id: 'finishManual', text: '完成框选', icon: 'select', existing: true },
    { id: '', text: '开始拍摄', icon: 'play' },
    { id: '', text: '独立拍摄', icon: 'play' },
    { id: '', text: 'USB 相机', icon: 'usb' },
    { id: 'retryArchive', text: '重新保存', icon: 'download', existing: true },
    { id: '', text: '备份照片', icon: 'download' },
    { id: '', text: '添加相纸', icon: 'add' },
    { id: '', text: '撤销分享', icon: 'close' },
    { id: 'reconnect', text: '重新连接', icon: 'refresh', existing: true },
    { id: '', text: '刷新列表', icon: 'refresh' },
    { id: '', text: '其他', icon: 'paper' },
    { id: 'toggleGrade', text: '灯光', icon: 'lamp', existing: true },
    { id: 'nightMode', text: '夜间', icon: 'moon', existing: true },
    { id: 'fullscreen', text: '全屏', icon: 'fullscreen', existing: true },
  ];
  await page.evaluate((rows) => {
    const box = document.createElement('div');
    box.id = 'iconCases';
    for (const row of rows.filter((r) => !r.existing)) {
      const button = document.createElement('button');
      if (row.id) button.id = row.id;
      button.textContent = row.text;
      box.append(button);
    }
    document.body.append(box);
  }, cases);
  await eventually(() => page.locator('#iconCases button > svg').count().then((n) => n === cases.filter((c) => !c.existing).length), 'decoration');
  const icons = await page.evaluate((rows) => {
    const added = [...document.querySelectorAll('#iconCases button')];
    let next = 0;
    return rows.map((row) => {
      const button = row.existing ? document.getElementById(row.id) : added[next++];
      return [row.text, button.querySelector(':scope > svg.uiIcon')?.dataset.icon, button.querySelector('.uiLabel')?.textContent];
    });
  }, cases);
  assert.deepEqual(icons, cases.map((c) => [c.text, c.icon, c.text]));
  assert.deepEqual(errors, []);
  await context.close();
});

test('every control follows the page state', async () => {
  const { context, page, errors } = await openStandalone();
  await selectPaper(page, '三图示例', '3 个窗口 · 3 次拍摄');
  const controls = ['shutter', 'shotTimerControl', 'cancelCountdown', 'confirmCapture', 'chooseRetake', 'cancelRetake',
    'retake', 'retryArchive', 'save', 'printCurrent', 'shareCurrent', 'reconnect'];
  const live = ['shutter', 'shotTimerControl'];
  const result = ['retake', 'save', 'printCurrent', 'shareCurrent'];
  const cases = [
    { name: 'no camera', shown: live, shutter: false, progress: '等待相机', label: '拍摄第 1 张', camera: '相机未连接', pill: '待连接', words: '' },
    { name: 'no camera, as a guest sees it', guest: true, shown: live, shutter: false, progress: '等待相机', pill: '待连接',
      words: '相机未就绪，请联系工作人员', waiting: false },
    { name: 'live', fresh: true, shown: live, shutter: true, progress: '第 1 / 3 张', camera: '佳能 USB · 已连接', pill: '就绪', words: '', waiting: false },
    // The guests' screen (the kiosk's style sheet marks it): the frame says to wait, the pill is amber.
    { name: 'camera lost, as a guest sees it', guest: true, usbLink: 'lost', shown: live, shutter: false, progress: '等待相机',
      pill: '已断开 · 重新连接中', words: '相机重新连接中，请稍候', waiting: true },
    { name: 'camera looked for after the loss', guest: true, usbLink: 'connecting', shown: live, shutter: false, progress: '等待相机',
      pill: '连接中', words: '相机重新连接中，请稍候', waiting: true },
    { name: 'camera back', fresh: true, shown: live, shutter: true, progress: '第 1 / 3 张', pill: '就绪', words: '', waiting: false },
    { name: 'one shot taken', fresh: true, shots: 1, shown: [...live, 'retake'], shutter: true, progress: '第 2 / 3 张', label: '拍摄第 2 张', retake: '重拍本组' },
    { name: 'reviewing', fresh: true, shots: 3, shown: ['confirmCapture', 'chooseRetake', 'retake'], progress: '请确认成片' },
    // One window: confirmed at once, so the wait for the faces shows no review buttons.
    { name: 'one-shot paper, confirming', fresh: true, oneSlot: true, shots: 1, working: true, shown: [], progress: '请确认成片' },
    { name: 'retaking shot 2', fresh: true, shots: 3, retakeIndex: 1, shown: [...live, 'cancelRetake'], shutter: true, progress: '补拍第 2 张', label: '拍摄第 2 张' },
    { name: 'counting down', fresh: true, shots: 1, counting: true, shown: ['cancelCountdown'], progress: '第 2 张即将拍摄' },
    { name: 'result not saved', shots: 3, frozen: true, shown: ['retake', 'retryArchive', 'save', 'printCurrent', 'shareCurrent'], progress: '尚未保存', retake: '拍下一组' },
    { name: 'result saving', shots: 3, frozen: true, working: true, shown: result, progress: '正在保存…' },
    { name: 'result saved', shots: 3, frozen: true, saved: true, shown: result, progress: '已保存' },
    { name: 'manual regions', fresh: true, shots: 1, manual: true, shown: [], progress: '框选照片区域' },
    { name: 'USB interrupted', usbError: 'USB 画面中断', shown: [...live, 'reconnect'], shutter: false, progress: 'USB 画面中断', camera: 'USB 画面中断' },
    { name: 'USB still', still: true, shown: live, progress: '正在拍摄原图…', camera: '正在从佳能相机取回 JPEG', pill: '拍摄中' },
    { name: 'USB resuming', resuming: true, shown: live, progress: '正在恢复取景…', camera: '正在恢复取景…', pill: '恢复取景' },
    { name: 'paper without slots', fresh: true, noSlots: true, shown: live, shutter: false, progress: '相纸需设置', label: '拍摄' },
  ];
  // Where the shutter stands in each case that shows it: the same place, whatever comes and goes beside it.
  const shutterPlaces = new Map();
  for (const c of cases) {
    const seen = await page.evaluate(({ c, controls }) => {
      const picture = document.createElement('canvas');
      document.getElementById('guestScreen')?.remove();
      if (c.guest) document.head.insertAdjacentHTML('beforeend', '<style id="guestScreen">:root { --mirelo-screen: guest; }</style>');
      MireloCapture.stage({
        slots: c.noSlots ? 0 : c.oneSlot ? 1 : Infinity,
        connected: Boolean(c.fresh),
        sourceMode: c.fresh ? 'usb' : '',
        liveImage: c.fresh ? picture : null,
        usbActive: false,
        shots: Array.from({ length: c.shots || 0 }, () => picture),
        frozen: Boolean(c.frozen),
        manual: Boolean(c.manual),
        retakeIndex: c.retakeIndex ?? null,
        countdownUntil: c.counting ? performance.now() + 60000 : 0,
        working: Boolean(c.working),
        archivePhotoId: c.saved ? 'saved' : '',
        usbError: c.usbError || '',
        usbTakingStill: Boolean(c.still),
        usbResuming: Boolean(c.resuming),
        usbLink: c.usbLink || '',
      });
      const byId = (id) => document.getElementById(id);
      return {
        shown: controls.filter((id) => !byId(id).hidden),
        shutter: !byId('shutter').disabled,
        progress: byId('progress').textContent,
        label: byId('shutter').getAttribute('aria-label'),
        camera: byId('cameraStatus').textContent,
        pill: byId('readyCamera').querySelector('.pillState').textContent,
        retake: byId('retake').textContent.trim(),
        resultRow: byId('actions').classList.contains('result'),
        words: byId('stageWords').hidden ? '' : byId('stageWords').textContent,
        waiting: byId('readyCamera').classList.contains('isWaiting'),
        shutterAt: byId('shutter').hidden ? null : Math.round(byId('shutter').getBoundingClientRect().x),
      };
    }, { c, controls });
    assert.deepEqual(seen.shown, c.shown, `${c.name}: shown`);
    assert.equal(seen.progress, c.progress, `${c.name}: progress`);
    assert.equal(seen.resultRow, Boolean(c.frozen), `${c.name}: result row`);
    if (seen.shutterAt !== null) shutterPlaces.set(c.name, seen.shutterAt);
    for (const key of ['shutter', 'label', 'camera', 'pill', 'retake', 'words', 'waiting']) {
      if (c[key] !== undefined) assert.equal(seen[key], c[key], `${c.name}: ${key}`);
    }
  }
  assert.equal(new Set(shutterPlaces.values()).size, 1, `the shutter moved: ${JSON.stringify([...shutterPlaces])}`);
  await page.evaluate(() => {
    document.getElementById('guestScreen')?.remove();
    MireloCapture.stage({ slots: Infinity, connected: false, liveImage: null, shots: [], frozen: false, manual: false, retakeIndex: null, countdownUntil: 0, working: false, usbLink: '' });
  });

  // A newer notice replaces the older one and is shown for a full 6.5 s; line breaks stay.
  await page.clock.install();
  await page.evaluate(() => MireloCamera.notice('第一条'));
  await page.clock.runFor(5000);
  await page.evaluate(() => MireloCamera.notice('第二条\n第二行'));
  await page.clock.runFor(5000);
  assert.equal(await text(page, '#notice'), '第二条\n第二行');
  await page.clock.runFor(1600);
  assert.ok(await page.locator('#notice').isHidden());
  assert.deepEqual(errors, []);
  await context.close();
});

test('screenshot of the standalone page with a selected paper', async () => {
  const { context, page, errors } = await openStandalone();
  await screenshot(page, 'standalone-welcome');
  await page.locator('#prepareTemplate').click();
  await selectPaper(page, '三图示例', '3 个窗口 · 3 次拍摄');
  await page.evaluate(() => MireloUI.settings(false));
  const file = await screenshot(page, 'standalone-selected');
  assert.ok(file.endsWith('standalone-selected.png'));
  assert.deepEqual(errors, []);
  await context.close();
});
